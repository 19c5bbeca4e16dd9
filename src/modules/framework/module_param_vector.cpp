/*
 * Turns a vector payload of raw bytes into numbers of a parameter's element type, and implements
 * the parameter that holds them. toElementVector picks the source type from the element type code,
 * convertAll walks the bytes, and fromInteger or fromFloating converts each element. Both fills
 * use the same two converters, so a filled number follows the rules of a written element. Only the
 * vector overload of set locks, writes through the binding and records a change.
 */
#include "modules/framework/module_param_vector.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "foundation/vector_element_type.h"
#include "modules/framework/module_param_visitor.h"
#include "nodedata/core_vector_data.h"
#include "nodedata/qz_data.h"

namespace vorlix {
namespace {

// An integer source value, widened: unsigned types zero-extended, text bytes
// sign-extended.
template <class T>
T fromInteger(int64_t signedValue, uint64_t unsignedValue, bool isSigned) {
  if constexpr (std::is_floating_point_v<T>) {
    return isSigned ? static_cast<T>(signedValue) : static_cast<T>(unsignedValue);
  } else {
    // The low bits of the two's complement value.
    return static_cast<T>(isSigned ? static_cast<uint64_t>(signedValue) : unsignedValue);
  }
}

// A floating source value: copied to float and double targets, truncated toward
// zero and reduced modulo 2^N for an unsigned target of N bits.
template <class T>
T fromFloating(double value) {
  if constexpr (std::is_same_v<T, double>) {
    return value;
  } else if constexpr (std::is_same_v<T, float>) {
    // A finite value beyond FLT_MAX becomes an infinity of its sign, so 1e300 gives +infinity; NaN
    // and infinities take the plain cast below.
    if (std::isfinite(value) && std::fabs(value) > FLT_MAX) {
      return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(value));
    }
    return static_cast<float>(value);
  } else {
    // fmod of an infinity is NaN, and casting NaN to an integer is undefined.
    if (!std::isfinite(value)) return 0;
    constexpr double kTwo64 = 18446744073709551616.0;
    // Exact: the remainder of an integral double by 2^64 is an integer below it.
    const double remainder = std::fmod(std::trunc(value), kTwo64);
    const uint64_t magnitude = static_cast<uint64_t>(std::fabs(remainder));
    // The subtraction wraps modulo 2^64: -1.5 truncates to -1, becomes 2^64 - 1, and its low 8
    // bits give 255.
    return static_cast<T>(remainder < 0 ? uint64_t{0} - magnitude : magnitude);
  }
}

template <class T, class Source>
void convertAll(const std::vector<uint8_t>& bytes, std::vector<T>& out) {
  for (size_t i = 0; i < out.size(); ++i) {
    Source element;
    // The byte buffer promises no alignment for Source, so each element is copied out instead of
    // read through a cast pointer.
    std::memcpy(&element, bytes.data() + i * sizeof(Source), sizeof(Source));
    if constexpr (std::is_floating_point_v<Source>) {
      out[i] = fromFloating<T>(static_cast<double>(element));
    } else if constexpr (std::is_signed_v<Source>) {
      out[i] = fromInteger<T>(element, 0, true);
    } else {
      out[i] = fromInteger<T>(0, element, false);
    }
  }
}

}  // namespace

// Relies on the complex codes being numbered above ASCIIZ. A new code at or below it passes here
// and needs its own case in toElementVector, or the result stays all zeros.
bool isConvertibleElementType(uint32_t elementType) noexcept { return elementType <= QZ_VECTOR_ELEMENT_TYPE_ASCIIZ; }

template <class T>
std::vector<T> toElementVector(uint32_t elementType, const CoreVectorData& vector) {
  if (!isConvertibleElementType(elementType) || !vector.data()) return {};
  const std::vector<uint8_t>& bytes = *vector.data();
  std::vector<T> out(bytes.size() / elementTypeSize(elementType));
  switch (elementType) {
    case QZ_VECTOR_ELEMENT_TYPE_UINT8:
      convertAll<T, uint8_t>(bytes, out);
      break;
    case QZ_VECTOR_ELEMENT_TYPE_UINT16:
      convertAll<T, uint16_t>(bytes, out);
      break;
    case QZ_VECTOR_ELEMENT_TYPE_UINT32:
      convertAll<T, uint32_t>(bytes, out);
      break;
    case QZ_VECTOR_ELEMENT_TYPE_UINT64:
      convertAll<T, uint64_t>(bytes, out);
      break;
    case QZ_VECTOR_ELEMENT_TYPE_FLOAT:
      convertAll<T, float>(bytes, out);
      break;
    case QZ_VECTOR_ELEMENT_TYPE_DOUBLE:
      convertAll<T, double>(bytes, out);
      break;
    case QZ_VECTOR_ELEMENT_TYPE_ASCIIZ:
      convertAll<T, int8_t>(bytes, out);
      break;
    default:
      break;
  }
  return out;
}

// The initial value is stored without being written to the binding, which must not be null because
// the vector set calls it unchecked.
template <class T>
ModuleParamVector<T>::ModuleParamVector(std::mutex& mutex, const std::string& name, std::vector<T> initial,
                                        std::unique_ptr<ModuleValueRefBase<std::vector<T>>> binding,
                                        std::function<void()> onChange, int32_t flags)
    : ModuleParam(mutex, name, flags, std::move(onChange)), value_(std::move(initial)), binding_(std::move(binding)) {}

template <class T>
ModuleParamVector<T>::~ModuleParamVector() = default;

template <class T>
std::shared_ptr<QzNode> ModuleParamVector<T>::toQzNode() const {
  std::vector<uint8_t> bytes(value_.size() * sizeof(T));
  // An empty vector's data() may be null, which memcpy does not allow even for zero bytes.
  if (!bytes.empty()) std::memcpy(bytes.data(), value_.data(), bytes.size());
  return std::make_shared<qzData<CoreVectorData>>(false, CoreVectorData(elementTypeOf<T>(), std::move(bytes)));
}

template <class T>
std::string ModuleParamVector<T>::typeName() const {
  return "QZVectorData";
}

template <class T>
void ModuleParamVector<T>::accept(detail::ModuleParamVisitor& visitor) {
  visitor.visit(*this);
}

template <class T>
void ModuleParamVector<T>::set(int64_t value, bool /*silent*/) {
  std::fill(value_.begin(), value_.end(), fromInteger<T>(value, 0, true));
}

template <class T>
void ModuleParamVector<T>::set(double value, bool /*silent*/) {
  std::fill(value_.begin(), value_.end(), fromFloating<T>(value));
}

template <class T>
void ModuleParamVector<T>::set(std::vector<T> value, bool silent) {
  warnIfDeprecated();
  if (value == value_) return;
  bool changed = false;
  {
    std::lock_guard<std::mutex> guard(mutex());
    value_ = std::move(value);
    // The result of assign decides only about the callback; the change is recorded either way.
    changed = binding_->assign(value_);
    markChanged();
  }
  // Runs after the guard is released, so a callback that locks the same mutex does not deadlock.
  if (changed && !silent) invokeCallback();
}

#define VORLIX_DEFINE_PARAM_VECTOR(T)  \
  template class ModuleParamVector<T>; \
  template std::vector<T> toElementVector<T>(uint32_t elementType, const CoreVectorData& vector);
// A type added to the list also needs a visit of its own, or accept falls back to
// visit(ModuleParam&).
VORLIX_MODULE_PARAM_VECTOR_TYPES(VORLIX_DEFINE_PARAM_VECTOR)
#undef VORLIX_DEFINE_PARAM_VECTOR

}  // namespace vorlix
