// ParseContext: the state the generated scanner and parser share with the
// compiler (and the assembler with its text input): comment flags, the current
// source line, the error flag and where scanner and parser messages go. Used by
// the one thread that runs the owning compilation or assembly.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vorlix::compiler {

class ParseContext {
 public:
  using ReportCallback = std::function<void(int line, const std::string& message)>;

  // All flags false, line 1; the report receiver survives.
  void reset();
  void nextLine() { ++line_; }

  // The two comment kinds exclude each other: an opener of one kind inside the
  // other is ignored, and each kind is closed only by its own closer.
  void beginBlockComment();
  void endBlockComment();
  void beginLineComment();
  void endLineComment();

  bool inComment() const noexcept { return inComment_; }
  bool inLineComment() const noexcept { return inLineComment_; }
  bool inBlockComment() const noexcept { return inBlockComment_; }
  bool hasError() const noexcept { return error_; }
  void setError() { error_ = true; }
  int32_t line() const noexcept { return line_; }

  void setReportCallback(ReportCallback callback) { report_ = std::move(callback); }
  // Hands the message with the current line to the receiver; without one, writes
  // "Line <n>: Warning not tracked: <message>" to the diagnostic log at warning
  // level. Neither sets the error flag nor throws (beyond what the receiver throws).
  void report(const std::string& message) const;

 private:
  bool inComment_ = false;
  bool inLineComment_ = false;
  bool inBlockComment_ = false;
  bool error_ = false;
  int32_t line_ = 1;
  ReportCallback report_;
};

}  // namespace vorlix::compiler
