// Captures the process-wide default logger's lines (standard error in the product) into a
// temporary file for the life of the object, for tests that check what a component logged.
// One capture at a time per process; not for use while another thread may still be logging
// after the capture ends.
#pragma once

#include <cstdio>
#include <string>

#include "runtime/logger/logger.h"

namespace testsupport {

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
  std::string Text() {
    std::fflush(f_);
    std::rewind(f_);
    std::string s;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) s.append(buf, n);
    std::fseek(f_, 0, SEEK_END);
    return s;
  }

 private:
  std::FILE* f_;
};

}  // namespace testsupport
