// Element types of vector values: sizes, text names and the dispatch from an
// element type to code written once per C element type.
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <type_traits>

namespace vorlix {

// 32-bit element type of a vector value.
enum QZVectorElementType_enum : uint32_t {
  QZ_VECTOR_ELEMENT_TYPE_UINT8 = 0,
  QZ_VECTOR_ELEMENT_TYPE_UINT16 = 1,
  QZ_VECTOR_ELEMENT_TYPE_UINT32 = 2,
  QZ_VECTOR_ELEMENT_TYPE_UINT64 = 3,
  QZ_VECTOR_ELEMENT_TYPE_FLOAT = 4,
  QZ_VECTOR_ELEMENT_TYPE_DOUBLE = 5,
  QZ_VECTOR_ELEMENT_TYPE_ASCIIZ = 6,
  QZ_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT = 7,
  QZ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE = 8,
};

// Bytes per element; 0 for a value that is no element type. Never throws.
uint32_t elementTypeSize(uint32_t elementType) noexcept;

// The value whose name equals the text exactly ("uint8" ... "complex_double");
// any other text throws QZException (0x8000).
QZVectorElementType_enum stringToElementType(const std::string& text);

// Throws QZException (0x8000) naming the value; declared with a text result so that
// it can serve as the fallback of a name lookup.
[[noreturn]] std::string failWithException(int32_t elementType);

namespace detail {
// Throws QZTypeMismatchException "Unknown vector element type " + value.
[[noreturn]] void throwUnknownElementType(int32_t elementType);
}  // namespace detail

// Called by the dispatch for a value outside the table. One function per dispatcher
// kind, all alike; it never returns.
template <class Dispatcher>
[[noreturn]] auto elementTypeError(Dispatcher& /*dispatcher*/, uint32_t elementType) ->
    typename std::remove_reference_t<Dispatcher>::result_type {
  detail::throwUnknownElementType(static_cast<int32_t>(elementType));
}

// Calls dispatcher.template apply<T>() for the C element type T of the value and
// returns its result. "uint8" and "asciiz" both dispatch to uint8_t; a dispatcher
// that treats text differently tests for QZ_VECTOR_ELEMENT_TYPE_ASCIIZ itself.
// The dispatcher names its result type as `result_type`.
template <class Dispatcher>
auto dispatchVectorElementType(Dispatcher& dispatcher, uint32_t elementType) ->
    typename std::remove_reference_t<Dispatcher>::result_type {
  switch (elementType) {
    case QZ_VECTOR_ELEMENT_TYPE_UINT8:
    case QZ_VECTOR_ELEMENT_TYPE_ASCIIZ:
      return dispatcher.template apply<uint8_t>();
    case QZ_VECTOR_ELEMENT_TYPE_UINT16:
      return dispatcher.template apply<uint16_t>();
    case QZ_VECTOR_ELEMENT_TYPE_UINT32:
      return dispatcher.template apply<uint32_t>();
    case QZ_VECTOR_ELEMENT_TYPE_UINT64:
      return dispatcher.template apply<uint64_t>();
    case QZ_VECTOR_ELEMENT_TYPE_FLOAT:
      return dispatcher.template apply<float>();
    case QZ_VECTOR_ELEMENT_TYPE_DOUBLE:
      return dispatcher.template apply<double>();
    case QZ_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT:
      return dispatcher.template apply<std::complex<float>>();
    case QZ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE:
      return dispatcher.template apply<std::complex<double>>();
    default:
      return elementTypeError(dispatcher, elementType);
  }
}

// The element type value of a C element type (uint8_t for text as well).
template <class T>
constexpr QZVectorElementType_enum elementTypeOf();
template <>
constexpr QZVectorElementType_enum elementTypeOf<uint8_t>() { return QZ_VECTOR_ELEMENT_TYPE_UINT8; }
template <>
constexpr QZVectorElementType_enum elementTypeOf<uint16_t>() { return QZ_VECTOR_ELEMENT_TYPE_UINT16; }
template <>
constexpr QZVectorElementType_enum elementTypeOf<uint32_t>() { return QZ_VECTOR_ELEMENT_TYPE_UINT32; }
template <>
constexpr QZVectorElementType_enum elementTypeOf<uint64_t>() { return QZ_VECTOR_ELEMENT_TYPE_UINT64; }
template <>
constexpr QZVectorElementType_enum elementTypeOf<float>() { return QZ_VECTOR_ELEMENT_TYPE_FLOAT; }
template <>
constexpr QZVectorElementType_enum elementTypeOf<double>() { return QZ_VECTOR_ELEMENT_TYPE_DOUBLE; }
template <>
constexpr QZVectorElementType_enum elementTypeOf<std::complex<float>>() {
  return QZ_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT;
}
template <>
constexpr QZVectorElementType_enum elementTypeOf<std::complex<double>>() {
  return QZ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE;
}

// Size of one element through the dispatch: unlike elementTypeSize, a value
// outside the table throws.
struct VectorTypeSizeDispatcher {
  using result_type = uint32_t;
  template <class T>
  uint32_t apply() const noexcept {
    return static_cast<uint32_t>(sizeof(T));
  }
};

// Size through VectorTypeSizeDispatcher.
uint32_t dispatchedElementTypeSize(uint32_t elementType);

}  // namespace vorlix
