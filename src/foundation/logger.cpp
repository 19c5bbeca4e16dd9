/*
 * Runs the process-wide log on top of Boost.Log. A statement opens a record through one shared
 * logger, collects its text in the record's stream and pushes it when it ends; the core then hands
 * it to a statistics sink, a console sink and, where a directory can be written, a file sink.
 * Starting adds these sinks and then raises gLoggingOn; stopping lowers the flag first and then
 * removes them. startMutex serialises starts, restarts and stops, and pathMutex may be taken while
 * it is held, not the other way round.
 */
#include "foundation/logger.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/core/null_deleter.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/counter.hpp>
#include <boost/log/attributes/function.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/expressions/formatters/date_time.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/smart_ptr/make_shared_object.hpp>
#include <boost/smart_ptr/weak_ptr.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/logger_detail.h"
#include "foundation/time_tracker.h"

namespace vorlix::logging {

namespace blog = boost::log;
namespace attrs = boost::log::attributes;
namespace expr = boost::log::expressions;
namespace sinks = boost::log::sinks;
namespace keywords = boost::log::keywords;
namespace fs = boost::filesystem;

std::ostream& operator<<(std::ostream& stream, Severity severity) {
  static const char* const kNames[] = {"trace", "debug", "info", "status", "warning", "error", "fatal"};
  const auto value = static_cast<int32_t>(severity);
  if (value >= 0 && value <= 6) stream << kNames[value];
  return stream;
}

namespace detail {
namespace {

// A full file is 102400 bytes, so the 16 MiB cap is reached at about 163 full files. kMaxFiles
// takes effect first only when files average less than 32 KiB, as after many short runs.
constexpr uint64_t kRotationSize = 102400;
constexpr uint64_t kMaxCollectedBytes = 16ull * 1024 * 1024;
constexpr uint64_t kMinFreeSpace = 100ull * 1024 * 1024;
constexpr size_t kMaxFiles = 512;
constexpr size_t kThreadNameLength = 15;

// Kernel id of a thread, written "0x" and eight hexadecimal digits.
struct ThreadId {
  uint32_t value;
};

std::ostream& operator<<(std::ostream& stream, ThreadId id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", id.value);
  return stream << text;
}

ThreadId currentThreadId() {
  thread_local const auto id = static_cast<uint32_t>(::syscall(SYS_gettid));
  return ThreadId{id};
}

using Logger = blog::sources::severity_logger_mt<Severity>;

// Created on first use, lives until the process ends.
Logger& qzLogger() {
  static Logger* const logger = new Logger(keywords::severity = Severity::trace);
  return *logger;
}

// Counts records by severity. synchronized_feeding makes the frontend serialise calls to consume,
// so the plain counters need no lock. The sink is added without a filter, so it also counts
// records that the console and file thresholds drop.
class StatisticsLoggerBackend : public sinks::basic_sink_backend<sinks::synchronized_feeding> {
 public:
  void consume(const blog::record_view& record) {
    const auto severity = blog::extract<Severity>("Severity", record);
    if (!severity) return;
    const auto value = static_cast<int32_t>(*severity);
    if (value >= 0 && value <= 6) ++counts_[static_cast<size_t>(value)];
  }

 private:
  std::array<uint64_t, 7> counts_{};
};

using StatisticsSink = sinks::synchronous_sink<StatisticsLoggerBackend>;
using ConsoleSink = sinks::synchronous_sink<sinks::text_ostream_backend>;
using FileSink = sinks::synchronous_sink<sinks::text_file_backend>;

struct Thresholds {
  std::shared_mutex mutex;
  Severity console = Severity::status;
  Severity file = Severity::status;
};

Thresholds& thresholds() {
  // Never deleted: the stop hook registered with atexit and statements in static destructors may
  // still come here while the process ends.
  static Thresholds* const value = new Thresholds;
  return *value;
}

// What starting, restarting and stopping share. They hold startMutex; getLogPath
// and the directory lookup hold pathMutex.
struct LogState {
  std::mutex startMutex;
  std::mutex pathMutex;
  std::string logPath;
  std::string storedApplicationName;   // of the last file sink
  std::string startedApplicationName;  // of the last start
  boost::weak_ptr<StatisticsSink> statistics;
  std::function<std::string()> homeLookup;
  std::shared_ptr<std::ostream> consoleStream;  // replaces std::clog in tests
};

LogState& state() {
  static LogState* const value = new LogState;
  return *value;
}

// Set with the core's enabled flag; read first by every statement, so that a
// statement made before the load-time switch-off cannot reach Boost.Log's default sink.
std::atomic<bool> gLoggingOn{false};

std::atomic<MonotonicClock> gThrottleClock{nullptr};

struct ThrottleEntry {
  int64_t interval;
  int64_t lastEmission;
};

struct ThrottleRegistry {
  std::mutex mutex;
  std::map<uint64_t, ThrottleEntry> entries;
};

ThrottleRegistry& throttleRegistry() {
  static ThrottleRegistry* const registry = new ThrottleRegistry;
  return *registry;
}

// Logging is off when the library is loaded.
const bool gLoadTimeSwitchOff = [] {
  try {
    const auto core = blog::core::get();
    // Global attributes already present mean that other code in the process has set Boost.Log up,
    // and its enabled flag is then left as it is.
    if (core->get_global_attributes().empty()) core->set_logging_enabled(false);
  } catch (...) {
    std::cerr << "Error: Caught exception during logging initialization." << std::endl;
  }
  return true;
}();

std::string homeFromPasswordDatabase() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no size, and the buffer then starts at 16384 bytes.
  // ERANGE doubles it up to 1 MiB, six doublings from there; a further ERANGE gives an empty
  // result, as a missing entry does.
  if (size <= 0) size = 16384;
  std::vector<char> buffer(static_cast<size_t>(size));
  passwd entry{};
  passwd* result = nullptr;
  while (true) {
    const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || result == nullptr || result->pw_dir == nullptr) return {};
    return result->pw_dir;
  }
}

std::string homeDirectory() {
  std::function<std::string()> lookup;
  {
    std::lock_guard lock(state().pathMutex);
    // Copied so that the callback runs without pathMutex, which is not recursive: a lookup that
    // called getLogPath would otherwise block on itself.
    lookup = state().homeLookup;
  }
  return lookup ? lookup() : homeFromPasswordDatabase();
}

// Creates every missing level below the existing base with mode 0700.
void createPrivateDirectories(const fs::path& base, const std::vector<std::string>& levels) {
  fs::path current = base;
  for (const auto& level : levels) {
    current /= level;
    // EEXIST is accepted because a level may be there already or be created by another process at
    // the same moment. A plain file of that name gives it too, hence the directory check below.
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      throw fs::filesystem_error("Cannot create directory", current,
                                 boost::system::error_code(errno, boost::system::system_category()));
    }
    if (!fs::is_directory(current)) {
      throw fs::filesystem_error("Not a directory", current,
                                 boost::system::error_code(ENOTDIR, boost::system::system_category()));
    }
  }
}

// Whether the directory accepts new files: creates a file of a unique name
// exclusively and removes it again. An existing file is never opened.
bool probeDirectory(const fs::path& directory, const std::string& applicationName) {
  // mkstemp replaces the six X in place, so the name has to be a writable string ending in them.
  // "Log" and not "_" follows the application name, so isLogFileName rejects a probe file that was
  // left behind.
  std::string name = (directory / (applicationName + "Log_probe_XXXXXX")).string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return false;
  ::close(fd);
  fs::remove(name);  // throws on failure
  return true;
}

void setFormatter(sinks::basic_formatting_sink_frontend<char>& sink, Severity (*threshold)(),
                  const std::string& timeFormat) {
  // The threshold is passed as a function and read for each record, so a changed level takes
  // effect without a restart. With threshold warning (4), status (3) is dropped and error (5)
  // passes; a record without a severity is dropped.
  sink.set_filter([threshold](const blog::attribute_value_set& values) {
    const auto severity = blog::extract<Severity>("Severity", values);
    return severity && static_cast<int32_t>(*severity) >= static_cast<int32_t>(threshold());
  });
  sink.set_formatter(expr::format("%1% [%2%/%3%] [%4%] [%5%] %6%") %
                     expr::format_date_time<boost::posix_time::ptime>("TimeStamp", timeFormat) %
                     expr::attr<ThreadId>("ThreadID") % expr::attr<std::string>("ThreadName") %
                     expr::attr<unsigned int>("LineID") % expr::attr<Severity>("Severity") % expr::smessage);
}

// Boost.Log keeps each thread's formatting state for a sink (its copy of the
// formatter) in thread-specific storage keyed by the sink's address, and a sink
// that goes clears that state for its own thread only. A sink made later at the
// same address would hand every other thread that logged before the old sink's
// formatter: file lines on the console or the reverse, after a restart of the
// log. So no two sinks of the process share an address: a sink's storage is kept
// when the sink goes. Sinks are a few hundred bytes and are made only when the
// log starts.
template <class Sink, class... Args>
boost::shared_ptr<Sink> makeSink(Args&&... args) {
  static_assert(alignof(Sink) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  static std::mutex mutex;
  static auto* const kept = new std::vector<void*>;  // reachable: no leak to report
  void* storage = ::operator new(sizeof(Sink));
  {
    std::lock_guard lock(mutex);
    kept->push_back(storage);
  }
  Sink* sink = new (storage) Sink(std::forward<Args>(args)...);
  return boost::shared_ptr<Sink>(sink, [](Sink* gone) { gone->~Sink(); });
}

void addCommonAttributes() {
  const auto core = blog::core::get();
  core->add_global_attribute("TimeStamp", attrs::local_clock());
  core->add_global_attribute("LineID", attrs::counter<unsigned int>(0, 1));
  core->add_global_attribute("ThreadID", attrs::make_function(&currentThreadId));
}

void addStatisticsSink() {
  auto sink = makeSink<StatisticsSink>();
  blog::core::get()->add_sink(sink);
  state().statistics = sink;
}

void addConsoleSink() {
  auto backend = boost::make_shared<sinks::text_ostream_backend>(
      keywords::auto_newline_mode = sinks::auto_newline_mode::insert_if_missing);
  if (const std::shared_ptr<std::ostream> stream = state().consoleStream) {
    // The sink keeps the stream alive: a record written while the log stops on
    // another thread still finds it.
    backend->add_stream(boost::shared_ptr<std::ostream>(stream.get(), [stream](std::ostream*) {}));
  } else {
    backend->add_stream(boost::shared_ptr<std::ostream>(&std::clog, boost::null_deleter()));
  }
  backend->auto_flush(false);
  auto sink = makeSink<ConsoleSink>(backend);
  setFormatter(*sink, &consoleLogLevel, "%H:%M.%S.%f");
  blog::core::get()->add_sink(sink);
}

void addFileSink(const std::string& applicationName, const std::string& logPath) {
  const std::string directory = logDirectory(applicationName, logPath);
  if (directory.empty()) return;

  auto backend = boost::make_shared<sinks::text_file_backend>(
      keywords::file_name = (fs::path(directory) / (applicationName + "_%Y%m%d_%5N.log")).string(),
      keywords::rotation_size = kRotationSize, keywords::open_mode = std::ios_base::out,
      keywords::auto_flush = true, keywords::auto_newline_mode = sinks::auto_newline_mode::insert_if_missing);
  // The target is the directory the files are written in, so rotated files stay where they are.
  // The scan works through the collector and so follows it; pruning goes before the scan so that
  // files about to be removed are not registered. The scan's last argument continues the file
  // counter after the files found.
  backend->set_file_collector(sinks::file::make_collector(
      keywords::target = directory, keywords::max_size = kMaxCollectedBytes,
      keywords::min_free_space = kMinFreeSpace, keywords::max_files = kMaxFiles));
  pruneLogFiles(applicationName, directory);
  backend->scan_for_files(sinks::file::scan_matching, true);

  auto sink = makeSink<FileSink>(backend);
  setFormatter(*sink, &fileLogLevel, "%Y-%m-%d %H:%M.%S.%f");
  blog::core::get()->add_sink(sink);

  std::cout << "Will log to directory '" << directory << "'\n";
  state().storedApplicationName = applicationName;
}

// Expects startMutex to be held and no sinks from an earlier start, since it adds a new set
// without looking: setLogPath stops the log first, and initLogging returns early. The result is
// false only when the console part fails; a failed file part is reported and leaves the console
// log running.
bool startLoggingLocked(const std::string& applicationName, const std::string& logPath) {
  try {
    const auto core = blog::core::get();
    // Stopping removes the sinks but not the global attributes, so this holds at most for the
    // first start and the attributes are added once. The thread making that start is named "main".
    if (core->get_global_attributes().empty()) {
      addCommonAttributes();
      setThreadName("main");
    }
    addStatisticsSink();
    addConsoleSink();
    // Switched on only after both sinks are in place, so the first statement let through has
    // somewhere to go.
    core->set_logging_enabled(true);
    gLoggingOn = true;
  } catch (const std::exception& e) {
    std::cerr << "Error: Caught exception '" << e.what() << "' during console logging start." << std::endl;
    return false;
  }
  state().startedApplicationName = applicationName;

  try {
    addFileSink(applicationName, logPath);
  } catch (const std::exception& e) {
    std::cerr << "Warning: Caught exception '" << e.what() << "' during file logging start. Will not log to file."
              << std::endl;
  }

  static std::once_flag exitHook;
  // Registered once, however often the log restarts, so that buffered console lines are flushed at
  // a normal exit.
  std::call_once(exitHook, [] { std::atexit(&stopLogging); });
  return true;
}

// Expects startMutex to be held. The flag goes first so that new statements turn back before the
// sinks are taken down. The flush precedes the removal because the console sink does not flush
// after each record.
void stopLoggingLocked() {
  gLoggingOn = false;
  const auto core = blog::core::get();
  core->flush();
  core->remove_all_sinks();
  core->set_logging_enabled(false);
}

std::string currentLogPath() {
  std::lock_guard lock(state().pathMutex);
  return state().logPath;
}

}  // namespace

bool startLogging(const std::string& applicationName, const std::string& logPath) {
  std::lock_guard lock(state().startMutex);
  return startLoggingLocked(applicationName, logPath);
}

void stopLogging() {
  std::lock_guard lock(state().startMutex);
  stopLoggingLocked();
}

bool isLoggingOn() noexcept { return gLoggingOn.load(std::memory_order_relaxed); }

// Chooses, creates and tests the directory for log files; an empty result means no file log. The
// choice is stored in logPath before it is tested, so getLogPath names it even when the test
// fails. Errors while creating it leave as exceptions, which startLoggingLocked turns into a
// warning.
std::string logDirectory(const std::string& applicationName, const std::string& logPath) {
  fs::path directory;
  fs::path homePath;
  if (!logPath.empty()) {
    directory = logPath;
  } else {
    const std::string home = homeDirectory();
    if (home.empty()) {
      std::cerr << "Warning: Could not get system temp path. Will not be able to create the log file.\n";
      return {};
    }
    homePath = home;
    directory = homePath / ".cache" / "Kestrane" / "Tellis" / (applicationName + "Log");
  }
  {
    std::lock_guard lock(state().pathMutex);
    state().logPath = directory.string();
  }
  // The levels below the home directory are created with mode 0700; a given path gets the default
  // permissions of create_directories.
  if (logPath.empty()) {
    createPrivateDirectories(homePath, {".cache", "Kestrane", "Tellis", applicationName + "Log"});
  } else {
    fs::create_directories(directory);
  }
  if (!probeDirectory(directory, applicationName)) {
    std::cerr << "Warning: Could not access directory '" << directory.string()
              << "'. Will not be able to create the log file.\n";
    return {};
  }
  return directory.string();
}

// For application "App", "App_12345678_00042.log" leaves "_12345678_00042.log", 19 characters and
// the shortest rest accepted. Date, separator and ".log" are cut off, and "00042" passes as the
// counter. "App2_12345678_00042.log" fails because "2" and not "_" follows the name, so an
// application with a longer name keeps its files. The date digits are not checked against a
// calendar.
bool isLogFileName(const std::string& applicationName, const std::string& fileName) noexcept {
  // "<app>_" + eight digits (date) + "_" + at least five digits (counter) + ".log"
  const std::string_view name(fileName);
  if (name.size() < applicationName.size() + 1 || name.substr(0, applicationName.size()) != applicationName) {
    return false;
  }
  std::string_view rest = name.substr(applicationName.size());
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  if (rest.size() < 1 + 8 + 1 + 5 + 4 || rest.front() != '_') return false;
  rest.remove_prefix(1);
  if (!std::all_of(rest.begin(), rest.begin() + 8, isDigit) || rest[8] != '_') return false;
  rest.remove_prefix(9);
  if (rest.substr(rest.size() - 4) != ".log") return false;
  rest.remove_suffix(4);
  return rest.size() >= 5 && std::all_of(rest.begin(), rest.end(), isDigit);
}

// Deletes all but the kMaxFiles newest log files of one application and leaves other files alone.
// With 515 files, indexes 512 to 514 of the sorted list, the three oldest, go.
void pruneLogFiles(const std::string& applicationName, const std::string& directory) {
  struct Entry {
    std::time_t written;
    fs::path path;
  };
  std::vector<Entry> files;
  for (const auto& item : fs::directory_iterator(directory)) {
    if (!fs::is_regular_file(item.status())) continue;
    if (!isLogFileName(applicationName, item.path().filename().string())) continue;
    files.push_back({fs::last_write_time(item.path()), item.path()});
  }
  if (files.size() <= kMaxFiles) return;
  // Newest first; within one second the higher counter is the newer file.
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    if (a.written != b.written) return a.written > b.written;
    // Counters are padded to five digits and then grow, so length is compared before text:
    // "_100000.log" is newer than "_99999.log", though as text it sorts lower.
    return a.path.filename().string().size() != b.path.filename().string().size()
               ? a.path.filename().string().size() > b.path.filename().string().size()
               : a.path.filename().string() > b.path.filename().string();
  });
  for (size_t i = kMaxFiles; i < files.size(); ++i) fs::remove(files[i].path);
}

Severity consoleLogLevel() {
  std::shared_lock lock(thresholds().mutex);
  return thresholds().console;
}

Severity fileLogLevel() {
  std::shared_lock lock(thresholds().mutex);
  return thresholds().file;
}

uint64_t fnv1a64(const std::string& text) noexcept {
  uint64_t hash = 14695981039346656037ull;
  for (const char c : text) {
    // The cast keeps bytes from 0x80 up from being sign-extended; as a negative char, 0xC3 would
    // flip the upper 56 bits of the hash as well.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// Decides and records the emission under one lock, so two threads with the same text cannot both
// find no entry. The key is the hash of the text alone, so equal texts from different places or
// severities share an entry. With an interval of 5 s and an emission at 100 s, a call at 105 s is
// refused, as the comparison is strict, and one at 106 s is allowed. A refused call leaves the
// stored time as it was.
bool throttleAllows(const std::string& text, int64_t intervalSeconds) {
  const uint64_t key = fnv1a64(text);
  const MonotonicClock clock = gThrottleClock.load();
  const int64_t now = clock ? clock() : monotonicNanoseconds();
  auto& registry = throttleRegistry();
  std::lock_guard lock(registry.mutex);
  auto found = registry.entries.find(key);
  const bool allowed = found == registry.entries.end() || now - found->second.lastEmission > intervalSeconds * 1000000000;
  // Drops entries whose own interval has passed, so the map does not grow with every text ever
  // logged. This can erase the entry that found points to, so found must not be used after the
  // loop; allowed is worked out before it.
  for (auto it = registry.entries.begin(); it != registry.entries.end();) {
    if (now - it->second.lastEmission > it->second.interval * 1000000000) {
      it = registry.entries.erase(it);
    } else {
      ++it;
    }
  }
  if (!allowed) return false;
  registry.entries.try_emplace(key, ThrottleEntry{intervalSeconds, now});
  return true;
}

void setThrottleClock(MonotonicClock clock) { gThrottleClock = clock; }

void setConsoleStreamForTesting(std::shared_ptr<std::ostream> stream) {
  std::lock_guard lock(state().startMutex);
  state().consoleStream = std::move(stream);
}

void setHomeDirectoryLookup(std::function<std::string()> lookup) {
  std::lock_guard lock(state().pathMutex);
  state().homeLookup = std::move(lookup);
}

// Stops the log and restores the defaults, releasing each lock before taking the next. Boost.Log's
// global attributes and the exit hook stay, so a later start does not add them again.
void resetForTesting() {
  {
    std::lock_guard lock(state().startMutex);
    stopLoggingLocked();
    state().storedApplicationName.clear();
    state().startedApplicationName.clear();
    state().consoleStream.reset();
  }
  {
    std::lock_guard lock(state().pathMutex);
    state().logPath.clear();
    state().homeLookup = nullptr;
  }
  {
    std::unique_lock lock(thresholds().mutex);
    thresholds().console = Severity::status;
    thresholds().file = Severity::status;
  }
  {
    std::lock_guard lock(throttleRegistry().mutex);
    throttleRegistry().entries.clear();
  }
  gThrottleClock = nullptr;
}

}  // namespace detail

// The stream writes into the record, so record is declared first: it is built before the stream
// and destroyed after it.
struct LogRecord::Impl {
  explicit Impl(blog::record&& opened) : record(std::move(opened)), stream(record) {}
  blog::record record;
  blog::record_ostream stream;
};

LogRecord::LogRecord(Severity severity) {
  if (!detail::gLoggingOn.load(std::memory_order_relaxed)) return;
  try {
    blog::record record = detail::qzLogger().open_record(keywords::severity = severity);
    if (record) impl_ = std::make_unique<Impl>(std::move(record));
  } catch (...) {
    impl_.reset();
  }
}

// Flushing first moves buffered text into the record before the record is handed over; the stream
// is then detached because its record has been moved away. Exceptions are swallowed, since one
// leaving a destructor would end the process.
LogRecord::~LogRecord() {
  if (!impl_) return;
  try {
    impl_->stream.flush();
    detail::qzLogger().push_record(std::move(impl_->record));
  } catch (...) {
  }
  impl_->stream.detach_from_record();
}

std::ostream& LogRecord::stream() { return impl_->stream.stream(); }

ThrottledLogRecord::ThrottledLogRecord(Severity severity, int64_t intervalSeconds)
    : severity_(severity), interval_(intervalSeconds) {}

ThrottledLogRecord::~ThrottledLogRecord() {
  try {
    const std::string text = stream_.str();
    if (!detail::throttleAllows(text, interval_)) return;
    LogRecord record(severity_);
    if (record) record.stream() << text;
  } catch (...) {
  }
}

bool initLogging(const std::string& applicationName) {
  std::lock_guard lock(detail::state().startMutex);
  // A running log keeps its sinks: a second start would write every line twice.
  if (detail::gLoggingOn) return true;
  return detail::startLoggingLocked(applicationName, detail::currentLogPath());
}

void setLogLevel(int severity) {
  std::unique_lock lock(detail::thresholds().mutex);
  detail::thresholds().console = static_cast<Severity>(severity);
  detail::thresholds().file = static_cast<Severity>(severity);
}

void setConsoleLogLevel(int severity) {
  std::unique_lock lock(detail::thresholds().mutex);
  detail::thresholds().console = static_cast<Severity>(severity);
}

void setFileLogLevel(int severity) {
  std::unique_lock lock(detail::thresholds().mutex);
  detail::thresholds().file = static_cast<Severity>(severity);
}

// Stores the directory and, if the log runs, restarts it there; startMutex is held throughout, so
// no other start or stop comes between. On a stopped log the path waits for initLogging. An empty
// path selects the default directory below home.
void setLogPath(const std::string& directory) {
  std::lock_guard lock(detail::state().startMutex);
  {
    // Released before the restart, because logDirectory locks pathMutex again.
    std::lock_guard pathLock(detail::state().pathMutex);
    detail::state().logPath = directory;
  }
  if (!detail::gLoggingOn) return;
  // The name of the last file sink comes first. The name of the last start serves when no file
  // sink has come up yet, for instance because the earlier directory could not be written.
  const std::string application = detail::state().storedApplicationName.empty()
                                      ? detail::state().startedApplicationName
                                      : detail::state().storedApplicationName;
  detail::stopLoggingLocked();
  detail::startLoggingLocked(application, directory);
}

std::string getLogPath() { return detail::currentLogPath(); }

bool isLoggingEnabled() noexcept { return detail::gLoggingOn.load(); }

void setThreadName(const std::string& name) {
  // A thread attribute belongs to the calling thread, so each thread has to name itself.
  blog::core::get()->add_thread_attribute("ThreadName",
                                             attrs::constant<std::string>(name.substr(0, detail::kThreadNameLength)));
}

}  // namespace vorlix::logging
