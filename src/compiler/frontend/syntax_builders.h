// The node builders the grammar's actions call. Each makes a new node with the
// defaults, sets the named fields, appends the operands as its children (empty
// operands included) and stamps the node with the ParseContext line at the moment
// of the reduction. Operands are plain pointers owned by the parser's value stack
// until they are handed to a builder, which wraps them in owning shared pointers.
// Used by the parsing thread only.
#pragma once

#include "compiler/frontend/expression.h"

namespace vorlix::compiler {

class ParseContext;

Expression* makeValue(const ParseContext& context, double number);
Expression* makeString(const ParseContext& context, const char* text);
Expression* makeVariable(const ParseContext& context, const char* name);
Expression* makeVariableType(const ParseContext& context, VarType type);
Expression* makeOperator(const ParseContext& context, Expression* left, Expression* right, OperatorType type);
// `count` operands (0 or 1) of a command.
Expression* makeCommand(const ParseContext& context, CommandType type, int count, Expression* operand = nullptr);
Expression* makeIf(const ParseContext& context, Expression* condition, Expression* statement);
Expression* makeIfElse(const ParseContext& context, Expression* condition, Expression* then, Expression* otherwise);
Expression* makeSwitch(const ParseContext& context, Expression* expression, Expression* body);
// Takes the line before the current one when a statement follows the label.
Expression* makeCase(const ParseContext& context, Expression* value, Expression* statement);
Expression* makeWhile(const ParseContext& context, Expression* condition, Expression* body);
// Children: body, condition.
Expression* makeDoWhile(const ParseContext& context, Expression* condition, Expression* body);
Expression* makeFor(const ParseContext& context, Expression* init, Expression* condition, Expression* step,
                    Expression* body);
Expression* makeRepeat(const ParseContext& context, Expression* count, Expression* body);
Expression* makeConditional(const ParseContext& context, Expression* condition, Expression* ifTrue,
                            Expression* ifFalse);
Expression* makeFunctionCall(const ParseContext& context, Expression* callee, Expression* arguments);
Expression* makeNode(const ParseContext& context, ExpressionType type, Expression* a, Expression* b);
Expression* makeArray(const ParseContext& context, Expression* base, Expression* index);
// Appends the item to a list of that type, or makes a new list [list, item].
Expression* appendToList(const ParseContext& context, ExpressionType listType, Expression* list, Expression* item);
// "=" [member-wise copy of the target, operator [target, value]].
Expression* makeCompoundAssignment(const ParseContext& context, Expression* target, Expression* value,
                                   OperatorType type);
// Gives the declarator (or each declarator of an eDECLLIST) the type of the type
// node, which it deletes.
Expression* applyType(const ParseContext& context, Expression* declarators, Expression* typeNode);
// eFUNCTION [declarator with its first child only, the declarator's other
// children, body, return type].
Expression* makeFunction(const ParseContext& context, Expression* declarator, Expression* body,
                         Expression* returnType);

}  // namespace vorlix::compiler
