/*
 * Pins down the header's defaults, its bit operations and the binary layout of its C copy. The
 * layout is checked twice: at compile time through offsets, and at run time by filling a header
 * with distinct values, copying it and reading the record back as raw bytes. The later checks
 * reuse the same record, so they also show that a second copy overwrites the first.
 */
#include "nodedata/chunk_header.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

namespace vorlix {
namespace {

// The C record's layout is a binary interface.
static_assert(sizeof(QZChunkHeader) == 184);
static_assert(offsetof(QZChunkHeader, status) == 32);
// The status field ends at 36, so four reserved bytes follow it to put this 64-bit field on a
// multiple of 8.
static_assert(offsetof(QZChunkHeader, chunksizebytes) == 40);
static_assert(offsetof(QZChunkHeader, name) == 56);
static_assert(offsetof(QZChunkHeader, groupindex) == 88);
static_assert(offsetof(QZChunkHeader, gridrepetitions) == 120);
// Ten 32-bit fields from 88 to 127, the last one reserved, bring the doubles to offset 128 without
// hidden padding.
static_assert(offsetof(QZChunkHeader, gridcoldelta) == 128);
static_assert(offsetof(QZChunkHeader, nenbw) == 176);

TEST(ChunkHeader, DefaultAndResultHeaders) {
  const ChunkHeader plain;
  EXPECT_EQ(0u, plain.systemtime);
  EXPECT_EQ(0u, plain.flags);
  EXPECT_FALSE(plain.exportsHeader());
  EXPECT_FALSE(plain.isFinished());

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const ChunkHeader result(1000, "run");
  EXPECT_EQ(1000u, result.createdtimestamp);
  EXPECT_EQ(1000u, result.changedtimestamp);
  EXPECT_EQ(0x38u, result.flags);
  EXPECT_EQ("run", result.name);
  EXPECT_TRUE(result.exportsHeader());
  EXPECT_FALSE(result.isFinished());
  // The clock is read before the constructor reads it again, so a second may tick over in between;
  // a difference of 1 is allowed for that.
  EXPECT_LE(std::abs(static_cast<int64_t>(result.systemtime) - now), 1);
  EXPECT_EQ(0u, result.status);
  EXPECT_EQ(0u, result.moduleflags);
}

TEST(ChunkHeader, SetFlagAndModuleFlags) {
  ChunkHeader header;
  // Several bits can be set in one call: 0x1 and 0x100 give 0x101. Clearing 0x100 afterwards must
  // leave the finished bit alone.
  header.setFlag(ChunkHeader::kFinished | 0x100, true);
  EXPECT_EQ(0x101u, header.flags);
  header.setFlag(0x100, false);
  EXPECT_EQ(0x1u, header.flags);

  struct Case {
    uint32_t before, mask, value, after;
  };
  const Case cases[] = {
      {0xF0, 0x0, 5, 0xF0},   // a zero mask changes nothing
      {0xF0, 0x3, 7, 0x3},    // bits outside the mask are cleared
      {0x00, 0x3, 2, 0x2},
      {0x00, 0xC, 1, 0x4},    // shifted to the mask's lowest bit
      {0x00, 0x80000000u, 1, 0x80000000u},
  };
  for (const Case& c : cases) {
    // Each case sets its own starting value, so no result depends on the case before it.
    header.moduleflags = c.before;
    header.setModuleFlags(c.mask, c.value);
    EXPECT_EQ(c.after, header.moduleflags) << "mask " << c.mask << " value " << c.value;
  }
}

TEST(ChunkHeader, CopyIntoTheCRecord) {
  // Forty characters are more than the 32-byte name field holds, which forces the cut to 31.
  auto header = std::make_shared<ChunkHeader>(77, std::string(40, 'n'));
  header->systemtime = 1;
  header->flags = 0x39;
  header->moduleflags = 2;
  header->status = 3;
  header->chunksizebytes = 4;
  header->triggernumber = 5;
  header->groupindex = 6;
  header->color = 7;
  header->activerow = 8;
  header->gridrows = 9;
  header->gridcols = 10;
  header->gridmode = 11;
  header->gridoperation = 12;
  header->griddirection = 13;
  header->gridrepetitions = 14;
  header->gridcoldelta = 1.5;
  header->gridcoloffset = 2.5;
  header->gridrowdelta = 3.5;
  header->gridrowoffset = 4.5;
  header->bandwidth = 5.5;
  header->center = 6.5;
  header->nenbw = 7.5;

  QZChunkHeader record;
  std::memset(&record, 0, sizeof(record));
  toQZChunkHeader(record, header);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  // The readers take fixed byte offsets instead of field names, so a field that moved would be
  // noticed. memcpy avoids alignment and aliasing trouble.
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes + at, 4);
    return v;
  };
  auto u64 = [&](size_t at) {
    uint64_t v;
    std::memcpy(&v, bytes + at, 8);
    return v;
  };
  auto f64 = [&](size_t at) {
    double v;
    std::memcpy(&v, bytes + at, 8);
    return v;
  };
  EXPECT_EQ(1u, u64(0));
  EXPECT_EQ(77u, u64(8));
  EXPECT_EQ(77u, u64(16));
  EXPECT_EQ(0x39u, u32(24));
  EXPECT_EQ(2u, u32(28));
  EXPECT_EQ(3u, u32(32));
  EXPECT_EQ(0u, u32(36));
  EXPECT_EQ(4u, u64(40));
  EXPECT_EQ(5u, u64(48));
  EXPECT_EQ(std::string(31, 'n'), std::string(reinterpret_cast<const char*>(bytes + 56)));
  EXPECT_EQ(0, bytes[87]);
  // Nine consecutive 32-bit fields hold 6 to 14, in the order they were set above: groupindex 6 at
  // 88, up to gridrepetitions 14 at 120.
  for (size_t at = 88, value = 6; at <= 120; at += 4, ++value) EXPECT_EQ(value, u32(at)) << at;
  EXPECT_EQ(0u, u32(124));
  for (size_t at = 128, i = 0; at <= 176; at += 8, ++i) EXPECT_EQ(1.5 + static_cast<double>(i), f64(at)) << at;

  // Exactly 31 characters fit uncut: the last one lands at 56 + 30 = 86 and the terminator at 87.
  header->name = std::string(31, 'm');
  toQZChunkHeader(record, header);
  EXPECT_EQ('m', bytes[86]);
  EXPECT_EQ(0, bytes[87]);
  // The record still holds the 31 characters of the previous copy. Zeros from 56 + 2 = 58 onwards
  // show that a shorter name leaves no remains of a longer one.
  header->name = "ab";
  toQZChunkHeader(record, header);
  for (size_t at = 58; at < 88; ++at) EXPECT_EQ(0, bytes[at]) << at;

  QZChunkHeader untouched;
  std::memset(&untouched, 0, sizeof(untouched));
  toQZChunkHeader(untouched, nullptr);
  EXPECT_EQ(0u, untouched.flags);
}

}  // namespace
}  // namespace vorlix
