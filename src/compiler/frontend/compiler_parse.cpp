// Stand-in for the parser until the grammar exists: any text with more than white
// space becomes a statement list without children.
#include <algorithm>
#include <cctype>

#include "compiler/frame/compiler.h"
#include "compiler/frontend/expression.h"

namespace vorlix::compiler {

std::shared_ptr<Expression> Compiler::parse(const std::string& source) {
  parseContext_.reset();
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
  const bool blank =
      std::all_of(source.begin(), source.end(), [](unsigned char c) { return std::isspace(c) != 0; });
  if (blank) {
    return nullptr;
  }
  auto tree = std::make_shared<Expression>(ExpressionType::eSTMTLIST);
  tree->line = 1;
  return tree;
}

}  // namespace vorlix::compiler
