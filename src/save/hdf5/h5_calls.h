// The HDF5 writer's calls into the HDF5 library, and fork. The library keeps
// one lock that each of its calls holds. A process forked while another thread
// is inside a call keeps that lock held for good: its first call of the
// library (a save of its own, the clean-up of another user of the library such
// as h5py at the interpreter's end) then waits forever, and the exit handler
// the library installs works on its state half changed. So every stretch of
// the writer that calls the library runs within a CallScope, and a fork waits
// (pthread_atfork) until the scopes under way have ended and lets none begin
// until it has happened: the child finds the library's lock free and its state
// whole. The wait lasts one call of the library, not a save.
//
// Any thread; scopes nest on a thread. Calls into the library by code outside
// this library (h5py in the same program) are not held back.
#pragma once

namespace vorlix::h5 {

class CallScope {
 public:
  // Waits while a fork is under way. Never throws.
  CallScope() noexcept;
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};

}  // namespace vorlix::h5
