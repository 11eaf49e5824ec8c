// The completion of one piece of protocol work a broker connection does on its own time: an MQTT
// publication at QoS 1 (complete on its PUBACK), an AMQP publication with publisher confirms
// (complete on the broker's basic.ack).
//
// A Token is a copyable handle to one shared completion: the connection completes it once, on its
// own thread, with success or the error's text (the first Complete wins; later ones are ignored);
// any number of threads may wait on it or look at it, any number of times, before and after.
// `Done` makes one that is complete already, for work refused at once.
#pragma once

#include <chrono>
#include <memory>

#include "runtime/driver/status.h"

namespace conn {

class Token {
 public:
  Token();  // not completed
  static Token Done(driver::Status result);

  // Blocks until the work finished; its error, if any.
  driver::Status Wait() const;
  // True when it finished within `timeout` (then Error() is meaningful).
  bool WaitFor(std::chrono::milliseconds timeout) const;
  // True once finished; never blocks on the completing side for longer than a lock.
  bool Finished() const;
  driver::Status Error() const;

  void Complete(driver::Status result) const;  // first call wins

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace conn
