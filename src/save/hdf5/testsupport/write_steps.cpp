/*
 * Counts the steps of a saving process and kills it before a chosen one. The counters lie in a
 * shared mapping made before the fork, so the parent can read them after the kill, while the armed
 * pointer and the in-place action are globals private to each process. Once armed, reach() closes
 * or opens the timing window of the in-place writes, counts the step and compares its number with
 * stopAt. Separately, seccomp filters can make madvise or clone fail in the calling process.
 */
#include "save/hdf5/testsupport/write_steps.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "save/hdf5/h5_write_steps.h"

namespace vorlix::testing {
namespace {

WriteStepStop* armed = nullptr;
std::function<void()> inPlaceAction;

uint64_t nowNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

WriteStepStop* sharedWriteStepStop() {
  // MAP_SHARED keeps parent and forked child on the same pages; a private mapping would leave the
  // child's counts invisible to the parent.
  void* memory = ::mmap(nullptr, sizeof(WriteStepStop), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::runtime_error("mmap failed");
  return new (memory) WriteStepStop();
}

void armWriteStepStop(WriteStepStop* stop) { armed = stop; }

void atInPlaceStep(std::function<void()> action) { inPlaceAction = std::move(action); }

namespace {

// Makes the system call `call` fail with `error` in the calling process from
// now on (a filter of system calls).
void refuse(uint32_t call, int error, const char* what) {
#if defined(__x86_64__)
  constexpr uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#else
#error "the system call numbers of this architecture are not known here"
#endif
  // Jump offsets count the instructions to skip: another architecture skips three, straight to
  // ALLOW, because its call numbers differ, and another call skips one, past the ERRNO return.
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  // Without privileges the kernel accepts a filter only after PR_SET_NO_NEW_PRIVS, so the order
  // matters.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) < 0) {
    throw std::runtime_error(std::string("unable to refuse ") + what);
  }
}

}  // namespace

void refuseMadvise(int error) { refuse(SYS_madvise, error, "madvise"); }

// Threads start with clone3, which stays allowed.
void refuseClone() { refuse(SYS_clone, EPERM, "clone"); }

}  // namespace vorlix::testing

namespace vorlix::h5 {

// Takes the place of the library's (h5_write_steps.cpp) in the programs that
// link this object.
void reach(WriteStep step) {
  using testing::WriteStepStop;
  // Comes before the check for an armed stop, so an action also runs without one.
  if ((step == WriteStep::kInPlace || step == WriteStep::kInPlaceByChild) && testing::inPlaceAction) {
    testing::inPlaceAction();
  }
  WriteStepStop* stop = testing::armed;
  if (stop == nullptr) return;
  // kInPlaceByChild triggers the action above but counts as an ordinary step from here on.
  const bool inPlaceStep = step == WriteStep::kInPlace;
  if (!inPlaceStep) stop->inWindow = false;
  // The first other step after in-place writes closes their window; zeroing windowStart keeps
  // later steps of the same commit from closing it again.
  if (!inPlaceStep && stop->inPlace > 0 && stop->windowStart != 0) {
    // The in-place writes of the commit are over.
    const uint64_t window = stop->windows.fetch_add(1);
    if (window < WriteStepStop::kMaxWindows) stop->windowNanoseconds[window] = testing::nowNanoseconds() - stop->windowStart;
    stop->windowStart = 0;
  }
  // kCommitted and kCopied return before `steps` is raised, so neither can be the step stopped at.
  if (step == WriteStep::kCommitted) {
    stop->commits.fetch_add(1);
    stop->inPlace = 0;
    return;
  }
  // It only ends the window above.
  if (step == WriteStep::kCopied) return;
  const uint64_t inPlace = inPlaceStep ? stop->inPlace.fetch_add(1) : 0;
  // fetch_add gives the count before this step: with stopAt 3, the third step sees 2, and 2 + 1
  // matches.
  if (stop->steps.fetch_add(1) + 1 == stop->stopAt) {
    stop->stoppedAt = static_cast<int>(step);
    stop->stoppedInPlace = inPlace;
    ::kill(::getpid(), SIGKILL);
  }
  if (inPlaceStep && inPlace == 0) stop->windowStart = testing::nowNanoseconds();
  // Set only after the kill check, so a kill before a commit's first in-place write finds it false
  // and one before the second finds it true.
  if (inPlaceStep) stop->inWindow = true;
}

}  // namespace vorlix::h5
