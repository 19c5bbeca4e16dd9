#include "save/hdf5/h5_file_mapping.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

#include "save/hdf5/h5_write_steps.h"

namespace vorlix::h5 {
namespace {

// The least a file is mapped with.
constexpr uint64_t kMinimumMapping = uint64_t{64} << 20;

// The copies into a mapping are guarded: a bus error there (another program
// cut the file under the mapping) returns to the guarding thread instead of
// ending the process. The handler is set only while a copy runs (one for all
// threads copying at once), and gives any other bus error to what was set
// before it.
std::mutex busMutex;
int busGuards = 0;
struct sigaction busBefore {};
thread_local sigjmp_buf* busEscape = nullptr;

void onBusError(int signal, siginfo_t* info, void* context) {
  if (busEscape != nullptr) siglongjmp(*busEscape, 1);
  if ((busBefore.sa_flags & SA_SIGINFO) != 0) {
    busBefore.sa_sigaction(signal, info, context);
    return;
  }
  if (busBefore.sa_handler != SIG_DFL && busBefore.sa_handler != SIG_IGN) {
    busBefore.sa_handler(signal);
    return;
  }
  // The process ends of it, as without the guard.
  ::signal(SIGBUS, SIG_DFL);
  ::raise(SIGBUS);
}

class BusGuard {
 public:
  BusGuard() {
    const std::lock_guard lock(busMutex);
    if (busGuards++ > 0) return;
    struct sigaction guard {};
    guard.sa_sigaction = onBusError;
    guard.sa_flags = SA_SIGINFO;
    sigemptyset(&guard.sa_mask);
    ::sigaction(SIGBUS, &guard, &busBefore);
  }
  ~BusGuard() {
    const std::lock_guard lock(busMutex);
    if (--busGuards == 0) ::sigaction(SIGBUS, &busBefore, nullptr);
  }
  BusGuard(const BusGuard&) = delete;
  BusGuard& operator=(const BusGuard&) = delete;
};

// Copies the spans into the mapping; false when a bus error cut that short.
bool copyGuarded(unsigned char* mapping, const std::vector<FileBytes>& spans) {
  const BusGuard guard;
  sigjmp_buf escape;
  if (sigsetjmp(escape, 1) != 0) {
    busEscape = nullptr;
    return false;
  }
  busEscape = &escape;
  reach(WriteStep::kInPlace);
  for (const FileBytes& span : spans) std::memcpy(mapping + span.address, span.bytes.data(), span.bytes.size());
  busEscape = nullptr;
  return true;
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
    // pages in.
    if (from < to && ::madvise(mapped_ + from, static_cast<size_t>(to - from), MADV_POPULATE_WRITE) < 0) {
      if (errno == EFAULT) return Copied::kBeyondTheEnd;
      if (errno != EINVAL) return Copied::kNotHere;
    }
    present = std::max(present, to);
  }
  return copyGuarded(mapped_, spans) ? Copied::kWritten : Copied::kCut;
}

}  // namespace vorlix::h5
