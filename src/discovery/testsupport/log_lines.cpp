/*
 * Points the logger at a private folder, then reads the log files back and cuts each line down to
 * severity and message. The files are read anew at each messages() call, and the two search
 * methods build on that, so their results include lines logged since the last call.
 */
#include "discovery/testsupport/log_lines.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/logger.h"
#include "foundation/logger_detail.h"

namespace vorlix::testsupport {

LogLines::LogLines() {
  logging::setLogPath(capture_.root() + "/logs");
  ::testing::internal::CaptureStdout();
  // Whatever initLogging prints to standard output is captured and dropped.
  logging::initLogging("discovery");
  ::testing::internal::GetCapturedStdout();
  logging::setLogLevel(0);
}

LogLines::~LogLines() = default;

std::vector<std::string> LogLines::messages() const {
  std::vector<std::string> result;
  for (const std::string& line : vorlix::testing::LogCapture::fileLines(capture_.root() + "/logs", "discovery_")) {
    // The message follows the line id: "... [id] [severity] message".
    const size_t severity = line.find("] [", line.find("] [") + 1);
    result.push_back(severity == std::string::npos ? line : line.substr(severity + 2));
  }
  return result;
}

size_t LogLines::count(const std::string& message) const {
  const auto all = messages();
  return static_cast<size_t>(std::count(all.begin(), all.end(), message));
}

std::vector<std::string> LogLines::startingWith(const std::string& prefix) const {
  std::vector<std::string> result;
  for (const std::string& message : messages()) {
    if (message.rfind(prefix, 0) == 0) result.push_back(message);
  }
  return result;
}

}  // namespace vorlix::testsupport
