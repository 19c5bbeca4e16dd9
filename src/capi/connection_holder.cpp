/*
 * Keeps the state behind a C handle: it checks that a handle really points at a holder, creates
 * the session and discovery facades on first use, and stores texts by device and key. The exports
 * reach a holder through fromHandle, which relies on the tag the constructor writes.
 */
#include "capi/connection_holder.h"

#include <cstring>

#include "capi/output_copies.h"
#include "discovery/core_default_device_connectivity.h"
#include "foundation/client_exception.h"
#include "foundation/qz_exception.h"
#include "session/api_session.h"

namespace vorlix {

ConnectionHolder::ConnectionHolder() : validityTag_(kValidityTag) {}

ConnectionHolder::~ConnectionHolder() {
  validityTag_ = 0;
  // The members go in reverse order: texts, discovery facade, then the session.
}

ConnectionHolder* ConnectionHolder::fromHandle(QZConnectionProxy* handle) noexcept {
  if (!handle) return nullptr;
  uint32_t tag = 0;
  // Copying the bytes reads the tag before the handle is treated as a holder; the cast happens
  // only once the tag matches.
  std::memcpy(&tag, handle, sizeof(tag));
  return tag == kValidityTag ? reinterpret_cast<ConnectionHolder*>(handle) : nullptr;
}

ApiSession& ConnectionHolder::session() {
  if (!session_) session_ = std::make_unique<ApiSession>();
  return *session_;
}

void ConnectionHolder::resetSession() noexcept { session_.reset(); }

CoreDefaultDeviceConnectivity& ConnectionHolder::discovery() {
  if (!discovery_) discovery_ = std::make_unique<CoreDefaultDeviceConnectivity>();
  return *discovery_;
}

std::pair<std::string*, bool> ConnectionHolder::cachedString(const std::string& device, const std::string& key) {
  // Map entries do not move when others are added, so the returned pointer outlasts later
  // insertions.
  auto [entry, inserted] = strings_.try_emplace({device, key});
  return {&entry->second, !inserted};
}

const std::string& ConnectionHolder::cachedText(const std::string& device, const std::string& key,
                                                const std::function<std::string()>& lookUp) {
  const auto found = strings_.find({device, key});
  // An entry left empty by cachedString counts as found, so lookUp is not called for it.
  if (found != strings_.end()) return found->second;
  std::string text = lookUp();
  return strings_.emplace(std::make_pair(device, key), std::move(text)).first->second;
}

void ConnectionHolder::getLastError(char* buffer, uint64_t bufferSize) const {
  // Equal sizes fail as well, since the terminating zero needs a byte: 5 characters need a buffer
  // of 6, and a size of 0 throws even for an empty text.
  if (lastError_.size() >= bufferSize) VORLIX_THROW(ApiLengthException());
  zeroFillingCopy(lastError_, buffer, bufferSize);
}

}  // namespace vorlix
