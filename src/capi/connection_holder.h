// ConnectionHolder: the object behind one C connection handle. It owns the
// facade of the handle's data-server session, the discovery facade, the text of
// the last failed call and the texts handed to the caller by pointer.
//
// A handle serves one thread at a time; the holder takes no lock. The handle
// given to the caller is the holder's address.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

struct QZConnectionProxy;

namespace vorlix {

class ApiSession;
class CoreDefaultDeviceConnectivity;

class ConnectionHolder {
 public:
  // The first 32 bits of every live holder.
  static constexpr uint32_t kValidityTag = 0x517A7C0Du;

  ConnectionHolder();
  // Clears the tag first, then frees the texts, the discovery facade and last
  // the session (which stops its modules and disconnects). Never throws.
  ~ConnectionHolder();
  ConnectionHolder(const ConnectionHolder&) = delete;
  ConnectionHolder& operator=(const ConnectionHolder&) = delete;

  // The holder behind a handle, or nullptr when the handle is NULL or does not
  // start with the tag.
  static ConnectionHolder* fromHandle(QZConnectionProxy* handle) noexcept;
  QZConnectionProxy* handle() noexcept { return reinterpret_cast<QZConnectionProxy*>(this); }

  // The session facade, created (empty, unconnected) on first use; throws
  // std::bad_alloc.
  ApiSession& session();
  // Destroys and forgets the session (after a failed connect).
  void resetSession() noexcept;
  // The discovery facade, created on first use; throws what its constructor throws.
  CoreDefaultDeviceConnectivity& discovery();

  // Texts handed out by pointer: valid until clearStringCache or the holder ends.
  // An entry is named by the device it describes and a key (the property name,
  // or "reserved/json" and "reserved/deviceId"), so that one device's answer is
  // never handed out for another.
  void clearStringCache() noexcept { strings_.clear(); }
  // The entry of device and key, inserted empty when missing, and whether it existed.
  std::pair<std::string*, bool> cachedString(const std::string& device, const std::string& key);
  // The text of the entry; when there is none yet, lookUp gives it and it is
  // kept. A throwing lookUp leaves no entry behind, so the next call asks again.
  const std::string& cachedText(const std::string& device, const std::string& key,
                                const std::function<std::string()>& lookUp);
  std::pair<std::string*, bool> deviceIdSlot() { return cachedString(std::string(), "reserved/deviceId"); }

  // Copies the last error with its terminating zero into the buffer, zero
  // filling the rest; throws ApiLengthException when it does not fit.
  void getLastError(char* buffer, uint64_t bufferSize) const;
  void setLastError(std::string text) noexcept { lastError_ = std::move(text); }
  const std::string& lastError() const noexcept { return lastError_; }

 private:
  // Members in the order the handle's memory holds them; destroyed in reverse.
  // Without base classes and virtual functions the tag lies at the holder's address.
  uint32_t validityTag_;
  std::unique_ptr<ApiSession> session_;
  std::unique_ptr<CoreDefaultDeviceConnectivity> discovery_;
  std::string lastError_;
  std::map<std::pair<std::string, std::string>, std::string> strings_;
};

}  // namespace vorlix
