// Command-log syntax: Python calls on a vorlix.core server object named daq.
#include "session/log_formatter.h"

#include "session/command_log_codes.h"

namespace vorlix {

namespace {

std::string moduleCreation(const std::string& moduleName) { return "daq." + moduleFactoryName(moduleName) + "()"; }

std::string connectLine(const std::string& host, uint16_t port, uint32_t apiLevel) {
  return "daq = vorlix.core.qzDAQServer(" + host + ", " + std::to_string(port) + ", " + std::to_string(apiLevel) + ")";
}

// A single-quoted Python string literal. A NUL byte is written as an escape, and
// a byte that begins no UTF-8 character as the surrogate escape by which Python
// carries undecodable bytes in text (U+DC80 to U+DCFF), so the file stays
// loadable and encoding the text with "surrogateescape" gives the bytes back.
std::string quoted(const std::string& text) { return detail::backslashQuoted(text, '\'', "\\x00", "\\udc"); }

std::string commandName(uint32_t code) {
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

std::string moduleCommandName(uint32_t code, const std::string& moduleVariable) {
  const auto* spelling = detail::findModuleCommandSpellings(code);
  if (spelling == nullptr) return "# Unknown command code " + std::to_string(code);
  return moduleVariable + "." + spelling->python + "(";
}

std::string readLoop(const std::string& h) {
  return detail::readLoopComment("#") + "\n# result = 0" + "\n# while not " + h + ".finished():" +
         "\n#     time.sleep(1)" + "\n#     result = " + h + ".read()" + "\n#     print(f\"Progress {float(" + h +
         ".progress()) * 100:.2f} %\\r\")";
}

std::string complexText(std::complex<double> value) { return detail::complexSum(value, "j"); }

}  // namespace

const detail::LogSyntax detail::kPythonSyntax =
    {.commentMark = "#", .headerTail = "\nimport time\nimport vorlix.core\n", .moduleCreation = moduleCreation,
     .connectLine = connectLine, .argumentSeparator = ", ", .quoted = quoted, .commandName = commandName,
     .moduleCommandName = moduleCommandName, .argumentsOpen = "", .shortSeparator = ",", .argumentsClose = ")",
     .readLoop = readLoop, .complexText = complexText};

}  // namespace vorlix
