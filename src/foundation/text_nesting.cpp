/*
 * Words the refusal of a too deep text around its bound.
 */
#include "foundation/text_nesting.h"

namespace vorlix {

std::string nestingTooDeepMessage(size_t bound) {
  return "nesting too deep (more than " + std::to_string(bound) + " levels)";
}

}  // namespace vorlix
