#include "save/hdf5/h5_calls.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <new>

namespace vorlix::h5 {
namespace {

struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  // Scopes entered and not left, of every thread.
  long inCalls = 0;
  bool forking = false;
};

// Made once and never destroyed: scopes may end while the program exits.
Gate& gate() {
  static Gate* const made = new Gate;
  return *made;
}

// The scopes of the calling thread.
thread_local long depth = 0;

// Before a fork, on the forking thread: waits until no other thread is inside
// a scope and keeps the gate's lock until the fork has happened.
void beforeFork() noexcept {
  Gate& g = gate();
  std::unique_lock<std::mutex> hold(g.lock);
  g.forking = true;
  // A thread cannot wait for itself: its own scope, if any, stays counted.
  const long own = depth > 0 ? 1 : 0;
  g.changed.wait(hold, [&] { return g.inCalls == own; });
  hold.release();
}

void afterForkInParent() noexcept {
  Gate& g = gate();
  g.forking = false;
  g.lock.unlock();
  g.changed.notify_all();
}

// The child's gate is made anew: its lock is the forking thread's of the
// parent, and no other thread of the parent is there to wait or to leave.
void afterForkInChild() noexcept {
  Gate* g = new (&gate()) Gate;
  g->inCalls = depth > 0 ? 1 : 0;
}

void followForks() noexcept {
  static const bool registered = [] {
    static_cast<void>(gate());
    return ::pthread_atfork(&beforeFork, &afterForkInParent, &afterForkInChild) == 0;
  }();
  static_cast<void>(registered);
}

}  // namespace

CallScope::CallScope() noexcept {
  if (depth++ > 0) return;
  followForks();
  Gate& g = gate();
  std::unique_lock<std::mutex> hold(g.lock);
  g.changed.wait(hold, [&] { return !g.forking; });
  ++g.inCalls;
}

CallScope::~CallScope() {
  if (--depth > 0) return;
  Gate& g = gate();
  std::lock_guard<std::mutex> hold(g.lock);
  --g.inCalls;
  if (g.forking) g.changed.notify_all();
}

}  // namespace vorlix::h5
