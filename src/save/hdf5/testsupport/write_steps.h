// Kills a process that saves HDF5 files (SIGKILL) before a chosen one of the
// writes its file driver makes (every write of the library, and each step of
// a commit): for the tests and measurements of what a kill at each moment
// leaves of a file. The steps are counted in memory shared with the process
// that forks the saving one, which reads the count, the commits made and the
// kind of step the kill came before (h5::WriteStep). It is an object of its
// own (vorlix_save_write_steps), linked into the save folder's tests and
// benchmarks alone, where it takes the place of the library's report of each
// step (h5::reach); nothing happens until a stop is armed or an action set in
// the saving process.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>

namespace vorlix::testing {

struct WriteStepStop {
  // Steps begun so far (the first is 1), commits completed.
  std::atomic<uint64_t> steps{0};
  std::atomic<uint64_t> commits{0};
  // The step to stop before, 0 for none.
  uint64_t stopAt = 0;
  // The kind of step the stop came before (an h5::WriteStep), and for an
  // in-place write how many in-place writes of its commit came before it.
  std::atomic<int> stoppedAt{-1};
  std::atomic<uint64_t> stoppedInPlace{0};
  // In-place writes of the commit under way.
  std::atomic<uint64_t> inPlace{0};
  // How long the in-place writes of each commit took, from just before the
  // first to just after the last (the end of the copies into the mapping, or
  // the next step where they go one by one), in nanoseconds (the first
  // kMaxWindows).
  static constexpr size_t kMaxWindows = 8192;
  std::atomic<uint64_t> windows{0};
  uint64_t windowNanoseconds[kMaxWindows] = {};
  uint64_t windowStart = 0;
  // Set from the first in-place write of a commit to the end of its in-place
  // writes: a kill that finds it set fell among them.
  std::atomic<bool> inWindow{false};
};

// A stop in memory that the children forked later share; never freed.
WriteStepStop* sharedWriteStepStop();
// Arms `stop` in the calling process, which is the saving one: counting
// begins, and the process is killed (SIGKILL) before step `stop->stopAt`.
// Null disarms.
void armWriteStepStop(WriteStepStop* stop);

// Runs `action` in the calling process at the in-place step of every commit:
// where the copies into the file's mapping are about to begin, with their
// guard set (or before each in-place write, where they go one by one, or
// before the child that writes them starts). Empty: nothing. For the tests of
// what happens to a save at that moment.
void atInPlaceStep(std::function<void()> action);

// From now on madvise fails in the calling process with `error`: with EPERM the
// driver cannot make the pages of its mapping of a file present, and makes
// the in-place writes of a commit one by one; EINVAL is the answer of a system
// that does not know how. For a forked child; it cannot be undone.
void refuseMadvise(int error = EPERM);
// From now on the calling process cannot start a child with clone (EPERM), as
// under a filter of system calls that allows threads only. For a forked child;
// it cannot be undone.
void refuseClone();

}  // namespace vorlix::testing
