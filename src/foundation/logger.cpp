// Placeholder back end: logging stays off. The Boost.Log back end replaces this file.
#include "foundation/logger.h"

#include <ostream>

namespace vorlix::logging {

std::ostream& operator<<(std::ostream& stream, Severity severity) {
  static const char* const kNames[] = {"trace", "debug", "info", "status", "warning", "error", "fatal"};
  const auto value = static_cast<int32_t>(severity);
  if (value >= 0 && value <= 6) stream << kNames[value];
  return stream;
}

struct LogRecord::Impl {
  std::ostringstream stream;
};

LogRecord::LogRecord(Severity) {}
LogRecord::~LogRecord() = default;
std::ostream& LogRecord::stream() { return impl_->stream; }

ThrottledLogRecord::ThrottledLogRecord(Severity severity, int64_t intervalSeconds)
    : severity_(severity), interval_(intervalSeconds) {}
ThrottledLogRecord::~ThrottledLogRecord() = default;

bool initLogging(const std::string&) { return true; }
void setLogLevel(int) {}
void setConsoleLogLevel(int) {}
void setFileLogLevel(int) {}
void setLogPath(const std::string&) {}
std::string getLogPath() { return {}; }
void setThreadName(const std::string&) {}

}  // namespace vorlix::logging
