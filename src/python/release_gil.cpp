#include "python/release_gil.h"

#include <chrono>
#include <thread>

namespace vorlix {

namespace {

// Blocks the calling thread until the process ends, touching nothing.
[[noreturn]] void park() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

ReleaseGil::ReleaseGil() noexcept : state_(PyEval_SaveThread()) {}

ReleaseGil::~ReleaseGil() {
  try {
    PyEval_RestoreThread(state_);
  } catch (...) {
    // The interpreter is finalizing and ends this thread here: the forced
    // unwind is the only exception that can leave this C function. It is
    // caught as any exception, since it carries no object to bind a reference
    // of its type to.
    park();
  }
}

}  // namespace vorlix
