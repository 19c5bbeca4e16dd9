/*
 * Builds the text pieces of the command log from a per-syntax table, and supplies the escaping,
 * number and command-name helpers that such tables draw on. makeLogFormatter picks a formatter by
 * style number; SyntaxFormatter then answers each operation from its LogSyntax, either by
 * returning a fixed piece or by calling a function of the table. One piece of state links the
 * calls: moduleStart records whether the module suits a read loop, and moduleReadLoop consults
 * that later, so a module's start has to be formatted before its execute command.
 */
#include "session/log_formatter.h"

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/ptime.hpp>

#include <ctime>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "foundation/logger.h"
#include "foundation/text_utils.h"
#include "session/command_log_codes.h"

namespace vorlix {

std::string currentLocalTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own buffer, unlike localtime with its shared static one. It
  // returns null when the time cannot be represented, and local would then hold no usable date.
  if (localtime_r(&now, &local) == nullptr) {
    throw std::runtime_error("could not convert calendar time to local time");
  }
  return timeToString(boost::posix_time::ptime_from_tm(local), false);
}

LogFormatter::LogFormatter(LocalTimeSource localTime) : localTime_(std::move(localTime)) {}

LogFormatter::~LogFormatter() = default;

std::string LogFormatter::localTime() const { return localTime_(); }

// Each start overwrites the hint, so it describes the most recently started module only. Before
// the first start it is true.
void LogFormatter::noteModuleStart(const std::string& moduleName) { readLoopHint_ = offersReadLoop(moduleName); }

namespace detail {

// The table is kept by reference, not copied, so it must outlive the formatter; the tables
// declared in the header are namespace-level constants.
SyntaxFormatter::SyntaxFormatter(LocalTimeSource localTime, const LogSyntax& syntax)
    : LogFormatter(std::move(localTime)), syntax_(syntax) {}

std::string SyntaxFormatter::header() {
  return std::string(syntax_.commentMark) + " Log sequence recorded on " + localTime() + syntax_.headerTail;
}

// Gives a comment line and, where the syntax has a creation function, a second line with the
// assignment. With the MATLAB table, variable h and module sweep, that second line is h =
// qzDAQ('sweep');
std::string SyntaxFormatter::moduleStart(const std::string& variableName, const std::string& moduleName) {
  noteModuleStart(moduleName);
  std::string text = std::string(syntax_.commentMark) + " Starting module " + moduleName + " on " + localTime();
  if (syntax_.moduleCreation != nullptr) text += "\n" + variableName + " = " + syntax_.moduleCreation(moduleName);
  return text;
}

std::string SyntaxFormatter::connectLine(const std::string& host, uint16_t port, uint32_t apiLevel) {
  // The host is quoted here, so a table's connectLine function receives a finished literal and
  // must not quote it again.
  return syntax_.connectLine(quoted(host), port, apiLevel);
}

std::string SyntaxFormatter::blankText() { return {}; }

std::string SyntaxFormatter::argumentSeparator() { return syntax_.argumentSeparator; }

std::string SyntaxFormatter::quoted(const std::string& text) { return syntax_.quoted(text); }

std::string SyntaxFormatter::commandName(uint32_t code) { return syntax_.commandName(code); }

std::string SyntaxFormatter::moduleCommandName(uint32_t code, const std::string& moduleVariable) {
  return syntax_.moduleCommandName(code, moduleVariable);
}

std::string SyntaxFormatter::argumentsOpen() { return syntax_.argumentsOpen; }

std::string SyntaxFormatter::itemOpen() { return "["; }

std::string SyntaxFormatter::itemClose() { return "]"; }

std::string SyntaxFormatter::itemIndent() { return std::string(9, ' '); }

std::string SyntaxFormatter::shortSeparator() { return syntax_.shortSeparator; }

std::string SyntaxFormatter::argumentsClose() { return syntax_.argumentsClose; }

// An empty result means that no loop is suggested. That happens when the syntax has none, when the
// last started module is not read in a loop, or when the command is not 0x1000, the code spelled
// "execute" in findModuleCommandSpellings.
std::string SyntaxFormatter::moduleReadLoop(uint32_t code, const std::string& moduleVariable) {
  if (syntax_.readLoop == nullptr || !readLoopHint() || code != 0x1000) return {};
  return syntax_.readLoop(moduleVariable);
}

std::string SyntaxFormatter::complexText(std::complex<double> value) { return syntax_.complexText(value); }

}  // namespace detail

std::unique_ptr<LogFormatter> makeLogFormatter(int32_t style, LocalTimeSource localTime) {
  switch (style) {
    case LOG_STYLE_TELNET:
      return std::make_unique<LogFormatterTelnet>(std::move(localTime));
    case LOG_STYLE_MATLAB:
      return std::make_unique<LogFormatterMatlab>(std::move(localTime));
    case LOG_STYLE_PYTHON:
      return std::make_unique<LogFormatterPython>(std::move(localTime));
    case LOG_STYLE_NET:
      return std::make_unique<LogFormatterNet>(std::move(localTime));
    // An unknown style does not fail: the error is logged and the caller still gets a usable
    // formatter, never null.
    default:
      VORLIX_LOG(error) << "Unknown format type for logger. Will fall back to default.";
      return std::make_unique<LogFormatterTelnet>(std::move(localTime));
  }
}

std::string moduleFactoryName(const std::string& moduleName) {
  static const char* const kFactories[] = {
      "sweep",       "zoomFFT",         "pllAdvisor",           "pidAdvisor",  "precompensationAdvisor",
      "deviceSettings", "saveEngine",   "awgModule",            "impedanceModule",
      "multiDeviceSyncModule", "scopeModule", "dataAcquisitionModule", "quantumAnalyzerModule"};
  // The one module whose factory name differs from its own name. It is not in the list, so without
  // this line it would end in the warning below.
  if (moduleName == "trigger") return "record";
  for (const char* name : kFactories) {
    if (moduleName == name) return moduleName;
  }
  VORLIX_LOG(warning) << "Unknown module name for '" << moduleName << "'.";
  return {};
}

// A deny list: a name that is unknown to moduleFactoryName still gives true.
bool offersReadLoop(const std::string& moduleName) {
  return moduleName != "awgModule" && moduleName != "multiDeviceSyncModule";
}

namespace detail {

// The caller must pass at < text.size(), since the lead byte is read unchecked. The cast to
// unsigned char matters where char is signed: 0xC3 would otherwise be negative and pass the ASCII
// test.
size_t utf8CharacterLength(std::string_view text, size_t at) noexcept {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80;  // allowed range of the second byte
  unsigned char high = 0xBF;
  // The range starts at 0xC2 because 0xC0 and 0xC1 could only open overlong forms of ASCII
  // characters.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    // Reached by continuation bytes, by 0xC0 and 0xC1, and by 0xF5 and above.
    return 0;
  }
  // Must come before the reads below, which would otherwise run past the end of a character cut
  // short. The subtraction cannot wrap as long as at lies inside the text.
  if (text.size() - at < length) return 0;
  // Only the second byte has a narrowed range. E0 80 80 fails here because 0x80 is below 0xA0,
  // while E2 82 AC passes with the full range and gives 3.
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

std::string hexByte(unsigned char byte) {
  static const char kDigits[] = "0123456789abcdef";
  // The high four bits come first: 0x1f gives "1f", and 0x0a keeps its leading zero as "0a".
  return {kDigits[byte >> 4], kDigits[byte & 15]};
}

std::string streamDouble(double value) {
  std::ostringstream stream;
  // The classic locale keeps the decimal point and leaves out digit grouping whatever the global
  // locale is. A value of 1234567 comes out as 1.23457e+06.
  stream.imbue(std::locale::classic());
  stream << value;
  return stream.str();
}

// The plus sign is fixed, so a negative imaginary part keeps its own sign after it: 1 and -2 with
// unit "i" give 1 + -2i.
std::string complexSum(std::complex<double> value, const char* unit) {
  return streamDouble(value.real()) + " + " + streamDouble(value.imag()) + unit;
}

std::string backslashQuoted(const std::string& text, char quote, const char* nulEscape, const char* invalidPrefix) {
  // Receives single-byte characters only; escapedText copies longer ones unchanged. The backslash
  // has to be escaped along with the quote, or a text ending in one would swallow the closing
  // quote.
  const auto ascii = [quote, nulEscape](char c, std::string& out) {
    if (c == '\\' || c == quote) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\0') {
      out += nulEscape;
    } else {
      out += c;
    }
  };
  const auto invalid = [invalidPrefix](unsigned char byte) { return invalidPrefix + hexByte(byte); };
  return quote + escapedText(text, ascii, invalid) + quote;
}

// Starts with a line feed so that it can be appended straight to a command line, and ends without
// one, so the loop text that follows must bring its own.
std::string readLoopComment(const std::string& mark) {
  return "\n" + mark + " To read the acquired data from the module, use a\n" + mark +
         " while loop like the one below. This will allow the\n" + mark +
         " data to be plotted while the measurement is ongoing.\n" + mark +
         " Note that any device nodes that enable the streaming\n" + mark +
         " of data to be acquired, must be set before the while loop.";
}

// The columns are code, plain text, MATLAB, Python and .NET. The last three already open the call,
// and the MATLAB column also holds the quoted command name, so the arguments must follow with a
// comma there. Plain text folds the typed variants together: LOG_SET_INT and LOG_SET_DOUBLE both
// give "set". The pointer refers to a static table and stays valid.
const CommandSpellings* findCommandSpellings(uint32_t code) {
  static const CommandSpellings kSpellings[] = {
      {LOG_SET_DOUBLE, "set", "qzDAQ('setDouble'", "daq.setDouble(", "daq.setDouble("},
      {LOG_SET_INT, "set", "qzDAQ('setInt'", "daq.setInt(", "daq.setInt("},
      {LOG_SET_BYTE, "set", "qzDAQ('setByte'", "daq.setByte(", "daq.setByte("},
      {LOG_SET_STRING, "set", "qzDAQ('setString'", "daq.setString(", "daq.setString("},
      {LOG_SYNC_SET_DOUBLE, "syncSet", "qzDAQ('syncSetDouble'", "daq.syncSetDouble(", "daq.syncSetDouble("},
      {LOG_SYNC_SET_INT, "syncSet", "qzDAQ('syncSetInt'", "daq.syncSetInt(", "daq.syncSetInt("},
      {LOG_SYNC_SET_BYTE, "syncSet", "qzDAQ('syncSetByte'", "daq.syncSetByte(", "daq.syncSetByte("},
      {LOG_SYNC_SET_STRING, "syncSet", "qzDAQ('syncSetString'", "daq.syncSetString(", "daq.syncSetString("},
      {LOG_GET_DOUBLE, "?", "qzDAQ('getDouble'", "daq.getDouble(", "daq.getDouble("},
      {LOG_GET_INT, "?", "qzDAQ('getInt'", "daq.getInt(", "daq.getInt("},
      {LOG_GET_BYTE, "?", "qzDAQ('getByte'", "daq.getByte(", "daq.getByte("},
      {LOG_GET_STRING, "?", "qzDAQ('getString'", "daq.getString(", "daq.getString("},
      {LOG_GET_DEMOD, "?", "qzDAQ('getSample'", "daq.getSample(", "daq.getDemodSample("},
      {LOG_GET_DIO, "?", "qzDAQ('getDIO'", "daq.getDIO(", "daq.getDIOSample("},
      {LOG_GET_AUXIN, "?", "qzDAQ('getAuxInSample'", "daq.getAuxInSample(", "daq.getAuxInSample("},
      {LOG_GET_COMPLEX, "?", "qzDAQ('getComplex'", "daq.getComplex(", "daq.getComplex("},
      {LOG_LISTNODES, "ls", "qzDAQ('listNodes'", "daq.listNodes(", "daq.listNodes("},
      {LOG_SUBSCRIBE, "subs", "qzDAQ('subscribe'", "daq.subscribe(", "daq.subscribe("},
      {LOG_UNSUBSCRIBE, "unsubs", "qzDAQ('unsubscribe'", "daq.unsubscribe(", "daq.unsubscribe("},
      {LOG_GET_AS_EVENT, "# getAsEvent", "qzDAQ('getAsEvent'", "daq.getAsEvent(", "daq.getAsEvent("},
      {LOG_UPDATE, "update", "qzDAQ('update'", "daq.update(", "daq.update("},
      {LOG_POLL_EVENT, "# pollEvent", "qzDAQ('pollEvent'", "daq.pollEvent(", "daq.pollEvent("},
      {LOG_POLL, "# poll", "qzDAQ('poll'", "daq.poll(", "daq.poll("},
      {LOG_CONNECT_DEVICE, "# connectDevice", "qzDAQ('connectDevice'", "daq.connectDevice(", "daq.connectDevice("},
      {LOG_DISCONNECT_DEVICE, "# disconnectDevice", "qzDAQ('disconnectDevice'", "daq.disconnectDevice(",
       "daq.disconnectDevice("},
      {LOG_SYNC, "# sync", "qzDAQ('sync'", "daq.sync(", "daq.sync("},
      {LOG_ECHO_DEVICE, "# echoDevice", "qzDAQ('echoDevice'", "daq.echoDevice(", "daq.echoDevice("},
      {LOG_GET, "?", "qzDAQ('get'", "daq.get(", "daq.get("},
      {LOG_SET_COMPLEX, "set", "qzDAQ('setComplex'", "daq.setComplex(", "daq.setComplex("},
      {LOG_SET_VECTOR, "set", "qzDAQ('setVector'", "daq.setVector(", "daq.setVector("},
  };
  for (const auto& spelling : kSpellings) {
    if (spelling.code == code) return &spelling;
  }
  return nullptr;
}

// These entries are bare words, so the syntax adds the call around them. The match is on the exact
// code: each entry is a single bit, and a combination such as 0x3 finds nothing and gives null.
// The .NET column keeps typed setters where the others write "set", so 0x4 gives "setInt" there.
const CommandSpellings* findModuleCommandSpellings(uint32_t code) {
  static const CommandSpellings kSpellings[] = {
      {0x1, "set", "set", "set", "set"},
      {0x2, "set", "set", "set", "setDouble"},
      {0x4, "set", "set", "set", "setInt"},
      {0x8, "set", "set", "set", "setString"},
      {0x10, "get", "get", "get", "get"},
      {0x20, "get", "getDouble", "getDouble", "getDouble"},
      {0x40, "get", "getInt", "getInt", "getInt"},
      {0x80, "get", "getString", "getString", "getString"},
      {0x100, "subscribe", "subscribe", "subscribe", "subscribe"},
      {0x200, "unsubscribe", "unsubscribe", "unsubscribe", "unsubscribe"},
      {0x1000, "execute", "execute", "execute", "execute"},
      {0x2000, "start", "start", "start", "start"},
      {0x4000, "finish", "finish", "finish", "finish"},
      {0x8000, "stop", "stop", "stop", "stop"},
      {0x10000, "trigger", "trigger", "trigger", "trigger"},
      {0x20000, "save", "save", "save", "save"},
      {0x40000, "read", "read", "read", "read"},
      {0x100000, "finished", "finished", "finished", "finished"},
      {0x200000, "stopped", "stopped", "stopped", "stopped"},
      {0x400000, "progress", "progress", "progress", "progress"},
      {0x10000000, "set", "set", "set", "setComplex"},
  };
  for (const auto& spelling : kSpellings) {
    if (spelling.code == code) return &spelling;
  }
  return nullptr;
}

}  // namespace detail

}  // namespace vorlix
