// Process entry point. The full start-up sequence (settings, application object, control
// channel) arrives with the runtime; until then the binary only announces its version.
#include "runtime/logger/logger.h"

int main() {
  logger::Plain("版本:  v1.0.3");
  return 0;
}
