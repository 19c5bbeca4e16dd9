// API level of the session that receives node data.
#pragma once

#include <cstdint>

namespace vorlix {

// The values are the level numbers; a binary connection accepts 0, 1, 4, 5 and 6.
enum QZAPIVersion_enum : uint32_t {
  QZ_API_LEVEL_0 = 0,
  QZ_API_LEVEL_1 = 1,
  QZ_API_LEVEL_4 = 4,
  QZ_API_LEVEL_5 = 5,
  QZ_API_LEVEL_6 = 6,
};

}  // namespace vorlix
