/*
 * Pins the exact text that the telnet, MATLAB, Python and .NET command-log syntaxes produce. The
 * formatters come from makeLogFormatter with a fixed clock, so lines that carry a time can be
 * compared whole. Tables of cases list the expected text of each syntax, and expectPerSyntax runs
 * one call against all four. A formatter keeps state between calls: moduleStart switches the
 * read-loop hint that moduleReadLoop obeys, so the read-loop test holds on to one Python formatter
 * while the others can use a new one for each check.
 */
#include "session/log_formatter.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "session/command_log_codes.h"
#include "foundation/testsupport/log_messages.h"

namespace vorlix {
namespace {

// Has the same form as the text of currentLocalTimeText, so header and module start lines look as
// they do with the real clock.
std::string frozenClock() { return "2022/08/30 14:05:09"; }

// Each call builds a new formatter, so a read-loop hint switched off in one check can't reach the
// next.
std::unique_ptr<LogFormatter> formatter(int32_t style) { return makeLogFormatter(style, frozenClock); }

// The texts one case expects in the four syntaxes.
struct PerSyntax {
  // The case tables fill these fields by position, and all four have the same type: a changed
  // order would still compile but compare texts with the wrong syntax.
  const char* telnet;
  const char* matlab;
  const char* python;
  const char* net;
};

// Checks what `text` makes of each syntax's formatter against `want`.
template <class Text>
void expectPerSyntax(const PerSyntax& want, Text text) {
  // The formatter is a temporary that dies with this statement, so the callable has to return its
  // text by value. A std::string result also makes the comparison one of contents, not of
  // pointers.
  EXPECT_EQ(text(*formatter(LOG_STYLE_TELNET)), want.telnet);
  EXPECT_EQ(text(*formatter(LOG_STYLE_MATLAB)), want.matlab);
  EXPECT_EQ(text(*formatter(LOG_STYLE_PYTHON)), want.python);
  EXPECT_EQ(text(*formatter(LOG_STYLE_NET)), want.net);
}

TEST(LogFormatterTest, FactoryBuildsTheSyntaxOfItsNumber) {
  EXPECT_NE(dynamic_cast<LogFormatterTelnet*>(formatter(LOG_STYLE_TELNET).get()), nullptr);
  EXPECT_NE(dynamic_cast<LogFormatterMatlab*>(formatter(LOG_STYLE_MATLAB).get()), nullptr);
  EXPECT_NE(dynamic_cast<LogFormatterPython*>(formatter(LOG_STYLE_PYTHON).get()), nullptr);
  EXPECT_NE(dynamic_cast<LogFormatterNet*>(formatter(LOG_STYLE_NET).get()), nullptr);
  // Numbers on both sides of the known range, 4 above and -1 below, end up with the telnet syntax
  // instead of a null pointer or an exception.
  EXPECT_NE(dynamic_cast<LogFormatterTelnet*>(formatter(4).get()), nullptr);
  EXPECT_NE(dynamic_cast<LogFormatterTelnet*>(formatter(-1).get()), nullptr);
}

TEST(LogFormatterTest, UnknownSyntaxNumberIsLogged) {
  testing::LogMessages log;
  // The formatter is dropped at once: the message comes from choosing the syntax, not from using
  // it.
  formatter(4);
  EXPECT_EQ(log.count("[error] Unknown format type for logger. Will fall back to default."), 1u);
}

TEST(LogFormatterTest, WallClockTextHasTheLogHeaderForm) {
  // The real clock gives a different text on each run, so only the form is checked. regex_match
  // has to cover the whole text, so a trailing line break or a time zone would fail.
  EXPECT_TRUE(std::regex_match(currentLocalTimeText(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})")))
      << currentLocalTimeText();
}

TEST(LogFormatterTest, FixedPiecesPerSyntax) {
  const struct {
    int32_t style;
    const char* argumentSeparator;
    // What stands between command name and first argument depends on where the name ends. MATLAB's
    // stops after the quoted name, as in qzDAQ('setDouble', and needs a comma; the Python and .NET
    // names already end in an open parenthesis and need nothing; telnet needs a space.
    const char* argumentsOpen;
    const char* shortSeparator;
    const char* argumentsClose;
  } cases[] = {
      {LOG_STYLE_TELNET, " ", " ", " ", ""},
      {LOG_STYLE_MATLAB, ", ", ", ", ", ", ");"},
      {LOG_STYLE_PYTHON, ", ", "", ",", ")"},
      {LOG_STYLE_NET, ", ", "", ",", ");"},
  };
  for (const auto& c : cases) {
    auto f = formatter(c.style);
    SCOPED_TRACE(c.style);
    EXPECT_EQ(f->blankText(), "");
    EXPECT_EQ(f->argumentSeparator(), c.argumentSeparator);
    EXPECT_EQ(f->argumentsOpen(), c.argumentsOpen);
    // The item pieces are the same in all four syntaxes, so they are checked here and have no
    // column in the table.
    EXPECT_EQ(f->itemOpen(), "[");
    EXPECT_EQ(f->itemClose(), "]");
    // Nine spaces are as wide as daq.set([, the Python opening of a transaction, so an item
    // indented by them lines up with one that follows the bracket.
    EXPECT_EQ(f->itemIndent(), "         ");
    EXPECT_EQ(f->shortSeparator(), c.shortSeparator);
    EXPECT_EQ(f->argumentsClose(), c.argumentsClose);
  }
}

TEST(LogFormatterTest, HeaderAndConnectLinePerSyntax) {
  const struct {
    int32_t style;
    const char* header;
    const char* connectLine;
  } cases[] = {
      {LOG_STYLE_TELNET, "# Log sequence recorded on 2022/08/30 14:05:09", ""},
      {LOG_STYLE_MATLAB, "% Log sequence recorded on 2022/08/30 14:05:09", "qzDAQ('connect', 'localhost', 8005, 6);"},
      {LOG_STYLE_PYTHON, "# Log sequence recorded on 2022/08/30 14:05:09\nimport time\nimport vorlix.core\n",
       "daq = vorlix.core.qzDAQServer('localhost', 8005, 6)"},
      {LOG_STYLE_NET, "// Log sequence recorded on 2022/08/30 14:05:09\nqzDotNET daq = new qzDotNET();",
       "daq.init(\"localhost\", Convert.ToUInt16(8005), (QZAPIVersion_enum)6);"},
  };
  for (const auto& c : cases) {
    auto f = formatter(c.style);
    EXPECT_EQ(f->header(), c.header);
    // The host goes in without quotes and comes out as a literal of the language. The Python and
    // .NET line builders paste the host in as they get it, so the quoting has to happen before
    // they are called. Telnet has no connect command and gives an empty line.
    EXPECT_EQ(f->connectLine("localhost", 8005, 6), c.connectLine);
  }
}

TEST(LogFormatterTest, HeaderFailsWhenTheLocalTimeIsUnknown) {
  // The lambda only throws, so without the written return type it would be deduced as void and
  // could not serve as a source of text. Building the formatter must not ask the clock yet: this
  // statement stands outside the expected throws.
  auto f = makeLogFormatter(LOG_STYLE_PYTHON, []() -> std::string {
    throw std::runtime_error("could not convert calendar time to local time");
  });
  EXPECT_THROW(f->header(), std::runtime_error);
  // The module start line carries a time of its own, so it fails in the same way as the header.
  EXPECT_THROW(f->moduleStart("h", "sweep"), std::runtime_error);
}

// Telnet names drop the value type, so setDouble and setVector both become set. The three
// transaction codes have a spelling in Python alone, whose commandName handles them before the
// table lookup; the item code gives an empty name there. Python and .NET write an unknown code in
// decimal, so 0x3 ends in 3.
TEST(LogFormatterTest, CommandNamesPerSyntax) {
  const struct {
    uint32_t code;
    PerSyntax want;
  } cases[] = {
      {LOG_SET_DOUBLE, "set", "qzDAQ('setDouble'", "daq.setDouble(", "daq.setDouble("},
      {LOG_SYNC_SET_STRING, "syncSet", "qzDAQ('syncSetString'", "daq.syncSetString(", "daq.syncSetString("},
      {LOG_GET_DOUBLE, "?", "qzDAQ('getDouble'", "daq.getDouble(", "daq.getDouble("},
      {LOG_GET_DEMOD, "?", "qzDAQ('getSample'", "daq.getSample(", "daq.getDemodSample("},
      {LOG_GET_DIO, "?", "qzDAQ('getDIO'", "daq.getDIO(", "daq.getDIOSample("},
      {LOG_LISTNODES, "ls", "qzDAQ('listNodes'", "daq.listNodes(", "daq.listNodes("},
      {LOG_SUBSCRIBE, "subs", "qzDAQ('subscribe'", "daq.subscribe(", "daq.subscribe("},
      {LOG_UNSUBSCRIBE, "unsubs", "qzDAQ('unsubscribe'", "daq.unsubscribe(", "daq.unsubscribe("},
      {LOG_GET_AS_EVENT, "# getAsEvent", "qzDAQ('getAsEvent'", "daq.getAsEvent(", "daq.getAsEvent("},
      {LOG_UPDATE, "update", "qzDAQ('update'", "daq.update(", "daq.update("},
      {LOG_POLL, "# poll", "qzDAQ('poll'", "daq.poll(", "daq.poll("},
      {LOG_SYNC, "# sync", "qzDAQ('sync'", "daq.sync(", "daq.sync("},
      {LOG_GET, "?", "qzDAQ('get'", "daq.get(", "daq.get("},
      {LOG_SET_VECTOR, "set", "qzDAQ('setVector'", "daq.setVector(", "daq.setVector("},
      {LOG_TRANSACTION_BEGIN, "# unknown", "% Unknown command code for qzDAQ('nnn'", "daq.set([",
       "# Unknown command code 1073741824"},
      {LOG_TRANSACTION_END, "# unknown", "% Unknown command code for qzDAQ('nnn'", "]",
       "# Unknown command code 1073741825"},
      {LOG_TRANSACTION_ITEM, "# unknown", "% Unknown command code for qzDAQ('nnn'", "",
       "# Unknown command code 1073741826"},
      {0x3, "# unknown", "% Unknown command code for qzDAQ('nnn'", "# Unknown command code 3",
       "# Unknown command code 3"},
  };
  for (const auto& c : cases) {
    // Names the code in a failure message, since all rows share the same check.
    SCOPED_TRACE(c.code);
    expectPerSyntax(c.want, [&](LogFormatter& f) { return f.commandName(c.code); });
  }
}

// Texts in replayable syntaxes must come back unchanged when the line is run:
// quotes, backslashes and line breaks are escaped the way each language reads them.
TEST(LogFormatterTest, QuotedEscapesEachSyntaxItsOwnWay) {
  // MATLAB's single-quoted text has no backslash escapes, so a quote is doubled and a line break
  // becomes a char() element of a bracketed list: a, newline, b gives ['a', char(10), 'b']. No
  // empty pieces are added, so a lone newline is just [char(10)]. The last row would end the
  // literal and begin a second statement if its quote or line break were left as it is.
  const struct {
    const char* text;
    PerSyntax want;
  } cases[] = {
      {"/dev1/x", "/dev1/x", "'/dev1/x'", "'/dev1/x'", "\"/dev1/x\""},
      {"", "", "''", "''", "\"\""},
      {"C:\\waves\\a.csv", "C:\\waves\\a.csv", "'C:\\waves\\a.csv'", "'C:\\\\waves\\\\a.csv'",
       "\"C:\\\\waves\\\\a.csv\""},
      {"it's", "it's", "'it''s'", "'it\\'s'", "\"it's\""},
      {"say \"hi\"", "say \"hi\"", "'say \"hi\"'", "'say \"hi\"'", "\"say \\\"hi\\\"\""},
      {"a\nb", "a\nb", "['a', char(10), 'b']", "'a\\nb'", "\"a\\nb\""},
      {"a\r\n", "a\r\n", "['a', char(13), char(10)]", "'a\\r\\n'", "\"a\\r\\n\""},
      {"\n", "\n", "[char(10)]", "'\\n'", "\"\\n\""},
      {"x');\nsystem('rm -rf /", "x');\nsystem('rm -rf /", "['x'');', char(10), 'system(''rm -rf /']",
       "'x\\');\\nsystem(\\'rm -rf /'", "\"x');\\nsystem('rm -rf /\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expectPerSyntax(c.want, [&](LogFormatter& f) { return f.quoted(c.text); });
  }
}

// A NUL byte and bytes that form no UTF-8 character cannot stand in a source
// file: each syntax writes them with its own escape. Well-formed UTF-8 stays.
TEST(LogFormatterTest, QuotedEscapesNulAndBytesThatAreNotUtf8) {
  const struct {
    // A std::string, not a pointer, because the text may hold a NUL. The first row passes its
    // length of 3; without it the text would end after the a.
    std::string text;
    PerSyntax want;
  } cases[] = {
      {std::string("a\0b", 3), "a\\x00b", "['a', char(0), 'b']", "'a\\x00b'", "\"a\\0b\""},
      {"\xff", "\\xff", "[char(255)]", "'\\udcff'", "\"\\u00ff\""},
      {"caf\xc3\xa9", "caf\xc3\xa9", "'caf\xc3\xa9'", "'caf\xc3\xa9'", "\"caf\xc3\xa9\""},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'", "'\xf0\x9f\x98\x80'", "\"\xf0\x9f\x98\x80\""},
      // Cut short, overlong, a surrogate, beyond U+10FFFF, a stray continuation byte.
      {"x\xc3", "x\\xc3", "['x', char(195)]", "'x\\udcc3'", "\"x\\u00c3\""},
      {"\xc0\xaf", "\\xc0\\xaf", "[char(192), char(175)]", "'\\udcc0\\udcaf'", "\"\\u00c0\\u00af\""},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80", "[char(237), char(160), char(128)]", "'\\udced\\udca0\\udc80'",
       "\"\\u00ed\\u00a0\\u0080\""},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "[char(244), char(144), char(128), char(128)]",
       "'\\udcf4\\udc90\\udc80\\udc80'", "\"\\u00f4\\u0090\\u0080\\u0080\""},
      {"\x80" "a", "\\x80a", "[char(128), 'a']", "'\\udc80a'", "\"\\u0080a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expectPerSyntax(c.want, [&](LogFormatter& f) { return f.quoted(c.text); });
  }
}

TEST(LogFormatterTest, HostNamesAreQuotedLikeValues) {
  // Holds both kinds of quote and a line break, so each language has something to escape and
  // something to leave alone: MATLAB and Python change the single quote, .NET the double one.
  const std::string host = "evil'\"\n";
  // The bracketed list takes the place of the literal as one argument, so the port and the level
  // keep their positions.
  EXPECT_EQ(formatter(LOG_STYLE_MATLAB)->connectLine(host, 1, 2),
            "qzDAQ('connect', ['evil''\"', char(10)], 1, 2);");
  EXPECT_EQ(formatter(LOG_STYLE_PYTHON)->connectLine(host, 1, 2),
            "daq = vorlix.core.qzDAQServer('evil\\'\"\\n', 1, 2)");
  EXPECT_EQ(formatter(LOG_STYLE_NET)->connectLine(host, 1, 2),
            "daq.init(\"evil'\\\"\\n\", Convert.ToUInt16(1), (QZAPIVersion_enum)2);");
}

TEST(LogFormatterTest, ComplexTextPerSyntax) {
  // The sign of the imaginary part is not merged with the plus: -2 gives 1 + -2i, which still
  // evaluates to the same number. C# has no imaginary literal, so .NET calls a constructor
  // instead.
  const std::complex<double> value(1, -2);
  EXPECT_EQ(formatter(LOG_STYLE_TELNET)->complexText(value), "1 + -2i");
  EXPECT_EQ(formatter(LOG_STYLE_MATLAB)->complexText(value), "1 + -2i");
  EXPECT_EQ(formatter(LOG_STYLE_PYTHON)->complexText(value), "1 + -2j");
  EXPECT_EQ(formatter(LOG_STYLE_NET)->complexText(value), "new Complex(1, -2)");
  // Six significant digits, as a stream writes a double by default.
  EXPECT_EQ(formatter(LOG_STYLE_PYTHON)->complexText({0.1234567, 1e-7}), "0.123457 + 1e-07j");
}

TEST(LogFormatterTest, ModuleStartPerSyntax) {
  // Telnet has no creating call, so the comment line stands alone with no line break after it.
  EXPECT_EQ(formatter(LOG_STYLE_TELNET)->moduleStart("h", "sweep"),
            "# Starting module sweep on 2022/08/30 14:05:09");
  // The comment keeps the name the caller gave, while the call uses the factory name: trigger is
  // created as record.
  EXPECT_EQ(formatter(LOG_STYLE_MATLAB)->moduleStart("h", "trigger"),
            "% Starting module trigger on 2022/08/30 14:05:09\nh = qzDAQ('record');");
  EXPECT_EQ(formatter(LOG_STYLE_PYTHON)->moduleStart("h", "scopeModule"),
            "# Starting module scopeModule on 2022/08/30 14:05:09\nh = daq.scopeModule()");
  const struct {
    const char* module;
    // The first three names are special to .NET; awgModule takes the general path through
    // moduleFactoryName and comes back unchanged.
    const char* netName;
  } netCases[] = {{"trigger", "swTrigger"}, {"sweep", "sweeper"}, {"zoomFFT", "spectrum"}, {"awgModule", "awgModule"}};
  for (const auto& c : netCases) {
    EXPECT_EQ(formatter(LOG_STYLE_NET)->moduleStart("h", c.module),
              std::string("// Starting module ") + c.module + " on 2022/08/30 14:05:09\nh = daq." + c.netName + "()");
  }
  // "record" is no factory name: the creating call names no module.
  EXPECT_EQ(formatter(LOG_STYLE_MATLAB)->moduleStart("h", "record"),
            "% Starting module record on 2022/08/30 14:05:09\nh = qzDAQ('');");
}

// MATLAB passes the module variable as the argument after the command name, Python and .NET put it
// in front of the dot, and telnet leaves it out. Only .NET tells the typed sets apart: 0x2 is
// setDouble and 0x10000000 is setComplex there, but plain set elsewhere.
TEST(LogFormatterTest, ModuleCommandNamesPerSyntax) {
  const struct {
    uint32_t code;
    PerSyntax want;
  } cases[] = {
      {0x1, "# module set", "qzDAQ('set', h", "h.set(", "h.set("},
      {0x2, "# module set", "qzDAQ('set', h", "h.set(", "h.setDouble("},
      {0x20, "# module get", "qzDAQ('getDouble', h", "h.getDouble(", "h.getDouble("},
      {0x1000, "# module execute", "qzDAQ('execute', h", "h.execute(", "h.execute("},
      {0x400000, "# module progress", "qzDAQ('progress', h", "h.progress(", "h.progress("},
      {0x10000000, "# module set", "qzDAQ('set', h", "h.set(", "h.setComplex("},
      {0x800, "# module unknown", "% Unknown command code for qzDAQ('nnn', h", "# Unknown command code 2048",
       "// Unknown command code 2048"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    expectPerSyntax(c.want, [&](LogFormatter& f) { return f.moduleCommandName(c.code, "h"); });
  }
}

TEST(LogFormatterTest, ReadLoopFollowsExecuteOfModulesThatOfferIt) {
  // Carries Python's comment mark at the start of each further line, so it fits the Python text
  // alone; the mark of the first line is added where it is used.
  const std::string comment =
      " To read the acquired data from the module, use a\n# while loop like the one below. This will allow the\n"
      "# data to be plotted while the measurement is ongoing.\n# Note that any device nodes that enable the "
      "streaming\n# of data to be acquired, must be set before the while loop.";
  auto python = formatter(LOG_STYLE_PYTHON);
  // The hint is on before any module has been started.
  EXPECT_TRUE(python->readLoopHint());
  EXPECT_EQ(python->moduleReadLoop(0x1000, "h"),
            "\n#" + comment +
                "\n# result = 0\n# while not h.finished():\n#     time.sleep(1)\n#     result = h.read()\n"
                "#     print(f\"Progress {float(h.progress()) * 100:.2f} %\\r\")");
  // A code other than execute gives no loop, even while the hint is on.
  EXPECT_EQ(python->moduleReadLoop(0x2000, "h"), "");

  auto matlab = formatter(LOG_STYLE_MATLAB);
  const std::string matlabLoop = matlab->moduleReadLoop(0x1000, "h");
  // The log holds a backslash and an n here, not a line break, and a doubled percent sign:
  // MATLAB's fprintf turns them into a line break and a single sign when the loop is run.
  EXPECT_NE(matlabLoop.find("\n%   fprintf('Progress %0.0f%%\\n', qzDAQ('progress', h) * 100);\n% end"),
            std::string::npos);
  auto net = formatter(LOG_STYLE_NET);
  EXPECT_NE(net->moduleReadLoop(0x1000, "h").find("System.Diagnostics.Trace.WriteLine(progress, \"Progress\");\n// }"),
            std::string::npos);
  // The telnet syntax has a null readLoop function, so this must come back empty without calling
  // it.
  EXPECT_EQ(formatter(LOG_STYLE_TELNET)->moduleReadLoop(0x1000, "h"), "");

  // Starting a module without a read loop turns the loop off until the next start.
  for (const char* module : {"awgModule", "multiDeviceSyncModule"}) {
    // Called for its effect on the hint; the returned text is checked elsewhere.
    python->moduleStart("h", module);
    EXPECT_FALSE(python->readLoopHint());
    EXPECT_EQ(python->moduleReadLoop(0x1000, "h"), "");
  }
  // A module that offers the loop switches the hint back on in the same formatter.
  python->moduleStart("h", "sweep");
  EXPECT_TRUE(python->readLoopHint());
  // A new formatter always starts with the hint on.
  EXPECT_TRUE(formatter(LOG_STYLE_PYTHON)->readLoopHint());
}

TEST(LogFormatterTest, ModuleFactoryNames) {
  testing::LogMessages log;
  // The mapping goes one way: trigger gives record, but record itself is not accepted as a module
  // name and gives an empty text.
  EXPECT_EQ(moduleFactoryName("trigger"), "record");
  EXPECT_EQ(moduleFactoryName("quantumAnalyzerModule"), "quantumAnalyzerModule");
  EXPECT_EQ(moduleFactoryName("record"), "");
  // Names are matched with their case, so a capital letter is enough to make one unknown.
  EXPECT_EQ(moduleFactoryName("Sweep"), "");
  // The message quotes the name that was asked for, so the lookup of Sweep doesn't add to this
  // count.
  EXPECT_EQ(log.count("[warning] Unknown module name for 'record'."), 1u);
}

}  // namespace
}  // namespace vorlix
