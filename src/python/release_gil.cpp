#include "python/release_gil.h"

#include <cxxabi.h>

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
  } catch (abi::__forced_unwind&) {
    // The interpreter is finalizing and ends this thread here.
    park();
  }
}

}  // namespace vorlix
