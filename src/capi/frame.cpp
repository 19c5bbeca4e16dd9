// The handle and error exports.
#include <new>

#include "capi/exports.h"
#include "capi/output_copies.h"
#include "foundation/result_code.h"

using vorlix::capi::anyNull;
using vorlix::capi::toC;

QZResult_enum qzAPIInit(QZConnectionProxy** conn) {
  if (anyNull(conn)) return QZ_ERROR_INVALID_ARGUMENT;
  // The plain form of new would throw on lack of memory, and no guard surrounds this call; the
  // nothrow form gives a null pointer that becomes a result code. The caller's pointer is set only
  // on success.
  auto* holder = new (std::nothrow) vorlix::ConnectionHolder();
  if (!holder) return QZ_ERROR_MALLOC;
  *conn = holder->handle();
  return QZ_SUCCESS;
}

QZResult_enum qzAPIDestroy(QZConnectionProxy* conn) {
  vorlix::ConnectionHolder* holder = vorlix::ConnectionHolder::fromHandle(conn);
  if (!holder) return QZ_ERROR_INVALID_ARGUMENT;
  // The caller owns the handle from qzAPIInit until here. The texts cached in it end with it.
  delete holder;
  return QZ_SUCCESS;
}

QZResult_enum qzAPIGetLastError(QZConnectionProxy* conn, char* buffer, unsigned int bufferSize) {
  if (anyNull(buffer)) return QZ_ERROR_INVALID_ARGUMENT;
  const vorlix::ConnectionHolder* holder = vorlix::ConnectionHolder::fromHandle(conn);
  if (!holder) return QZ_ERROR_INVALID_ARGUMENT;
  // The guard gets no error text and the result is not stored, so reading the last error, even
  // into too small a buffer, leaves it unchanged.
  return toC(vorlix::exceptionToResult([&] { holder->getLastError(buffer, bufferSize); }));
}

QZResult_enum qzAPIGetError(QZResult_enum result, char** buffer, int* base) {
  if (anyNull(buffer)) return QZ_ERROR_INVALID_ARGUMENT;
  return toC(vorlix::exceptionToResult([&] {
    // The table's texts are constants of the process; the caller must not change them.
    const uint32_t code = vorlix::capi::cEnumValue(result);
    *buffer = const_cast<char*>(vorlix::errorCodeToText(code).c_str());
    // The class is optional, unlike the text.
    if (base) *base = static_cast<int>(vorlix::errorCodeClass(code));
  }));
}
