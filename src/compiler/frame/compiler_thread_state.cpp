/*
 * Gives each thread its own compiler state, made on first use.
 */
#include "compiler/frame/compiler_thread_state.h"

namespace vorlix::compiler {

CompilerThreadState& compilerThreadState() {
  thread_local CompilerThreadState state;
  return state;
}

}  // namespace vorlix::compiler
