// Test helper: turns the diagnostic log on for the lifetime of the object and
// hands back the messages written at one severity.
#pragma once

#include <string>
#include <vector>

#include "foundation/logger.h"
#include "foundation/testsupport/log_capture.h"

namespace vorlix::testing {

class CapturedLog {
 public:
  explicit CapturedLog(logging::Severity threshold = logging::Severity::debug);

  // Messages of the severity ("warning", "error", ...) in the order written; a
  // message of several lines is one entry.
  std::vector<std::string> messages(const std::string& severity) const;
  // True when a message of the severity equals the text.
  bool contains(const std::string& severity, const std::string& text) const;

 private:
  LogCapture capture_;
};

}  // namespace vorlix::testing
