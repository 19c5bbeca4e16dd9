// Exports that subscribe to nodes and poll their values one event at a time into
// the caller's event record.
#include <cstddef>
#include <new>

#include "capi/exports.h"
#include "nodedata/qz_event.h"
#include "session/api_session.h"

using vorlix::ApiSession;
using vorlix::capi::anyNull;
using vorlix::capi::onSession;

// The caller's record is handed to the connection as the library's own record.
static_assert(sizeof(QZEvent) == sizeof(vorlix::QZEvent));
static_assert(offsetof(QZEvent, valueType) == offsetof(vorlix::QZEvent, valueType));
static_assert(offsetof(QZEvent, count) == offsetof(vorlix::QZEvent, count));
static_assert(offsetof(QZEvent, path) == offsetof(vorlix::QZEvent, path));
static_assert(offsetof(QZEvent, value) == offsetof(vorlix::QZEvent, value));
static_assert(offsetof(QZEvent, data) == offsetof(vorlix::QZEvent, data));
static_assert(alignof(QZEvent) == alignof(vorlix::QZEvent));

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
    session.pollDataEx(*reinterpret_cast<vorlix::QZEvent*>(ev), timeOutMilliseconds);
  });
}

QZEvent* qzAPIAllocateEventEx(void) { return new (std::nothrow) QZEvent; }

void qzAPIDeallocateEventEx(QZEvent* ev) { delete ev; }
