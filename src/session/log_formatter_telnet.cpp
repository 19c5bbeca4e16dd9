// Command-log syntax: plain text, one command per line as typed at a console.
#include "session/log_formatter.h"

namespace vorlix {

namespace {

std::string connectLine(const std::string&, uint16_t, uint32_t) { return {}; }

// The plain-text log is read, not replayed: values stand as they are, except a
// NUL byte and bytes that begin no UTF-8 character, which would make the file
// binary; they are written as "\x" and two hexadecimal digits.
std::string quoted(const std::string& text) {
  const auto hex = [](unsigned char byte) { return "\\x" + detail::hexByte(byte); };
  return detail::escapedText(
      text, [&hex](char c, std::string& out) { out += c == '\0' ? hex(0) : std::string(1, c); }, hex);
}

std::string commandName(uint32_t code) {
  const auto* spelling = detail::findCommandSpellings(code);
  return spelling != nullptr ? spelling->telnet : "# unknown";
}

std::string moduleCommandName(uint32_t code, const std::string&) {
  const auto* spelling = detail::findModuleCommandSpellings(code);
  return std::string("# module ") + (spelling != nullptr ? spelling->telnet : "unknown");
}

std::string complexText(std::complex<double> value) { return detail::complexSum(value, "i"); }

}  // namespace

const detail::LogSyntax detail::kTelnetSyntax =
    {.commentMark = "#", .headerTail = "", .moduleCreation = nullptr, .connectLine = connectLine,
     .argumentSeparator = " ", .quoted = quoted, .commandName = commandName, .moduleCommandName = moduleCommandName,
     .argumentsOpen = " ", .shortSeparator = " ", .argumentsClose = "", .readLoop = nullptr,
     .complexText = complexText};

}  // namespace vorlix
