/*
 * Names, releases, copies and prints syntax trees. The name tables are indexed by the enum codes,
 * and the printer builds its lines from them. Releasing, copying and printing each keep their own
 * list of open nodes on the heap instead of calling themselves, so the depth of a tree does not
 * use up the native stack. Children may be empty pointers, and each of these walks has to allow
 * for them.
 */
#include "compiler/frontend/expression.h"

#include <array>
#include <ostream>
#include <string_view>
#include <utility>

namespace vorlix::compiler {
namespace {

// The position of a name is the code of its enumerator, so both must change together. An entry too
// few would still compile and leave an empty name at the end.
constexpr std::array<std::string_view, 13> kExpressionTypeNames = {
    "eCOMMAND", "eFUNCTION", "eFUNCTIONCALL", "eVARIABLE", "eOPERATOR",     "eARRAY", "eARGLIST",
    "eDECLLIST", "ePARAMLIST", "eSTMTLIST",   "eLABEL",    "eVARIABLETYPE", "eVALUE",
};

constexpr std::array<std::string_view, 17> kCommandTypeNames = {
    "eIF",       "eIFELSE", "eSWITCH", "eCASE", "eFOR", "eWHILE", "eDOWHILE", "eREPEAT", "eCONDEXPR",
    "eCONTINUE", "eBREAK",  "eRETURN", "eNEG",  "ePOS", "eINV",   "eNOT",     "eNOCMD",
};

// The last entry belongs to OperatorType::none, code 21, which is a valid code with an empty text.
constexpr std::array<std::string_view, 22> kOperatorTexts = {
    "+", "-", "*", "/", "%", ">>", "<<", ">", "<", "<=", ">=", "==", "!=", "++", "--", "&", "|", "^", "&&", "||", "=", "",
};

template <size_t N, class Code>
std::string nameOf(const std::array<std::string_view, N>& names, Code code) {
  const auto index = static_cast<int32_t>(code);
  // The sign is tested before the cast to size_t, so -1 gives an empty string, as does the code 13
  // in a table of 13 names.
  return index >= 0 && static_cast<size_t>(index) < N ? std::string(names[static_cast<size_t>(index)]) : std::string();
}

// The children are left out on purpose of the caller: copyTree makes new nodes for them, while a
// plain assignment would share them. A new field of Expression has to be added here to reach the
// copies.
void copyFields(const Expression& from, Expression& to) {
  to.type = from.type;
  to.valueKind = from.valueKind;
  to.line = from.line;
  to.number = from.number;
  to.text = from.text;
  to.operatorType = from.operatorType;
  to.commandType = from.commandType;
  to.varType = from.varType;
  to.access = from.access;
}

// Everything of a node's line between its name and its line number.
void printDetails(std::ostream& stream, const Expression& node) {
  stream << expressionTypeName(node.type);
  if (node.type == ExpressionType::eOPERATOR) {
    stream << " (" << operatorTypeName(node.operatorType) << ")";
  } else if (node.type == ExpressionType::eCOMMAND) {
    stream << " (" << commandTypeName(node.commandType) << ")";
  }
  // Text, number, variable type and access are printed for leaves only; a node with children ends
  // after its name and code.
  if (!node.children.empty()) {
    return;
  }
  switch (node.type) {
    case ExpressionType::eVALUE:
      if (node.varType == VarType::string) {
        stream << " = " << node.text << " (STRING)";
      } else {
        stream << " = " << node.number << " (VALUE)";
      }
      break;
    case ExpressionType::eVARIABLE:
      stream << " = " << node.text;
      if (node.varType != VarType::notype) {
        stream << " (" << varTypeName(node.varType) << ")";
      }
      stream << (node.access == Access::in ? " [IN]" : node.access == Access::out ? " [OUT]" : " [INOUT]");
      break;
    case ExpressionType::eVARIABLETYPE:
      stream << " = " << varTypeName(node.varType);
      break;
    default:
      stream << "????";
      break;
  }
}

}  // namespace

Expression::~Expression() {
  // Children whose last owner is this node are emptied one after the other on a
  // heap stack, so each destructor that runs here has no children left.
  std::vector<std::shared_ptr<Expression>> pending = std::move(children);
  while (!pending.empty()) {
    std::shared_ptr<Expression> node = std::move(pending.back());
    pending.pop_back();
    // A count of 1 means that this local pointer is the last owner. A node that is also held
    // elsewhere keeps its children, because its other owner still needs them.
    if (node && node.use_count() == 1) {
      for (auto& child : node->children) {
        pending.push_back(std::move(child));
      }
      node->children.clear();
    }
  }
}

std::string expressionTypeName(ExpressionType type) { return nameOf(kExpressionTypeNames, type); }

std::string commandTypeName(CommandType type) { return nameOf(kCommandTypeNames, type); }

std::string operatorTypeName(OperatorType type) { return nameOf(kOperatorTexts, type); }

std::shared_ptr<Expression> copyTree(const std::shared_ptr<Expression>& root) {
  if (!root) {
    return nullptr;
  }
  auto copy = std::make_shared<Expression>();
  std::vector<std::pair<const Expression*, Expression*>> pending = {{root.get(), copy.get()}};
  while (!pending.empty()) {
    // The pair is copied out before pop_back; a reference to it would dangle from the next line
    // on.
    const auto [from, to] = pending.back();
    pending.pop_back();
    copyFields(*from, *to);
    to->children.reserve(from->children.size());
    for (const auto& child : from->children) {
      if (!child) {
        to->children.emplace_back();
        continue;
      }
      to->children.push_back(std::make_shared<Expression>());
      // The new node already belongs to its parent, so the raw pointer stays valid. Subtrees are
      // filled last child first, but the order of the children was fixed when they were appended.
      // A node reached by two paths is copied twice.
      pending.emplace_back(child.get(), to->children.back().get());
    }
  }
  return copy;
}

// Walks the tree depth first and writes each line as it comes. Only the path from
// the root to the current node is held, with the prefix of its children's lines,
// so a deep tree costs memory in its depth, not in the text printed.
void printTree(std::ostream& stream, const std::shared_ptr<Expression>& root, const std::string& prefix) {
  struct Level {
    const Expression* node;
    size_t next;  // the child printed next
  };
  const auto printLine = [&stream](const Expression* node) {
    if (!node) {
      stream << "NULL" << std::endl;
      return;
    }
    printDetails(stream, *node);
    stream << "  (line: " << node->line << ")" << std::endl;
  };
  // Undoes a hex or octal setting left on the stream, which would change the line numbers.
  stream << std::dec;
  printLine(root.get());
  std::vector<Level> path;
  if (root && !root->children.empty()) {
    path.push_back({root.get(), 0});
  }
  std::string indent = prefix;  // of the lines of path.back()'s children
  while (!path.empty()) {
    Level& level = path.back();
    const auto& children = level.node->children;
    if (level.next == children.size()) {
      path.pop_back();
      // The indent holds the prefix plus two characters for each open level below the root. The
      // root added none, so nothing is cut when it is popped.
      if (!path.empty()) {
        indent.resize(indent.size() - 2);
      }
      continue;
    }
    const bool last = level.next + 1 == children.size();
    // The position moves on before push_back below, which may reallocate the path and leave the
    // reference to this level invalid.
    const Expression* child = children[level.next++].get();
    stream << indent << (last ? "`-" : "|-");
    printLine(child);
    if (child && !child->children.empty()) {
      // The bar carries on the line to the siblings still to come; below a last child there is
      // nothing left to connect.
      indent += last ? "  " : "| ";
      path.push_back({child, 0});
    }
  }
}

}  // namespace vorlix::compiler
