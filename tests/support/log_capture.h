// Captures the process-wide default logger's lines (standard error in the product) into a
// temporary file for the life of the object, for tests that check what a component logged.
// One capture at a time per process; not for use while another thread may still be logging
// after the capture ends. ReadAll reads back any stdio file a test has written to.
#pragma once

#include <cstdio>
#include <string>

#include "runtime/logger/logger.h"

namespace testsupport {

// Everything written to `f` so far (flushed first); afterwards `f` is positioned at its end, so
// that later writes append.
inline std::string ReadAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) s.append(buf, n);
  std::fseek(f, 0, SEEK_END);
  return s;
}

class DefaultLogCapture {
 public:
  DefaultLogCapture() : f_(std::tmpfile()) { logger::Default().set_output(f_); }
  ~DefaultLogCapture() {
    logger::Default().set_output(stderr);
    std::fclose(f_);
  }
  DefaultLogCapture(const DefaultLogCapture&) = delete;
  DefaultLogCapture& operator=(const DefaultLogCapture&) = delete;

  // Everything logged since the capture began.
  std::string Text() { return ReadAll(f_); }

 private:
  std::FILE* f_;
};

}  // namespace testsupport
