// Command-log syntax: .NET (C#) calls on a server object named daq.
#include "session/log_formatter.h"

namespace vorlix {

namespace {

// The factory method of the module; three modules have names of their own here.
std::string moduleCreation(const std::string& moduleName) {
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
  return "daq." + netName + "()";
}

std::string connectLine(const std::string& host, uint16_t port, uint32_t apiLevel) {
  return "daq.init(" + host + ", Convert.ToUInt16(" + std::to_string(port) + "), (QZAPIVersion_enum)" +
         std::to_string(apiLevel) + ");";
}

// A regular (not verbatim) C# string literal. NUL is written "\0"; a byte that
// begins no UTF-8 character becomes the character of the same number ("\u00NN",
// four digits, since the variable-length "\x" escape could swallow a following
// hexadecimal digit).
std::string quoted(const std::string& text) { return detail::backslashQuoted(text, '"', "\\0", "\\u00"); }

std::string commandName(uint32_t code) {
  const auto* spelling = detail::findCommandSpellings(code);
  return spelling != nullptr ? spelling->net : "# Unknown command code " + std::to_string(code);
}

std::string moduleCommandName(uint32_t code, const std::string& moduleVariable) {
  const auto* spelling = detail::findModuleCommandSpellings(code);
  if (spelling == nullptr) return "// Unknown command code " + std::to_string(code);
  return moduleVariable + "." + spelling->net + "(";
}

std::string readLoop(const std::string& h) {
  return detail::readLoopComment("//") + "\n// while (!" + h +
         ".finished())\n// {\n//   System.Threading.Thread.Sleep(100);\n" + "//   vorlix.Lookup lookup = " + h +
         ".read();\n//   double progress = " + h +
         ".progress() * 100;\n//   System.Diagnostics.Trace.WriteLine(progress, \"Progress\");\n// }";
}

std::string complexText(std::complex<double> value) {
  return "new Complex(" + detail::streamDouble(value.real()) + ", " + detail::streamDouble(value.imag()) + ")";
}

}  // namespace

const detail::LogSyntax detail::kNetSyntax =
    {.commentMark = "//", .headerTail = "\nqzDotNET daq = new qzDotNET();", .moduleCreation = moduleCreation,
     .connectLine = connectLine, .argumentSeparator = ", ", .quoted = quoted, .commandName = commandName,
     .moduleCommandName = moduleCommandName, .argumentsOpen = "", .shortSeparator = ",", .argumentsClose = ");",
     .readLoop = readLoop, .complexText = complexText};

}  // namespace vorlix
