// The diagnostic log of a test, recorded at every severity into a private folder.
#pragma once

#include <string>
#include <vector>

#include "foundation/testsupport/log_capture.h"

namespace vorlix::testsupport {

class RecordedLog {
 public:
  RecordedLog();
  std::vector<std::string> lines() const;
  // Whether a line holds the text.
  bool contains(const std::string& text) const;
  size_t count(const std::string& text) const;

 private:
  std::string directory() const { return capture_.root() + "/logs"; }
  vorlix::testing::LogCapture capture_;
};

}  // namespace vorlix::testsupport
