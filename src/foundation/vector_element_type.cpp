/*
 * Answers size and name questions from one table indexed by the enum value. The dispatched size
 * bypasses the table, taking sizeof of the C type and throwing where elementTypeSize gives 0.
 */
#include "foundation/vector_element_type.h"

#include <array>
#include <string_view>

#include "foundation/qz_exception.h"

namespace vorlix {
namespace {

struct ElementTypeRow {
  std::string_view name;
  uint32_t size;
};

// Row order must match the enum, because the index is the value: "asciiz" is row 6, so its text
// converts to 6.
constexpr std::array<ElementTypeRow, 9> kElementTypes = {{
    {"uint8", 1},
    {"uint16", 2},
    {"uint32", 4},
    {"uint64", 8},
    {"float", 4},
    {"double", 8},
    {"asciiz", 1},
    {"complex_float", 8},
    {"complex_double", 16},
}};

}  // namespace

uint32_t elementTypeSize(uint32_t elementType) noexcept {
  return elementType < kElementTypes.size() ? kElementTypes[elementType].size : 0;
}

QZVectorElementType_enum stringToElementType(const std::string& text) {
  for (size_t i = 0; i < kElementTypes.size(); ++i) {
    if (kElementTypes[i].name == text) return static_cast<QZVectorElementType_enum>(i);
  }
  VORLIX_THROW(QZException("Unrecognised text found while converting to QzElementType", 0x8000));
}

std::string failWithException(int32_t elementType) {
  VORLIX_THROW(QZException(
      "Unsupported QzElementType value " + std::to_string(elementType) + " found while converting to text", 0x8000));
}

namespace detail {
// The signed parameter shapes the message: 0xFFFFFFFE arrives as -2 and is printed so.
void throwUnknownElementType(int32_t elementType) {
  VORLIX_THROW(QZTypeMismatchException("Unknown vector element type " + std::to_string(elementType)));
}
}  // namespace detail

uint32_t dispatchedElementTypeSize(uint32_t elementType) {
  VectorTypeSizeDispatcher dispatcher;
  // Both size paths must agree for values 0 to 8; a new type needs a row and a case.
  return dispatchVectorElementType(dispatcher, elementType);
}

}  // namespace vorlix
