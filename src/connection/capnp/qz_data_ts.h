// Timestamped scalar records, as a get of a single value returns them.
#pragma once

#include <cstdint>

namespace vorlix {

struct QZDoubleDataTS {
  uint64_t timestamp;  // device clock ticks
  double value;
};

struct QZIntegerDataTS {
  uint64_t timestamp;
  int64_t value;
};

static_assert(sizeof(QZDoubleDataTS) == 16 && sizeof(QZIntegerDataTS) == 16);

}  // namespace vorlix
