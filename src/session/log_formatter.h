// One syntax of the command log: the text pieces from which CommandLogger builds
// its header, its connection line and one line per session command.
#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vorlix {

// Gives the current local time as "%Y/%m/%d %H:%M:%S". Throws std::runtime_error
// when the local time cannot be determined.
using LocalTimeSource = std::function<std::string()>;

// The wall clock: the calendar time converted to local time.
std::string currentLocalTimeText();

class LogFormatter {
 public:
  explicit LogFormatter(LocalTimeSource localTime);
  virtual ~LogFormatter();
  LogFormatter(const LogFormatter&) = delete;
  LogFormatter& operator=(const LogFormatter&) = delete;

  virtual std::string header() = 0;
  virtual std::string moduleStart(const std::string& variableName, const std::string& moduleName) = 0;
  virtual std::string connectLine(const std::string& host, uint16_t port, uint32_t apiLevel) = 0;
  virtual std::string blankText() = 0;
  virtual std::string argumentSeparator() = 0;
  // A text value written so that replaying the line gives back exactly that text.
  virtual std::string quoted(const std::string& text) = 0;
  virtual std::string commandName(uint32_t code) = 0;
  virtual std::string moduleCommandName(uint32_t code, const std::string& moduleVariable) = 0;
  virtual std::string argumentsOpen() = 0;
  virtual std::string itemOpen() = 0;
  virtual std::string itemClose() = 0;
  virtual std::string itemIndent() = 0;
  virtual std::string shortSeparator() = 0;
  virtual std::string argumentsClose() = 0;
  virtual std::string moduleReadLoop(uint32_t code, const std::string& moduleVariable) = 0;
  virtual std::string complexText(std::complex<double> value) = 0;

  bool readLoopHint() const { return readLoopHint_; }

 protected:
  std::string localTime() const;
  // Sets the read-loop hint for the module about to be started.
  void noteModuleStart(const std::string& moduleName);

 private:
  LocalTimeSource localTime_;
  bool readLoopHint_ = true;
};

namespace detail {

// What one syntax of the command log writes its own way: one table per syntax,
// in log_formatter_<syntax>.cpp. SyntaxFormatter builds every operation from it.
struct LogSyntax {
  // Opens the header and the module-start comment.
  const char* commentMark;
  // Follows the header's first line.
  const char* headerTail;
  // What the module-start line assigns to the module variable; null where that
  // line has no assignment.
  std::string (*moduleCreation)(const std::string& moduleName);
  std::string (*connectLine)(const std::string& quotedHost, uint16_t port, uint32_t apiLevel);
  const char* argumentSeparator;
  std::string (*quoted)(const std::string& text);
  std::string (*commandName)(uint32_t code);
  std::string (*moduleCommandName)(uint32_t code, const std::string& moduleVariable);
  const char* argumentsOpen;
  const char* shortSeparator;
  const char* argumentsClose;
  // The suggested read loop after a module execute; null where there is none.
  std::string (*readLoop)(const std::string& moduleVariable);
  std::string (*complexText)(std::complex<double> value);
};

extern const LogSyntax kTelnetSyntax;
extern const LogSyntax kMatlabSyntax;
extern const LogSyntax kPythonSyntax;
extern const LogSyntax kNetSyntax;

// The operations of a syntax table, with the pieces all syntaxes write alike.
class SyntaxFormatter : public LogFormatter {
 public:
  SyntaxFormatter(LocalTimeSource localTime, const LogSyntax& syntax);

  std::string header() final;
  std::string moduleStart(const std::string& variableName, const std::string& moduleName) final;
  std::string connectLine(const std::string& host, uint16_t port, uint32_t apiLevel) final;
  std::string blankText() final;
  std::string argumentSeparator() final;
  std::string quoted(const std::string& text) final;
  std::string commandName(uint32_t code) final;
  std::string moduleCommandName(uint32_t code, const std::string& moduleVariable) final;
  std::string argumentsOpen() final;
  std::string itemOpen() final;
  std::string itemClose() final;
  std::string itemIndent() final;
  std::string shortSeparator() final;
  std::string argumentsClose() final;
  std::string moduleReadLoop(uint32_t code, const std::string& moduleVariable) final;
  std::string complexText(std::complex<double> value) final;

 private:
  const LogSyntax& syntax_;
};

template <const LogSyntax& Syntax>
class LogFormatterOf final : public SyntaxFormatter {
 public:
  explicit LogFormatterOf(LocalTimeSource localTime = currentLocalTimeText)
      : SyntaxFormatter(std::move(localTime), Syntax) {}
};

}  // namespace detail

// The four syntaxes.
using LogFormatterTelnet = detail::LogFormatterOf<detail::kTelnetSyntax>;  // plain text, as typed at a console
using LogFormatterMatlab = detail::LogFormatterOf<detail::kMatlabSyntax>;  // MATLAB calls of the qzDAQ function
using LogFormatterPython = detail::LogFormatterOf<detail::kPythonSyntax>;  // Python calls on a server object daq
using LogFormatterNet = detail::LogFormatterOf<detail::kNetSyntax>;        // .NET (C#) calls on a server object daq

// The formatter for a syntax number (LOG_STYLE_*); an unknown number logs an
// error and gives the plain-text syntax.
std::unique_ptr<LogFormatter> makeLogFormatter(int32_t style, LocalTimeSource localTime = currentLocalTimeText);

// Name of the factory method that creates a module of this name; empty (with a
// warning) for an unknown name.
std::string moduleFactoryName(const std::string& moduleName);

// false for the modules whose results are not read in a loop.
bool offersReadLoop(const std::string& moduleName);

namespace detail {
// Length of the well-formed UTF-8 character that begins at text[at] (1 to 4), or
// 0 when the byte there begins none: a stray continuation byte, an overlong form,
// a surrogate, a code point beyond U+10FFFF or a character cut short.
size_t utf8CharacterLength(std::string_view text, size_t at) noexcept;
// Two lower-case hexadecimal digits of a byte.
std::string hexByte(unsigned char byte);
// The text with its escapes: `ascii(c, out)` appends what an ASCII character
// becomes, `invalid(byte)` gives what a byte that begins no UTF-8 character
// becomes; other characters stay as they are.
template <class Ascii, class Invalid>
std::string escapedText(const std::string& text, Ascii&& ascii, Invalid&& invalid) {
  std::string result;
  result.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t length = utf8CharacterLength(text, at);
    if (length == 0) {
      result += invalid(static_cast<unsigned char>(text[at++]));
    } else if (length == 1) {
      ascii(text[at++], result);
    } else {
      result.append(text, at, length);
      at += length;
    }
  }
  return result;
}
// A double as a stream writes it by default (six significant digits).
std::string streamDouble(double value);
// The complex value as "re + im" followed by the imaginary unit.
std::string complexSum(std::complex<double> value, const char* unit);
// A string literal between `quote` characters with backslash escapes for the
// backslash, the quote, line feed and carriage return; NUL becomes `nulEscape`
// and a byte that begins no UTF-8 character `invalidPrefix` and its two
// hexadecimal digits.
std::string backslashQuoted(const std::string& text, char quote, const char* nulEscape, const char* invalidPrefix);
// The comment block that introduces a module read loop, each line opened by mark.
std::string readLoopComment(const std::string& mark);

// The four spellings of one command: plain text, MATLAB, Python and .NET.
struct CommandSpellings {
  uint32_t code;
  const char* telnet;
  const char* matlab;
  const char* python;
  const char* net;
};
// The spellings of a session command; null for the transaction codes and unknown codes.
const CommandSpellings* findCommandSpellings(uint32_t code);
// The spellings of a module command; the plain-text column is the command word.
const CommandSpellings* findModuleCommandSpellings(uint32_t code);
}  // namespace detail

}  // namespace vorlix
