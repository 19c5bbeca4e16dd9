#include "save/hdf5/h5_child_writes.h"

#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>

// The C library's clone under its own name. A sanitizer may put a clone of its
// own before the C library's (ThreadSanitizer's takes every clone for a fork
// and sets its state up anew in the child), which a child that shares this
// process's memory must not run.
extern "C" int __clone(int (*function)(void*), void* stack, int flags, void* argument, ...);

namespace vorlix::h5 {
namespace {

// What the child reads: plain data, made before it starts.
struct ChildSpan {
  const unsigned char* bytes;
  uint64_t size;
  uint64_t address;
};
struct ChildWork {
  int descriptor;
  const ChildSpan* spans;
  size_t count;
};

// The most one write system call is asked for.
constexpr uint64_t kMaxWrite = uint64_t{1} << 30;
// The child's stack: its body and the system call wrapper need a few hundred
// bytes.
constexpr size_t kChildStack = 16384;

// The child's body. It runs on a stack of its own in memory it shares with the
// process, beside the process's other threads, so it calls nothing but the C
// library's system call wrapper, and no sanitizer instruments it (their state
// belongs to the thread that started it). Its result is its exit status: 0,
// or the error of the write that failed.
[[gnu::no_sanitize("address", "thread", "undefined"), gnu::noinline]] int writeSpans(void* argument) {
  const auto* work = static_cast<const ChildWork*>(argument);
  // Every signal blocked (the system's set: a bit per signal), also those the
  // C library keeps for itself; and out of the process's group, so that a
  // signal to the group misses it too.
  const unsigned long all = ~0UL;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, nullptr, sizeof all);
  ::syscall(SYS_setpgid, 0, 0);
  // Of the process's descriptors (its copies) it keeps the file's alone, so
  // that once the process is gone nothing else it held open (a socket, a
  // pipe) stays open while the child writes.
  if (work->descriptor > 0) ::syscall(SYS_close_range, 0U, static_cast<unsigned>(work->descriptor) - 1, 0U);
  ::syscall(SYS_close_range, static_cast<unsigned>(work->descriptor) + 1, ~0U, 0U);
  for (size_t i = 0; i < work->count; ++i) {
    const unsigned char* in = work->spans[i].bytes;
    uint64_t left = work->spans[i].size;
    uint64_t at = work->spans[i].address;
    while (left > 0) {
      const long written = ::syscall(SYS_pwrite64, work->descriptor, in, left < kMaxWrite ? left : kMaxWrite, at);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return errno;
      if (written == 0) return EIO;
      in += written;
      at += static_cast<uint64_t>(written);
      left -= static_cast<uint64_t>(written);
    }
  }
  return 0;
}

}  // namespace

ChildWrote writeInChild(int descriptor, const std::vector<FileBytes>& spans, int& error) noexcept {
  ChildSpan* list = new (std::nothrow) ChildSpan[spans.size()];
  if (list == nullptr) {
    error = ENOMEM;
    return ChildWrote::kNoChild;
  }
  for (size_t i = 0; i < spans.size(); ++i) list[i] = {spans[i].bytes.data(), spans[i].bytes.size(), spans[i].address};
  const ChildWork work{descriptor, list, spans.size()};
  alignas(16) unsigned char stack[kChildStack];
  // The child starts with every signal blocked, so no handler of the program
  // runs in it before it blocks them itself; the calling thread waits for the
  // child in any case, and takes its signals after.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  // The child is bound to the processor this thread runs on, which the thread
  // leaves to it as it waits: elsewhere, on a busy machine, it would wait for
  // a processor milliseconds where here it waits microseconds. The thread's
  // own binding is as it was after.
  cpu_set_t bound;
  cpu_set_t one;
  const int processor = ::sched_getcpu();
  const bool rebound = processor >= 0 && processor < CPU_SETSIZE && ::sched_getaffinity(0, sizeof bound, &bound) == 0;
  if (rebound) {
    CPU_ZERO(&one);
    CPU_SET(processor, &one);
    ::sched_setaffinity(0, sizeof one, &one);
  }
  // Exit signal 0: no SIGCHLD, and only a wait that names it (or asks for
  // every kind of child) takes it.
  const int child = __clone(writeSpans, stack + sizeof stack, CLONE_VM | CLONE_VFORK, const_cast<ChildWork*>(&work));
  const int started = errno;
  if (rebound) ::sched_setaffinity(0, sizeof bound, &bound);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (child < 0) {
    delete[] list;
    error = started;
    return ChildWrote::kNoChild;
  }
  // With CLONE_VFORK the child has ended by now; where it became a fork it
  // runs on.
  int status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(child, &status, __WALL);
  } while (waited < 0 && errno == EINTR);
  const int waitError = errno;
  delete[] list;
  if (waited < 0) {
    // Another wait of the program took it: what it wrote is not known.
    error = waitError;
    return ChildWrote::kFailed;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ChildWrote::kWritten;
  error = WIFEXITED(status) ? WEXITSTATUS(status) : EIO;
  return ChildWrote::kFailed;
}

}  // namespace vorlix::h5
