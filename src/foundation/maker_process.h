// MakerProcess: remembers the process that made an object. A process made by
// fork holds a copy of its parent's memory but only the thread that forked: the
// threads an object made in the parent runs, the files they write and the
// connections they use are the parent's. The child must neither wait for those
// threads nor write, close or report anything of theirs, and a lock one of them
// held at the fork stays held in the child for good.
//
// Copied with its object; any thread may ask. Never throws. Asking costs a
// load: the id of the process is kept, and a process made by fork() renews it
// at once (pthread_atfork). A process made by a raw clone system call, which
// runs no fork handlers, is taken for its parent.
#pragma once

#include <sys/types.h>
#include <unistd.h>

namespace vorlix {

// The id of the calling process, as kept.
pid_t thisProcessId() noexcept;

class MakerProcess {
 public:
  MakerProcess() noexcept : id_(thisProcessId()) {}

  // Whether the calling process is the one that made this.
  bool isThisProcess() const noexcept { return thisProcessId() == id_; }

 private:
  pid_t id_;
};

}  // namespace vorlix
