// Inner parts of the diagnostic log, for the log's own code and its tests.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "foundation/logger.h"

namespace vorlix::logging::detail {

// Starts the statistics, console and (with a usable directory) file sinks. False
// when the console part failed. Never throws.
bool startLogging(const std::string& applicationName, const std::string& logPath);
// Flushes and removes every sink and switches logging off; attributes stay.
void stopLogging();
bool isLoggingOn() noexcept;

// The directory the file sink writes to: the given path, or the per-user default
// below the home directory (created with mode 0700). Stores it as the log path.
// Empty when no directory can be used.
std::string logDirectory(const std::string& applicationName, const std::string& logPath);
// Deletes all but the newest 512 log files "<app>_YYYYMMDD_NNNNN.log" of the directory.
void pruneLogFiles(const std::string& applicationName, const std::string& directory);
// Whether a name is one of the application's log files.
bool isLogFileName(const std::string& applicationName, const std::string& fileName) noexcept;

Severity consoleLogLevel();
Severity fileLogLevel();

// Rate limiting: true when the text may be emitted now.
bool throttleAllows(const std::string& text, int64_t intervalSeconds);
uint64_t fnv1a64(const std::string& text) noexcept;

// Test seams. The clock returns monotonic nanoseconds; the home lookup returns the
// user's home directory or an empty text when there is none. Null restores the
// real one.
using MonotonicClock = int64_t (*)();
void setThrottleClock(MonotonicClock clock);
void setHomeDirectoryLookup(std::function<std::string()> lookup);
// The stream console lines go to from the next start on, instead of std::clog
// (null: std::clog again). The sink shares the stream, so threads that still log
// while a test ends write into it rather than into a stream that is gone.
void setConsoleStreamForTesting(std::shared_ptr<std::ostream> stream);
// Stops logging and forgets log path, application name, thresholds, the console
// stream and the rate-limit memory, so that one test cannot disturb the next.
void resetForTesting();

}  // namespace vorlix::logging::detail
