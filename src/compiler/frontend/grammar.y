/* Grammar of the sequencer language: an LALR(1) parser whose actions build the
   syntax tree with the node builders. Pure; every state lives on its own stacks
   (200 entries, doubled up to 10000), in the scanner and in the ParseContext. */

%code requires {
#include "compiler/frame/parse_context.h"
#include "compiler/frontend/expression.h"

typedef void* yyscan_t;
}

%code {
#include <new>
#include <string>
#include <utility>

#include "compiler/frontend/syntax_builders.h"

#define YYINITDEPTH 200
#define YYMAXDEPTH 10000

int ostinal_lex(OSTINAL_STYPE* value, yyscan_t scanner);
void ostinal_error(vorlix::compiler::ParseContext& context, vorlix::compiler::Expression** result,
                   yyscan_t scanner, const char* message);

namespace {

using namespace vorlix::compiler;

constexpr OperatorType op(int code) { return static_cast<OperatorType>(code); }

// An assignment target: read as IN, marked as a truth-valued target.
void markTarget(Expression* target) {
  target->access = Access::in;
  target->valueKind = ValueKind::boolean;
}

}  // namespace
}

%define api.prefix {ostinal_}
%define api.pure full
%define parse.error custom
%expect 66

%parse-param {vorlix::compiler::ParseContext& context}
%parse-param {vorlix::compiler::Expression** result}
%parse-param {yyscan_t scanner}
%lex-param {yyscan_t scanner}

%union {
  double number;
  const char* text;
  vorlix::compiler::Expression* node;
}

/* Declared in this order, they number 258 to 298. */
%token <number> CONSTANT
%token <text> IDENTIFIER STRING_LITERAL
%token INC_OP DEC_OP LSH_OP RSH_OP LE_OP GE_OP EQ_OP NE_OP AND_OP OR_OP
%token MUL_ASSIGN DIV_ASSIGN MOD_ASSIGN ADD_ASSIGN SUB_ASSIGN LSH_ASSIGN RSH_ASSIGN AND_ASSIGN XOR_ASSIGN OR_ASSIGN
%token KW_CONST KW_CVAR KW_STRING KW_VAR KW_VOID KW_WAVE KW_CASE KW_DEFAULT KW_IF KW_ELSE KW_SWITCH KW_WHILE
%token KW_DO KW_FOR KW_CONTINUE KW_BREAK KW_RETURN KW_REPEAT

%type <node> primary_expression postfix_expression argument_expression_list unary_expression
%type <node> multiplicative_expression additive_expression shift_expression relational_expression
%type <node> equality_expression and_expression exclusive_or_expression inclusive_or_expression
%type <node> logical_and_expression logical_or_expression conditional_expression assignment_expression
%type <node> expression constant_expression declaration init_declarator_list init_declarator type_specifier
%type <node> declarator function_declarator parameter_list parameter_declaration identifier initializer
%type <node> statement unlabeled_statement labeled_statement compound_statement compound_body statement_list
%type <node> expression_statement selection_statement iteration_statement jump_statement
%type <node> external_declaration_list external_declaration function_definition

/* Nodes left on the stacks by a syntax error or an exhausted stack belong to no
   tree. The start symbol has no value: its node already is the result. */
%destructor { delete $$; } <node>

%start translation_unit

%%

primary_expression
  : identifier                  { $$ = $1; }
  | CONSTANT                    { $$ = makeValue(context, $1); }
  | STRING_LITERAL              { $$ = makeString(context, $1); }
  | '(' expression ')'          { $$ = $2; }
  ;

postfix_expression
  : primary_expression                                    { $$ = $1; }
  | postfix_expression '[' expression ']'                 { $$ = makeArray(context, $1, $3); }
  | postfix_expression '(' ')'                            { $$ = makeFunctionCall(context, $1, nullptr); }
  | postfix_expression '(' argument_expression_list ')'   { $$ = makeFunctionCall(context, $1, $3); }
  | postfix_expression INC_OP                             { $$ = makeOperator(context, $1, nullptr, op(13)); }
  | postfix_expression DEC_OP                             { $$ = makeOperator(context, $1, nullptr, op(14)); }
  ;

argument_expression_list
  : assignment_expression                                 { $$ = $1; }
  | argument_expression_list ',' assignment_expression   { $$ = appendToList(context, ExpressionType::eARGLIST, $1, $3); }
  ;

unary_expression
  : postfix_expression          { $$ = $1; }
  | INC_OP unary_expression     { $$ = makeOperator(context, nullptr, $2, op(13)); }
  | DEC_OP unary_expression     { $$ = makeOperator(context, nullptr, $2, op(14)); }
  | '-' unary_expression        { $$ = makeCommand(context, CommandType::eNEG, 1, $2); }
  | '+' unary_expression        { $$ = makeCommand(context, CommandType::ePOS, 1, $2); }
  | '~' unary_expression        { $$ = makeCommand(context, CommandType::eINV, 1, $2); }
  | '!' unary_expression        { $$ = makeCommand(context, CommandType::eNOT, 1, $2); }
  ;

multiplicative_expression
  : unary_expression                                  { $$ = $1; }
  | multiplicative_expression '*' unary_expression    { $$ = makeOperator(context, $1, $3, op(2)); }
  | multiplicative_expression '/' unary_expression    { $$ = makeOperator(context, $1, $3, op(3)); }
  | multiplicative_expression '%' unary_expression    { $$ = makeOperator(context, $1, $3, op(4)); }
  ;

additive_expression
  : multiplicative_expression                             { $$ = $1; }
  | additive_expression '+' multiplicative_expression     { $$ = makeOperator(context, $1, $3, op(0)); }
  | additive_expression '-' multiplicative_expression     { $$ = makeOperator(context, $1, $3, op(1)); }
  ;

shift_expression
  : additive_expression                           { $$ = $1; }
  | shift_expression LSH_OP additive_expression   { $$ = makeOperator(context, $1, $3, op(6)); }
  | shift_expression RSH_OP additive_expression   { $$ = makeOperator(context, $1, $3, op(5)); }
  ;

relational_expression
  : shift_expression                              { $$ = $1; }
  | relational_expression '<' shift_expression    { $$ = makeOperator(context, $1, $3, op(8)); }
  | relational_expression '>' shift_expression    { $$ = makeOperator(context, $1, $3, op(7)); }
  | relational_expression LE_OP shift_expression  { $$ = makeOperator(context, $1, $3, op(9)); }
  | relational_expression GE_OP shift_expression  { $$ = makeOperator(context, $1, $3, op(10)); }
  ;

equality_expression
  : relational_expression                             { $$ = $1; }
  | equality_expression EQ_OP relational_expression   { $$ = makeOperator(context, $1, $3, op(11)); }
  | equality_expression NE_OP relational_expression   { $$ = makeOperator(context, $1, $3, op(12)); }
  ;

and_expression
  : equality_expression                       { $$ = $1; }
  | and_expression '&' equality_expression    { $$ = makeOperator(context, $1, $3, op(15)); }
  ;

exclusive_or_expression
  : and_expression                                { $$ = $1; }
  | exclusive_or_expression '^' and_expression    { $$ = makeOperator(context, $1, $3, op(17)); }
  ;

inclusive_or_expression
  : exclusive_or_expression                               { $$ = $1; }
  | inclusive_or_expression '|' exclusive_or_expression   { $$ = makeOperator(context, $1, $3, op(16)); }
  ;

logical_and_expression
  : inclusive_or_expression                                 { $$ = $1; }
  | logical_and_expression AND_OP inclusive_or_expression   { $$ = makeOperator(context, $1, $3, op(18)); }
  ;

logical_or_expression
  : logical_and_expression                              { $$ = $1; }
  | logical_or_expression OR_OP logical_and_expression  { $$ = makeOperator(context, $1, $3, op(19)); }
  ;

conditional_expression
  : logical_or_expression                                             { $$ = $1; }
  | logical_or_expression '?' expression ':' conditional_expression   { $$ = makeConditional(context, $1, $3, $5); }
  ;

assignment_expression
  : conditional_expression                              { $$ = $1; }
  | unary_expression '=' assignment_expression          { $$ = makeOperator(context, $1, $3, op(20)); markTarget($1); }
  | unary_expression ADD_ASSIGN assignment_expression   { $$ = makeCompoundAssignment(context, $1, $3, op(0)); markTarget($1); }
  | unary_expression SUB_ASSIGN assignment_expression   { $$ = makeCompoundAssignment(context, $1, $3, op(1)); markTarget($1); }
  | unary_expression MUL_ASSIGN assignment_expression   { $$ = makeCompoundAssignment(context, $1, $3, op(2)); markTarget($1); }
  | unary_expression DIV_ASSIGN assignment_expression   { $$ = makeCompoundAssignment(context, $1, $3, op(3)); markTarget($1); }
  | unary_expression MOD_ASSIGN assignment_expression   { $$ = makeCompoundAssignment(context, $1, $3, op(4)); markTarget($1); }
  | unary_expression AND_ASSIGN assignment_expression   { $$ = makeCompoundAssignment(context, $1, $3, op(15)); markTarget($1); }
  | unary_expression XOR_ASSIGN assignment_expression   { $$ = makeCompoundAssignment(context, $1, $3, op(17)); markTarget($1); }
  | unary_expression OR_ASSIGN assignment_expression    { $$ = makeCompoundAssignment(context, $1, $3, op(16)); markTarget($1); }
  | unary_expression LSH_ASSIGN assignment_expression   { $$ = makeCompoundAssignment(context, $1, $3, op(6)); markTarget($1); }
  | unary_expression RSH_ASSIGN assignment_expression   { $$ = makeCompoundAssignment(context, $1, $3, op(5)); markTarget($1); }
  ;

expression
  : assignment_expression       { $$ = $1; }
  ;

constant_expression
  : conditional_expression      { $$ = $1; }
  ;

declaration
  : type_specifier init_declarator_list ';'   { $$ = applyType(context, $2, $1); }
  ;

init_declarator_list
  : init_declarator                             { $$ = $1; }
  | init_declarator_list ',' init_declarator    { $$ = appendToList(context, ExpressionType::eDECLLIST, $1, $3); }
  ;

init_declarator
  : declarator                    { $$ = $1; }
  | declarator '=' initializer    { $$ = makeOperator(context, $1, $3, op(20)); markTarget($1); }
  ;

type_specifier
  : KW_VOID     { $$ = makeVariableType(context, VarType::void_); }
  | KW_VAR      { $$ = makeVariableType(context, VarType::var); }
  | KW_STRING   { $$ = makeVariableType(context, VarType::string); }
  | KW_CONST    { $$ = makeVariableType(context, VarType::const_); }
  | KW_CVAR     { $$ = makeVariableType(context, VarType::cvar); }
  | KW_WAVE     { $$ = makeVariableType(context, VarType::wave); }
  ;

declarator
  : identifier                              { $$ = $1; }
  | declarator '[' constant_expression ']'  { $$ = makeArray(context, $1, $3); }
  | declarator '[' ']'                      { $$ = makeArray(context, $1, nullptr); }
  ;

function_declarator
  : declarator '(' parameter_list ')'   { $$ = makeFunctionCall(context, $1, $3); }
  | declarator '(' ')'                  { $$ = makeFunctionCall(context, $1, nullptr); }
  ;

parameter_list
  : parameter_declaration                     { $$ = $1; }
  | parameter_list ',' parameter_declaration  { $$ = appendToList(context, ExpressionType::ePARAMLIST, $1, $3); }
  ;

parameter_declaration
  : type_specifier declarator   { $$ = applyType(context, $2, $1); }
  | type_specifier              { $$ = $1; }
  ;

identifier
  : IDENTIFIER                  { $$ = makeVariable(context, $1); }
  ;

initializer
  : assignment_expression       { $$ = $1; }
  ;

statement
  : labeled_statement           { $$ = $1; }
  | unlabeled_statement         { $$ = $1; }
  ;

unlabeled_statement
  : compound_statement          { $$ = $1; }
  | expression_statement        { $$ = $1; }
  | selection_statement         { $$ = $1; }
  | iteration_statement         { $$ = $1; }
  | jump_statement              { $$ = $1; }
  ;

labeled_statement
  : KW_CASE constant_expression ':' unlabeled_statement   { $$ = makeCase(context, $2, $4); }
  | KW_DEFAULT ':' unlabeled_statement                    { $$ = makeCase(context, nullptr, $3); }
  | KW_CASE constant_expression ':'                       { $$ = makeCase(context, $2, nullptr); }
  | KW_DEFAULT ':'                                        { $$ = makeCase(context, nullptr, nullptr); }
  ;

compound_statement
  : '{' '}'                     { $$ = nullptr; }
  | '{' compound_body '}'       { $$ = $2; }
  ;

compound_body
  : declaration                 { $$ = $1; }
  | statement                   { $$ = $1; }
  | compound_body declaration   { $$ = appendToList(context, ExpressionType::eSTMTLIST, $1, $2); }
  | compound_body statement     { $$ = appendToList(context, ExpressionType::eSTMTLIST, $1, $2); }
  ;

statement_list
  : statement                   { $$ = $1; }
  | statement_list statement    { $$ = appendToList(context, ExpressionType::eSTMTLIST, $1, $2); }
  ;

expression_statement
  : ';'                         { $$ = nullptr; }
  | expression ';'              { $$ = $1; }
  ;

selection_statement
  : KW_IF '(' expression ')' statement                      { $$ = makeIf(context, $3, $5); }
  | KW_IF '(' expression ')' statement KW_ELSE statement    { $$ = makeIfElse(context, $3, $5, $7); }
  | KW_SWITCH '(' expression ')' compound_statement         { $$ = makeSwitch(context, $3, $5); }
  ;

iteration_statement
  : KW_WHILE '(' expression ')' statement                                         { $$ = makeWhile(context, $3, $5); }
  | KW_DO statement KW_WHILE '(' expression ')' ';'                               { $$ = makeDoWhile(context, $5, $2); }
  | KW_FOR '(' declaration expression_statement ')' statement                     { $$ = makeFor(context, $3, $4, nullptr, $6); }
  | KW_FOR '(' expression_statement expression_statement ')' statement            { $$ = makeFor(context, $3, $4, nullptr, $6); }
  | KW_FOR '(' declaration expression_statement expression ')' statement          { $$ = makeFor(context, $3, $4, $5, $7); }
  | KW_FOR '(' expression_statement expression_statement expression ')' statement { $$ = makeFor(context, $3, $4, $5, $7); }
  | KW_REPEAT '(' expression ')' statement                                         { $$ = makeRepeat(context, $3, $5); }
  ;

jump_statement
  : KW_CONTINUE ';'             { $$ = makeCommand(context, CommandType::eCONTINUE, 0); }
  | KW_BREAK ';'                { $$ = makeCommand(context, CommandType::eBREAK, 0); }
  | KW_RETURN ';'               { $$ = makeCommand(context, CommandType::eRETURN, 0); }
  | KW_RETURN expression ';'    { $$ = makeCommand(context, CommandType::eRETURN, 1, $2); }
  ;

translation_unit
  : %empty
  | external_declaration_list   { *result = $1; }
  ;

external_declaration_list
  : external_declaration                              { $$ = $1; }
  | external_declaration_list external_declaration    { $$ = appendToList(context, ExpressionType::eSTMTLIST, $1, $2); }
  ;

external_declaration
  : function_definition         { $$ = $1; }
  | declaration                 { $$ = $1; }
  | statement_list              { $$ = $1; }
  ;

function_definition
  : type_specifier function_declarator compound_statement   { $$ = makeFunction(context, $2, $3, $1); }
  ;

%%

void ostinal_error(vorlix::compiler::ParseContext& context, vorlix::compiler::Expression** /*result*/,
                   yyscan_t /*scanner*/, const char* message) {
  context.report(message);
  context.setError();
}

namespace {

// The name a syntax-error message gives a symbol.
std::string symbolName(yysymbol_kind_t symbol) {
  switch (symbol) {
    case YYSYMBOL_YYEOF:
      return "$end";
    case YYSYMBOL_YYUNDEF:
      return "$undefined";
    default:
      return yysymbol_name(symbol);
  }
}

// The external token number of a symbol (its character code for a character token).
int tokenNumber(yysymbol_kind_t symbol) {
  if (symbol == YYSYMBOL_YYEOF) {
    return 0;
  }
  for (int token = 1; token <= YYMAXUTOK; ++token) {
    if (YYTRANSLATE(token) == symbol) {
      return token;
    }
  }
  return YYMAXUTOK + 1;
}

}  // namespace

// "syntax error, unexpected X", followed by ", expecting A or B ..." when the state
// has one to four tokens with explicit actions, in increasing token number.
static int yyreport_syntax_error(const yypcontext_t* state, vorlix::compiler::ParseContext& context,
                                 vorlix::compiler::Expression** result, yyscan_t scanner) {
  std::string message;
  try {
    yysymbol_kind_t expected[4];
    int count = yypcontext_expected_tokens(state, expected, 4);
    if (count < 0) {
      count = 0;
    }
    for (int i = 1; i < count; ++i) {
      for (int j = i; j > 0 && tokenNumber(expected[j]) < tokenNumber(expected[j - 1]); --j) {
        std::swap(expected[j], expected[j - 1]);
      }
    }
    message = "syntax error, unexpected " + symbolName(yypcontext_token(state));
    for (int i = 0; i < count; ++i) {
      message += (i == 0 ? ", expecting " : " or ") + symbolName(expected[i]);
    }
  } catch (const std::bad_alloc&) {
    ostinal_error(context, result, scanner, "syntax error");
    return YYENOMEM;
  }
  ostinal_error(context, result, scanner, message.c_str());
  return 0;
}
