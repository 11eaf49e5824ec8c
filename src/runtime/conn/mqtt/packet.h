// MQTT 3.1.1 PUBLISH packets at QoS 0, as the client writes them itself (see writer.h): the
// topic check every publish goes through, the encoder, and the two readers the writer needs
// (whether bytes it is given are whole packets, and the length of a packet it holds).
//
// Pure functions of their arguments: any thread, no state, no ownership.
#pragma once

#include <cstddef>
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

// Whether `packets` is a run of whole QoS 0 PUBLISH packets (only their headers are read).
bool WholePublishes(std::string_view packets);

// Length in bytes of the whole packet that starts at `packet` (fixed header included). The
// packet must be whole: only for bytes EncodePublish made.
std::size_t PacketLength(std::string_view packet);

}  // namespace mqtt
