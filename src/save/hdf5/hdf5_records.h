// The two compound records of the HDF5 files: "chunkheader" (200 bytes, the
// members in alphabetical order of their names) and "sweeperheader" (16 bytes).
// The same compound type serves as memory and file type, so the structs below
// have exactly the layout of the types. Bytes that belong to no member are
// written as zeros. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "nodedata/chunk_header.h"
#include "nodedata/continuous_time.h"
#include "nodedata/core_sweeper_wave.h"
#include "save/hdf5/h5_file.h"

namespace vorlix {

struct ChunkHeaderRecord {
  uint32_t activerow;
  double bandwidth;
  uint64_t gap;  // bytes 16 to 23 belong to no member
  double center;
  uint64_t changedtimestamp;
  uint64_t chunksizebytes;
  uint32_t color;
  uint64_t createdtimestamp;
  uint8_t dataloss;
  uint32_t flags;
  double gridcoldelta;
  double gridcoloffset;
  uint32_t gridcols;
  uint32_t griddirection;
  uint32_t gridmode;
  uint32_t gridoperation;
  uint32_t gridrepetitions;
  double gridrowdelta;
  double gridrowoffset;
  uint32_t gridrows;
  uint32_t groupindex;
  uint64_t mindelta;
  uint32_t moduleflags;
  const char* name;
  double nenbw;
  uint8_t ratechange;
  uint32_t status;
  uint64_t systemtime;
  uint64_t trigger;
  uint64_t triggernumber;
};

static_assert(sizeof(ChunkHeaderRecord) == 200);
static_assert(offsetof(ChunkHeaderRecord, bandwidth) == 8 && offsetof(ChunkHeaderRecord, center) == 24);
static_assert(offsetof(ChunkHeaderRecord, color) == 48 && offsetof(ChunkHeaderRecord, createdtimestamp) == 56);
static_assert(offsetof(ChunkHeaderRecord, dataloss) == 64 && offsetof(ChunkHeaderRecord, flags) == 68);
static_assert(offsetof(ChunkHeaderRecord, gridrepetitions) == 104 && offsetof(ChunkHeaderRecord, gridrowdelta) == 112);
static_assert(offsetof(ChunkHeaderRecord, mindelta) == 136 && offsetof(ChunkHeaderRecord, moduleflags) == 144);
static_assert(offsetof(ChunkHeaderRecord, name) == 152 && offsetof(ChunkHeaderRecord, nenbw) == 160);
static_assert(offsetof(ChunkHeaderRecord, ratechange) == 168 && offsetof(ChunkHeaderRecord, status) == 172);
static_assert(offsetof(ChunkHeaderRecord, triggernumber) == 192);

struct SweeperHeaderRecord {
  uint64_t samplecount;
  uint8_t flags;
  uint8_t sampleformat;
  uint8_t sweepmode;
  uint8_t bandwidthmode;
};

static_assert(sizeof(SweeperHeaderRecord) == 16);
static_assert(offsetof(SweeperHeaderRecord, flags) == 8 && offsetof(SweeperHeaderRecord, bandwidthmode) == 11);

// Zeroes every byte of the record, padding included, then fills the members
// from the header and the chunk's status block; `name` points into `header`.
void fillChunkHeaderRecord(ChunkHeaderRecord& record, const ChunkHeader& header, const ContinuousTime& status);
void fillSweeperHeaderRecord(SweeperHeaderRecord& record, const CoreSweeperWave::Header& header);

// New compound types of the two records. DataTypeException.
h5::Handle makeChunkHeaderType();
h5::Handle makeSweeperHeaderType();

// Writes groupPath/chunkheader from a chunk's header and status block, or
// groupPath/sweeperheader from a sweeper wave's header, unless an object of that
// name exists; the group must exist.
void writeChunkHeaderRecord(h5::File& file, const ChunkHeader& header, const ContinuousTime& status,
                            const std::string& groupPath);
void writeSweeperHeaderRecord(h5::File& file, const CoreSweeperWave::Header& header, const std::string& groupPath);

}  // namespace vorlix
