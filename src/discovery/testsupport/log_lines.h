// Test support: turns the diagnostic log on into a private folder for the life of
// the object and reads back the messages written, debug level included.
#pragma once

#include <string>
#include <vector>

#include "foundation/testsupport/log_capture.h"

namespace vorlix::testsupport {

class LogLines {
 public:
  LogLines();
  ~LogLines();
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Each line written so far as "[severity] message".
  std::vector<std::string> messages() const;
  // How many messages equal the given one ("[warning] text").
  size_t count(const std::string& message) const;
  // Messages that begin with the given text.
  std::vector<std::string> startingWith(const std::string& prefix) const;

 private:
  vorlix::testing::LogCapture capture_;
};

}  // namespace vorlix::testsupport
