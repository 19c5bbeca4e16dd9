#include "python/release_gil.h"

#include <pthread.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace vorlix {

namespace py = pybind11;

namespace {

// The way back into the interpreter for threads leaving a ReleaseGil scope, in
// one word: whether it is closed, and how many threads are on it (let through,
// not yet holding the lock).
constexpr uint64_t kClosed = uint64_t{1} << 63;
constexpr uint64_t kOnTheWay = kClosed - 1;

std::atomic<uint64_t> way{0};
// The thread that closed the way: the one that ends the interpreter.
std::atomic<std::thread::id> closer{};

enum class Passage { onTheWay, closer, parked };

// Whether a thread may take the lock back: counted on the way while the way is
// open, let through uncounted when it is the closing thread itself, else
// parked.
Passage comeBack() {
  uint64_t state = way.load(std::memory_order_acquire);
  for (;;) {
    if (state & kClosed) return closer.load() == std::this_thread::get_id() ? Passage::closer : Passage::parked;
    if (way.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel)) return Passage::onTheWay;
  }
}

// Blocks the calling thread until the process ends, touching nothing.
[[noreturn]] void park() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The exit callback, with the lock held, before the interpreter finalizes:
// closes the way, then releases the lock until every thread let through before
// holds it (the interpreter still hands it to them) and takes it back.
void closeTheWay() {
  closer.store(std::this_thread::get_id());
  way.fetch_or(kClosed, std::memory_order_acq_rel);
  ReleaseGil unlocked;
  while (way.load(std::memory_order_acquire) & kOnTheWay) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// In a forked child only the forking thread runs: the threads the parent had
// on the way never arrive there.
void forgetTheThreadsOnTheWay() { way.fetch_and(kClosed); }

}  // namespace

ReleaseGil::ReleaseGil() noexcept : state_(PyEval_SaveThread()) {}

ReleaseGil::~ReleaseGil() {
  const Passage passage = comeBack();
  if (passage == Passage::parked) park();
  PyEval_RestoreThread(state_);
  if (passage == Passage::onTheWay) way.fetch_sub(1, std::memory_order_acq_rel);
}

void closeReleasesAtInterpreterEnd() {
  [[maybe_unused]] static const bool forkHandled =
      pthread_atfork(nullptr, nullptr, &forgetTheThreadsOnTheWay) == 0;
  py::module_::import("atexit").attr("register")(py::cpp_function(&closeTheWay));
}

}  // namespace vorlix
