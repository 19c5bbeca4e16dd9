/*
 * Turns the raw operand pointers of the grammar's actions into tree nodes. Most builders go
 * through node(), which takes over the operands and stamps the line, and command() adds the
 * command type on top. Three work differently: appendToList may extend the list it is given,
 * applyType changes the declarators in place, and makeFunction takes its declarator apart. In
 * every case the caller must go on with the returned pointer only, since the operands now belong
 * to the tree or are deleted.
 */
#include "compiler/frontend/syntax_builders.h"

#include <algorithm>
#include <memory>

#include "compiler/frame/parse_context.h"

namespace vorlix::compiler {
namespace {

// Call it once per raw pointer: a second owner made from the same pointer would delete the node
// twice. Null is allowed and gives a pointer that tests false.
std::shared_ptr<Expression> own(Expression* node) { return std::shared_ptr<Expression>(node); }

// Null operands are stored as empty children, so a child's index depends on the kind of node and
// not on which operands were present.
Expression* node(const ParseContext& context, ExpressionType type, std::initializer_list<Expression*> operands) {
  auto* made = new Expression(type);
  made->children.reserve(operands.size());
  for (Expression* operand : operands) {
    made->children.push_back(own(operand));
  }
  // The line the context has reached when the node is built, so a construct that spans several
  // lines does not carry the line it began on.
  made->line = context.line();
  return made;
}

Expression* command(const ParseContext& context, CommandType type, std::initializer_list<Expression*> operands) {
  Expression* made = node(context, ExpressionType::eCOMMAND, operands);
  made->commandType = type;
  return made;
}

// Overwrites the line as well: a declarator ends up with the line at which its type was applied,
// not the one it was created with.
void applyTypeTo(const ParseContext& context, Expression& declarator, VarType type) {
  declarator.varType = type;
  declarator.line = context.line();
}

}  // namespace

// Leaves varType at the node's default; makeString, which builds the same node type, sets it to
// string.
Expression* makeValue(const ParseContext& context, double number) {
  Expression* made = node(context, ExpressionType::eVALUE, {});
  made->number = number;
  made->valueKind = ValueKind::arg;
  return made;
}

Expression* makeString(const ParseContext& context, const char* text) {
  Expression* made = node(context, ExpressionType::eVALUE, {});
  made->text = text;
  made->varType = VarType::string;
  made->valueKind = ValueKind::arg;
  return made;
}

Expression* makeVariable(const ParseContext& context, const char* name) {
  Expression* made = node(context, ExpressionType::eVARIABLE, {});
  made->text = name;
  return made;
}

Expression* makeVariableType(const ParseContext& context, VarType type) {
  Expression* made = node(context, ExpressionType::eVARIABLETYPE, {});
  made->varType = type;
  return made;
}

Expression* makeOperator(const ParseContext& context, Expression* left, Expression* right, OperatorType type) {
  Expression* made = node(context, ExpressionType::eOPERATOR, {left, right});
  made->operatorType = type;
  return made;
}

// A count of 0 gives a node with no children at all, which differs from count 1 with a null
// operand, where there is one empty child. The operand is deleted in the first case because no
// node takes it over.
Expression* makeCommand(const ParseContext& context, CommandType type, int count, Expression* operand) {
  if (count == 0) {
    delete operand;
    return command(context, type, {});
  }
  return command(context, type, {operand});
}

Expression* makeIf(const ParseContext& context, Expression* condition, Expression* statement) {
  return command(context, CommandType::eIF, {condition, statement});
}

Expression* makeIfElse(const ParseContext& context, Expression* condition, Expression* then, Expression* otherwise) {
  return command(context, CommandType::eIFELSE, {condition, then, otherwise});
}

Expression* makeSwitch(const ParseContext& context, Expression* expression, Expression* body) {
  return command(context, CommandType::eSWITCH, {expression, body});
}

Expression* makeCase(const ParseContext& context, Expression* value, Expression* statement) {
  Expression* made = command(context, CommandType::eCASE, {value, statement});
  if (statement) {
    made->line = context.line() - 1;
  }
  return made;
}

Expression* makeWhile(const ParseContext& context, Expression* condition, Expression* body) {
  return command(context, CommandType::eWHILE, {condition, body});
}

// The parameters come in the same order as for makeWhile, but the children are swapped: child 0 is
// the body here and the condition there.
Expression* makeDoWhile(const ParseContext& context, Expression* condition, Expression* body) {
  return command(context, CommandType::eDOWHILE, {body, condition});
}

// Has four children even when clauses are missing, so the body is found at index 3.
Expression* makeFor(const ParseContext& context, Expression* init, Expression* condition, Expression* step,
                    Expression* body) {
  return command(context, CommandType::eFOR, {init, condition, step, body});
}

Expression* makeRepeat(const ParseContext& context, Expression* count, Expression* body) {
  return command(context, CommandType::eREPEAT, {count, body});
}

Expression* makeConditional(const ParseContext& context, Expression* condition, Expression* ifTrue,
                            Expression* ifFalse) {
  return command(context, CommandType::eCONDEXPR, {condition, ifTrue, ifFalse});
}

// Has two children in any case; null arguments leave the second one empty.
Expression* makeFunctionCall(const ParseContext& context, Expression* callee, Expression* arguments) {
  Expression* made = node(context, ExpressionType::eFUNCTIONCALL, {callee, arguments});
  made->valueKind = ValueKind::arg;
  return made;
}

Expression* makeNode(const ParseContext& context, ExpressionType type, Expression* a, Expression* b) {
  return node(context, type, {a, b});
}

Expression* makeArray(const ParseContext& context, Expression* base, Expression* index) {
  return makeNode(context, ExpressionType::eARRAY, base, index);
}

// Grows a list from the left: a and b give [a, b], and adding c to that gives [a, b, c] in the
// same node, which keeps the line of its creation. A null list is not dropped but becomes an empty
// first child. A left operand that already has the list type is taken as the list itself, not
// nested as an item.
Expression* appendToList(const ParseContext& context, ExpressionType listType, Expression* list, Expression* item) {
  if (list && list->type == listType) {
    list->children.push_back(own(item));
    return list;
  }
  return makeNode(context, listType, list, item);
}

// x += 2 becomes = [copy of x, + [x, 2]]. The target must not be null, because it is dereferenced
// for the copy.
Expression* makeCompoundAssignment(const ParseContext& context, Expression* target, Expression* value,
                                   OperatorType type) {
  Expression* inner = makeOperator(context, target, value, type);
  // The target now belongs to inner, so the left side needs a node of its own. The copy duplicates
  // the child pointers, not the children: in a[i] += 1 both sides share the nodes below the array
  // access, and a change to one of those shows on both.
  auto* copy = new Expression(*target);
  return makeOperator(context, copy, inner, OperatorType::assign);
}

// Only the direct children of a declaration list are typed; the list node keeps its own type and
// line. Any other node is typed itself.
Expression* applyType(const ParseContext& context, Expression* declarators, Expression* typeNode) {
  if (!declarators) {
    declarators = new Expression(ExpressionType::eVARIABLETYPE);
  }
  // Owned here so that the type node is deleted on both return paths. A missing one is replaced by
  // a node with the default type.
  const std::unique_ptr<Expression> type(typeNode ? typeNode : new Expression(ExpressionType::eVARIABLETYPE));
  if (declarators->type == ExpressionType::eDECLLIST) {
    // By reference, so that a node made for an empty entry is stored in the list.
    for (auto& child : declarators->children) {
      if (!child) {
        child = std::make_shared<Expression>(ExpressionType::eVARIABLETYPE);
      }
      applyTypeTo(context, *child, type->varType);
    }
    return declarators;
  }
  applyTypeTo(context, *declarators, type->varType);
  return declarators;
}

// A declarator with children [p, q, r] gives the function [declarator [p], q, r, body, return
// type]. The number of children varies, so body and return type are best found from the end. A
// null declarator leaves an empty first child, followed directly by body and return type.
Expression* makeFunction(const ParseContext& context, Expression* declarator, Expression* body,
                         Expression* returnType) {
  auto* made = new Expression(ExpressionType::eFUNCTION);
  std::shared_ptr<Expression> owned = own(declarator);
  made->children.push_back(owned);
  if (owned) {
    for (size_t i = 1; i < owned->children.size(); ++i) {
      made->children.push_back(std::move(owned->children[i]));
    }
    // Drops the slots the loop emptied. The minimum matters for a declarator without children,
    // which a plain resize to 1 would give an empty child.
    owned->children.resize(std::min<size_t>(owned->children.size(), 1));
  }
  made->children.push_back(own(body));
  made->children.push_back(own(returnType));
  made->line = context.line();
  return made;
}

}  // namespace vorlix::compiler
