// QoS 0 batches that fill a client's socket, for the tests that show our batched writes and the
// library's own packets sharing a socket the peer has stopped reading:
//
//   std::atomic<int> batches_sent{0};
//   std::thread qos0([&] { testsupport::SendQos0Fill(**client, 16, 2000, batches_sent); });
//
// Message n (counted from 0 across the batches) goes to kQos0FillTopic with Qos0FillPayload(n):
// its number zero-padded to eight digits, a ':' and 'x' up to 1,000 bytes, so that a reader can
// check each message whole and in order (std::stoi reads the number back). Each batch is one
// SendEncoded call, which blocks while the socket is full; `batches_sent` counts the batches
// handed over. Run it on a thread of its own; a failure is reported as a gtest failure.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "runtime/conn/mqtt/mqtt.h"

namespace testsupport {

inline constexpr const char* kQos0FillTopic = "q0";

inline std::string Qos0FillPayload(int seq) {
  char head[16];
  std::snprintf(head, sizeof head, "%08d:", seq);
  std::string p = head;
  p.resize(1000, 'x');
  return p;
}

inline void SendQos0Fill(mqtt::Mqtt& client, int batches, int per_batch,
                         std::atomic<int>& batches_sent) {
  std::string packets;
  for (int b = 0; b < batches; ++b) {
    packets.clear();
    for (int i = 0; i < per_batch; ++i)
      ASSERT_TRUE(mqtt::AppendPublish(packets, kQos0FillTopic, Qos0FillPayload(b * per_batch + i)));
    EXPECT_TRUE(client.SendEncoded(packets, per_batch));
    ++batches_sent;
  }
}

}  // namespace testsupport
