// The steps of the HDF5 writer's file driver's writes, for the measurements of
// what a kill at each leaves: a write of the library outside a commit (data,
// or a close's last writes); then, in a commit, each write into bytes never
// written before, the extension of the file, each in-place write of a span (or
// the copies of all of them into the file's mapping, or the start of the
// child that writes all of them), the cut to the allocated end; and the
// commit's end, which writes nothing. kCopied marks the end of the copies into
// the mapping, to time them: no step of its own, as a kill there leaves what a
// kill before the next step leaves.
#pragma once

namespace vorlix::h5 {

enum class WriteStep : int { kImmediate, kNewSpace, kExtension, kInPlace, kCut, kCommitted, kCopied, kInPlaceByChild };

// Called by the driver before every step above. The library's does nothing
// (h5_write_steps.cpp); the save folder's tests and benchmarks link test
// support's in its place (testsupport/write_steps.h, which stops a process at
// a chosen step), and no other program has it.
void reach(WriteStep step);

}  // namespace vorlix::h5
