/*
 * Starts the log in the capture's private folder and parses the captured console text afresh on
 * every query. entries() splits it into severity and message, and the other queries format or
 * filter that result. Only take() keeps state between calls. The throttle clock at the end is
 * separate and shared by the whole process.
 */
#include "foundation/testsupport/log_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <regex>
#include <sstream>

#include "foundation/logger_detail.h"
#include "foundation/time_tracker.h"

namespace vorlix::testing {

LogMessages::LogMessages(logging::Severity threshold) {
  // capture_ is built before this body, so its reset of the log state cannot undo these settings.
  logging::setLogPath(capture_.root() + "/logs");
  // Starting the log announces its folder on the standard output: keep tests quiet.
  ::testing::internal::CaptureStdout();
  // The result is checked only after stdout is released, so a failure report is not swallowed.
  const bool started = logging::initLogging("vorlixTest");
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(started);
  logging::setLogLevel(static_cast<int>(threshold));
}

std::vector<LogMessages::Entry> LogMessages::entries() const {
  // Console lines: "<time> [<thread id>/<name>] [<line id>] [<severity>] <message>";
  // a line without that head continues the message before it.
  static const std::regex kHead(R"(^\d\d:\d\d\.\d\d\.\d{6} \[0x[0-9a-f]{8}/[^\]]*\] \[\d+\] \[([a-z]*)\] (.*)$)");
  std::istringstream lines(capture_.consoleText());
  std::vector<Entry> result;
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    // A head ending in "[warning] disk" gives {"warning", "disk"}; a following line "full" makes
    // the message "disk\nfull". Lines before the first head are dropped.
    if (std::regex_match(line, match, kHead)) {
      result.push_back({match[1].str(), match[2].str()});
    } else if (!result.empty()) {
      result.back().message += "\n" + line;
    }
  }
  return result;
}

std::vector<std::string> LogMessages::messages() const {
  std::vector<std::string> result;
  for (const Entry& entry : entries()) result.push_back("[" + entry.severity + "] " + entry.message);
  return result;
}

std::vector<std::string> LogMessages::messages(const std::string& severity) const {
  std::vector<std::string> result;
  for (const Entry& entry : entries()) {
    if (entry.severity == severity) result.push_back(entry.message);
  }
  return result;
}

bool LogMessages::contains(const std::string& severity, const std::string& text) const {
  const auto all = messages(severity);
  return std::find(all.begin(), all.end(), text) != all.end();
}

size_t LogMessages::count(const std::string& message) const {
  const auto all = messages();
  return static_cast<size_t>(std::count(all.begin(), all.end(), message));
}

std::vector<std::string> LogMessages::startingWith(const std::string& prefix) const {
  std::vector<std::string> result;
  for (const std::string& message : messages()) {
    if (message.rfind(prefix, 0) == 0) result.push_back(message);
  }
  return result;
}

std::vector<std::string> LogMessages::take() {
  std::vector<std::string> all = messages();
  // With taken_ at 3 and five messages, the last two are returned; min keeps the start within the
  // vector.
  std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(taken_, all.size())), all.end());
  taken_ = all.size();
  return fresh;
}

namespace {

// Atomic because threads that log may read the offset while a test raises it.
std::atomic<int64_t> gThrottleDays{0};

int64_t throttleNow() {
  // 86,400,000,000,000 ns, too large for 32 bits, hence the 64-bit first factor.
  constexpr int64_t kDay = int64_t{86400} * 1000000000;
  return monotonicNanoseconds() + gThrottleDays.load() * kDay;
}

}  // namespace

void freshLogThrottle() {
  ++gThrottleDays;
  logging::detail::setThrottleClock(&throttleNow);
}

}  // namespace vorlix::testing
