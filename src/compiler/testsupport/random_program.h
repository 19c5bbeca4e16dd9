// Random programs over the run-time integer subset of the sequencer language,
// with what each one means: variables and constants, "+ - * & | ~ << >>",
// unary minus, comparisons, "&& || !", "++ -- += -=", if/else, switch with and
// without default, while, for and do/while loops with run-time bounds, repeat,
// user functions with arguments, early returns and return values, getUserReg,
// and setUserReg as what the program shows.
//
// The meaning comes from a reference interpreter of the same syntax tree,
// written from the language's rules: 32-bit values that wrap, comparisons as
// the sign of the wrapped difference that the language defines for each shape of
// operands, shifts by the amount's low five bits in the direction its sign turns,
// "&&" and "||" on the operands made 0 or 1, both always evaluated, no fall-through
// in a switch, parameters passed by value. The generator stays inside what the
// language accepts: every loop ends, a multiplication has a natural constant on
// one side, bitwise operators take no negative constant, and no operator has two
// constant operands.
//
// Pure functions of the seed; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "compiler/testsupport/core_model.h"

namespace vorlix::compiler::testsupport {

struct RandomProgram {
  std::string source;
  std::map<int32_t, int32_t> userRegisters;  // initial values the program reads
  std::vector<UserRegisterWrite> writes;     // what it means: its setUserReg calls in order
};

// How large the programs grow: besides these, at most five variables, three
// loop counters and two small functions.
struct RandomProgramSizes {
  int expressionDepth = 3;  // operators nested in an expression
  int topStatements = 8;    // statements of the program's body, at least 2
  int blockStatements = 3;  // statements of a nested block or function body
};

RandomProgram makeRandomProgram(uint64_t seed, const RandomProgramSizes& sizes = {});

// The outcome of compiling one random program for one device and running it on
// the core model: empty when the writes match, else a report holding the
// program, the expected and the actual writes and the listing. A compilation
// that fails counts as a mismatch, except for "run out of free registers", which
// sets `outOfRegisters` instead.
std::string checkRandomProgram(const RandomProgram& program, AwgDeviceType device, bool* outOfRegisters);

// Shrinks the program of `seed` while it still stores other values on `device`
// than it means (a wrong store or a fault, not a failed compilation): drops
// statements and unused functions, replaces compound statements by one of their
// blocks and expressions by an operand or a 0 or 1, keeping every loop bounded.
// Returns the smallest such program with the same initial user registers, or the
// program unchanged when it does not mismatch there.
RandomProgram reduceRandomProgram(uint64_t seed, const RandomProgramSizes& sizes, AwgDeviceType device);

}  // namespace vorlix::compiler::testsupport
