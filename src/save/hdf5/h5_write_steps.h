// The steps of the HDF5 writer's file driver's writes, for the measurements of
// what a kill at each leaves: a write of the library outside a commit (data,
// or a close's last writes); then, in a commit, each write into bytes never
// written before, the extension of the file, each in-place write of a span (or
// the copies of all of them into the file's mapping, or the start of the
// child that writes all of them), the cut to the allocated end; and the
// commit's end, which writes nothing.
#pragma once

namespace vorlix::h5 {

enum class WriteStep : int { kImmediate, kNewSpace, kExtension, kInPlace, kCut, kCommitted, kInPlaceByChild };

}  // namespace vorlix::h5

// Called before every step above when a program defines it: only test support
// does (testsupport/write_steps.h, which stops a process at a chosen step);
// the library leaves it undefined.
extern "C" void vorlix_h5_write_step(int step) __attribute__((weak));

namespace vorlix::h5 {

// Tells the hook above a step of the writes.
inline void reach(WriteStep step) {
  if (vorlix_h5_write_step != nullptr) vorlix_h5_write_step(static_cast<int>(step));
}

}  // namespace vorlix::h5
