#include "session/log_formatter_net.h"

namespace vorlix {

std::string LogFormatterNet::header() {
  return "// Log sequence recorded on " + localTime() + "\nqzDotNET daq = new qzDotNET();";
}

std::string LogFormatterNet::moduleStart(const std::string& variableName, const std::string& moduleName) {
  noteModuleStart(moduleName);
  std::string netName;
  if (moduleName == "trigger") {
    netName = "swTrigger";
  } else if (moduleName == "sweep") {
    netName = "sweeper";
  } else if (moduleName == "zoomFFT") {
    netName = "spectrum";
  } else {
    netName = moduleFactoryName(moduleName);
  }
  return "// Starting module " + moduleName + " on " + localTime() + "\n" + variableName + " = daq." + netName + "()";
}

std::string LogFormatterNet::connectLine(const std::string& host, uint16_t port, uint32_t apiLevel) {
  return "daq.init(" + quoted(host) + ", Convert.ToUInt16(" + std::to_string(port) + "), (QZAPIVersion_enum)" +
         std::to_string(apiLevel) + ");";
}

std::string LogFormatterNet::blankText() { return {}; }

std::string LogFormatterNet::argumentSeparator() { return ", "; }

// A regular (not verbatim) C# string literal. NUL is written "\0"; a byte that
// begins no UTF-8 character becomes the character of the same number ("\u00NN",
// four digits, since the variable-length "\x" escape could swallow a following
// hexadecimal digit).
std::string LogFormatterNet::quoted(const std::string& text) {
  const auto ascii = [](char c, std::string& out) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        out += c;
    }
  };
  return "\"" + detail::escapedText(text, ascii, [](unsigned char byte) { return "\\u00" + detail::hexByte(byte); }) +
         "\"";
}
std::string LogFormatterNet::commandName(uint32_t code) {
  const auto* spelling = detail::findCommandSpellings(code);
  return spelling != nullptr ? spelling->net : "# Unknown command code " + std::to_string(code);
}

std::string LogFormatterNet::moduleCommandName(uint32_t code, const std::string& moduleVariable) {
  const auto* spelling = detail::findModuleCommandSpellings(code);
  if (spelling == nullptr) return "// Unknown command code " + std::to_string(code);
  return moduleVariable + "." + spelling->net + "(";
}

std::string LogFormatterNet::argumentsOpen() { return {}; }

std::string LogFormatterNet::itemOpen() { return "["; }

std::string LogFormatterNet::itemClose() { return "]"; }

std::string LogFormatterNet::itemIndent() { return std::string(9, ' '); }

std::string LogFormatterNet::shortSeparator() { return ","; }

std::string LogFormatterNet::argumentsClose() { return ");"; }

std::string LogFormatterNet::moduleReadLoop(uint32_t code, const std::string& h) {
  if (!readLoopHint() || code != 0x1000) return {};
  return detail::readLoopComment("//") + "\n// while (!" + h + ".finished())\n// {\n//   System.Threading.Thread.Sleep(100);\n" +
         "//   vorlix.Lookup lookup = " + h + ".read();\n//   double progress = " + h +
         ".progress() * 100;\n//   System.Diagnostics.Trace.WriteLine(progress, \"Progress\");\n// }";
}

std::string LogFormatterNet::complexText(std::complex<double> value) {
  return "new Complex(" + detail::streamDouble(value.real()) + ", " + detail::streamDouble(value.imag()) + ")";
}

}  // namespace vorlix
