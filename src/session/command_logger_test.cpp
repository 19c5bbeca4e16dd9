/*
 * Checks the text that CommandLogger writes, mostly by logging to a file in a temporary directory
 * and comparing the whole content. One scripted run of commands serves two tests: it is compared
 * with golden files in four syntaxes, and its Python form is executed to see that the values
 * survive. The other tests cover the mask, number format, header, switching and failing to open
 * files, closing, transactions and fallbacks. A fixed clock keeps the header the same in each run.
 */
#include "session/command_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "foundation/qz_exception.h"

namespace vorlix {
namespace {

namespace fs = std::filesystem;

// The header contains the local time, so a constant is needed to compare files byte for byte.
std::string frozenClock() { return "2022/08/30 14:05:09"; }

// Binary mode keeps line ends and NUL bytes as they were written. A file that cannot be opened
// reads as an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// Gives each test its own directory, named after the process and the test, so that parallel runs
// do not share files. SetUp also removes what an earlier run with the same process number may have
// left.
class CommandLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("vorlix_cmdlog_" + std::to_string(::getpid()) + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// Bytes of a byte array that no text syntax can hold as they are: NUL, bytes
// that form no UTF-8 character, a well-formed UTF-8 character between them.
const std::string kBinaryBytes("\0\xff" "a\xc3\xa9\xc3" "'\x80", 8);

// The commands of a short session, issued the way the session issues them: the
// logger is written to before each command goes to the connection.
void runScriptedSession(CommandLogger& log) {
  log.logSetDouble(LOG_SET_DOUBLE, "/dev1/oscs/0/freq", 1.5);
  log.logSetDouble(LOG_SET_DOUBLE, "/dev1/oscs/0/freq", 0.1);
  // Nine digits are the most that %.9g prints without rounding, so this value still appears in
  // full.
  log.logSetDouble(LOG_SET_DOUBLE, "/dev1/oscs/0/freq", 123456789);
  log.logSetDouble(LOG_SYNC_SET_DOUBLE, "/dev1/oscs/0/freq", 2e9);
  log.logSetInt(LOG_SET_INT, "/dev1/sigouts/0/on", -42);
  // This is 2^53 + 1, which a double cannot hold; it comes out right only if the integer path
  // never converts to double.
  log.logSetInt(LOG_SYNC_SET_INT, "/dev1/sigouts/0/on", 9007199254740993);
  log.logSetString(LOG_SET_STRING, "/dev1/features/code", "it's \"quoted\"");
  log.logSetString(LOG_SET_STRING, "/dev1/features/code", "C:\\waves\\a.csv");
  // Without escaping, the line break would split the statement, and the quote and bracket would
  // end the string and the call, leaving the rest to run as code when the log is replayed.
  log.logSetString(LOG_SYNC_SET_STRING, "/dev1/features/code", "first line\nsecond'); import os\r\nthird");
  // The literal is in two parts because a hex escape takes all hex digits that follow, and A and B
  // are hex digits. The length 3 counts the bytes 01, 41 and 42.
  log.logSetString(LOG_SET_BYTE, "/dev1/awgs/0/elf/data", std::string("\x01" "AB", 3));
  log.logSetString(LOG_SYNC_SET_BYTE, "/dev1/awgs/0/elf/data", kBinaryBytes);
  log.logSetComplex(LOG_SET_COMPLEX, "/dev1/qachannels/0/oscs/0/gain", {1, -2});
  // Only type and count reach the log, as the variable vector_complex_double_1024, which the
  // replay test has to define.
  log.logSetVector(LOG_SET_VECTOR, "/dev1/qachannels/0/generator/waveforms/3/wave",
                   {QZ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, 1024});
  log.logPath(LOG_GET_DOUBLE, "/dev1/oscs/0/freq");
  log.logPath(LOG_GET_INT, "/dev1/sigouts/0/on");
  log.logPath(LOG_GET_STRING, "/dev1/features/devtype");
  log.logPath(LOG_GET_DEMOD, "/dev1/demods/0/sample");
  log.logPath(LOG_GET_COMPLEX, "/dev1/qachannels/0/oscs/0/gain");
  log.logPathFlags(LOG_LISTNODES, "/dev1/demods", 3);
  // The flags are printed as a double with nine digits, so 4294967295 appears as 4.2949673e+09.
  log.logPathFlags(LOG_GET, "/dev1/demods/0", 0xFFFFFFFF);
  log.logPath(LOG_SUBSCRIBE, "/dev1/demods/*/sample");
  log.logPoll(LOG_POLL, 0.1, 100);
  log.logPollEvent(LOG_POLL_EVENT, 50);
  log.logPath(LOG_UNSUBSCRIBE, "/dev1/demods/*/sample");
  // The five item kinds share one statement. Nothing ends the line until LOG_TRANSACTION_END is
  // logged.
  log.logBeginTransaction(LOG_TRANSACTION_BEGIN);
  log.logTransactionItemDouble(LOG_TRANSACTION_ITEM, "/dev1/oscs/0/freq", 1e6);
  log.logTransactionItemInt(LOG_TRANSACTION_ITEM, "/dev1/sigouts/0/on", 1);
  log.logTransactionItemComplex(LOG_TRANSACTION_ITEM, "/dev1/qachannels/0/oscs/0/gain", {0.5, 0.25});
  log.logTransactionItemVector(LOG_TRANSACTION_ITEM, "/dev1/awgs/0/waveform/waves/0", {QZ_VECTOR_ELEMENT_TYPE_DOUBLE, 3});
  log.logTransactionItemString(LOG_TRANSACTION_ITEM, "/dev1/awgs/0/elf/data", "a'b\nc");
  log.logCommand(LOG_TRANSACTION_END);
  // A transaction without items must still give a complete statement; in Python it replays as a
  // set with an empty list.
  log.logBeginTransaction(LOG_TRANSACTION_BEGIN);
  log.logCommand(LOG_TRANSACTION_END);
  // Connecting a device has two text arguments, so it goes through the method for a path and a
  // string value.
  log.logSetString(LOG_CONNECT_DEVICE, "dev1", "1GbE");
  log.logPath(LOG_ECHO_DEVICE, "dev1");
  log.logPath(LOG_DISCONNECT_DEVICE, "dev1");
  log.logCommand(LOG_UPDATE);
  log.logCommand(LOG_SYNC);
}

TEST_F(CommandLoggerTest, ScriptedSessionMatchesGoldenFilesInEverySyntax) {
  const struct {
    int32_t style;
    const char* golden;
  } cases[] = {
      {LOG_STYLE_TELNET, "command_log_telnet.txt"},
      {LOG_STYLE_MATLAB, "command_log_matlab.txt"},
      {LOG_STYLE_PYTHON, "command_log_python.txt"},
      {LOG_STYLE_NET, "command_log_net.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    CommandLogger log(frozenClock);
    log.setConnectRecord(6, 8005, "localhost");
    log.open(LOG_ALL, file(c.golden));
    // Set after open but before the first command, so the header is already in this syntax.
    log.setFormat(c.style);
    runScriptedSession(log);
    log.close();
    const auto actual = readFile(file(c.golden));
    // With this variable set, the golden file is overwritten first and the comparison below then
    // reads back what was just written. Such a run passes whatever the log contains, so the
    // changed files have to be read by a person.
    if (std::getenv("VORLIX_UPDATE_GOLDEN") != nullptr) {
      std::ofstream(fs::path(VORLIX_TESTDATA_DIR) / c.golden, std::ios::binary) << actual;
    }
    EXPECT_EQ(actual, readFile(fs::path(VORLIX_TESTDATA_DIR) / c.golden));
  }
}

// The unsigned loop variable matters: a byte such as 0xc3 must give the indexes 12 and 3, while a
// negative char would index outside the digits.
std::string hex(const std::string& text) {
  static const char* const kDigits = "0123456789abcdef";
  std::string result;
  for (const unsigned char c : text) {
    result += kDigits[c >> 4];
    result += kDigits[c & 15];
  }
  return result;
}

// Runs the Python log against a stand-in of the Python package that records every
// call: the strings arrive exactly as they were set, whatever quotes, line breaks,
// NUL bytes or bytes that are not UTF-8 they hold. Texts come back as the hex of
// their bytes (undecodable bytes carried as surrogate escapes), other values as
// Python writes them.
TEST_F(CommandLoggerTest, PythonLogReplaysToTheLoggedValues) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no Python interpreter";
  fs::create_directories(dir_ / "vorlix");
  std::ofstream(dir_ / "vorlix" / "__init__.py");
  // Python calls __getattr__ for names it does not find, so one lambda records whatever method the
  // log uses, with its name and arguments.
  std::ofstream(dir_ / "vorlix" / "core.py") << R"(
calls = []
class qzDAQServer:
    def __init__(self, *args):
        calls.append(('connect',) + args)
    def __getattr__(self, name):
        return lambda *args: calls.append((name,) + args)
)";
  // The log runs with the two vector variables predefined as the strings V1 and V2; any other
  // undefined name would raise an error. Each recorded call is then printed as one line, and hex
  // keeps line breaks inside strings from splitting it.
  std::ofstream(dir_ / "replay.py") << R"(
import sys
sys.path.insert(0, sys.argv[1])
import vorlix.core
exec(open(sys.argv[2]).read(), {'vector_complex_double_1024': 'V1', 'vector_double_3': 'V2'})
def enc(value):
    if isinstance(value, str):
        return 's:' + value.encode('utf-8', 'surrogateescape').hex()
    if isinstance(value, list):
        return '[' + ','.join(enc(v) for v in value) + ']'
    return 'r:' + repr(value)
for call in vorlix.core.calls:
    print(call[0], *[enc(arg) for arg in call[1:]])
)";
  CommandLogger log(frozenClock);
  // The host holds a quote and a line break, to show that the connect line is quoted like the
  // commands.
  log.setConnectRecord(6, 8005, "host'\n");
  log.open(LOG_ALL, file("replay_log.py"));
  log.setFormat(LOG_STYLE_PYTHON);
  runScriptedSession(log);
  log.close();

  const std::string command = "/usr/bin/python3 " + (dir_ / "replay.py").string() + " " + dir_.string() + " " +
                              file("replay_log.py") + " > " + file("calls.txt");
  // An uncaught Python exception, a syntax error in the log included, gives a non-zero exit status
  // and ends the test here.
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::vector<std::string> calls;
  std::istringstream lines(readFile(file("calls.txt")));
  for (std::string line; std::getline(lines, line);) calls.push_back(line);

  const auto s = [](const std::string& text) { return "s:" + hex(text); };
  const std::string code = s("/dev1/features/code");
  EXPECT_THAT(calls, ::testing::Contains("connect " + s("host'\n") + " r:8005 r:6"));
  EXPECT_THAT(calls, ::testing::Contains("setString " + code + " " + s("it's \"quoted\"")));
  EXPECT_THAT(calls, ::testing::Contains("setString " + code + " " + s("C:\\waves\\a.csv")));
  EXPECT_THAT(calls, ::testing::Contains("syncSetString " + code + " " + s("first line\nsecond'); import os\r\nthird")));
  EXPECT_THAT(calls, ::testing::Contains("setByte " + s("/dev1/awgs/0/elf/data") + " " + s(std::string("\x01" "AB", 3))));
  EXPECT_THAT(calls, ::testing::Contains("syncSetByte " + s("/dev1/awgs/0/elf/data") + " " + s(kBinaryBytes)));
  EXPECT_THAT(calls, ::testing::Contains("setComplex " + s("/dev1/qachannels/0/oscs/0/gain") + " r:(1-2j)"));
  EXPECT_THAT(calls, ::testing::Contains("poll r:0.1 r:100"));
  // The transaction arrives as one call with a list of pairs. The double 1e6 is logged as 1000000,
  // which Python reads as an integer, hence r:1000000. The vector of three doubles arrives as V2,
  // the value given to vector_double_3.
  EXPECT_THAT(calls, ::testing::Contains("set [[" + s("/dev1/oscs/0/freq") + ",r:1000000],[" + s("/dev1/sigouts/0/on") +
                                         ",r:1],[" + s("/dev1/qachannels/0/oscs/0/gain") + ",r:(0.5+0.25j)],[" +
                                         s("/dev1/awgs/0/waveform/waves/0") + "," + s("V2") + "],[" +
                                         s("/dev1/awgs/0/elf/data") + "," + s("a'b\nc") + "]]"));
  EXPECT_THAT(calls, ::testing::Contains("set []"));
  // The script makes 24 calls before the transactions, one for each of the two transactions and 5
  // after them; with the connect line of the header that is 32. An injected or lost statement
  // would change the count.
  EXPECT_EQ(calls.size(), 32u);
}

// Each row gives a mask and which of four logged commands must appear. LOG_SET_STRING does not
// select the synchronous variant, and clearing 0x40000000 from LOG_ALL removes just the
// transaction.
TEST_F(CommandLoggerTest, MaskSelectsCommandsByTheirHighestBit) {
  const struct {
    uint32_t mask;
    bool getDouble, setDouble, syncSetString, transaction;
  } cases[] = {
      {LOG_NONE, false, false, false, false},
      {LOG_SET_DOUBLE, false, true, false, false},
      {LOG_GET_DOUBLE, true, false, false, false},
      {LOG_SET_STRING, false, false, false, false},
      {LOG_SYNC_SET_STRING, false, false, true, false},
      {LOG_ALL & ~0x40000000u, true, true, true, false},
      {LOG_TRANSACTION_BEGIN, false, false, false, true},
      {LOG_ALL, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    // The rows reuse one file name; open truncates the file, so nothing is left over from the row
    // before.
    const auto name = file("mask.log");
    {
      // The inner scope destroys the logger, and with it closes the file, before the content is
      // read.
      CommandLogger log(frozenClock);
      log.open(c.mask, name);
      log.setFormat(LOG_STYLE_MATLAB);
      log.logPath(LOG_GET_DOUBLE, "/dev1/x");
      log.logSetDouble(LOG_SET_DOUBLE, "/dev1/x", 1.5);
      log.logSetString(LOG_SYNC_SET_STRING, "/dev1/s", "v");
      log.logBeginTransaction(LOG_TRANSACTION_BEGIN);
      log.logTransactionItemDouble(LOG_TRANSACTION_ITEM, "/dev1/x", 2);
      // Begin, items and end are each checked against the mask separately, so a mask has to let
      // all three through or none for the statement to be complete.
      log.logCommand(LOG_TRANSACTION_END);
    }
    const auto text = readFile(name);
    EXPECT_EQ(text.find("qzDAQ('getDouble', '/dev1/x');\n") != std::string::npos, c.getDouble);
    EXPECT_EQ(text.find("qzDAQ('setDouble', '/dev1/x', 1.5);\n") != std::string::npos, c.setDouble);
    EXPECT_EQ(text.find("qzDAQ('syncSetString', '/dev1/s', 'v');\n") != std::string::npos, c.syncSetString);
    EXPECT_EQ(text.find("['/dev1/x', 2]") != std::string::npos, c.transaction);
    // The header comes with the first line written, never without one.
    EXPECT_EQ(text.empty(), !(c.getDouble || c.setDouble || c.syncSetString || c.transaction));
  }
}

// Reads lastLine instead of the file, in the plain-text syntax a new logger starts with. The
// values cover plain and exponent notation and rounding: 1/3 is cut to nine digits.
TEST_F(CommandLoggerTest, NumbersFollowPrintfG9) {
  CommandLogger log(frozenClock);
  log.open(LOG_ALL, file("numbers.log"));
  const struct {
    double value;
    const char* text;
  } cases[] = {{0.1, "0.1"}, {123456789, "123456789"}, {2e9, "2e+09"}, {-1.25e-7, "-1.25e-07"}, {1.0 / 3, "0.333333333"}};
  for (const auto& c : cases) {
    log.logSetDouble(LOG_SET_DOUBLE, "/dev1/x", c.value);
    EXPECT_EQ(log.lastLine(), std::string("set /dev1/x ") + c.text);
  }
  log.logPathFlags(LOG_GET, "/dev1/x", 0xFFFFFFFF);
  // 4294967295 rounds to 4.29496730e+09 at nine digits, and %g then drops the trailing zero.
  EXPECT_EQ(log.lastLine(), "? /dev1/x 4.2949673e+09");
}

TEST_F(CommandLoggerTest, HeaderUsesTheSyntaxInForceAtTheFirstLine) {
  CommandLogger log(frozenClock);
  log.open(LOG_ALL, file("a.log"));
  // The file is already open here, but its header is not yet written, so the Python header appears
  // and not the plain-text one.
  log.setFormat(LOG_STYLE_PYTHON);
  log.logCommand(LOG_SYNC);
  log.close();
  // Without a connect record the header stands alone.
  EXPECT_EQ(readFile(file("a.log")),
            "# Log sequence recorded on 2022/08/30 14:05:09\nimport time\nimport vorlix.core\n\ndaq.sync()\n");

  CommandLogger telnet(frozenClock);
  telnet.setConnectRecord(6, 8005, "localhost");
  telnet.open(LOG_ALL, file("b.log"));
  telnet.logCommand(LOG_SYNC);
  telnet.close();
  // The plain-text connect line is empty.
  EXPECT_EQ(readFile(file("b.log")), "# Log sequence recorded on 2022/08/30 14:05:09\n\n# sync\n");
}

TEST_F(CommandLoggerTest, OpenFailureLeavesEverythingUnchanged) {
  CommandLogger log(frozenClock);
  try {
    // Opening a file for writing does not create missing directories, so this open must fail.
    log.open(LOG_ALL, file("missing/dir/x.log"));
    // Reached only if open did not throw; without it the test would skip the checks in the handler
    // and go on.
    FAIL() << "no exception";
  } catch (const QZException& e) {
    EXPECT_STREQ(e.what(), "Cannot open log file.");
    EXPECT_EQ(static_cast<uint32_t>(e.getCode()), 0x8000u);
  }
  EXPECT_FALSE(log.isOpen());
  EXPECT_EQ(log.mask(), LOG_NONE);
}

// A second open with another file name continues in that file; the first keeps
// what was written to it.
TEST_F(CommandLoggerTest, SecondOpenWithAnotherFileSwitchesToIt) {
  CommandLogger log(frozenClock);
  log.setConnectRecord(6, 8005, "localhost");
  log.open(LOG_ALL, file("first.log"));
  log.setFormat(LOG_STYLE_PYTHON);
  log.logPath(LOG_GET_DOUBLE, "/dev1/a");

  // Changes the file and the mask at once. The connect record is not set again, yet the second
  // file must begin with its own connect line, in the syntax chosen next.
  log.open(LOG_GET_INT, file("second.log"));
  log.setFormat(LOG_STYLE_MATLAB);
  log.logPath(LOG_GET_DOUBLE, "/dev1/b");  // no longer selected
  log.logPath(LOG_GET_INT, "/dev1/c");
  log.close();

  EXPECT_EQ(readFile(file("first.log")),
            "# Log sequence recorded on 2022/08/30 14:05:09\nimport time\nimport vorlix.core\n\n"
            "daq = vorlix.core.qzDAQServer('localhost', 8005, 6)\ndaq.getDouble('/dev1/a')\n");
  EXPECT_EQ(readFile(file("second.log")),
            "% Log sequence recorded on 2022/08/30 14:05:09\nqzDAQ('connect', 'localhost', 8005, 6);\n"
            "qzDAQ('getInt', '/dev1/c');\n");
}

TEST_F(CommandLoggerTest, SecondOpenOfTheSameFileOnlyChangesMaskAndSyntax) {
  CommandLogger log(frozenClock);
  log.open(LOG_ALL, file("same.log"));
  log.logPath(LOG_GET_DOUBLE, "/dev1/a");
  // The same file under another spelling is still the same file: it is not emptied.
  log.open(LOG_ALL, (dir_ / "." / "same.log").string());
  // Affects only what follows: the expected file has one plain-text header and line, then a Python
  // line without a second header.
  log.setFormat(LOG_STYLE_PYTHON);
  log.logPath(LOG_GET_DOUBLE, "/dev1/b");
  log.close();
  EXPECT_EQ(readFile(file("same.log")),
            "# Log sequence recorded on 2022/08/30 14:05:09\n? /dev1/a\ndaq.getDouble('/dev1/b')\n");
}

TEST_F(CommandLoggerTest, FailedSwitchKeepsWritingToTheCurrentFile) {
  CommandLogger log(frozenClock);
  log.open(LOG_GET_DOUBLE, file("keep.log"));
  // The new file is opened before the current one is closed, so the failure leaves the file, the
  // mask and the pending header as they were.
  EXPECT_THROW(log.open(LOG_ALL, file("missing/dir/x.log")), QZException);
  EXPECT_TRUE(log.isOpen());
  EXPECT_EQ(log.mask(), LOG_GET_DOUBLE);
  log.logPath(LOG_GET_DOUBLE, "/dev1/a");
  log.close();
  EXPECT_EQ(readFile(file("keep.log")), "# Log sequence recorded on 2022/08/30 14:05:09\n? /dev1/a\n");
}

TEST_F(CommandLoggerTest, CloseDropsLaterLinesAndReopeningWritesNoSecondHeader) {
  CommandLogger log(frozenClock);
  log.open(LOG_ALL, file("one.log"));
  log.logPath(LOG_GET_DOUBLE, "/dev1/a");
  log.close();
  EXPECT_FALSE(log.isOpen());
  EXPECT_EQ(log.mask(), LOG_ALL);
  // The mask is LOG_ALL after close, so the gate alone does not drop this command; the closed
  // stream does. Opening the next file clears the stream's error state, and logging works again.
  log.logPath(LOG_GET_DOUBLE, "/dev1/lost");

  log.open(LOG_ALL, file("two.log"));
  log.logPath(LOG_GET_DOUBLE, "/dev1/b");
  log.close();
  EXPECT_EQ(readFile(file("one.log")), "# Log sequence recorded on 2022/08/30 14:05:09\n? /dev1/a\n");
  // The header flag was cleared by the first file and close does not set it again. This differs
  // from a switch without close, where the new file gets a header.
  EXPECT_EQ(readFile(file("two.log")), "? /dev1/b\n");
}

TEST_F(CommandLoggerTest, UnknownLocalTimeFailsTheCommandAndKeepsTheHeaderPending) {
  bool clockWorks = false;
  // Captures clockWorks by reference, so the same logger can fail first and succeed later.
  CommandLogger log([&]() -> std::string {
    if (!clockWorks) throw std::runtime_error("could not convert calendar time to local time");
    return frozenClock();
  });
  log.open(LOG_ALL, file("clock.log"));
  // The time is needed for the header, so the exception comes before anything is written. The path
  // /dev1/a is therefore missing from the file, while the header appears with the next command.
  EXPECT_THROW(log.logPath(LOG_GET_DOUBLE, "/dev1/a"), std::runtime_error);
  clockWorks = true;
  log.logPath(LOG_GET_DOUBLE, "/dev1/b");
  log.close();
  EXPECT_EQ(readFile(file("clock.log")), "# Log sequence recorded on 2022/08/30 14:05:09\n? /dev1/b\n");
}

TEST_F(CommandLoggerTest, PythonTransactionSpansOneLinePerItem) {
  CommandLogger log(frozenClock);
  log.open(LOG_ALL, file("tx.log"));
  log.setFormat(LOG_STYLE_PYTHON);
  log.logBeginTransaction(LOG_TRANSACTION_BEGIN);
  log.logTransactionItemDouble(LOG_TRANSACTION_ITEM, "/dev1/a", 1);
  log.logTransactionItemDouble(LOG_TRANSACTION_ITEM, "/dev1/b", 2);
  log.logCommand(LOG_TRANSACTION_END);
  // A second transaction starts its items afresh.
  log.logBeginTransaction(LOG_TRANSACTION_BEGIN);
  // If the first-item flag were not reset, this item would begin with a separator and a line
  // break.
  log.logTransactionItemInt(LOG_TRANSACTION_ITEM, "/dev1/c", 3);
  log.logCommand(LOG_TRANSACTION_END);
  log.close();
  const auto text = readFile(file("tx.log"));
  // The second item follows a comma, a space, a line break and nine spaces, the width of the
  // opening daq.set([ so that the items line up.
  EXPECT_THAT(text, ::testing::EndsWith("\ndaq.set([['/dev1/a', 1], \n         ['/dev1/b', 2]])\n"
                                        "daq.set([['/dev1/c', 3]])\n"));
}

TEST_F(CommandLoggerTest, UnknownSyntaxNumberFallsBackToPlainText) {
  CommandLogger log(frozenClock);
  log.open(LOG_ALL, file("fallback.log"));
  log.setFormat(LOG_STYLE_PYTHON);
  // Python is set first so that the result shows a change to plain text and not merely the
  // previous syntax kept.
  log.setFormat(7);
  log.logSetDouble(LOG_SET_DOUBLE, "/dev1/x", 1.5);
  EXPECT_EQ(log.lastLine(), "set /dev1/x 1.5");
}

// A count of 0 is still written out, and 42, which names no element type, becomes "unknown"
// instead of failing.
TEST(MakeVectorDummyVarTest, NamesTypeAndCount) {
  EXPECT_EQ(makeVectorDummyVar({QZ_VECTOR_ELEMENT_TYPE_UINT8, 0}), "vector_uint8_0");
  EXPECT_EQ(makeVectorDummyVar({QZ_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT, 17}), "vector_complex_float_17");
  EXPECT_EQ(makeVectorDummyVar({static_cast<QZVectorElementType_enum>(42), 5}), "vector_unknown_5");
}

}  // namespace
}  // namespace vorlix
