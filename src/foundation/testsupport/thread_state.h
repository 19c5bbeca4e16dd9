// Test helper: what the operating system says of a thread of this process, so
// that a test can wait until another thread is blocked (on a lock, a condition
// or a queue) before it lets that thread go on, or of a child process, so that
// a test can wait until a process it paused has stopped.
#pragma once

#include <sys/types.h>

namespace vorlix::testing {

// The operating-system id of the calling thread.
pid_t currentThreadId() noexcept;

// True when the thread sleeps (state S in /proc): a thread that is about to wait
// on a lock or a condition and does nothing else that sleeps waits there.
bool threadBlocked(pid_t thread);

// The state letter /proc gives the process ('T' once a SIGSTOP has taken
// hold); '?' when it cannot be read.
char processState(pid_t process);

}  // namespace vorlix::testing
