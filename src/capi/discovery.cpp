// Exports that find instruments on the local network through the handle's
// discovery facade, and the reader of MEM files. Neither needs a data-server
// connection.
//
// Texts handed out by pointer live in the handle's string cache until the next
// qzAPIDiscoveryFind on the handle or its destruction.
#include <boost/algorithm/string/join.hpp>
#include <functional>
#include <string>

#include "capi/exports.h"
#include "capi/output_copies.h"
#include "discovery/core_default_device_connectivity.h"
#include "foundation/mem_file.h"

using vorlix::ConnectionHolder;
using vorlix::CoreDefaultDeviceConnectivity;
using vorlix::capi::anyNull;
using vorlix::capi::fromC;
using vorlix::capi::toC;

namespace {

// The frame of the calls that hand texts out by pointer: a NULL or untagged
// handle is an invalid argument like any other missing pointer; the work runs
// under the guard and its message (empty on success) becomes the last error.
QZResult_enum onHolder(QZConnectionProxy* conn, const std::function<void(ConnectionHolder&)>& work) noexcept {
  ConnectionHolder* holder = ConnectionHolder::fromHandle(conn);
  if (!holder) return QZ_ERROR_INVALID_ARGUMENT;
  std::string errorText;
  const vorlix::QZResult_enum result = vorlix::exceptionToResult([&] { work(*holder); }, &errorText);
  holder->setLastError(std::move(errorText));
  return toC(result);
}

QZResult_enum onDiscovery(QZConnectionProxy* conn,
                          const std::function<void(CoreDefaultDeviceConnectivity&)>& work) noexcept {
  return toC(vorlix::apiExceptionBarrier<CoreDefaultDeviceConnectivity>(conn, work, true));
}

}  // namespace

QZResult_enum qzAPIDiscoveryFind(QZConnectionProxy* conn, const char* deviceAddress, const char** deviceId) {
  if (anyNull(deviceAddress, deviceId)) return QZ_ERROR_INVALID_ARGUMENT;
  return onHolder(conn, [&](ConnectionHolder& holder) {
    // Every text handed out earlier ends here, also when the find fails.
    holder.clearStringCache();
    std::string& entry = *holder.deviceIdSlot().first;
    entry = holder.discovery().find(deviceAddress);
    *deviceId = entry.c_str();
  });
}

QZResult_enum qzAPIDiscoveryFindAll(QZConnectionProxy* conn, char* deviceIds, unsigned int bufferSize) {
  if (anyNull(deviceIds)) return QZ_ERROR_INVALID_ARGUMENT;
  std::string text;
  const QZResult_enum result = onDiscovery(conn, [&](CoreDefaultDeviceConnectivity& discovery) {
    text = boost::algorithm::join(discovery.findAll(), "\n");
  });
  return toC(vorlix::copyListResult(fromC(result), text, deviceIds, bufferSize));
}

QZResult_enum qzAPIDiscoveryGet(QZConnectionProxy* conn, const char* deviceId, const char** propsJSON) {
  if (anyNull(deviceId, propsJSON)) return QZ_ERROR_INVALID_ARGUMENT;
  return onHolder(conn, [&](ConnectionHolder& holder) {
    const std::string& json =
        holder.cachedText(deviceId, "reserved/json", [&] { return holder.discovery().propertiesJson(deviceId); });
    *propsJSON = json.c_str();
  });
}

QZResult_enum qzAPIDiscoveryGetValueI(QZConnectionProxy* conn, const char* deviceId, const char* propName,
                                      long long* value) {
  if (anyNull(deviceId, propName, value)) return QZ_ERROR_INVALID_ARGUMENT;
  return onDiscovery(
      conn, [&](CoreDefaultDeviceConnectivity& discovery) { *value = discovery.getPropInteger(deviceId, propName); });
}

QZResult_enum qzAPIDiscoveryGetValueS(QZConnectionProxy* conn, const char* deviceId, const char* propName,
                                      const char** value) {
  if (anyNull(deviceId, propName, value)) return QZ_ERROR_INVALID_ARGUMENT;
  return onHolder(conn, [&](ConnectionHolder& holder) {
    const std::string& text =
        holder.cachedText(deviceId, propName, [&] { return holder.discovery().getPropString(deviceId, propName); });
    *value = text.c_str();
  });
}

QZResult_enum ReadMEMFile(const char* fileName, char* buffer, int bufferSize, int* bytesUsed) {
  // The reader refuses a negative size itself, before it writes anything.
  if (anyNull(fileName, buffer)) return QZ_ERROR_INVALID_ARGUMENT;
  static_assert(sizeof(int) == sizeof(int32_t));
  vorlix::QZResult_enum result = vorlix::QZ_SUCCESS;
  const vorlix::QZResult_enum guard = vorlix::exceptionToResult(
      [&] { result = vorlix::readMemFile(fileName, buffer, bufferSize, reinterpret_cast<int32_t*>(bytesUsed)); });
  return toC(guard != vorlix::QZ_SUCCESS ? guard : result);
}
