/*
 * Keeps the comment flags, line number and error flag in step for scanner and parser. Openers and
 * closers of one comment kind first check the flag of the other, so at most one kind is set and
 * inComment_ equals whichever it is. A closer outside any comment just clears flags already false.
 */
#include "compiler/frame/parse_context.h"

#include "foundation/logger.h"

namespace vorlix::compiler {

void ParseContext::reset() {
  inComment_ = false;
  inLineComment_ = false;
  inBlockComment_ = false;
  error_ = false;
  line_ = 1;
}

void ParseContext::beginBlockComment() {
  if (!inLineComment_) {
    inComment_ = true;
    inBlockComment_ = true;
  }
}

void ParseContext::endBlockComment() {
  if (!inLineComment_) {
    inComment_ = false;
    inBlockComment_ = false;
  }
}

void ParseContext::beginLineComment() {
  if (!inBlockComment_) {
    inComment_ = true;
    inLineComment_ = true;
  }
}

void ParseContext::endLineComment() {
  if (!inBlockComment_) {
    inComment_ = false;
    inLineComment_ = false;
  }
}

void ParseContext::report(const std::string& message) const {
  if (report_) {
    report_(line_, message);
    return;
  }
  VORLIX_LOG(warning) << "Line " << line_ << ": Warning not tracked: " << message;
}

}  // namespace vorlix::compiler
