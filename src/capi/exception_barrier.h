// The one border between the C exports and the library: every failure below an
// export ends here as a result code, and for handle calls as the handle's last
// error text. No exception leaves through it.
//
// Runs on the caller's thread; takes no lock of its own.
#pragma once

#include <functional>
#include <string>

#include "capi/connection_holder.h"
#include "foundation/result_code.h"

namespace vorlix {

class ApiSession;
class CoreDefaultDeviceConnectivity;

// Runs the work and maps what it throws to a code: a ClientException to its own
// code (not logged), any other QZException to its code, std::bad_alloc to 0x8002,
// any other std::exception and anything else to 0x8000 (each of these logged at
// error with its diagnostic information). The message goes to errorText when
// given ("Unknown error" for a throw of a type that is no std::exception).
QZResult_enum exceptionToResult(const std::function<void()>& work, std::string* errorText = nullptr) noexcept;

namespace detail {
template <class T>
T& barrierTarget(ConnectionHolder& holder);
template <>
inline ApiSession& barrierTarget<ApiSession>(ConnectionHolder& holder) {
  return holder.session();
}
template <>
inline CoreDefaultDeviceConnectivity& barrierTarget<CoreDefaultDeviceConnectivity>(ConnectionHolder& holder) {
  return holder.discovery();
}
}  // namespace detail

// Runs the work on the handle's session (T = ApiSession) or discovery facade
// (T = CoreDefaultDeviceConnectivity), either created on first use, under
// exceptionToResult. A NULL or untagged handle gives 0x800C and stores nothing;
// otherwise, with storeLastError, the call's message (empty after a success)
// replaces the handle's last error.
template <class T>
QZResult_enum apiExceptionBarrier(QZConnectionProxy* handle, const std::function<void(T&)>& work,
                                  bool storeLastError = true) noexcept {
  ConnectionHolder* holder = ConnectionHolder::fromHandle(handle);
  if (!holder) return QZ_ERROR_CONNECTION;
  std::string errorText;
  const QZResult_enum result =
      exceptionToResult([holder, &work] { work(detail::barrierTarget<T>(*holder)); }, &errorText);
  if (storeLastError) holder->setLastError(std::move(errorText));
  return result;
}

}  // namespace vorlix
