// The syntax tree of a program: Expression nodes of thirteen kinds. Statements and
// unary operations are eCOMMAND nodes told apart by their CommandType; binary and
// increment operations are eOPERATOR nodes told apart by their OperatorType. A node
// owns its children through shared pointers. Trees are built by the parser and
// walked by the evaluator on the compiling thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "compiler/frontend/var_type.h"

namespace vorlix::compiler {

enum class ExpressionType : int32_t {
  eCOMMAND = 0,
  eFUNCTION = 1,
  eFUNCTIONCALL = 2,
  eVARIABLE = 3,
  eOPERATOR = 4,
  eARRAY = 5,
  eARGLIST = 6,
  eDECLLIST = 7,
  ePARAMLIST = 8,
  eSTMTLIST = 9,
  eLABEL = 10,
  eVARIABLETYPE = 11,
  eVALUE = 12,
};

enum class CommandType : int32_t {
  eIF = 0,        // condition, statement
  eIFELSE = 1,    // condition, then, else
  eSWITCH = 2,    // expression, body
  eCASE = 3,      // value (empty for default), statement (may be empty)
  eFOR = 4,       // initialisation, condition, step, body
  eWHILE = 5,     // condition, body
  eDOWHILE = 6,   // body, condition
  eREPEAT = 7,    // count, body
  eCONDEXPR = 8,  // condition, if true, if false
  eCONTINUE = 9,
  eBREAK = 10,
  eRETURN = 11,  // none, or the returned expression
  eNEG = 12,
  ePOS = 13,
  eINV = 14,
  eNOT = 15,
  eNOCMD = 16,
};

enum class OperatorType : int32_t {
  add = 0,           // "+"
  subtract = 1,      // "-"
  multiply = 2,      // "*"
  divide = 3,        // "/"
  modulo = 4,        // "%"
  shiftRight = 5,    // ">>"
  shiftLeft = 6,     // "<<"
  greater = 7,       // ">"
  less = 8,          // "<"
  lessEqual = 9,     // "<="
  greaterEqual = 10,  // ">="
  equal = 11,        // "=="
  notEqual = 12,     // "!="
  increment = 13,    // "++": postfix [operand, empty], prefix [empty, operand]
  decrement = 14,    // "--"
  bitAnd = 15,       // "&"
  bitOr = 16,        // "|"
  bitXor = 17,       // "^"
  logicalAnd = 18,   // "&&"
  logicalOr = 19,    // "||"
  assign = 20,       // "=": target, value
  none = 21,
};

// Access of a variable node: the parser marks assignment targets IN.
enum class Access : int32_t { in = 0, out = 1, inout = 2 };

struct Expression {
  Expression() = default;
  explicit Expression(ExpressionType type_) : type(type_) {}
  // A member-wise copy shares the children.
  Expression(const Expression&) = default;
  Expression& operator=(const Expression&) = default;
  // Releases the children without recursion, so trees of any depth can go.
  ~Expression();

  ExpressionType type = ExpressionType::eCOMMAND;
  ValueKind valueKind = ValueKind::none;
  int32_t line = 0;
  double number = 0.0;
  std::string text;
  std::vector<std::shared_ptr<Expression>> children;
  OperatorType operatorType = OperatorType::none;
  CommandType commandType = CommandType::eNOCMD;
  VarType varType = VarType::notype;
  Access access = Access::inout;
};

// The names of the three tables ("eOPERATOR", "eBREAK", "+="...); empty for a
// code outside them.
std::string expressionTypeName(ExpressionType type);
std::string commandTypeName(CommandType type);
std::string operatorTypeName(OperatorType type);

// A deep copy: every field, children copied in order, empty children kept empty.
// An empty pointer gives an empty pointer. Works without recursion.
std::shared_ptr<Expression> copyTree(const std::shared_ptr<Expression>& root);

// The text dump of a tree, one line per node, each line flushed; the prefix comes
// before the branch mark of every child line. Works without recursion.
void printTree(std::ostream& stream, const std::shared_ptr<Expression>& root, const std::string& prefix);

}  // namespace vorlix::compiler
