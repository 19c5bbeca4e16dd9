/*
 * Starts logging into a folder under the capture's root, then answers queries by reading the log
 * files again on each call and cutting each line down to its severity and message.
 */
#include "session/testsupport/session_log.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/logger.h"

namespace vorlix::testsupport {

SessionLog::SessionLog() {
  logging::setLogPath(capture_.root() + "/logs");
  ::testing::internal::CaptureStdout();
  logging::initLogging("session");
  ::testing::internal::GetCapturedStdout();
  logging::setLogLevel(0);
}

SessionLog::~SessionLog() = default;

std::vector<std::string> SessionLog::messages() const {
  std::vector<std::string> result;
  for (const std::string& line : vorlix::testing::LogCapture::fileLines(capture_.root() + "/logs", "session_")) {
    // The message follows the line id: "... [id] [severity] message".
    const size_t severity = line.find("] [", line.find("] [") + 1);
    // Skipping two characters drops the "] " before the severity: "[t] [7] [info] hi" has its
    // second "] [" at 6 and gives "[info] hi". A line without two such marks stays whole.
    result.push_back(severity == std::string::npos ? line : line.substr(severity + 2));
  }
  return result;
}

size_t SessionLog::count(const std::string& message) const {
  const auto all = messages();
  return static_cast<size_t>(std::count(all.begin(), all.end(), message));
}

std::vector<std::string> SessionLog::startingWith(const std::string& prefix) const {
  std::vector<std::string> result;
  for (const std::string& message : messages()) {
    // rfind from position 0 can match only at the start; the prefix must therefore include the
    // severity, as in "[info] hi".
    if (message.rfind(prefix, 0) == 0) result.push_back(message);
  }
  return result;
}

}  // namespace vorlix::testsupport
