// Test support: turns the diagnostic log on into a private folder for the life of
// the object, debug level included, and reads back the messages written.
#pragma once

#include <string>
#include <vector>

#include "foundation/testsupport/log_capture.h"

namespace vorlix::testsupport {

class SessionLog {
 public:
  SessionLog();
  ~SessionLog();
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;

  // Each message written so far as "[severity] message".
  std::vector<std::string> messages() const;
  // How many messages equal the given one.
  size_t count(const std::string& message) const;
  // Messages that begin with the given text.
  std::vector<std::string> startingWith(const std::string& prefix) const;

 private:
  vorlix::testing::LogCapture capture_;
};

}  // namespace vorlix::testsupport
