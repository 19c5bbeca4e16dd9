// Exports that connect and disconnect a handle and drive the data server's
// device connections.
#include <cstring>

#include "capi/exports.h"
#include "capi/text_arguments.h"
#include "connection/client_connection.h"
#include "foundation/path_locale.h"
#include "modules/factory/module_kinds.h"
#include "session/api_session.h"
#include "session/client_connection_factory.h"

using vorlix::ApiSession;
using vorlix::capi::anyNull;
using vorlix::capi::cEnumValue;
using vorlix::capi::onSession;

namespace {

constexpr int32_t kCApiFlavour = 0;

// Opens the handle's session on the data server over the binary protocol. After
// a failure the session goes, so that the next call starts from a fresh one.
QZResult_enum connectHandle(QZConnectionProxy* conn, const char* hostname, unsigned short port, uint32_t apiLevel) {
  // The lambda runs on the session the holder already has, or on a new one. Set-up comes first,
  // then open() takes the address, level and a fresh binmsg connection, and reconnect() follows on
  // the opened session. The result code, not an exception, decides what happens below.
  const QZResult_enum result = onSession(conn, [&](ApiSession& session) {
    vorlix::installPathLocaleOnce();
    vorlix::setApiFlavour(kCApiFlavour);
    vorlix::installModuleKinds();
    session.open(hostname, port, vorlix::makeClientConnection(vorlix::ClientWireProtocol::binmsg),
                 static_cast<vorlix::QZAPIVersion_enum>(apiLevel), std::string());
    session.reconnect();
  });
  // Only the session is dropped; the holder keeps its last-error text and cached strings. A handle
  // that was connected before loses that earlier session too when a new connect fails. fromHandle
  // gives nullptr for a NULL or untagged handle, and then there is nothing to reset.
  if (result != QZ_SUCCESS) {
    if (vorlix::ConnectionHolder* holder = vorlix::ConnectionHolder::fromHandle(conn)) holder->resetSession();
  }
  return result;
}

}  // namespace

QZResult_enum qzAPIConnect(QZConnectionProxy* conn, const char* hostname, unsigned short port) {
  // Returning here leaves an existing session as it is, because the reset in connectHandle is
  // never reached.
  if (anyNull(hostname)) return QZ_ERROR_INVALID_ARGUMENT;
  return connectHandle(conn, hostname, port, QZ_API_LEVEL_1);
}

QZResult_enum qzAPIConnectEx(QZConnectionProxy* conn, const char* hostname, unsigned short port,
                             QZAPIVersion_enum apiLevel, const char* implementation) {
  if (anyNull(hostname)) return QZ_ERROR_INVALID_ARGUMENT;
  // A null implementation is accepted as no preference. Any other text must equal
  // kImplementationName exactly, including case, and a mismatch returns before the handle's
  // session is touched.
  if (implementation && std::strcmp(implementation, vorlix::capi::kImplementationName) != 0) return QZ_ERROR_CONNECTION;
  return connectHandle(conn, hostname, port, cEnumValue(apiLevel));
}

QZResult_enum qzAPIDisconnect(QZConnectionProxy* conn) {
  // The session object stays in the holder, unlike after a failed connect, so a later connect
  // opens the same object again.
  return onSession(conn, [](ApiSession& session) { session.disconnect(); });
}

QZResult_enum qzAPIGetConnectionAPILevel(QZConnectionProxy* conn, QZAPIVersion_enum* apiLevel) {
  if (anyNull(apiLevel)) return QZ_ERROR_INVALID_ARGUMENT;
  uint32_t level = 0;
  const QZResult_enum result = onSession(conn, [&](ApiSession& session) { level = session.apiLevel(); });
  // The caller's variable is written only on success; after a failure it keeps its old value.
  if (result == QZ_SUCCESS) *apiLevel = static_cast<QZAPIVersion_enum>(level);
  return result;
}

QZResult_enum qzAPIConnectDevice(QZConnectionProxy* conn, const char* deviceSerial, const char* deviceInterface,
                                 const char* interfaceParams) {
  // interfaceParams is left out of the check because it may be null; textArgument turns it into
  // the text passed on.
  if (anyNull(deviceSerial, deviceInterface)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) {
    session.connectDevice(deviceSerial, deviceInterface, vorlix::textArgument(interfaceParams));
  });
}

QZResult_enum qzAPIDisconnectDevice(QZConnectionProxy* conn, const char* deviceSerial) {
  return onSession(conn,
                   [&](ApiSession& session) { session.disconnectDevice(vorlix::textArgument(deviceSerial)); });
}

QZResult_enum qzAPIUpdateDevices(QZConnectionProxy* conn) {
  return onSession(conn, [](ApiSession& session) { session.updateDevices(); });
}

QZResult_enum qzAPIEchoDevice(QZConnectionProxy* conn, const char* deviceSerial) {
  if (anyNull(deviceSerial)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { session.echoDevice(deviceSerial); });
}

QZResult_enum qzAPISync(QZConnectionProxy* conn) {
  return onSession(conn, [](ApiSession& session) { session.sync(); });
}
