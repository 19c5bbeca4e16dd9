// Header of a chunk of node data, shared between chunks and the modules that
// stamp them, and its fixed-layout copy for C callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vorlix {

struct ChunkHeader {
  // Bits of `flags`.
  static constexpr uint32_t kFinished = 0x1;
  static constexpr uint32_t kExportHeader = 0x8;
  // Bits of `status`.
  static constexpr uint32_t kSelected = 0x1;
  static constexpr uint32_t kKeepColor = 0x2;
  static constexpr uint32_t kKeepName = 0x4;

  uint64_t systemtime = 0;  // seconds since 1970-01-01 UTC
  uint64_t createdtimestamp = 0;
  uint64_t changedtimestamp = 0;
  uint32_t flags = 0;
  uint32_t moduleflags = 0;
  uint64_t chunksizebytes = 0;
  std::string name;
  uint32_t status = 0;
  uint32_t groupindex = 0;
  uint32_t color = 0;
  uint32_t activerow = 0;
  uint64_t triggernumber = 0;
  uint32_t gridrows = 0;
  uint32_t gridcols = 0;
  uint32_t gridmode = 0;
  uint32_t gridoperation = 0;
  uint32_t griddirection = 0;
  uint32_t gridrepetitions = 0;
  double gridcoldelta = 0.0;
  double gridcoloffset = 0.0;
  double gridrowdelta = 0.0;
  double gridrowoffset = 0.0;
  double bandwidth = 0.0;
  double center = 0.0;
  double nenbw = 0.0;

  ChunkHeader() = default;
  // A module's result chunk created at `timestamp`: current wall-clock time,
  // created = changed = timestamp, flags 0x38.
  ChunkHeader(uint64_t timestamp, std::string name);

  bool isFinished() const noexcept { return (flags & kFinished) != 0; }
  bool exportsHeader() const noexcept { return (flags & kExportHeader) != 0; }
  void setFlag(uint32_t bits, bool on) noexcept {
    if (on) {
      flags |= bits;
    } else {
      flags &= ~bits;
    }
  }
  // Stores `value` in the bits selected by `mask` (shifted to the mask's lowest
  // bit); bits outside the mask become 0. A zero mask changes nothing.
  void setModuleFlags(uint32_t mask, uint32_t value) noexcept;
};

// C record of a chunk header (184 bytes, little-endian).
struct QZChunkHeader {
  uint64_t systemtime;
  uint64_t createdtimestamp;
  uint64_t changedtimestamp;
  uint32_t flags;
  uint32_t moduleflags;
  uint32_t status;
  uint32_t reserved0;
  uint64_t chunksizebytes;
  uint64_t triggernumber;
  char name[32];
  uint32_t groupindex;
  uint32_t color;
  uint32_t activerow;
  uint32_t gridrows;
  uint32_t gridcols;
  uint32_t gridmode;
  uint32_t gridoperation;
  uint32_t griddirection;
  uint32_t gridrepetitions;
  uint32_t reserved1;
  double gridcoldelta;
  double gridcoloffset;
  double gridrowdelta;
  double gridrowoffset;
  double bandwidth;
  double center;
  double nenbw;
};

static_assert(sizeof(QZChunkHeader) == 184);
static_assert(offsetof(QZChunkHeader, systemtime) == 0);
static_assert(offsetof(QZChunkHeader, createdtimestamp) == 8);
static_assert(offsetof(QZChunkHeader, changedtimestamp) == 16);
static_assert(offsetof(QZChunkHeader, flags) == 24);
static_assert(offsetof(QZChunkHeader, moduleflags) == 28);
static_assert(offsetof(QZChunkHeader, status) == 32);
static_assert(offsetof(QZChunkHeader, reserved0) == 36);
static_assert(offsetof(QZChunkHeader, chunksizebytes) == 40);
static_assert(offsetof(QZChunkHeader, triggernumber) == 48);
static_assert(offsetof(QZChunkHeader, name) == 56);
static_assert(offsetof(QZChunkHeader, groupindex) == 88);
static_assert(offsetof(QZChunkHeader, color) == 92);
static_assert(offsetof(QZChunkHeader, activerow) == 96);
static_assert(offsetof(QZChunkHeader, gridrows) == 100);
static_assert(offsetof(QZChunkHeader, gridcols) == 104);
static_assert(offsetof(QZChunkHeader, gridmode) == 108);
static_assert(offsetof(QZChunkHeader, gridoperation) == 112);
static_assert(offsetof(QZChunkHeader, griddirection) == 116);
static_assert(offsetof(QZChunkHeader, gridrepetitions) == 120);
static_assert(offsetof(QZChunkHeader, reserved1) == 124);
static_assert(offsetof(QZChunkHeader, gridcoldelta) == 128);
static_assert(offsetof(QZChunkHeader, gridcoloffset) == 136);
static_assert(offsetof(QZChunkHeader, gridrowdelta) == 144);
static_assert(offsetof(QZChunkHeader, gridrowoffset) == 152);
static_assert(offsetof(QZChunkHeader, bandwidth) == 160);
static_assert(offsetof(QZChunkHeader, center) == 168);
static_assert(offsetof(QZChunkHeader, nenbw) == 176);

// Fills `record` from `header` (the name cut to 31 characters, the rest of its
// field zero). The caller zeroes the record first; a null header leaves it so.
void toQZChunkHeader(QZChunkHeader& record, const std::shared_ptr<ChunkHeader>& header);

}  // namespace vorlix
