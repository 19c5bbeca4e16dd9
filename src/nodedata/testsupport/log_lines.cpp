/*
 * Sends logging to the capture's own folder and hands the console text out line by line, with
 * take() starting where the previous call ended.
 */
#include "nodedata/testsupport/log_lines.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "foundation/logger.h"

namespace vorlix::testing {

LogLines::LogLines() {
  logging::setLogPath(capture_.root() + "/logs");
  ::testing::internal::CaptureStdout();
  const bool started = logging::initLogging("nodedata");
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(started);
  logging::setLogLevel(0);
}

std::vector<std::string> LogLines::take() {
  // Text still buffered in clog would be absent from the capture read next.
  std::clog.flush();
  const std::string text = capture_.consoleText();
  std::istringstream stream(text.substr(consumed_));
  consumed_ = text.size();
  std::vector<std::string> result;
  for (std::string line; std::getline(stream, line);) {
    const size_t severity = line.rfind("] [");
    // Adding 2 skips "] " and keeps the severity's own opening bracket.
    result.push_back(severity == std::string::npos ? line : line.substr(severity + 2));
  }
  return result;
}

}  // namespace vorlix::testing
