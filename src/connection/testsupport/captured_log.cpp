/*
 * Points the logger at a capture, then rebuilds messages from the captured console text. Each
 * query parses the whole text again, so it also sees what was logged since the previous one;
 * contains compares complete messages, not substrings.
 */
#include "connection/testsupport/captured_log.h"

#include <algorithm>
#include <sstream>

namespace vorlix::testing {

// capture_ is constructed before this body runs, so its root is available when the log path is
// set.
CapturedLog::CapturedLog(logging::Severity threshold) {
  logging::setLogPath(capture_.root() + "/logs");
  logging::initLogging("qzTest");
  logging::setLogLevel(static_cast<int>(threshold));
}

std::vector<std::string> CapturedLog::messages(const std::string& severity) const {
  // Console lines: "<time> [<thread>/<name>] [<line id>] [<severity>] <message>".
  const std::string text = capture_.consoleText();
  std::vector<std::string> result;
  std::istringstream lines(text);
  std::string line;
  bool inMessage = false;
  const std::string tag = "] [" + severity + "] ";
  while (std::getline(lines, line)) {
    const size_t at = line.find(tag);
    // A line tagged with any of the seven severities starts a new message and so ends the one
    // being collected: after a warning of two lines, an info line stops the appending.
    const bool header = line.find("] [") != std::string::npos && line.find("[", 0) != std::string::npos &&
                        (line.find("] [trace] ") != std::string::npos || line.find("] [debug] ") != std::string::npos ||
                         line.find("] [info] ") != std::string::npos || line.find("] [status] ") != std::string::npos ||
                         line.find("] [warning] ") != std::string::npos ||
                         line.find("] [error] ") != std::string::npos || line.find("] [fatal] ") != std::string::npos);
    if (at != std::string::npos) {
      result.push_back(line.substr(at + tag.size()));
      inMessage = true;
    } else if (header) {
      inMessage = false;
    } else if (inMessage && !result.empty()) {
      result.back() += "\n" + line;
    }
  }
  return result;
}

bool CapturedLog::contains(const std::string& severity, const std::string& text) const {
  const auto all = messages(severity);
  return std::find(all.begin(), all.end(), text) != all.end();
}

}  // namespace vorlix::testing
