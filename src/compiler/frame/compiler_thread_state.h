// The per-thread compiler state: counters and the random generator that every
// Compiler on one thread shares, so that compilations on different threads keep
// their asm ids, registers, labels, timing ids and random waves apart. Only the
// compiling thread touches its own block.
#pragma once

#include <cstdint>
#include <random>

namespace vorlix::compiler {

struct CompilerThreadState {
  int32_t asmIdCounter = 0;       // next asm id; set to 0 by Compiler::compile
  int32_t elementIdCounter = 0;   // next timing Element id; never reset
  int32_t linkCounter = 0;        // last timing link id taken (ids start at 1); never reset
  int32_t registerCounter = 1;    // next register; set to 1 by the global scope
  uint32_t labelCounter = 0;      // next label number; set to 0 by the global scope
  std::mt19937_64 random;         // random waveforms; re-seeded with 5489 by the global scope
};

// The calling thread's block.
CompilerThreadState& compilerThreadState();

}  // namespace vorlix::compiler
