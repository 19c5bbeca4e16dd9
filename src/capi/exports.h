// Shared by the files that define the C exports (one file per area).
#pragma once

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
