/*
 * Checks wave memory placement at three levels. The cache line table is driven directly with a
 * handful of reservations. The Wavetable is driven through a fixture that makes waveforms, hands
 * them over as the used list, runs the plain or the FIFO allocation and reads the addresses and
 * cached flags back from the same waveform objects. The FIFO allocator is first traced by hand and
 * then compared, over random sequences, with a simple walk that recomputes its gaps for each
 * placement. The expected addresses depend on the order of the calls, since each placement builds
 * on the blocks, reservations and locks left by the earlier ones.
 */
#include "compiler/builtins/wave_allocation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>

#include "compiler/builtins/signal.h"
#include "compiler/builtins/csv_wave_reader.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/frame/compile_callbacks.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/device_constants.h"
#include "foundation/testsupport/expect_throw.h"
#include "foundation/testsupport/log_capture.h"

namespace vorlix::compiler {
namespace {

constexpr uint32_t kLine = 4096;

TEST(CacheLineTable, ReservesTheFirstLinesOfAWaveformForItsMemoryLines) {
  CacheLineTable table(4 * kLine, kLine, 2);
  EXPECT_EQ(table.freeLines(), 4U);
  struct Step {
    const char* name;
    uint32_t address;
    uint32_t bytes;
    uint32_t reserved;
  };
  const Step steps[] = {
      {"nothing to reserve", 0x1000, 0, 0},
      {"one line", 0x1010, 100, 100},
      {"the same cache line for another memory line", 0x5000, 100, 0},
      {"at most two lines, but it would wrap", 0x2010, 10000, 0},
      {"at most two lines", 0x12000, 10000, 8192},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(table.reserve(step.address, step.bytes), step.reserved) << step.name;
  }
  EXPECT_EQ(table.lines(), (std::vector<int64_t>{-1, 0x1000, 0x12000, 0x13000}));
  EXPECT_EQ(table.freeLines(), 1U);
  EXPECT_EQ(table.lineOf(0x13FFF), 3U);
  EXPECT_TRUE(table.canReserve(kLine));
  EXPECT_FALSE(table.canReserve(kLine + 1));  // needs two lines
  EXPECT_EQ(table.reserve(0x20000, kLine), kLine);
  EXPECT_EQ(table.freeLines(), 0U);
  EXPECT_FALSE(table.canReserve(1));
}

// One case per rule of the constructor: a line size that is no power of two, a cache that is no
// whole number of lines, an empty cache, and a limit of zero lines per waveform.
TEST(CacheLineTable, RefusesAGeometryItCannotModel) {
  EXPECT_THROW(CacheLineTable(4 * kLine, 3000, 2), AllocatorException);
  EXPECT_THROW(CacheLineTable(4 * kLine + 64, kLine, 2), AllocatorException);
  EXPECT_THROW(CacheLineTable(0, kLine, 2), AllocatorException);
  VORLIX_EXPECT_THROW_TEXT(CacheLineTable(4 * kLine, kLine, 0), AllocatorException,
                           "a cache of 16384 bytes cannot be modelled in lines of 4096 bytes, 0 per waveform");
}

// Tests that need another device or base address call use() before they make waveforms, because it
// replaces the table and with it whatever the old one was given.
class WaveAllocationTest : public ::testing::Test {
 protected:
  void use(AwgDeviceType type, uint32_t base) {
    constants = getDeviceConstants(type);
    table = std::make_unique<Wavetable>(constants, base, 0, "");
  }

  // A used generated waveform of `bytes` bytes (16-bit samples, one channel).
  Wavetable::WaveformPtr wave(uint32_t bytes, int32_t index = -1) {
    // Two bytes per sample: 64 bytes make 32 samples. An odd count would lose its last byte in the
    // division.
    const Wavetable::WaveformPtr waveform =
        table->addGenerated(Signal(std::vector<double>(bytes / 2, 0.25), 1), "rect", {});
    waveform->used = true;
    waveform->index = index;
    return waveform;
  }

  void allocate(const std::vector<Wavetable::WaveformPtr>& used, bool fifo, bool inUseOrder) {
    table->setUsedWaveforms(used);
    if (fifo) {
      table->assignWaveformAllocationSizes();
    }
    table->allocate(fifo, inUseOrder);
  }

  // Declared before the table, because members are initialised in this order and the table's
  // initialiser reads the constants.
  DeviceConstants constants = getDeviceConstants(AwgDeviceType::Pralo);
  std::unique_ptr<Wavetable> table = std::make_unique<Wavetable>(constants, 0x80000000, 0, "");
};

TEST_F(WaveAllocationTest, AlignmentPadsWithZeroFramesAtTheEnd) {
  const auto twoChannels = table->addGenerated(Signal(std::vector<double>(200, 0.5), 2), "rect", {});
  const auto shortOne = table->addGenerated(Signal(std::vector<double>(10, 0.5), 1), "rect", {});
  const auto placeholder = table->addGenerated(Signal::placeholder(40, {0}), "placeholder", {});
  const auto empty = table->addGenerated(Signal(), "cut", {});
  const auto indexed = table->addGenerated(Signal(std::vector<double>(48, 0.5), 1), "rect", {});
  indexed->minLength = 64;  // an indexed waveform's minimum
  table->setUsedWaveforms({twoChannels, shortOne, placeholder, empty, indexed});
  table->alignWaveformSizes();

  // Lengths go up to a multiple of 16 frames and at least 32: 100 frames become 112, 10 become 32
  // rather than 16, and 40 become 48. The 48 of the indexed waveform already fit, but its
  // minLength lifts them to 64. With two channels, 112 frames are 224 interleaved samples, so
  // index 199 is the last original one and 200 the first of the padding.
  EXPECT_EQ(twoChannels->length, 112U);
  ASSERT_EQ(twoChannels->samples.size(), 224U);
  EXPECT_EQ(twoChannels->samples[199], 0.5);
  EXPECT_EQ(twoChannels->samples[200], 0.0);
  EXPECT_EQ(twoChannels->markers.size(), 224U);
  EXPECT_EQ(shortOne->length, 32U);
  EXPECT_EQ(shortOne->samples.size(), 32U);
  EXPECT_EQ(placeholder->length, 48U);
  EXPECT_TRUE(placeholder->samples.empty());
  EXPECT_EQ(empty->length, 0U);
  EXPECT_TRUE(empty->samples.empty());
  EXPECT_EQ(indexed->length, 64U);
}

TEST_F(WaveAllocationTest, AllocationSizesAreWholeBlocksOf64Bytes) {
  const auto small = table->addGenerated(Signal(std::vector<double>(100, 0.5), 1), "rect", {});
  const testing::TemporaryDirectory folder;
  std::ofstream csv(folder.path() + "/f.csv");
  for (int i = 0; i < 100; ++i) {
    csv << "0.5\n";
  }
  // Flushes the rows to disk before the table reads the file; the stream itself lives on to the
  // end of the test.
  csv.close();
  const auto file = table->addWaveformFile("f", folder.path() + "/f.csv", 0);
  const auto unmarked = wave(64);
  const auto after = wave(64);
  for (const auto& waveform : {small, file}) {
    waveform->used = true;
  }
  unmarked->used = false;
  unmarked->name = "x";
  // Taken after the file was added, so the difference counts the scans made while sizes are
  // assigned and leaves out those of earlier tests in the same process.
  const uint64_t scans = csvScanCount();
  table->setUsedWaveforms({small, file, unmarked, after});
  VORLIX_EXPECT_THROW_TEXT(table->assignWaveformAllocationSizes(), WavetableException,
                           "waveform x is in the used waveforms list but is not marked for load");
  EXPECT_EQ(small->allocationSize, 256U);  // 112 samples of 2 bytes: 224
  EXPECT_EQ(file->allocationSize, 256U);   // read from its file first: 100 samples
  EXPECT_EQ(csvScanCount() - scans, 1U);
  // The list is handled in order and the exception ends it: the two waveforms in front of the
  // unmarked one have their sizes, the one behind it keeps 0.
  EXPECT_EQ(after->allocationSize, 0U);
}

TEST_F(WaveAllocationTest, ACancelledCompilationSkipsTheRest) {
  class After : public CancelCallback {
   public:
    // Answers false once and true from then on. The sizes expected below therefore also fix that
    // the callback is asked once before the second waveform, and that cancelling ends the loop
    // without an exception.
    bool cancel() const override { return ++asked > 1; }
    mutable int asked = 0;
  };
  auto cancel = std::make_shared<After>();
  table->cancelCallback = cancel;
  const auto first = wave(128);
  const auto second = wave(128);
  table->setUsedWaveforms({first, second});
  table->assignWaveformAllocationSizes();
  EXPECT_EQ(first->allocationSize, 128U);
  EXPECT_EQ(second->allocationSize, 0U);
}

TEST_F(WaveAllocationTest, PlainAllocationInIndexOrderBehindAReservedArea) {
  const uint32_t base = 0xD0000000;  // a multiple of the cache size
  use(AwgDeviceType::VeskLI, base);
  const auto third = wave(8192, 2);
  const auto first = wave(1024, 0);
  const auto second = wave(1024, 1);
  allocate({third, first, second}, false, false);
  // In index order the first 4096 bytes above the base stay free. The first waveform ends at base
  // + 5120, where the second follows directly. That one ends at base + 6144, and the third, being
  // larger than a line, moves up to the next line at base + 8192.
  EXPECT_EQ(first->address, base + 4096);
  EXPECT_EQ(second->address, base + 5120);
  EXPECT_EQ(third->address, base + 8192);
  EXPECT_EQ(first->alignment, 4096U);
  EXPECT_EQ(second->alignment, 64U);  // packed behind the first in its line
  EXPECT_EQ(third->alignment, 4096U);
  // The second falls into the cache line the first reserved.
  EXPECT_TRUE(first->cached);
  EXPECT_FALSE(second->cached);
  EXPECT_TRUE(third->cached);
  EXPECT_EQ(table->nextAddress(), base + 16384);
  EXPECT_EQ(table->waveformStart(), base + 4096);
}

TEST_F(WaveAllocationTest, PlainAllocationInUseOrderStartsAtTheBase) {
  const uint32_t base = 0x80000000;
  const auto big = wave(8192, 1);
  const auto small = wave(64, 0);
  const auto next = wave(64, 2);
  allocate({big, small, next}, false, true);
  // The list order decides and the indices do not: the big waveform has index 1 and still goes in
  // front of the one with index 0.
  EXPECT_EQ(big->address, base);
  // The one before was larger than a line: a new line.
  EXPECT_EQ(small->address, base + 8192);
  EXPECT_EQ(next->address, base + 8192 + 64);
  EXPECT_EQ(table->waveformStart(), base);
  EXPECT_EQ(table->nextAddress(), base + 8192 + 128);
}

TEST_F(WaveAllocationTest, PlainAllocationRefusesAWaveformNotMarkedForLoad) {
  const auto first = wave(64);
  const auto unmarked = wave(64);
  unmarked->used = false;
  unmarked->name = "u";
  VORLIX_EXPECT_THROW_TEXT(allocate({first, unmarked}, false, true), WavetableException,
                           "waveform u is in the used waveforms list but is not marked for load");
}

TEST_F(WaveAllocationTest, FifoPlacesFixedWaveformsFirst) {
  const uint32_t base = 0x80000000;
  const auto free = wave(64);
  const auto fixed = wave(64);
  const auto fixedToo = wave(64);
  const auto empty = table->addGenerated(Signal(), "cut", {});
  empty->used = true;
  // A marker value: an empty waveform must come through the allocation with its address untouched.
  empty->address = 1234;
  for (const auto& waveform : {fixed, fixedToo}) {
    waveform->fixedAllocation = true;
  }
  allocate({free, fixed, empty, fixedToo}, true, true);
  // No line is reserved yet: the first fixed one reserves one, the next shares it.
  EXPECT_EQ(fixed->address, base);
  EXPECT_TRUE(fixed->cached);
  EXPECT_EQ(fixedToo->address, base + 64);
  EXPECT_FALSE(fixedToo->cached);
  EXPECT_EQ(free->address, base + 128);
  EXPECT_FALSE(free->cached);
  EXPECT_EQ(empty->address, 1234U);  // nothing to place
  EXPECT_EQ(table->nextAddress(), base + 192);
  EXPECT_EQ(table->waveformStart(), base);
  EXPECT_EQ(fixed->alignment, 64U);
}

// A cache of 96 lines: the fixed waveforms lock the lines they reserve.
TEST_F(WaveAllocationTest, FifoFixedWaveformsBeyondTheCacheFail) {
  use(AwgDeviceType::DorvanSG, 0);
  std::vector<Wavetable::WaveformPtr> used;
  for (int i = 0; i < 95; ++i) {
    used.push_back(wave(kLine));
    used.back()->fixedAllocation = true;
  }
  used.push_back(wave(2 * kLine));  // needs two free lines; one is left
  used.back()->fixedAllocation = true;
  VORLIX_EXPECT_THROW_TEXT(allocate(used, true, true), WavetableException,
                           "Waveform allocation error: Waveforms requiring fixed allocation exceed cache memory size");
  // Addresses given out before the failure stay in the waveforms, while the table's own next
  // address is left where it was. Callers cannot take a set address as a sign that the allocation
  // succeeded.
  EXPECT_EQ(used[94]->address, 94 * kLine);
  EXPECT_EQ(table->nextAddress(), 0U);  // not moved by a failed allocation
}

TEST_F(WaveAllocationTest, FifoOtherWaveformsAvoidTheLockedLines) {
  use(AwgDeviceType::DorvanSG, 0);
  std::vector<Wavetable::WaveformPtr> used{wave(kLine)};
  used.back()->fixedAllocation = true;  // locks line 0
  for (int i = 0; i < 94; ++i) {
    used.push_back(wave(kLine));  // lines 1 to 94, reserved but not locked
  }
  const auto late = wave(2 * kLine);  // line 95 alone cannot take it
  used.push_back(late);
  allocate(used, true, true);
  EXPECT_EQ(used[94]->address, 94 * kLine);
  EXPECT_TRUE(used[94]->cached);
  // Lines 95 and 0 (locked), then line 0 again: the first two unlocked lines are 1 and 2.
  EXPECT_EQ(late->address, 97 * kLine);
  EXPECT_FALSE(late->cached);
  EXPECT_EQ(table->nextAddress(), 99 * kLine);
}

TEST_F(WaveAllocationTest, FifoRunsOutOfMemoryAtTheEndOfTheAddressRange) {
  // Two lines below the end of the 32-bit range. The first waveform ends at 0xFFFFF000, which
  // leaves less than a line for the 8192 bytes of the second.
  use(AwgDeviceType::DorvanSG, 0xFFFFE000);
  const auto first = wave(kLine);
  const auto second = wave(2 * kLine);
  VORLIX_EXPECT_THROW_TEXT(allocate({first, second}, true, true), WavetableException,
                           "Waveform allocation error: Out of memory");
  EXPECT_EQ(first->address, 0xFFFFE000U);
}

TEST_F(WaveAllocationTest, FifoReportsWhatTheAllocatorRefuses) {
  // Changed after the fixture built its table, so the expected message also shows that the table
  // reads the fixture's constants and not a copy made earlier. The allocator's exception has to
  // arrive as a WavetableException with its text kept.
  constants.pagesPerWaveformFifo = 0;
  const auto waveform = wave(64);
  VORLIX_EXPECT_THROW_TEXT(
      allocate({waveform}, true, true), WavetableException,
      "Waveform allocation error: a cache of 1048576 bytes cannot be modelled in lines of 4096 bytes, 0 per waveform");
}

TEST(FifoAllocator, PlacementRules) {
  const DeviceConstants constants = getDeviceConstants(AwgDeviceType::Pralo);
  // The start is not on a line: memory in front of the first block is lost.
  FifoAllocator allocator(constants, 0x1040);
  EXPECT_FALSE(allocator.placeInResidentLine(64).found);  // no line reserved yet
  MemoryBlock block = allocator.placeReservingLines(64);
  EXPECT_EQ(block.start, 0x2000U);
  EXPECT_TRUE(block.cached);
  block = allocator.placeInResidentLine(4000);  // fits the rest of the line
  // The block starts 64 bytes into the line reserved for 0x2000, and 64 + 4000 = 4064 bytes stay
  // within its 4096.
  EXPECT_EQ(block.start, 0x2040U);
  EXPECT_EQ(block.end, 0x2FE0U);
  EXPECT_FALSE(block.cached);
  // The 32 bytes left in the line are below the alignment: the candidate is the
  // next line, which is not reserved.
  EXPECT_FALSE(allocator.placeInResidentLine(64).found);
  block = allocator.placeReservingLines(64);
  EXPECT_EQ(block.start, 0x3000U);
  // Above a line: steps of two lines.
  block = allocator.placeReservingLines(kLine + 64);
  EXPECT_EQ(block.start, 0x4000U);
  EXPECT_TRUE(block.cached);
  block = allocator.placeAvoidingLockedLines(64);
  EXPECT_EQ(block.start, 0x6000U);
  allocator.lockLines(block);
  // Locking takes a plain range that need not have been placed. Of its three lines the first two
  // are locked, and the 64-byte block above locks one, since its second line would start behind
  // its end.
  allocator.lockLines(MemoryBlock{0x8000, 0x8000 + 3 * kLine, true, false});
  EXPECT_EQ(allocator.lockedLines(), (std::set<uint32_t>{6, 8, 9}));
  // Lines 7 and 8, 8 and 9, 9 and 10 each hold a locked line; 10 and 11 are free.
  block = allocator.placeAvoidingLockedLines(kLine);
  EXPECT_EQ(block.start, 0xA000U);
  EXPECT_EQ(allocator.nextAddress(), 0xB000U);
  EXPECT_EQ(allocator.blocks().size(), 6U);
  EXPECT_THROW(allocator.placeInResidentLine(0), AllocatorException);
  EXPECT_THROW(allocator.placeReservingLines(0), AllocatorException);
  EXPECT_THROW(allocator.placeAvoidingLockedLines(0), AllocatorException);
}

// The placements as a plain first-fit walk over every gap, address by address,
// to compare the allocator's indexed search with.
class ReferenceFifo {
 public:
  // The table's constructor throws unless the line size is a power of two, which the masks with
  // line_ - 1 below depend on.
  ReferenceFifo(const DeviceConstants& constants, uint32_t start, uint32_t end)
      : start_(start),
        end_(end),
        line_(constants.wavePageSize),
        cacheSize_(constants.waveMemorySize),
        lines_(constants.pagesPerWaveformFifo),
        table_(constants.waveMemorySize, constants.wavePageSize, constants.pagesPerWaveformFifo) {}

  // Needs gap bounds that are multiples of 64, as the comparing test makes them. Rounding then
  // leaves the gap's start as it is, and gap.g1 - a cannot wrap below zero.
  MemoryBlock placeInResidentLine(uint32_t size) {
    for (const Gap& gap : gaps()) {
      const uint32_t a = roundUp(gap.g0, 64);
      const uint32_t rest = line_ - a % line_;
      if (gap.g1 - a >= size && table_.lines()[(a % cacheSize_) / line_] == int64_t{a & ~(line_ - 1)} &&
          (a + rest >= gap.g1 || rest >= size)) {
        return insert(gap, a, size, false);
      }
    }
    return {};
  }

  MemoryBlock placeReservingLines(uint32_t size) {
    const uint32_t step = size <= line_ ? line_ : line_ * lines_;
    for (const Gap& gap : gaps()) {
      uint32_t a = roundUp(gap.g0, step);
      // Rounding is done in 32 bits here, so a result below the gap's start means it wrapped past
      // the top of the address range.
      if (a < gap.g0) {
        continue;
      }
      while (a < gap.g1 && gap.g1 - a >= size) {
        if (table_.freeLines() == 0) {
          return insert(gap, a, size, false);
        }
        // A successful call has already changed the table, so the block must be inserted at this
        // address. A failed one changes nothing, and the walk may go on to the next line. Unlike
        // the allocator, this loop neither asks canReserve first nor stops after one turn of the
        // cache, so the comparison covers both shortcuts.
        if (table_.reserve(a, size) != 0) {
          return insert(gap, a, size, true);
        }
        // Stops before the next step would pass the gap's end or wrap around.
        if (gap.g1 - a < line_ || a + line_ < a) {
          break;
        }
        a += line_;
      }
    }
    return {};
  }

  MemoryBlock placeAvoidingLockedLines(uint32_t size) {
    for (const Gap& gap : gaps()) {
      uint32_t a = roundUp(gap.g0, line_);
      if (a < gap.g0) {
        continue;
      }
      while (a < gap.g1 && gap.g1 - a >= size) {
        bool free = true;
        // Looks at lines that start inside the gap, even beyond the block's own end; x >= a ends
        // the loop if the address wraps.
        for (uint32_t i = 0, x = a; i < lines_ && x < gap.g1 && x >= a; ++i, x += line_) {
          free = free && locked_.count((x % cacheSize_) / line_) == 0;
        }
        if (free) {
          return insert(gap, a, size, false);
        }
        if (gap.g1 - a < line_ || a + line_ < a) {
          break;
        }
        a += line_;
      }
    }
    return {};
  }

  void lockLines(const MemoryBlock& block) {
    for (uint32_t i = 0, x = block.start; i < lines_ && x < block.end; ++i, x += line_) {
      locked_.insert((x % cacheSize_) / line_);
    }
  }

  const CacheLineTable& table() const { return table_; }

 private:
  struct Gap {
    uint32_t g0;
    uint32_t g1;
    size_t position;  // where a block placed in it goes in the list
  };

  // Right for powers of two alone, and it wraps for x near the top of the range: 0xFFFFF001
  // rounded to 4096 gives 0.
  static uint32_t roundUp(uint32_t x, uint32_t m) { return (x + m - 1) & ~(m - 1); }

  // Relies on blocks_ being sorted by address. Blocks that touch yield a gap of length 0, which no
  // size above 0 fits. The memory in front of the first block is left out, as in the allocator.
  std::vector<Gap> gaps() const {
    if (blocks_.empty()) {
      return {{start_, end_, 0}};
    }
    std::vector<Gap> gaps;
    for (size_t i = 0; i + 1 < blocks_.size(); ++i) {
      gaps.push_back({blocks_[i].end, blocks_[i + 1].start, i + 1});
    }
    gaps.push_back({blocks_.back().end, end_, blocks_.size()});
    return gaps;
  }

  MemoryBlock insert(const Gap& gap, uint32_t address, uint32_t size, bool cached) {
    const MemoryBlock block{address, address + size, true, cached};
    // Inserting at the gap's position keeps the list sorted without a search. The gaps computed
    // before are out of date from here on, so callers return at once.
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(gap.position), block);
    return block;
  }

  uint32_t start_;
  uint32_t end_;
  uint32_t line_;
  uint32_t cacheSize_;
  uint32_t lines_;
  CacheLineTable table_;
  std::vector<MemoryBlock> blocks_;
  std::set<uint32_t> locked_;
};

TEST(FifoAllocator, PlacesLikeTheFirstFitWalk) {
  for (const AwgDeviceType type : {AwgDeviceType::VeskLI, AwgDeviceType::Pralo, AwgDeviceType::DorvanSG}) {
    const DeviceConstants constants = getDeviceConstants(type);
    for (uint32_t seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE("device type " + std::to_string(static_cast<int>(type)) + ", seed " + std::to_string(seed));
      // A fixed seed makes a failure repeatable with the same standard library; the distribution's
      // mapping of the generator's output may differ between libraries.
      std::mt19937 random(seed);
      const auto pick = [&random](uint32_t low, uint32_t high) {
        return std::uniform_int_distribution<uint32_t>(low, high)(random);
      };
      // The start may lie up to 8320 bytes further on and so is often off a line boundary. The
      // range of at least 1.5 MiB is larger than the caches of 96 and 256 lines, so different
      // addresses compete for the same cache line.
      const uint32_t start = 0x40000 + 64 * pick(0, 130);
      const uint32_t end = start + 0x180000 + 64 * pick(0, 70);
      FifoAllocator allocator(constants, start, end);
      ReferenceFifo reference(constants, start, end);
      MemoryBlock last;
      for (int step = 0; step < 400; ++step) {
        const uint32_t what = pick(0, 99);
        // Mostly small blocks; some of a line or two, some far larger.
        const uint32_t kind = pick(0, 9);
        // In multiples of 64: six in ten blocks have 64 to 4032 bytes, two in ten 4096 to 8192,
        // and two in ten 8256 to 38400.
        const uint32_t size = 64 * (kind < 6 ? pick(1, 63) : kind < 8 ? pick(64, 128) : pick(129, 600));
        MemoryBlock expected;
        MemoryBlock placed;
        if (what < 40) {
          expected = reference.placeInResidentLine(size);
          placed = allocator.placeInResidentLine(size);
        } else if (what < 75) {
          expected = reference.placeReservingLines(size);
          placed = allocator.placeReservingLines(size);
        } else if (what < 92) {
          expected = reference.placeAvoidingLockedLines(size);
          placed = allocator.placeAvoidingLockedLines(size);
        } else {
          // Nothing can be locked before the first placement succeeds. Later failures keep the
          // last placed block, so the same one may be locked again.
          if (last.found) {
            reference.lockLines(last);
            allocator.lockLines(last);
          }
          continue;
        }
        // Fatal checks, because after one difference the two hold different blocks and later
        // mismatches would say nothing new.
        ASSERT_EQ(placed.found, expected.found) << "step " << step << ", size " << size;
        ASSERT_EQ(placed.start, expected.start) << "step " << step;
        ASSERT_EQ(placed.end, expected.end) << "step " << step;
        ASSERT_EQ(placed.cached, expected.cached) << "step " << step;
        if (placed.found) {
          last = placed;
        }
      }
      // Equal blocks could still hide different reservations, so the cache contents are compared
      // at the end too. Both sides use the same table class: this checks which reservations were
      // made, not the table itself.
      EXPECT_EQ(allocator.table().lines(), reference.table().lines());
      EXPECT_EQ(allocator.table().freeLines(), reference.table().freeLines());
    }
  }
}

}  // namespace
}  // namespace vorlix::compiler
