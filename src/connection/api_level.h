// The API level a caller asks for when connecting; shared with the C interface.
#pragma once

#include <cstdint>

namespace vorlix {

enum QZAPIVersion_enum : uint32_t {
  QZ_API_LEVEL_0 = 0,
  QZ_API_LEVEL_1 = 1,
  QZ_API_LEVEL_4 = 4,
  QZ_API_LEVEL_5 = 5,
  QZ_API_LEVEL_6 = 6,
};

}  // namespace vorlix
