#include "session/log_formatter_python.h"

#include "session/command_log_codes.h"

namespace vorlix {

std::string LogFormatterPython::header() {
  return "# Log sequence recorded on " + localTime() + "\nimport time\nimport vorlix.core\n";
}

std::string LogFormatterPython::moduleStart(const std::string& variableName, const std::string& moduleName) {
  noteModuleStart(moduleName);
  return "# Starting module " + moduleName + " on " + localTime() + "\n" + variableName + " = daq." +
         moduleFactoryName(moduleName) + "()";
}

std::string LogFormatterPython::connectLine(const std::string& host, uint16_t port, uint32_t apiLevel) {
  return "daq = vorlix.core.qzDAQServer(" + quoted(host) + ", " + std::to_string(port) + ", " +
         std::to_string(apiLevel) + ")";
}

std::string LogFormatterPython::blankText() { return {}; }

std::string LogFormatterPython::argumentSeparator() { return ", "; }

// A single-quoted Python string literal. A NUL byte is written as an escape, and
// a byte that begins no UTF-8 character as the surrogate escape by which Python
// carries undecodable bytes in text (U+DC80 to U+DCFF), so the file stays
// loadable and encoding the text with "surrogateescape" gives the bytes back.
std::string LogFormatterPython::quoted(const std::string& text) {
  const auto ascii = [](char c, std::string& out) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\x00";
        break;
      default:
        out += c;
    }
  };
  return "'" + detail::escapedText(text, ascii, [](unsigned char byte) { return "\\udc" + detail::hexByte(byte); }) +
         "'";
}

std::string LogFormatterPython::commandName(uint32_t code) {
  switch (code) {
    case LOG_TRANSACTION_BEGIN:
      return "daq.set([";
    case LOG_TRANSACTION_END:
      return "]";
    case LOG_TRANSACTION_ITEM:
      return {};
    default:
      break;
  }
  const auto* spelling = detail::findCommandSpellings(code);
  return spelling != nullptr ? spelling->python : "# Unknown command code " + std::to_string(code);
}

std::string LogFormatterPython::moduleCommandName(uint32_t code, const std::string& moduleVariable) {
  const auto* spelling = detail::findModuleCommandSpellings(code);
  if (spelling == nullptr) return "# Unknown command code " + std::to_string(code);
  return moduleVariable + "." + spelling->python + "(";
}

std::string LogFormatterPython::argumentsOpen() { return {}; }

std::string LogFormatterPython::itemOpen() { return "["; }

std::string LogFormatterPython::itemClose() { return "]"; }

std::string LogFormatterPython::itemIndent() { return std::string(9, ' '); }

std::string LogFormatterPython::shortSeparator() { return ","; }

std::string LogFormatterPython::argumentsClose() { return ")"; }

std::string LogFormatterPython::moduleReadLoop(uint32_t code, const std::string& h) {
  if (!readLoopHint() || code != 0x1000) return {};
  return detail::readLoopComment("#") + "\n# result = 0" + "\n# while not " + h + ".finished():" +
         "\n#     time.sleep(1)" + "\n#     result = " + h + ".read()" + "\n#     print(f\"Progress {float(" + h +
         ".progress()) * 100:.2f} %\\r\")";
}

std::string LogFormatterPython::complexText(std::complex<double> value) {
  return detail::streamDouble(value.real()) + " + " + detail::streamDouble(value.imag()) + "j";
}

}  // namespace vorlix
