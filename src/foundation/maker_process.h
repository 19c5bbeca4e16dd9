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

#include <memory>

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

// Keeps an object made by another process for the rest of this one without
// ever destroying it: its destructor would wait for threads this process does
// not have, write what the other process writes or close what it still uses.
// The object stays reachable, so leak checkers do not report it. Any thread may
// call it. Out of memory, it ends the process (std::terminate) rather than the
// object.
void leaveBehind(std::shared_ptr<void> object) noexcept;

// The same for a single owner, which is empty afterwards. Out of memory, the
// object is only forgotten.
template <class T>
void leaveBehind(std::unique_ptr<T>& object) noexcept {
  try {
    leaveBehind(std::shared_ptr<T>(std::move(object)));
  } catch (...) {
    static_cast<void>(object.release());
  }
}

}  // namespace vorlix
