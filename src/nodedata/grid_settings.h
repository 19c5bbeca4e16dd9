// Grid settings of a grid chunk and the grid bookkeeping of one node.
#pragma once

#include <cstdint>
#include <vector>

namespace vorlix {

enum class GridMode : uint32_t { off = 0, nearest = 1, linear = 2, lanczos = 3, exact = 4 };
enum class GridOperation : uint32_t { replace = 0, average = 1, stdev = 2 };
enum class GridDirection : uint32_t { forward = 0, reverse = 1, bidirectional = 2 };

struct ChunkMetaData {
  std::vector<uint32_t> cellCounts;
  std::vector<uint64_t> rowValues;
  uint32_t maxCellCount = 0;
};

}  // namespace vorlix
