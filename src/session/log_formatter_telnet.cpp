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

// The plain-text log is read, not replayed: values stand as they are.
std::string LogFormatterTelnet::quoted(const std::string& text) { return text; }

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
