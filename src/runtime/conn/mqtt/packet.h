// MQTT 3.1.1 PUBLISH packets at QoS 0, as the client writes them itself (see writer.h): the
// topic check every publish goes through, the encoder, and the two readers the writer needs
// (the length of a packet it holds, and taking a packet apart again for the library over TLS).
//
// Pure functions of their arguments: any thread, no state, no ownership.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/driver/status.h"

namespace mqtt {

// libmosquitto takes the topic as a C string: a NUL would silently cut it and send the message
// to another topic. Such a topic, and any the broker would refuse, fails the publish instead:
// "mqtt: topic \"<topic, escaped>\" <why>, not published".
driver::Status CheckTopic(std::string_view topic);

// Appends one PUBLISH packet (QoS 0, `retained` as asked) to `out`; appends nothing and fails
// for a topic CheckTopic refuses or a payload beyond MQTT's limit.
driver::Status EncodePublish(std::string& out, std::string_view topic, std::string_view payload,
                             bool retained);

// A PUBLISH packet made by EncodePublish, seen in place.
struct PublishView {
  std::string_view topic;
  std::string_view payload;
  bool retained = false;
};

// Takes the QoS 0 PUBLISH packet at the front of `packets` off it; nothing (and `packets` left
// alone) when the front is not one, or is cut short.
std::optional<PublishView> TakePublish(std::string_view& packets);

// Length in bytes of the whole packet that starts at `packet` (fixed header included). The
// packet must be whole: only for bytes EncodePublish made.
std::size_t PacketLength(std::string_view packet);

}  // namespace mqtt
