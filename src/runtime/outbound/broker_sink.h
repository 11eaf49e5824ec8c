// The Sink over the real broker connections, built once by NewApp.
//
// Owns the MQTT connection (always open: the platform log channel uses it), the AMQP connection
// when records go over AMQP, and with store-and-forward the Forwarder (forwarder.h) that records
// pass through, with its transport: the MQTT adapter (QoS 1, acknowledged on the PUBACK) or the
// AMQP one (the "data" exchange, acknowledged by the broker's confirm), each of which tells the
// forwarder the link's state. The MQTT connection's state goes to the metrics too, so that
// nothing of the way out is assembled elsewhere.
//
// Records without store-and-forward: MQTT QoS 0 batches encoded once and written in one go
// (Mqtt::SendEncoded), AMQP batches all in flight on the connection's publishing channels.
// With store-and-forward: records go through the forwarder, and no caller waits on the broker
// for them, over AMQP either (AmqpWaitsForBroker is then false); platform log records keep the QoS
// 0 path but never wait for socket room (Mqtt::SendEncodedOrDrop): while the uplink stalls they are
// dropped and counted, and the polls, whose records the buffer keeps, go on.
//
// Threads: any, concurrently (the connections serialise their own frames). Close (or the
// destructor) stops the forwarder first, which keeps what the broker has not taken, then closes
// the connections.
#pragma once

#include <memory>

#include "runtime/buffer/record_buffer.h"
#include "runtime/conn/mqtt/mqtt.h"
#include "runtime/conn/rabbit/rabbit.h"
#include "runtime/logger/logger.h"
#include "runtime/metrics/metrics.h"
#include "runtime/outbound/forwarder.h"
#include "runtime/outbound/sink.h"

namespace outbound {

// `rabbit` null: records go over MQTT. `buffer` null: no store-and-forward. `metrics` may be
// null; when given it must outlive the sink.
std::unique_ptr<Sink> NewBrokerSink(std::unique_ptr<mqtt::Mqtt> mqtt,
                                    std::unique_ptr<rabbit::Amqp> rabbit,
                                    std::unique_ptr<buffer::RecordBuffer> buffer,
                                    Forwarder::Options forward, std::shared_ptr<logger::Logger> log,
                                    metrics::Metrics* metrics);

}  // namespace outbound
