#include "nodedata/page_prefaulter.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "foundation/testsupport/wait_for.h"

namespace vorlix {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// An anonymous mapping of its own, so that which of its pages are resident says
// what the prefaulter did.
class Mapping {
 public:
  explicit Mapping(size_t bytes, int protection = PROT_READ | PROT_WRITE) : bytes_(bytes) {
    void* data = mmap(nullptr, bytes, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data_ = data == MAP_FAILED ? nullptr : static_cast<char*>(data);
    // Normal pages, whatever the system's default: residency is then exact.
    if (data_ != nullptr) madvise(data_, bytes, MADV_NOHUGEPAGE);
  }
  ~Mapping() {
    if (data_ != nullptr) munmap(data_, bytes_);
  }
  char* data() const { return data_; }

  // Resident pages in [from, to) bytes of the mapping.
  size_t residentPages(size_t from, size_t to) const {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> state((to - from + page - 1) / page);
    if (mincore(data_ + from, to - from, state.data()) != 0) return 0;
    size_t resident = 0;
    for (unsigned char s : state) resident += s & 1;
    return resident;
  }
  size_t pages(size_t from, size_t to) const { return (to - from) / static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

 private:
  size_t bytes_;
  char* data_;
};

// Waits for the prefaulter's threads to get somewhere; a test fails on a hang
// only after a minute.
bool waitFor(const std::function<bool()>& done) { return testing::waitFor(done, std::chrono::minutes(1)); }

class PagePrefaulterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PagePrefaulter::supported()) GTEST_SKIP() << "this kernel cannot populate pages";
  }
};

// Pages are faulted in ahead of the writer, never further ahead than the
// lookahead, and what the writer wrote stays as it was.
TEST_F(PagePrefaulterTest, FaultsPagesInAheadOfTheWriterAndNoFurther) {
  PagePrefaulter prefaulter({/*threads=*/2, /*lookaheadBytes=*/8 * kMiB});
  Mapping storage(64 * kMiB);
  ASSERT_NE(storage.data(), nullptr);
  std::memset(storage.data(), 0x5a, kMiB);  // filled by the writer already

  PagePrefaulter::Region region = prefaulter.prefault(storage.data(), 64 * kMiB, kMiB);
  ASSERT_EQ(region.data(), storage.data());
  ASSERT_TRUE(waitFor([&] { return storage.residentPages(kMiB, 9 * kMiB) == storage.pages(kMiB, 9 * kMiB); }));
  // A thread takes a step of 2 MiB at a time: one step may end beyond the lookahead.
  EXPECT_EQ(storage.residentPages(11 * kMiB, 64 * kMiB), 0u);

  region.advance(40 * kMiB);
  ASSERT_TRUE(waitFor([&] { return storage.residentPages(kMiB, 48 * kMiB) == storage.pages(kMiB, 48 * kMiB); }));
  EXPECT_EQ(storage.residentPages(50 * kMiB, 64 * kMiB), 0u);

  for (size_t i = 0; i < kMiB; ++i) ASSERT_EQ(storage.data()[i], 0x5a) << i;
  for (size_t i = kMiB; i < 48 * kMiB; i += 4096) ASSERT_EQ(storage.data()[i], 0) << i;
}

// A stopped region is faulted in no further; its prefaulter goes on serving others.
TEST_F(PagePrefaulterTest, AStoppedRegionIsLeftAlone) {
  PagePrefaulter prefaulter({/*threads=*/2, /*lookaheadBytes=*/4 * kMiB});
  Mapping first(32 * kMiB);
  Mapping second(32 * kMiB);
  PagePrefaulter::Region region = prefaulter.prefault(first.data(), 32 * kMiB, 0);
  region.stop();
  EXPECT_EQ(region.data(), nullptr);
  const size_t resident = first.residentPages(0, 32 * kMiB);
  region.advance(30 * kMiB);
  EXPECT_LE(resident, first.pages(0, 6 * kMiB));

  PagePrefaulter::Region other = prefaulter.prefault(second.data(), 32 * kMiB, 16 * kMiB);
  ASSERT_TRUE(waitFor([&] { return second.residentPages(16 * kMiB, 20 * kMiB) == second.pages(0, 4 * kMiB); }));
  other = PagePrefaulter::Region();  // stops it
  EXPECT_EQ(first.residentPages(0, 32 * kMiB), resident);
  EXPECT_EQ(second.residentPages(0, 16 * kMiB), 0u);
}

// Storage that cannot be written (or is gone) is given up, without harm to it or
// to the next region; a start inside a page faults in only whole pages of the
// storage.
TEST_F(PagePrefaulterTest, StorageThatCannotBeFaultedInIsGivenUp) {
  PagePrefaulter prefaulter({/*threads=*/1, /*lookaheadBytes=*/4 * kMiB});
  Mapping readOnly(8 * kMiB, PROT_READ);
  PagePrefaulter::Region refused = prefaulter.prefault(readOnly.data(), 8 * kMiB, 0);
  Mapping storage(16 * kMiB);
  // Storage from 100 bytes into the mapping to 4 KiB short of 8 MiB.
  PagePrefaulter::Region region = prefaulter.prefault(storage.data() + 100, 8 * kMiB - 4196, 0);
  ASSERT_TRUE(waitFor([&] { return storage.residentPages(4096, 4 * kMiB) == storage.pages(4096, 4 * kMiB); }));
  region.advance(8 * kMiB);
  ASSERT_TRUE(
      waitFor([&] { return storage.residentPages(4096, 8 * kMiB - 4096) == storage.pages(4096, 8 * kMiB - 4096); }));
  region.stop();
  refused.stop();
  EXPECT_EQ(storage.residentPages(0, 4096), 0u);
  EXPECT_EQ(storage.residentPages(8 * kMiB - 4096, 16 * kMiB), 0u);
  EXPECT_EQ(readOnly.residentPages(0, 8 * kMiB), 0u);
}

// A process made by fork has none of its parent's threads, and the parent's
// mutex may have been held at the fork: the child faults nothing in ahead, and
// stops the parent's regions without waiting for anything.
TEST_F(PagePrefaulterTest, AForkedChildLeavesThePrefaulterAlone) {
  PagePrefaulter prefaulter({/*threads=*/1, /*lookaheadBytes=*/4 * kMiB});
  Mapping parentStorage(32 * kMiB);
  Mapping childStorage(32 * kMiB);
  PagePrefaulter::Region parents = prefaulter.prefault(parentStorage.data(), 32 * kMiB, 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    PagePrefaulter::Region region = prefaulter.prefault(childStorage.data(), 32 * kMiB, 0);
    const bool refused = region.data() == nullptr;
    region.advance(16 * kMiB);
    parents.advance(16 * kMiB);
    parents.stop();
    _exit(refused && childStorage.residentPages(0, 32 * kMiB) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(waitFor([&] { return parentStorage.residentPages(0, 4 * kMiB) == parentStorage.pages(0, 4 * kMiB); }));
}

}  // namespace
}  // namespace vorlix
