/*
 * Turns grid setting codes into names through switches that return string literals, so a caller
 * has nothing to free.
 */
#include "save/grid_names.h"

namespace vorlix {

const char* gridDirectionName(int64_t code) noexcept {
  switch (code) {
    case 1:
      return "reverse";
    case 2:
      return "bidirectional";
    default:
      return "forward";
  }
}

// Code 1 has no case of its own: it reaches the default, as an unknown 7 does.
const char* gridModeName(int64_t code) noexcept {
  switch (code) {
    case 0:
      return "off";
    case 2:
      return "linear";
    case 3:
      return "lanczos";
    case 4:
      return "exact";
    default:
      return "nearest";
  }
}

const char* gridOperationName(int64_t code) noexcept {
  switch (code) {
    case 1:
      return "average";
    case 2:
      return "stdev";
    default:
      return "replace";
  }
}

}  // namespace vorlix
