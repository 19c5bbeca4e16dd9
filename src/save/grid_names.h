// Names of the grid settings of a chunk header, as the save files show them.
#pragma once

#include <cstdint>

namespace vorlix {

// 0 "forward", 1 "reverse", 2 "bidirectional"; any other code "forward".
const char* gridDirectionName(int64_t code) noexcept;
// 0 "off", 1 "nearest", 2 "linear", 3 "lanczos", 4 "exact"; any other code "nearest".
const char* gridModeName(int64_t code) noexcept;
// 0 "replace", 1 "average", 2 "stdev"; any other code "replace".
const char* gridOperationName(int64_t code) noexcept;

}  // namespace vorlix
