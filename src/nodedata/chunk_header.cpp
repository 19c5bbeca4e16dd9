/*
 * Builds the header of a module's result chunk, packs values into its module flag bits and copies
 * a header field by field into the fixed C record. The copy writes into memory the caller owns and
 * keeps no reference to either side.
 */
#include "nodedata/chunk_header.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

namespace vorlix {

ChunkHeader::ChunkHeader(uint64_t timestamp, std::string chunkName)
    : systemtime(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
              .count())),
      createdtimestamp(timestamp),
      changedtimestamp(timestamp),
      flags(0x38),
      name(std::move(chunkName)) {}

void ChunkHeader::setModuleFlags(uint32_t mask, uint32_t value) noexcept {
  if (mask == 0) return;
  // The zero mask has to return first: countr_zero(0) is 32, and shifting a 32-bit value by 32 is
  // undefined. For mask 0xC and value 1 the shift is 2, so 0x4 is stored.
  const int shift = std::countr_zero(mask);
  moduleflags = mask & (value << shift);
}

void toQZChunkHeader(QZChunkHeader& record, const std::shared_ptr<ChunkHeader>& header) {
  // Neither this early return nor the copy below writes reserved0 and reserved1, so their content
  // is whatever the caller put there.
  if (!header) return;
  const ChunkHeader& h = *header;
  record.systemtime = h.systemtime;
  record.createdtimestamp = h.createdtimestamp;
  record.changedtimestamp = h.changedtimestamp;
  record.flags = h.flags;
  record.moduleflags = h.moduleflags;
  record.status = h.status;
  record.chunksizebytes = h.chunksizebytes;
  record.triggernumber = h.triggernumber;
  std::memset(record.name, 0, sizeof(record.name));
  // At most 31 bytes are copied over the zeroed field, so the last byte stays zero and C callers
  // find a terminated string.
  std::memcpy(record.name, h.name.data(), std::min(h.name.size(), sizeof(record.name) - 1));
  record.groupindex = h.groupindex;
  record.color = h.color;
  record.activerow = h.activerow;
  record.gridrows = h.gridrows;
  record.gridcols = h.gridcols;
  record.gridmode = h.gridmode;
  record.gridoperation = h.gridoperation;
  record.griddirection = h.griddirection;
  record.gridrepetitions = h.gridrepetitions;
  record.gridcoldelta = h.gridcoldelta;
  record.gridcoloffset = h.gridcoloffset;
  record.gridrowdelta = h.gridrowdelta;
  record.gridrowoffset = h.gridrowoffset;
  record.bandwidth = h.bandwidth;
  record.center = h.center;
  record.nenbw = h.nenbw;
}

}  // namespace vorlix
