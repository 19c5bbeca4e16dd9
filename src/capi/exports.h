// Shared by the files that define the C exports (one file per area).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>

#include "capi/exception_barrier.h"
#include "vorlix.h"

namespace vorlix::capi {

// The one implementation behind this interface.
inline constexpr const char* kImplementationName = "qzAPI_Core";

// The C form of a result code.
inline ::QZResult_enum toC(vorlix::QZResult_enum result) noexcept { return static_cast<::QZResult_enum>(result); }
inline vorlix::QZResult_enum fromC(::QZResult_enum result) noexcept {
  return static_cast<vorlix::QZResult_enum>(result);
}

// The number a C caller passed for an enumeration parameter. C lets an enum carry
// any int, while C++ must not read an enum of the public header (it has no fixed
// underlying type) outside its enumerators' range: the parameter's bytes are read
// as an integer instead.
template <class CEnum>
uint32_t cEnumValue(const CEnum& parameter) noexcept {
  static_assert(sizeof(CEnum) == sizeof(uint32_t));
  uint32_t value;
  std::memcpy(&value, &parameter, sizeof(value));
  return value;
}

// True when one of the pointers is NULL: the export then answers 0x801F before
// it touches anything.
template <class... Pointers>
bool anyNull(const Pointers*... pointers) noexcept {
  return ((pointers == nullptr) || ...);
}

// Runs the work on the handle's session through the barrier, last error stored.
inline ::QZResult_enum onSession(QZConnectionProxy* conn, const std::function<void(ApiSession&)>& work) noexcept {
  return toC(apiExceptionBarrier<ApiSession>(conn, work, true));
}

}  // namespace vorlix::capi
