/*
 * Exercises the diagnostic log from outside, by writing real statements and reading back the files
 * and console text they leave. A shared fixture stores a log directory below a temporary root,
 * starts logging there and keeps the announcement printed on standard output. Tests of start-up
 * failures and of the default directory skip that helper, because they need another path or none
 * at all. Line ids serve as evidence throughout: gaps between them show which statements were
 * counted without being written. The rate-limit tests add a clock moved by hand, so that no test
 * has to sleep through an interval.
 */
#include "foundation/logger.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "foundation/logger_detail.h"
#include "foundation/testsupport/log_capture.h"

namespace vorlix::logging {
namespace {

namespace fs = std::filesystem;
using vorlix::testing::LogCapture;

// The kernel's thread id, not the pthread handle, in the eight-digit hexadecimal form expected in
// each line. For thread 4660 this gives "0x00001234".
std::string threadIdText() {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(::syscall(SYS_gettid)));
  return text;
}

// The date is taken in local time, as the names of the log files are expected to carry it.
std::string todayText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d", &local);
  return text;
}

// A final newline does not produce an empty last line, so the number of entries equals the number
// of lines logged.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Lines whose message (after the severity brackets) begins with the marker.
std::vector<std::string> withMarker(const std::vector<std::string>& lines, const std::string& marker) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.find("] " + marker) != std::string::npos) found.push_back(line);
  }
  return found;
}

// The id is the first bracketed number standing between two other bracketed fields:
// "[0x00001234/main] [17] [status] hello" gives 17. A line without one gives the largest 64-bit
// value; adding 1 to that wraps to 0, so two malformed lines cannot pass a check for consecutive
// ids.
uint64_t lineIdOf(const std::string& line) {
  static const std::regex id(R"(\] \[(\d+)\] \[)");
  std::smatch match;
  if (!std::regex_search(line, match, id)) return ~0ull;
  return std::stoull(match[1]);
}

// Starts logging for the application into <root>/logs.
class LogTest : public ::testing::Test {
 protected:
  // The path must be set before the start; otherwise the per-user default directory would be used.
  // This returns void because ASSERT_TRUE can only leave a void function.
  void start(const std::string& application = "qzAPI") {
    setLogPath(logs());
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(initLogging(application));
    announcement_ = ::testing::internal::GetCapturedStdout();
  }
  std::string logs() const { return capture_.root() + "/logs"; }
  std::vector<std::string> fileLines(const std::string& application = "qzAPI") const {
    // The underscore belongs to the prefix, which keeps out files of an application whose name
    // merely begins the same way.
    return LogCapture::fileLines(logs(), application + "_");
  }

  LogCapture capture_;
  std::string announcement_;
};

// The thread that starts logging appears as "main". The second statement ends in a newline of its
// own, yet exactly two lines are expected, so that newline must not reach the output as an empty
// line.
TEST_F(LogTest, FileAndConsoleLinesFollowTheFormat) {
  start();
  EXPECT_EQ(announcement_, "Will log to directory '" + logs() + "'\n");
  VORLIX_LOG(status) << "hello " << 42;
  VORLIX_LOG(warning) << "ends with newline\n";

  const std::string thread = threadIdText();
  const std::regex fileLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}\.\d{2}\.\d{6} \[)" + thread +
                            R"(/main\] \[\d+\] \[status\] hello 42)");
  // Console lines have the same fields as file lines but leave out the date. In both, a dot and
  // not a colon separates minutes from seconds.
  const std::regex consoleLine(R"(\d{2}:\d{2}\.\d{2}\.\d{6} \[)" + thread + R"(/main\] \[\d+\] \[status\] hello 42)");

  const auto files = LogCapture::fileNames(logs());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0], std::regex("qzAPI_" + todayText() + R"(_\d{5}\.log)"))) << files[0];

  const auto lines = fileLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], fileLine)) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("[warning] ends with newline")) << lines[1];
  // Two statements in a row from the only logging thread differ by exactly one id.
  EXPECT_EQ(lineIdOf(lines[1]), lineIdOf(lines[0]) + 1);

  // std::clog is buffered, so it is flushed before the captured text is counted.
  std::clog.flush();
  const auto console = linesOf(capture_.consoleText());
  ASSERT_EQ(console.size(), 2u);
  EXPECT_TRUE(std::regex_match(console[0], consoleLine)) << console[0];
}

// If "first" has id n, the suppressed debug statement uses up n + 1 and "second" gets n + 2. The
// gap tells a reader of the log that something was left out.
TEST_F(LogTest, StatementsBelowThresholdTakeALineIdButWriteNothing) {
  start();
  VORLIX_LOG(status) << "first";
  VORLIX_LOG(debug) << "hidden";
  VORLIX_LOG(status) << "second";
  const auto lines = fileLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lineIdOf(lines[1]), lineIdOf(lines[0]) + 2);
}

TEST_F(LogTest, NothingIsRecordedWhileLoggingIsOff) {
  // Before any start even a record of the highest named severity converts to false, and making it
  // creates no directory.
  LogRecord before(Severity::fatal);
  EXPECT_FALSE(before);
  EXPECT_FALSE(fs::exists(capture_.home() + "/.cache"));

  start();
  VORLIX_LOG(status) << "on";
  detail::stopLogging();
  bool built = false;
  // The lambda is called as part of the streamed expression, so the flag shows whether the macro
  // evaluates its operands at all when logging is off.
  VORLIX_LOG(fatal) << [&] {
    built = true;
    return "off";
  }();
  EXPECT_FALSE(built) << "the text of a closed statement must not be built";
  ASSERT_TRUE(initLogging("qzAPI"));
  VORLIX_LOG(status) << "on again";

  const auto lines = fileLines();
  ASSERT_EQ(lines.size(), 2u) << "every start writes a new file";
  // Unlike a statement below the threshold, one made while logging is off takes no id: "on" has n
  // and "on again" n + 1. The counter also carries on across the stop and the new start.
  EXPECT_EQ(lineIdOf(lines[1]), lineIdOf(lines[0]) + 1);
  EXPECT_EQ(LogCapture::fileNames(logs()).size(), 2u);
}

// A statement passes a sink when its severity is at least that sink's threshold. With the console
// at 5 and the file at 1, debug (1) reaches only the file, while error (5) reaches both.
TEST_F(LogTest, ThresholdsPerSink) {
  start();
  setLogLevel(0);
  VORLIX_LOG(trace) << "t0";
  setLogLevel(7);
  // Threshold 7 lies above fatal (6), so it silences every named severity. The number 7 itself
  // still passes and is written with empty brackets, as it has no name.
  for (int severity = 0; severity <= 6; ++severity) VORLIX_LOG_AT(severity) << "hidden";
  VORLIX_LOG_AT(7) << "seven";
  setConsoleLogLevel(5);
  setFileLogLevel(1);
  VORLIX_LOG(debug) << "file only";
  VORLIX_LOG_AT(Severity::error) << "both";

  std::vector<std::string> expectedFile = {"[trace] t0", "[] seven", "[debug] file only", "[error] both"};
  const auto lines = fileLines();
  ASSERT_EQ(lines.size(), expectedFile.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].ends_with(expectedFile[i])) << lines[i];

  std::clog.flush();
  const auto console = linesOf(capture_.consoleText());
  std::vector<std::string> expectedConsole = {"[trace] t0", "[] seven", "[error] both"};
  ASSERT_EQ(console.size(), expectedConsole.size());
  for (size_t i = 0; i < console.size(); ++i) EXPECT_TRUE(console[i].ends_with(expectedConsole[i])) << console[i];
}

// The name has 21 characters and is cut to 15, "averyveryverylo", which is the longest thread name
// Linux holds besides the closing zero byte.
TEST_F(LogTest, ThreadNamesAreCutAndKept) {
  start();
  std::thread([] {
    setThreadName("averyveryverylongname");
    setThreadName("second");  // the first name stays
    VORLIX_LOG(status) << "named";
  }).join();
  // The first thread is joined before this one starts, which fixes the order of the two lines. A
  // thread that was never named leaves nothing after the slash.
  std::thread([] { VORLIX_LOG(status) << "unnamed"; }).join();

  const auto lines = fileLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("/averyveryverylo] "), std::string::npos) << lines[0];
  EXPECT_TRUE(std::regex_search(lines[1], std::regex(R"(\[0x[0-9a-f]{8}/\] )"))) << lines[1];
}

// Three checks work together: the count of 800 finds lost or merged lines, the full match finds
// lines with foreign text mixed into the message, and the set of ids finds a number given out
// twice.
TEST_F(LogTest, ConcurrentStatementsKeepWholeLinesAndDistinctIds) {
  start();
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) VORLIX_LOG(status) << "worker " << t << " line " << i;
    });
  }
  // All workers must have finished before the file is read, or the count would depend on timing.
  for (auto& thread : threads) thread.join();

  const auto lines = fileLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  std::set<uint64_t> ids;
  const std::regex whole(R"(.* \[\d+\] \[status\] worker \d line \d+)");
  for (const auto& line : lines) {
    EXPECT_TRUE(std::regex_match(line, whole)) << line;
    ids.insert(lineIdOf(line));
  }
  EXPECT_EQ(ids.size(), lines.size());
}

TEST_F(LogTest, FilesRotateAt102400Bytes) {
  start();
  const std::string payload(1000, 'x');
  // The payloads alone make 250000 bytes, more than two files of 102400 bytes can hold, hence at
  // least three files.
  for (int i = 0; i < 250; ++i) VORLIX_LOG(status) << payload;
  detail::stopLogging();  // closes the current file

  const auto names = LogCapture::fileNames(logs());
  ASSERT_GE(names.size(), 3u);
  const auto firstLines = LogCapture::fileLines(logs(), names[0]);
  ASSERT_FALSE(firstLines.empty());
  // One is added for the newline, which is not part of the line as read back.
  const uint64_t lineSize = firstLines[0].size() + 1;
  // A finished file must stay below the limit, yet be so full that one more line would have
  // reached it. The last file is left out because it may have been closed at any fill level.
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    const auto size = fs::file_size(fs::path(logs()) / names[i]);
    EXPECT_LT(size, 102400u) << names[i];
    EXPECT_GE(size + lineSize, 102400u) << names[i];
  }
  EXPECT_EQ(fileLines().size(), 250u) << "no line lost across rotations";
}

// No path is set here, so the start has to choose the directory, create it and store it as the log
// path. Nothing below the home directory exists beforehand, which means that each level checked
// later was made by this start.
TEST_F(LogTest, DefaultDirectoryIsPrivateBelowTheUsersCache) {
  const std::string directory = capture_.home() + "/.cache/Kestrane/Tellis/qzAPILog";
  ASSERT_FALSE(fs::exists(capture_.home() + "/.cache"));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(initLogging("qzAPI"));
  const std::string announcement = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(getLogPath(), directory);
  EXPECT_EQ(announcement, "Will log to directory '" + directory + "'\n");
  for (const char* level : {"/.cache", "/.cache/Kestrane", "/.cache/Kestrane/Tellis", "/.cache/Kestrane/Tellis/qzAPILog"}) {
    struct stat info {};
    ASSERT_EQ(stat((capture_.home() + level).c_str(), &info), 0) << level;
    // The mask removes the file type and leaves the permission bits. Each level is checked, since
    // a private last directory alone would say nothing about its parents.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << level;
  }
  VORLIX_LOG(status) << "default";
  const auto names = LogCapture::fileNames(directory);
  ASSERT_EQ(names.size(), 1u) << "the probe leaves nothing behind";
  EXPECT_EQ(LogCapture::fileLines(directory, "qzAPI_").size(), 1u);
}

// Checking whether the directory is writable must neither overwrite nor remove a file that is
// already there, and must leave no probe file behind. The inner block closes the user's file, so
// its text is on disk before logging starts.
TEST_F(LogTest, ProbeLeavesAnExistingFileOfTheOldProbeNameAlone) {
  fs::create_directories(logs());
  {
    std::ofstream userFile(logs() + "/qzAPILog.log");
    userFile << "keep me";
  }
  start();
  std::ifstream userFile(logs() + "/qzAPILog.log");
  std::string content;
  std::getline(userFile, content);
  EXPECT_EQ(content, "keep me");
  for (const auto& name : LogCapture::fileNames(logs())) EXPECT_EQ(name.find("probe"), std::string::npos) << name;
}

// A missing home directory costs only the file sink: the start still succeeds, the log path stays
// empty and the console gets its line.
TEST_F(LogTest, WithoutHomeDirectoryOnlyTheConsoleLogs) {
  detail::setHomeDirectoryLookup([] { return std::string(); });
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(initLogging("qzAPI"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Warning: Could not get system temp path. Will not be able to create the log file.\n");
  EXPECT_EQ(getLogPath(), "");
  VORLIX_LOG(status) << "console only";
  std::clog.flush();
  EXPECT_EQ(linesOf(capture_.consoleText()).size(), 1u);
}

TEST_F(LogTest, UnwritableDirectoryGivesConsoleOnly) {
  // Nobody, not even root, creates files in /proc.
  const std::string directory = "/proc/self/fdinfo";
  setLogPath(directory);
  ::testing::internal::CaptureStderr();
  // The result reports on the console part, so it is true although no file can be created.
  EXPECT_TRUE(initLogging("qzAPI"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Warning: Could not access directory '" + directory + "'. Will not be able to create the log file.\n");
  VORLIX_LOG(status) << "console only";
  std::clog.flush();
  EXPECT_EQ(linesOf(capture_.consoleText()).size(), 1u);
}

// A regular file stands where a parent directory would be needed, so creating the directory fails
// for any user.
TEST_F(LogTest, DirectoryThatCannotBeCreatedIsReported) {
  const std::string blocker = capture_.root() + "/file";
  std::ofstream(blocker) << "x";
  setLogPath(blocker + "/logs");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(initLogging("qzAPI"));
  const std::string error = ::testing::internal::GetCapturedStderr();
  // Only the beginning and end are compared, because the text in between comes from the exception
  // and depends on the library.
  EXPECT_TRUE(error.starts_with("Warning: Caught exception '")) << error;
  EXPECT_TRUE(error.ends_with("' during file logging start. Will not log to file.\n")) << error;
}

// Storing a path neither creates the directory nor switches logging on, as the fatal statement
// without effect shows.
TEST_F(LogTest, SettingThePathWhileOffOnlyStoresIt) {
  const std::string directory = capture_.root() + "/later";
  setLogPath(directory);
  EXPECT_EQ(getLogPath(), directory);
  VORLIX_LOG(fatal) << "nothing";
  EXPECT_FALSE(fs::exists(directory));
}

TEST_F(LogTest, SettingThePathWhileOnRestartsThere) {
  start();
  VORLIX_LOG(status) << "first place";
  const std::string moved = capture_.root() + "/moved";
  ::testing::internal::CaptureStdout();
  // While logging is on, the same call restarts the file sink, which is visible in the second
  // announcement. Lines already written stay in the old directory and later ones go only to the
  // new one.
  setLogPath(moved);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Will log to directory '" + moved + "'\n");
  VORLIX_LOG(status) << "second place";
  EXPECT_EQ(withMarker(fileLines(), "first place").size(), 1u);
  EXPECT_TRUE(withMarker(fileLines(), "second place").empty());
  EXPECT_EQ(withMarker(LogCapture::fileLines(moved, "qzAPI_"), "second place").size(), 1u);
}

// A second start has to replace the sinks. If it added to them, the one statement would appear
// twice in the files or on the console.
TEST_F(LogTest, StartingTwiceDoesNotDuplicateLines) {
  start();
  ASSERT_TRUE(initLogging("qzAPI"));
  VORLIX_LOG(status) << "once";
  EXPECT_EQ(fileLines().size(), 1u);
  std::clog.flush();
  EXPECT_EQ(linesOf(capture_.consoleText()).size(), 1u);
}

// The file clock may count from another epoch than time_t, so the time is carried over as an age:
// a file written 100 seconds ago gets the file clock's now minus 100 seconds.
void touch(const fs::path& path, std::time_t written) {
  std::ofstream(path) << "old";
  fs::last_write_time(path, fs::file_time_type::clock::now() -
                                std::chrono::seconds(std::time(nullptr) - written));
}

TEST_F(LogTest, StartKeepsTheNewest512LogFilesAndNothingElseIsTouched) {
  fs::create_directories(logs());
  // The start lies far enough back that even the newest file, 599 seconds later, is still in the
  // past.
  const std::time_t base = std::time(nullptr) - 100000;
  for (int i = 0; i < 600; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "qzPython_20220101_%05d.log", i);
    touch(fs::path(logs()) / name, base + i);
  }
  // Each name misses the pattern in one way, such as a longer application name, a seven-digit date
  // or a four-digit counter. They are made older than every log file, so pruning by age alone
  // would delete them first.
  const std::vector<std::string> bystanders = {"qzPython_notes.txt", "qzPythonDiscovery_20220101_00001.log",
                                               "qzPython_2022010_00001.log", "qzPython_20220101_0001.log",
                                               "qzPythonLog.log"};
  for (const auto& name : bystanders) touch(fs::path(logs()) / name, base - 10);

  start("qzPython");
  std::set<std::string> names;
  for (const auto& name : LogCapture::fileNames(logs())) names.insert(name);
  for (const auto& name : bystanders) EXPECT_TRUE(names.count(name)) << name;
  // Of 600 files numbered from 0, the 88 oldest go (0 to 87) and 88 to 599 remain, which makes
  // 512.
  EXPECT_FALSE(names.count("qzPython_20220101_00087.log"));
  EXPECT_TRUE(names.count("qzPython_20220101_00088.log"));
  // The total leaves no room for a new log file, so starting does not create one; the first line
  // does.
  EXPECT_EQ(names.size(), 512 + bystanders.size());

  VORLIX_LOG(status) << "newest";
  const auto lines = withMarker(LogCapture::fileLines(logs(), "qzPython_" + todayText()), "newest");
  EXPECT_EQ(lines.size(), 1u) << "the new file continues the counter";
  // The highest existing number is 599, so the new file gets 600 although its date differs from
  // that of the old files.
  EXPECT_TRUE(fs::exists(fs::path(logs()) / ("qzPython_" + todayText() + "_00600.log")));
}

TEST(LogFileName, Pattern) {
  EXPECT_TRUE(detail::isLogFileName("qzAPI", "qzAPI_20220830_00000.log"));
  // Five digits are the minimum for the counter, not a fixed width, so numbering can go on past
  // 99999.
  EXPECT_TRUE(detail::isLogFileName("qzAPI", "qzAPI_20220830_100000.log"));
  // Each name breaks one part of the pattern: digit counts, extension, application name, letter
  // case, trailing text or separator.
  for (const char* name : {"qzAPI_20220830_0000.log", "qzAPI_2022083_00000.log", "qzAPI_20220830_00000.txt",
                           "qzAPIx_20220830_00000.log", "qzAPI_20220830_00000.log.bak", "qzAPI_", "qzapi_20220830_00000.log",
                           "qzAPI_2022083a_00000.log", "qzAPI_20220830-00000.log"}) {
    EXPECT_FALSE(detail::isLogFileName("qzAPI", name)) << name;
  }
}

// The rate limiter reads a clock that the tests move by hand.
std::atomic<int64_t> gNow{0};
// The clock seam takes a plain function pointer, which cannot carry state, so the time lives in a
// global.
int64_t testClock() { return gNow.load(); }
constexpr int64_t kSecond = 1000000000;

class ThrottleTest : public LogTest {
 protected:
  void SetUp() override {
    detail::setThrottleClock(&testClock);
    gNow = 1000 * kSecond;
  }
  // Seconds count from the fixture's starting point: at(3) sets the clock to 1003 seconds, in
  // nanoseconds.
  void at(int64_t seconds) { gNow = (1000 + seconds) * kSecond; }
};

TEST_F(ThrottleTest, SameTextAtMostOncePerInterval) {
  start();
  for (int64_t second : {0, 3, 5, 6, 10, 11, 12}) {
    at(second);
    // The limiter judges the finished text, here "queue full at x", and not the separate pieces
    // streamed into it.
    VORLIX_LOG_THROTTLED(warning, 5) << "queue full at " << "x";
  }
  // Emitted at 0; 3 and 5 are within 5 s of it; 6 is later; 10 and 11 are within 5 s of 6; 12 is later.
  EXPECT_EQ(withMarker(fileLines(), "queue full at x").size(), 3u);
}

// Each text has its own entry, so "b" passes at the same moment as "a". The interval must be
// exceeded: at exactly 5 seconds "a" is still refused, and at 6 it passes.
TEST_F(ThrottleTest, KeyIsTheTextAlone) {
  at(0);
  EXPECT_TRUE(detail::throttleAllows("a", 5));
  EXPECT_TRUE(detail::throttleAllows("b", 5));
  at(1);
  EXPECT_FALSE(detail::throttleAllows("a", 5));
  EXPECT_FALSE(detail::throttleAllows("b", 1));  // another interval, same entry
  at(5);
  EXPECT_FALSE(detail::throttleAllows("a", 5));  // exactly 5 s after its emission
  at(6);
  EXPECT_TRUE(detail::throttleAllows("a", 5));
}

// An entry made with 10 seconds is not renewed by a statement that uses 5. Had it been renewed at
// 6, the call at 8 would be only 2 seconds later and refused. At 9 the longer interval still
// counts from 0; at 11 it has run out and a new entry starts, which refuses the call at 12.
TEST_F(ThrottleTest, LongerStoredIntervalIsKept) {
  at(0);
  EXPECT_TRUE(detail::throttleAllows("long", 10));
  at(6);
  EXPECT_TRUE(detail::throttleAllows("long", 5));  // allowed by the statement's own interval
  at(8);
  EXPECT_TRUE(detail::throttleAllows("long", 5));  // the entry still carries second 0
  at(9);
  EXPECT_FALSE(detail::throttleAllows("long", 10));
  at(11);
  EXPECT_TRUE(detail::throttleAllows("long", 10));  // expired and removed at 11
  at(12);
  EXPECT_FALSE(detail::throttleAllows("long", 10));
}

// The statement at 0 writes nothing but is remembered, so the one at 3 is refused although no line
// was ever written. At 6 the text passes again with another severity, which is not part of the
// key.
TEST_F(ThrottleTest, RegistryRemembersWhileLoggingIsOff) {
  at(0);
  VORLIX_LOG_THROTTLED(warning, 5) << "repeated";
  start();
  at(3);
  VORLIX_LOG_THROTTLED(warning, 5) << "repeated";
  EXPECT_TRUE(withMarker(fileLines(), "repeated").empty());
  at(6);
  VORLIX_LOG_THROTTLED(error, 5) << "repeated";
  const auto lines = withMarker(fileLines(), "repeated");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[error] repeated"), std::string::npos);
}

TEST(Fnv1a, PublishedVectors) {
  EXPECT_EQ(detail::fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(detail::fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(detail::fnv1a64("foobar"), 0x85944171f73967e8ull);
}

// The values -1 and 7 lie just outside the named range and print as nothing, which leaves the
// leading comma and the doubled one at the end.
TEST(SeverityNames, WrittenByValue) {
  std::ostringstream text;
  for (int value = -1; value <= 7; ++value) text << static_cast<Severity>(value) << ",";
  EXPECT_EQ(text.str(), ",trace,debug,info,status,warning,error,fatal,,");
}

}  // namespace
}  // namespace vorlix::logging
