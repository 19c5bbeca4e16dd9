#include "session/log_formatter_telnet.h"

namespace vorlix {

std::string LogFormatterTelnet::header() { return "# Log sequence recorded on " + localTime(); }

std::string LogFormatterTelnet::moduleStart(const std::string&, const std::string& moduleName) {
  noteModuleStart(moduleName);
  return "# Starting module " + moduleName + " on " + localTime();
}

std::string LogFormatterTelnet::connectLine(const std::string&, uint16_t, uint32_t) { return {}; }

std::string LogFormatterTelnet::blankText() { return {}; }

std::string LogFormatterTelnet::argumentSeparator() { return " "; }

// The plain-text log is read, not replayed: values stand as they are, except a
// NUL byte and bytes that begin no UTF-8 character, which would make the file
// binary; they are written as "\x" and two hexadecimal digits.
std::string LogFormatterTelnet::quoted(const std::string& text) {
  const auto hex = [](unsigned char byte) { return "\\x" + detail::hexByte(byte); };
  return detail::escapedText(
      text, [&hex](char c, std::string& out) { out += c == '\0' ? hex(0) : std::string(1, c); }, hex);
}

std::string LogFormatterTelnet::commandName(uint32_t code) {
  const auto* spelling = detail::findCommandSpellings(code);
  return spelling != nullptr ? spelling->telnet : "# unknown";
}

std::string LogFormatterTelnet::moduleCommandName(uint32_t code, const std::string&) {
  const auto* spelling = detail::findModuleCommandSpellings(code);
  return std::string("# module ") + (spelling != nullptr ? spelling->telnet : "unknown");
}

std::string LogFormatterTelnet::argumentsOpen() { return " "; }

std::string LogFormatterTelnet::itemOpen() { return "["; }

std::string LogFormatterTelnet::itemClose() { return "]"; }

std::string LogFormatterTelnet::itemIndent() { return std::string(9, ' '); }

std::string LogFormatterTelnet::shortSeparator() { return " "; }

std::string LogFormatterTelnet::argumentsClose() { return {}; }

std::string LogFormatterTelnet::moduleReadLoop(uint32_t, const std::string&) { return {}; }

std::string LogFormatterTelnet::complexText(std::complex<double> value) {
  return detail::streamDouble(value.real()) + " + " + detail::streamDouble(value.imag()) + "i";
}

}  // namespace vorlix
