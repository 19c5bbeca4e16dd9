// Resampling of node data onto grids (makeDataChunkResampled).
#pragma once

#include "nodedata/qz_data.h"

namespace vorlix {

template <class T>
bool qzData<T>::makeDataChunkResampled(const QzNode* source, ChunkMetaData& meta, uint64_t start, uint64_t delta,
                                       uint64_t triggerTimestamp, uint64_t cols, GridMode mode,
                                       GridOperation operation, bool newChunk, uint64_t row, uint64_t rows,
                                       GridDirection direction) {
  (void)source, (void)meta, (void)start, (void)delta, (void)triggerTimestamp, (void)cols, (void)mode;
  (void)operation, (void)newChunk, (void)row, (void)rows, (void)direction;
  if constexpr (std::is_same_v<T, std::string>) {
    return false;
  } else {
    VORLIX_THROW(QZAPIException("makeDataChunkResampled is not available."));
  }
}

}  // namespace vorlix
