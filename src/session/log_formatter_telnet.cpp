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
  std::string result;
  result.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t length = detail::utf8CharacterLength(text, at);
    if (length == 0 || text[at] == '\0') {
      result += "\\x" + detail::hexByte(static_cast<unsigned char>(text[at++]));
      continue;
    }
    result.append(text, at, length);
    at += length;
  }
  return result;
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
