// Positioned writes of a list of spans into a file, made by a child process
// that shares this process's memory, so that a kill of this process does not
// cut them short: the HDF5 writer's file driver (h5_driver.h) has the in-place
// bytes of a commit that overwrites datasets written so, all of them or none.
//
// The child (clone with CLONE_VM | CLONE_VFORK) reads the spans where they
// are, with every signal blocked and in a process group of its own, so that
// neither a signal to this process nor one to its group reaches it (SIGKILL
// included: it finishes every span and ends). Of this process's descriptors
// it keeps the file's alone, with its lock. The calling thread waits for it;
// the program's other threads go on. It sends no SIGCHLD and a wait of the
// program for any child (which looks for those that do) does not take it. It
// makes system calls only and reports through its exit status alone, so it
// works the same where the system or a tool (valgrind) makes it a fork.
//
// Any thread; a call writes one file's spans. Nothing throws.
#pragma once

#include <vector>

#include "save/hdf5/h5_file_mapping.h"

namespace vorlix::h5 {

// What writeInChild did.
enum class ChildWrote {
  kWritten,
  // A write failed (or the child was lost); some spans may be written.
  kFailed,
  // No child could be started (the system or a filter of the program refused
  // it): nothing written.
  kNoChild,
};

// Writes `spans` (disjoint, in any order) into the file open for writing at
// `descriptor`. `error` is the system's error of a write that
// failed, or of the start of the child.
ChildWrote writeInChild(int descriptor, const std::vector<FileBytes>& spans, int& error) noexcept;

}  // namespace vorlix::h5
