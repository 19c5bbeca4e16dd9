/*
 * Runs the scanner on its own over short texts and compares what it produces with lists written
 * out by hand. scan() drives one scanner from creation to destruction and turns tokens and reports
 * into strings in a single vector, so each table checks their order relative to one another as
 * well as their text and line. The tests differ only in their tables, and a failing case prints
 * its source text.
 */
#include <gtest/gtest.h>

#include <array>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/frame/parse_context.h"
#include "compiler/frontend/grammar.hpp"
#include "compiler/frontend/scanner.hpp"

namespace vorlix::compiler {
namespace {

// Indexed by token code minus 258, so the order here must follow the token codes without a gap:
// CONSTANT is index 0 and KW_REPEAT index 40, code 298. A token inserted in the middle of the
// grammar's list has to be inserted at the same place here, or the names after it shift.
constexpr std::array<const char*, 41> kTokenNames = {
    "CONSTANT",   "IDENTIFIER", "STRING_LITERAL", "INC_OP",     "DEC_OP",     "LSH_OP",     "RSH_OP",
    "LE_OP",      "GE_OP",      "EQ_OP",          "NE_OP",      "AND_OP",     "OR_OP",      "MUL_ASSIGN",
    "DIV_ASSIGN", "MOD_ASSIGN", "ADD_ASSIGN",     "SUB_ASSIGN", "LSH_ASSIGN", "RSH_ASSIGN", "AND_ASSIGN",
    "XOR_ASSIGN", "OR_ASSIGN",  "KW_CONST",       "KW_CVAR",    "KW_STRING",  "KW_VAR",     "KW_VOID",
    "KW_WAVE",    "KW_CASE",    "KW_DEFAULT",     "KW_IF",      "KW_ELSE",    "KW_SWITCH",  "KW_WHILE",
    "KW_DO",      "KW_FOR",     "KW_CONTINUE",    "KW_BREAK",   "KW_RETURN",  "KW_REPEAT",
};

// Every token of the text as "NAME value @line", every report as "! line: text",
// in the order they happen. The text goes in as the parse driver hands it over:
// up to its first NUL byte.
std::vector<std::string> scan(const std::string& text) {
  std::vector<std::string> events;
  ParseContext context;
  // The callback writes to events by reference while ostinal_lex runs, which puts a report before
  // the token returned by the same call. events is declared before the context and so outlives the
  // callback stored in it.
  context.setReportCallback([&events](int line, const std::string& message) {
    events.push_back("! " + std::to_string(line) + ": " + message);
  });
  yyscan_t scanner = nullptr;
  // EXPECT rather than ASSERT, because the fatal form returns without a value and cannot be used
  // in a function that returns one.
  EXPECT_EQ(ostinal_lex_init_extra(&context, &scanner), 0);
  YY_BUFFER_STATE buffer = ostinal__scan_string(text.c_str(), scanner);
  OSTINAL_STYPE value{};
  // The scanner returns 0 at the end of the text; that code ends the loop and is not recorded.
  for (int token; (token = ostinal_lex(&value, scanner)) != 0;) {
    std::ostringstream event;
    // Codes below 258 are single characters standing for themselves, such as '-' or '.'; named
    // tokens start at 258.
    if (token < 258) {
      event << "'" << static_cast<char>(token) << "'";
    } else {
      // at() throws for a code past the last name instead of reading beyond the array.
      event << kTokenNames.at(static_cast<size_t>(token - 258));
      if (token == CONSTANT) {
        // Seventeen significant digits tell any two doubles apart, which is why .3 appears in the
        // tables as 0.29999999999999999 while 1.2 still prints short.
        event << " " << std::setprecision(17) << value.number;
      } else if (token == IDENTIFIER || token == STRING_LITERAL) {
        event << " " << value.text;
      }
    }
    // Read after the token was scanned, so this is the line the context has reached by then, with
    // the newlines of skipped comments counted.
    event << " @" << context.line();
    events.push_back(event.str());
  }
  // The buffer goes first: deleting it needs a live scanner, and destroying the scanner would free
  // its current buffer as well.
  ostinal__delete_buffer(buffer, scanner);
  ostinal_lex_destroy(scanner);
  return events;
}

using Events = std::vector<std::string>;

// The limit depends on the notation: decimal stops at 2147483647, hexadecimal at 0xFFFFFFFF and
// binary at 64 digits. Sixty-four ones are 2^64 - 1, which a double rounds to 2^64, hence
// 1.8446744073709552e+19. A leading zero does not mean octal, and a prefix or exponent without
// digits falls apart into a number and an identifier. A value out of range still yields a token,
// CONSTANT 0, after its report.
TEST(Scanner, NumericLiterals) {
  const std::pair<std::string, Events> cases[] = {
      {"0x1F 0XFFFFFFFF 0x00000000ff", {"CONSTANT 31 @1", "CONSTANT 4294967295 @1", "CONSTANT 255 @1"}},
      {"010 0b101 2147483647", {"CONSTANT 10 @1", "CONSTANT 5 @1", "CONSTANT 2147483647 @1"}},
      {"0x", {"CONSTANT 0 @1", "IDENTIFIER x @1"}},
      {"0b2", {"CONSTANT 0 @1", "IDENTIFIER b2 @1"}},
      {"1e3 1.5e-3 .5 5. 1.e5",
       {"CONSTANT 1000 @1", "CONSTANT 0.0015 @1", "CONSTANT 0.5 @1", "CONSTANT 5 @1", "CONSTANT 100000 @1"}},
      {"1.2.3", {"CONSTANT 1.2 @1", "CONSTANT 0.29999999999999999 @1"}},
      {"1e 1f -2", {"CONSTANT 1 @1", "IDENTIFIER e @1", "CONSTANT 1 @1", "IDENTIFIER f @1", "'-' @1", "CONSTANT 2 @1"}},
      // Literals beyond their conversion are reported, not converted.
      {"0x100000000", {"! 1: value 0x100000000 is out of range for 32 bits", "CONSTANT 0 @1"}},
      {"2147483648", {"! 1: value 2147483648 is out of range for 32 bits", "CONSTANT 0 @1"}},
      {"99999999999999999999999", {"! 1: value 99999999999999999999999 is out of range for 32 bits", "CONSTANT 0 @1"}},
      {"0b" + std::string(64, '1'), {"CONSTANT 1.8446744073709552e+19 @1"}},
      {"0b1" + std::string(64, '0'),
       {"! 1: value 0b1" + std::string(64, '0') + " is out of range for 64 bits", "CONSTANT 0 @1"}},
  };
  for (const auto& [text, events] : cases) {
    EXPECT_EQ(scan(text), events) << text;
  }
}

// Bytes that form no token are reported one at a time and scanning goes on behind them: an
// unclosed quote costs one report and the words after it become identifiers, and a lone UTF-8 lead
// byte does not swallow the x that follows. String tokens keep their quotes, prefix and escapes.
// The texts with a NUL pass an explicit length, since the std::string would otherwise end there
// before scan() sees it.
TEST(Scanner, IdentifiersKeywordsStringsAndOperators) {
  const std::pair<std::string, Events> cases[] = {
      {"if ifx double", {"KW_IF @1", "IDENTIFIER ifx @1", "IDENTIFIER double @1"}},
      {"\xC3\xA9t\xC3\xA9 _a1", {"IDENTIFIER \xC3\xA9t\xC3\xA9 @1", "IDENTIFIER _a1 @1"}},
      {"\xA9", {"! 1: Unexpected character"}},
      {"\xC3x", {"! 1: Unexpected character", "IDENTIFIER x @1"}},
      {"'a' L\"ab\" \"a\\\"b\"", {"STRING_LITERAL 'a' @1", "STRING_LITERAL L\"ab\" @1", "STRING_LITERAL \"a\\\"b\" @1"}},
      {"''", {"! 1: Unexpected character", "! 1: Unexpected character"}},
      {"\"ab c", {"! 1: Unexpected character", "IDENTIFIER ab @1", "IDENTIFIER c @1"}},
      {"a.b", {"IDENTIFIER a @1", "'.' @1", "IDENTIFIER b @1"}},
      {">>= <<= >> << ++ -- && || <= >= == != *= ^=",
       {"RSH_ASSIGN @1", "LSH_ASSIGN @1", "RSH_OP @1", "LSH_OP @1", "INC_OP @1", "DEC_OP @1", "AND_OP @1",
        "OR_OP @1", "LE_OP @1", "GE_OP @1", "EQ_OP @1", "NE_OP @1", "MUL_ASSIGN @1", "XOR_ASSIGN @1"}},
      {"# $ ` @ \\", Events(5, "! 1: Unexpected character")},
      // A NUL byte ends the text: nothing after it is scanned.
      {std::string("a\0b", 3), {"IDENTIFIER a @1"}},
      {std::string("a\0# \n\"", 6), {"IDENTIFIER a @1"}},
      {std::string("\0a", 2), {}},
  };
  for (const auto& [text, events] : cases) {
    EXPECT_EQ(scan(text), events) << text;
  }
}

TEST(Scanner, CommentsAndLines) {
  const std::pair<std::string, Events> cases[] = {
      {"a//b", {"IDENTIFIER a @1"}},
      {"a/ /b", {"IDENTIFIER a @1", "'/' @1", "'/' @1", "IDENTIFIER b @1"}},
      {"/* x /* y */ z */", {"IDENTIFIER z @1", "! 1: unexpected token '*/'"}},
      {"// it's\n/* it's */", {}},
      {"/* \"*/\" */ a", {"IDENTIFIER a @1"}},
      {"/* 0x100000000 # */", {}},
      {"a\n/*\n\n*/ b\n\n# c", {"IDENTIFIER a @1", "IDENTIFIER b @4", "! 6: Unexpected character", "IDENTIFIER c @6"}},
      {"// line\rb", {"IDENTIFIER b @1"}},
      {"//* still a line comment\nb", {"IDENTIFIER b @2"}},
      // An unterminated block comment is reported where the text ends.
      {"a /* open\n\n", {"IDENTIFIER a @1", "! 3: unterminated comment"}},
      {"a // open", {"IDENTIFIER a @1"}},
  };
  for (const auto& [text, events] : cases) {
    EXPECT_EQ(scan(text), events) << text;
  }
}

}  // namespace
}  // namespace vorlix::compiler
