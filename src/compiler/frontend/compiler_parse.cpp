// The parse driver: runs the scanner under the parser over the whole source text.
#include <memory>

#include "compiler/frame/compiler.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frontend/expression.h"
#include "compiler/frontend/grammar.hpp"
#include "compiler/frontend/scanner.hpp"

namespace vorlix::compiler {
namespace {

// Releases the scan buffer and then the scanner on every way out of a parse.
class Scanner {
 public:
  explicit Scanner(ParseContext& context) {
    if (ostinal_lex_init_extra(&context, &scanner_) != 0) {
      throw CompilerException("Lexer error while parsing sequence");
    }
  }
  ~Scanner() {
    if (buffer_) {
      ostinal__delete_buffer(buffer_, scanner_);
    }
    ostinal_lex_destroy(scanner_);
  }
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // The text up to its first NUL byte as the input: a NUL ends the program
  // text, whatever follows it is not scanned.
  void scan(const std::string& text) { buffer_ = ostinal__scan_string(text.c_str(), scanner_); }
  yyscan_t get() const noexcept { return scanner_; }

 private:
  yyscan_t scanner_ = nullptr;
  YY_BUFFER_STATE buffer_ = nullptr;
};

}  // namespace

std::shared_ptr<Expression> Compiler::parse(const std::string& source) {
  parseContext_.reset();
  std::shared_ptr<Expression> tree;
  {
    Scanner scanner(parseContext_);
    scanner.scan(source);
    Expression* result = nullptr;
    try {
      ostinal_parse(parseContext_, &result, scanner.get());
    } catch (...) {
      delete result;
      throw;
    }
    tree.reset(result);
  }
  if (parseContext_.hasError()) {
    throw CompilerException("Syntax error while parsing sequence");
  }
  // This program's lines only: a compiler compiles one program after another.
  sourceLines_.clear();
  size_t begin = 0;
  while (begin < source.size()) {
    const size_t end = source.find('\n', begin);
    if (end == std::string::npos) {
      sourceLines_.push_back(source.substr(begin));
      break;
    }
    sourceLines_.push_back(source.substr(begin, end - begin));
    begin = end + 1;
  }
  return tree;
}

}  // namespace vorlix::compiler
