/*
 * Sends the process's log to a private folder and answers questions about it by fetching the lines
 * of the log files anew for each query.
 */
#include "connection/capnp/testsupport/recorded_log.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/logger.h"

namespace vorlix::testsupport {

RecordedLog::RecordedLog() {
  // Set before logging starts; what initLogging prints to standard output is captured and dropped.
  logging::setLogPath(directory());
  ::testing::internal::CaptureStdout();
  logging::initLogging("vorlix-test");
  ::testing::internal::GetCapturedStdout();
  logging::setLogLevel(0);
}

std::vector<std::string> RecordedLog::lines() const {
  return vorlix::testing::LogCapture::fileLines(directory(), "vorlix-test_");
}

size_t RecordedLog::count(const std::string& text) const {
  const auto all = lines();
  // Counts lines, not occurrences: a line holding the text twice counts once.
  return static_cast<size_t>(
      std::count_if(all.begin(), all.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

bool RecordedLog::contains(const std::string& text) const { return count(text) != 0; }

}  // namespace vorlix::testsupport
