// The diagnostic log: one process-wide logger, off until an application starts it.
//
//   VORLIX_LOG(warning) << "Queue full: " << n;          // text built only when the record is open
//   VORLIX_LOG_THROTTLED(warning, 5) << "Trigger queue full.";  // same text at most once per 5 s
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <sstream>
#include <string>

namespace vorlix::logging {

enum class Severity : int32_t {
  trace = 0,
  debug = 1,
  info = 2,
  status = 3,
  warning = 4,
  error = 5,
  fatal = 6,
};

std::ostream& operator<<(std::ostream& stream, Severity severity);

// One log statement. Open (tests true) only when logging is on and a sink accepts
// the record; the text is pushed when the object ends.
class LogRecord {
 public:
  explicit LogRecord(Severity severity);
  explicit LogRecord(int severity) : LogRecord(static_cast<Severity>(severity)) {}
  ~LogRecord();
  LogRecord(const LogRecord&) = delete;
  LogRecord& operator=(const LogRecord&) = delete;

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  std::ostream& stream();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One rate-limited statement: the text is always collected and emitted as a
// LogRecord at the end only when the same text was not emitted within the interval.
class ThrottledLogRecord {
 public:
  ThrottledLogRecord(Severity severity, int64_t intervalSeconds);
  ~ThrottledLogRecord();
  ThrottledLogRecord(const ThrottledLogRecord&) = delete;
  ThrottledLogRecord& operator=(const ThrottledLogRecord&) = delete;

  std::ostream& stream() { return stream_; }

 private:
  Severity severity_;
  std::ostringstream stream_;
  int64_t interval_;
};

// Starts logging for the application with the current log path; true when the
// console part started.
bool initLogging(const std::string& applicationName);
void setLogLevel(int severity);
void setConsoleLogLevel(int severity);
void setFileLogLevel(int severity);
void setLogPath(const std::string& directory);
std::string getLogPath();
// True while the log runs: from a successful start until it is stopped.
bool isLoggingEnabled() noexcept;
// Names the calling thread in log lines (first 15 characters).
void setThreadName(const std::string& name);

}  // namespace vorlix::logging

#define VORLIX_LOG(severity)                                                                      \
  if (::vorlix::logging::LogRecord vorlix_log_record_{::vorlix::logging::Severity::severity}; \
      !vorlix_log_record_) {                                                                      \
  } else                                                                                          \
    vorlix_log_record_.stream()

// Severity given as a value (an int or a logging::Severity variable).
#define VORLIX_LOG_AT(severityValue)                                                           \
  if (::vorlix::logging::LogRecord vorlix_log_record_{severityValue}; !vorlix_log_record_) { \
  } else                                                                                       \
    vorlix_log_record_.stream()

#define VORLIX_LOG_THROTTLED(severity, intervalSeconds)                                         \
  ::vorlix::logging::ThrottledLogRecord(::vorlix::logging::Severity::severity, intervalSeconds) \
      .stream()
