// libmosquitto as the client files use it: its once-per-process start-up and the texts of its
// error codes. Any thread.
#pragma once

#include <mosquitto.h>

#include <cstring>
#include <string>

namespace mqtt {

// Constructed once (a function-local static) before the first client is made.
struct LibInit {
  LibInit() { mosquitto_lib_init(); }
};

// The text of a library code; for MOSQ_ERR_ERRNO, of the errno saved right after the call.
inline std::string ErrText(int rc, int saved_errno) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(saved_errno);
  return mosquitto_strerror(rc);
}

// The error of every operation on a closed client.
inline std::string NotConnected() {
  return mosquitto_strerror(MOSQ_ERR_NO_CONN);
}

}  // namespace mqtt
