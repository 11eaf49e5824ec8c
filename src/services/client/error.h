// client::Error: how a request of the Modbus client failed, as a value.
//
// Every failure the client reports carries its kind, the device's exception code when the device
// answered one, and the text the system logs and reports ("设备数据读取失败,read tcp ...: i/o
// timeout"). Callers decide by the kind and the code, never by the text: the connection layer
// whether to reconnect (ClassifyFailure, handler.h), the transport which failure it counts
// (modbus_driver_host_request_errors_total{kind}), the poll whether a read was refused for its
// addresses or its unit looks dead (demotion.h). The text is only passed on.
//
// The kinds are those the system tells apart today; the connection's own failures stay
// separate because they are counted and acted on differently (a reset reconnects at once, an end
// of stream only reopens on the next request).
#pragma once

#include <cstdint>
#include <string>

namespace services::client {

enum class ErrorKind {
  Timeout,     // no reply (or no connection) within the time-out; or the kernel gave up
  Exception,   // the device answered with an exception: Error::exception holds its code
  Mismatch,    // a reply that does not belong to or agree with the request (transaction, unit...)
  Malformed,   // a reply that is not a well-formed frame
  Refused,     // the connection was refused
  Reset,       // the connection was reset by the peer
  Aborted,     // the connection was aborted by the local host
  BrokenPipe,  // a write on a connection the peer has closed
  Eof,         // the peer closed the connection (possibly mid-reply): the connection was lost
  Closed,      // no connection to use: closed for good (Abort), none open, a DTU not dialled in
  Invalid,     // a request the client cannot make (unknown area, quantity outside the protocol's
               // limits, unit 0 in RTU framing); nothing was sent
  Other,       // anything else (an I/O error not named above, a close that failed)
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string text;            // the system's text, as logged and reported
  std::uint8_t exception = 0;  // the device's exception code; 0 unless kind is Exception
  // Failed only because an earlier request on the same connection did: several were in flight
  // (pipelining) and the one ahead of it timed out or broke the stream. Says nothing of its
  // own unit.
  bool behind = false;
};

}  // namespace services::client
