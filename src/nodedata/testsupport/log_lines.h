// Test helper: logging on at every severity into a private folder, with the
// console lines read back as "[severity] message".
#pragma once

#include <string>
#include <vector>

#include "foundation/testsupport/log_capture.h"

namespace vorlix::testing {

class LogLines {
 public:
  LogLines();

  // The lines written since the last call, without time and thread.
  std::vector<std::string> take();

 private:
  LogCapture capture_;
  size_t consumed_ = 0;
};

}  // namespace vorlix::testing
