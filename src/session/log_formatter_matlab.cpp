// Command-log syntax: MATLAB calls of the qzDAQ function.
#include "session/log_formatter.h"

namespace vorlix {

namespace {

std::string moduleCreation(const std::string& moduleName) {
  return "qzDAQ('" + moduleFactoryName(moduleName) + "');";
}

// The host arrives as a finished literal, already through quoted, and is inserted as it is.
std::string connectLine(const std::string& host, uint16_t port, uint32_t apiLevel) {
  return "qzDAQ('connect', " + host + ", " + std::to_string(port) + ", " + std::to_string(apiLevel) + ");";
}

// A MATLAB character array: a quote is doubled; a line break, a NUL byte and a
// byte that begins no UTF-8 character cannot stand inside the quotes, so a text
// holding one becomes a concatenation such as ['a', char(10), 'b'].
std::string quoted(const std::string& text) {
  std::string segment = "'";
  std::string pieces;
  bool concatenated = false;
  bool segmentOpen = false;
  // Closes the current quoted run and adds it to the list. Without the early return, two special
  // characters in a row would get an empty '' between them; a carriage return and line feed give
  // [char(13), char(10)].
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
  // Without special characters the single segment holds the whole text, so it's becomes 'it''s'
  // and an empty text becomes ''.
  if (!concatenated) return segment + "'";
  flush();
  return "[" + pieces + "]";
}

std::string commandName(uint32_t code) {
  const auto* spelling = detail::findCommandSpellings(code);
  // The leading % turns the line for an unknown code into a MATLAB comment.
  return spelling != nullptr ? spelling->matlab : "% Unknown command code for qzDAQ('nnn'";
}

// The module variable is the first argument after the command word. The call stays open for
// argumentsOpen and argumentsClose.
std::string moduleCommandName(uint32_t code, const std::string& moduleVariable) {
  const auto* spelling = detail::findModuleCommandSpellings(code);
  if (spelling == nullptr) return "% Unknown command code for qzDAQ('nnn', " + moduleVariable;
  return std::string("qzDAQ('") + spelling->matlab + "', " + moduleVariable;
}

std::string readLoop(const std::string& h) {
  // Each line carries the comment mark, so the loop is only a suggestion. The doubled %% is for
  // fprintf, which prints one percent sign.
  return detail::readLoopComment("%") + "\n% result = [];" + "\n% while ~qzDAQ('finished', " + h + ")" +
         "\n%   pause(1);" + "\n%   result = qzDAQ('read', " + h + ");" +
         "\n%   fprintf('Progress %0.0f%%\\n', qzDAQ('progress', " + h + ") * 100);" + "\n% end";
}

std::string complexText(std::complex<double> value) { return detail::complexSum(value, "i"); }

}  // namespace

// Command names already open the call, so argumentsOpen is a comma rather than a parenthesis. The
// initializers must follow the member order of LogSyntax.
const detail::LogSyntax detail::kMatlabSyntax =
    {.commentMark = "%", .headerTail = "", .moduleCreation = moduleCreation, .connectLine = connectLine,
     .argumentSeparator = ", ", .quoted = quoted, .commandName = commandName, .moduleCommandName = moduleCommandName,
     .argumentsOpen = ", ", .shortSeparator = ", ", .argumentsClose = ");", .readLoop = readLoop,
     .complexText = complexText};

}  // namespace vorlix
