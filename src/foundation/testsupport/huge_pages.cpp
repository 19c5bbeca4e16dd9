/*
 * Finds a mapping's flags in the text of /proc/self/smaps to see whether the advice was given, and
 * learns whether the kernel takes it by advising a scratch mapping.
 */
#include "foundation/testsupport/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace vorlix::testing {
namespace {

// The flags of the mapping that holds `address`; empty when the file cannot be
// read.
std::string mappingFlags(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t begin = 0;
    uintptr_t end = 0;
    char dash = 0;
    std::istringstream range(line);
    // A header such as "1000-3000 rw-p" parses as two hex numbers around a dash and holds 0x2fff
    // but not 0x3000. A field line such as "Rss:" fails to parse and leaves `inside` unchanged.
    if (range >> std::hex >> begin >> dash >> end && dash == '-') {
      inside = begin <= at && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line.substr(8);
    }
  }
  return {};
}

}  // namespace

bool hugePagesAdvised(const void* address) {
  std::istringstream flags(mappingFlags(address));
  for (std::string flag; flags >> flag;) {
    if (flag == "hg") return true;
  }
  return false;
}

bool kernelTakesHugePageAdvice() {
#ifdef MADV_HUGEPAGE
  constexpr size_t kBytes = size_t{4} << 20;
  void* probe = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED) return false;
  // madvise fails when the kernel was built without transparent huge pages.
  const bool taken = madvise(probe, kBytes, MADV_HUGEPAGE) == 0;
  munmap(probe, kBytes);
  return taken;
#else
  return false;
#endif
}

}  // namespace vorlix::testing
