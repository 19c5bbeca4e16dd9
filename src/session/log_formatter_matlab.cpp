#include "session/log_formatter_matlab.h"

namespace vorlix {

std::string LogFormatterMatlab::header() { return "% Log sequence recorded on " + localTime(); }

std::string LogFormatterMatlab::moduleStart(const std::string& variableName, const std::string& moduleName) {
  noteModuleStart(moduleName);
  return "% Starting module " + moduleName + " on " + localTime() + "\n" + variableName + " = qzDAQ('" +
         moduleFactoryName(moduleName) + "');";
}

std::string LogFormatterMatlab::connectLine(const std::string& host, uint16_t port, uint32_t apiLevel) {
  return "qzDAQ('connect', " + quoted(host) + ", " + std::to_string(port) + ", " + std::to_string(apiLevel) + ");";
}

std::string LogFormatterMatlab::blankText() { return {}; }

std::string LogFormatterMatlab::argumentSeparator() { return ", "; }

// A MATLAB character array: a quote is doubled; a line break, a NUL byte and a
// byte that begins no UTF-8 character cannot stand inside the quotes, so a text
// holding one becomes a concatenation such as ['a', char(10), 'b'].
std::string LogFormatterMatlab::quoted(const std::string& text) {
  std::string segment = "'";
  std::string pieces;
  bool concatenated = false;
  bool segmentOpen = false;
  auto flush = [&] {
    if (!segmentOpen) return;
    if (!pieces.empty()) pieces += ", ";
    pieces += segment + "'";
    segment = "'";
    segmentOpen = false;
  };
  for (size_t at = 0; at < text.size();) {
    const size_t length = detail::utf8CharacterLength(text, at);
    const auto byte = static_cast<unsigned char>(text[at]);
    if (length == 0 || byte == '\n' || byte == '\r' || byte == 0) {
      flush();
      if (!pieces.empty()) pieces += ", ";
      pieces += "char(" + std::to_string(byte) + ")";
      concatenated = true;
      ++at;
      continue;
    }
    segmentOpen = true;
    segment.append(text, at, length);
    if (byte == '\'') segment += '\'';
    at += length;
  }
  if (!concatenated) return segment + "'";
  flush();
  return "[" + pieces + "]";
}
std::string LogFormatterMatlab::commandName(uint32_t code) {
  const auto* spelling = detail::findCommandSpellings(code);
  return spelling != nullptr ? spelling->matlab : "% Unknown command code for qzDAQ('nnn'";
}

std::string LogFormatterMatlab::moduleCommandName(uint32_t code, const std::string& moduleVariable) {
  const auto* spelling = detail::findModuleCommandSpellings(code);
  if (spelling == nullptr) return "% Unknown command code for qzDAQ('nnn', " + moduleVariable;
  return std::string("qzDAQ('") + spelling->matlab + "', " + moduleVariable;
}

std::string LogFormatterMatlab::argumentsOpen() { return ", "; }

std::string LogFormatterMatlab::itemOpen() { return "["; }

std::string LogFormatterMatlab::itemClose() { return "]"; }

std::string LogFormatterMatlab::itemIndent() { return std::string(9, ' '); }

std::string LogFormatterMatlab::shortSeparator() { return ", "; }

std::string LogFormatterMatlab::argumentsClose() { return ");"; }

std::string LogFormatterMatlab::moduleReadLoop(uint32_t code, const std::string& h) {
  if (!readLoopHint() || code != 0x1000) return {};
  return detail::readLoopComment("%") + "\n% result = [];" + "\n% while ~qzDAQ('finished', " + h + ")" +
         "\n%   pause(1);" + "\n%   result = qzDAQ('read', " + h + ");" +
         "\n%   fprintf('Progress %0.0f%%\\n', qzDAQ('progress', " + h + ") * 100);" + "\n% end";
}

std::string LogFormatterMatlab::complexText(std::complex<double> value) {
  return detail::streamDouble(value.real()) + " + " + detail::streamDouble(value.imag()) + "i";
}

}  // namespace vorlix
