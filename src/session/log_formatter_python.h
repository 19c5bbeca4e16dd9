// Command-log syntax: Python calls on a vorlix.core server object named daq.
#pragma once

#include "session/log_formatter.h"

namespace vorlix {

// Builds the pieces of a Python command line, which join in order: a command name that already
// ends in its opening parenthesis, quoted arguments with separators between them, then the closing
// parenthesis.
class LogFormatterPython final : public LogFormatter {
 public:
  explicit LogFormatterPython(LocalTimeSource localTime = currentLocalTimeText) : LogFormatter(std::move(localTime)) {}

  std::string header() override;
  std::string moduleStart(const std::string& variableName, const std::string& moduleName) override;
  std::string connectLine(const std::string& host, uint16_t port, uint32_t apiLevel) override;
  std::string blankText() override;
  std::string argumentSeparator() override;
  std::string quoted(const std::string& text) override;
  std::string commandName(uint32_t code) override;
  std::string moduleCommandName(uint32_t code, const std::string& moduleVariable) override;
  std::string argumentsOpen() override;
  std::string itemOpen() override;
  std::string itemClose() override;
  std::string itemIndent() override;
  std::string shortSeparator() override;
  std::string argumentsClose() override;
  // Gives text for the execute code alone, and none after a moduleStart of a module without a read
  // loop, so moduleStart has to come first.
  std::string moduleReadLoop(uint32_t code, const std::string& moduleVariable) override;
  std::string complexText(std::complex<double> value) override;
};

}  // namespace vorlix
