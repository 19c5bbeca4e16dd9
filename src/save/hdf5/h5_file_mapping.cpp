#include "save/hdf5/h5_file_mapping.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

#include "save/hdf5/h5_write_steps.h"

namespace vorlix::h5 {
namespace {

// The least a file is mapped with.
constexpr uint64_t kMinimumMapping = uint64_t{64} << 20;

// The copies into a mapping are guarded: a bus error they meet (another
// program cut the file under the mapping) returns to the copying thread
// instead of ending the process. The guard's handler is set while copies run
// (one for all threads copying at once); when the last ends, what the program
// had set before is put back, unless the program set another meanwhile, which
// stays. A bus error that is not the guard's goes to the program's own
// disposition with its flags (a handler's mask, a one-shot handler): a fault
// elsewhere (in another thread, or at another address) finds the program's
// disposition put back and happens again under it once the guard's handler
// returns (the copies of other threads are then unguarded until a copy sets
// the guard again). A signal sent by a program (or a memory error the system
// reports after the fact) is sent again as it came to the thread it came to:
// at once, or once the copies end where that is the copying thread, whose
// mask may hold it back.
std::mutex busMutex;
int busGuards = 0;
struct sigaction busBefore {};  // the program's disposition, put back at the end

// The copies of the calling thread under way: where a bus error in the
// mapping [from, to) returns to; a signal sent meanwhile.
struct Copies {
  sigjmp_buf* escape = nullptr;
  const unsigned char* from = nullptr;
  const unsigned char* to = nullptr;
  bool sent = false;
  siginfo_t info;
};
thread_local Copies busCopies;

void onBusError(int signal, siginfo_t* info, void* context);

bool isGuard(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == onBusError;
}

// Sends `info` again to the calling thread.
void sendAgain(const siginfo_t& info) {
  siginfo_t copy = info;
  ::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), ::gettid(), SIGBUS, &copy);
}

void onBusError(int, siginfo_t* info, void*) {
  Copies& copies = busCopies;
  // A fault happens where it is; a sent signal (si_code <= 0) does not.
  const bool fault = info->si_code > 0 && info->si_code != BUS_MCEERR_AO;
  if (copies.escape != nullptr) {
    const auto* address = static_cast<const unsigned char*>(info->si_addr);
    if (fault && address >= copies.from && address < copies.to) siglongjmp(*copies.escape, 1);
    if (!fault) {
      copies.sent = true;
      copies.info = *info;
      return;
    }
  }
  const int error = errno;
  ::sigaction(SIGBUS, &busBefore, nullptr);
  if (!fault) sendAgain(*info);
  errno = error;
}

class BusGuard {
 public:
  BusGuard() {
    struct sigaction guard {};
    guard.sa_sigaction = onBusError;
    guard.sa_flags = SA_SIGINFO;
    sigemptyset(&guard.sa_mask);
    const std::lock_guard lock(busMutex);
    ++busGuards;
    struct sigaction replaced {};
    // Set again where the program set another meanwhile (or a bus error that
    // was not the guard's put the program's back): that one is put back.
    if (::sigaction(SIGBUS, &guard, &replaced) == 0 && !isGuard(replaced)) busBefore = replaced;
  }
  ~BusGuard() {
    const std::lock_guard lock(busMutex);
    if (--busGuards > 0) return;
    struct sigaction current {};
    // What the program set while the copies ran stays.
    if (::sigaction(SIGBUS, nullptr, &current) < 0 || !isGuard(current)) return;
    struct sigaction replaced {};
    ::sigaction(SIGBUS, &busBefore, &replaced);
    // Set by the program just now: it stays too.
    if (!isGuard(replaced)) ::sigaction(SIGBUS, &replaced, nullptr);
  }
  BusGuard(const BusGuard&) = delete;
  BusGuard& operator=(const BusGuard&) = delete;
};

// Copies the spans into `mapping` (`size` bytes) with the guard set; false
// when a bus error cut that short. The calling thread takes bus errors while
// it copies, whatever its mask (a blocked one would end the process); its
// mask is as it was afterwards.
bool copyWithGuardSet(unsigned char* mapping, uint64_t size, const std::vector<FileBytes>& spans) {
  sigjmp_buf escape;
  // The mask saved here is the one a bus error returns to.
  if (sigsetjmp(escape, 1) != 0) {
    busCopies.escape = nullptr;
    return false;
  }
  sigset_t bus;
  sigemptyset(&bus);
  sigaddset(&bus, SIGBUS);
  sigset_t mask;
  ::pthread_sigmask(SIG_UNBLOCK, &bus, &mask);
  busCopies.from = mapping;
  busCopies.to = mapping + size;
  busCopies.escape = &escape;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  reach(WriteStep::kInPlace);
  for (const FileBytes& span : spans) std::memcpy(mapping + span.address, span.bytes.data(), span.bytes.size());
  reach(WriteStep::kCopied);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  busCopies.escape = nullptr;
  if (sigismember(&mask, SIGBUS) == 1) ::pthread_sigmask(SIG_BLOCK, &bus, nullptr);
  return true;
}

// Copies the spans into the mapping; false when a bus error cut that short.
bool copyGuarded(unsigned char* mapping, uint64_t size, const std::vector<FileBytes>& spans) {
  bool copied = false;
  {
    const BusGuard guard;
    copied = copyWithGuardSet(mapping, size, spans);
  }
  Copies& copies = busCopies;
  if (copies.sent) {
    copies.sent = false;
    sendAgain(copies.info);
  }
  return copied;
}

}  // namespace

void FileMapping::unmap() noexcept {
  if (mapped_ == nullptr) return;
  ::munmap(mapped_, static_cast<size_t>(size_));
  mapped_ = nullptr;
  size_ = 0;
}

FileMapping::Copied FileMapping::copy(int descriptor, const std::vector<FileBytes>& spans) noexcept {
  static const auto kPage = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  if (refused_) return Copied::kNotHere;
  if (spans.empty()) return Copied::kWritten;
  const uint64_t last = spans.back().address + spans.back().bytes.size();
  if (mapped_ == nullptr || last > size_) {
    unmap();
    // Room for the file to grow, so that it is mapped again seldom.
    const uint64_t size = std::max<uint64_t>(kMinimumMapping, (last * 2 + kPage - 1) / kPage * kPage);
    if (size > std::numeric_limits<size_t>::max() / 2) return Copied::kNotHere;
    void* mapped = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE,
                          descriptor, 0);
    if (mapped == MAP_FAILED) {
      refused_ = errno == ENODEV || errno == EACCES || errno == EPERM;
      return Copied::kNotHere;
    }
    // A program this process starts does not get it.
    ::madvise(mapped, static_cast<size_t>(size), MADV_DONTFORK);
    mapped_ = static_cast<unsigned char*>(mapped);
    size_ = size;
  }
  uint64_t present = 0;  // the pages made present reach up to here
  for (const FileBytes& span : spans) {
    const uint64_t from = std::max(present, span.address / kPage * kPage);
    const uint64_t to = (span.address + span.bytes.size() + kPage - 1) / kPage * kPage;
    // Every page present and writable now, so that the copies take no fault;
    // this writes nothing. Without it (an older system) the copies fault the
    // pages in, so the disk's room for the span is allocated first: a page
    // over a hole of the file needs it, and on a full disk its copy would end
    // in a bus error after the spans before it.
    if (from < to && ::madvise(mapped_ + from, static_cast<size_t>(to - from), MADV_POPULATE_WRITE) < 0) {
      if (errno == EFAULT) return Copied::kBeyondTheEnd;
      if (errno != EINVAL) return Copied::kNotHere;
      const auto at = static_cast<off_t>(span.address);
      if (::posix_fallocate(descriptor, at, static_cast<off_t>(span.bytes.size())) != 0) return Copied::kNotHere;
    }
    present = std::max(present, to);
  }
  return copyGuarded(mapped_, size_, spans) ? Copied::kWritten : Copied::kCut;
}

}  // namespace vorlix::h5
