// Test helper: turns the diagnostic log on for the lifetime of the object, into a
// private folder, and reads back the messages written (continuation lines of a
// message included).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "foundation/testsupport/log_capture.h"

namespace vorlix::testing {

class LogMessages {
 public:
  explicit LogMessages(logging::Severity threshold = logging::Severity::trace);
  LogMessages(const LogMessages&) = delete;
  LogMessages& operator=(const LogMessages&) = delete;

  // Every message so far as "[severity] message".
  std::vector<std::string> messages() const;
  // The texts of the messages of one severity ("warning", "error", ...).
  std::vector<std::string> messages(const std::string& severity) const;
  // True when a message of the severity equals the text.
  bool contains(const std::string& severity, const std::string& text) const;
  // How many messages equal the given "[severity] message".
  size_t count(const std::string& message) const;
  // The "[severity] message" entries that begin with the prefix.
  std::vector<std::string> startingWith(const std::string& prefix) const;
  // The "[severity] message" entries written since the last call.
  std::vector<std::string> take();

  const LogCapture& capture() const noexcept { return capture_; }

 private:
  struct Entry {
    std::string severity;
    std::string message;
  };
  std::vector<Entry> entries() const;

  LogCapture capture_;
  size_t taken_ = 0;
};

// From now on the log's throttle (VORLIX_LOG_THROTTLED) sees its clock a day later
// than before: every throttled text is written again, also when a case before
// logged the same text. The clock stays moved for the rest of the process.
void freshLogThrottle();

}  // namespace vorlix::testing
