// Exports that subscribe to nodes and poll their values one event at a time into
// the caller's event record.
#include <new>

#include "capi/exports.h"
#include "nodedata/qz_event.h"
#include "session/api_session.h"

using vorlix::ApiSession;
using vorlix::capi::anyNull;
using vorlix::capi::onSession;

QZResult_enum qzAPISubscribe(QZConnectionProxy* conn, const char* path) {
  if (anyNull(path)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [path](ApiSession& session) { session.subscribe(path); });
}

QZResult_enum qzAPIUnSubscribe(QZConnectionProxy* conn, const char* path) {
  if (anyNull(path)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [path](ApiSession& session) { session.unsubscribe(path); });
}

QZResult_enum qzAPIAsyncSubscribe(QZConnectionProxy* conn, const char* path, unsigned int tag) {
  if (anyNull(path)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [path, tag](ApiSession& session) { session.asyncSubscribe(path, tag); });
}

QZResult_enum qzAPIAsyncUnSubscribe(QZConnectionProxy* conn, const char* path, unsigned int tag) {
  if (anyNull(path)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [path, tag](ApiSession& session) { session.asyncUnsubscribe(path, tag); });
}

QZResult_enum qzAPIPollDataEx(QZConnectionProxy* conn, QZEvent* ev, unsigned int timeOutMilliseconds) {
  if (anyNull(ev)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [ev, timeOutMilliseconds](ApiSession& session) {
    // The caller's record has the layout of the library's own (checked in abi_checks.cpp).
    session.pollDataEx(*reinterpret_cast<vorlix::QZEvent*>(ev), timeOutMilliseconds);
  });
}

QZEvent* qzAPIAllocateEventEx(void) { return new (std::nothrow) QZEvent; }

void qzAPIDeallocateEventEx(QZEvent* ev) { delete ev; }
