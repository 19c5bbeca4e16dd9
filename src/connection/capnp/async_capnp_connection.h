// Promise-returning client of the data server's Session capability. Every operation
// sends one request at once; its promise resolves to the converted answer or to the
// failure, never to a broken promise.
#pragma once

#include <kj/async.h>
#include <kj/vector.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connection/capnp/api_deserialization.h"
#include "connection/capnp/subscription.h"
#include "connection/client_connection.h"
#include "foundation/exception_or.h"
#include "foundation/node_path.h"
#include "foundation/vector_element_type.h"

namespace vorlix {

template <class T>
using AsyncResult = kj::Promise<utils::ts::ExceptionOr<T>>;

namespace detail {

// The outcome of one set command.
struct SetOutcome {
  std::string path;
  utils::ts::ExceptionOr<void> result;
};

}  // namespace detail

class AsyncCapnpConnection {
 public:
  virtual ~AsyncCapnpConnection();

  // `pathExpression` and the path of `get` are path texts as the caller gave them
  // (a path list is sent as one text).
  virtual AsyncResult<std::vector<std::string>> listNodes(const std::string& pathExpression, uint32_t flags) = 0;
  virtual AsyncResult<QZIntegerDataTS> getInt(const NodePath& path) = 0;
  virtual AsyncResult<QZDoubleDataTS> getDouble(const NodePath& path) = 0;
  virtual AsyncResult<std::vector<uint8_t>> getBytes(const NodePath& path) = 0;
  virtual AsyncResult<CapnpApiDeserializer::LazyNodeEvents> get(const std::string& path, uint32_t flags) = 0;
  virtual AsyncResult<void> setString(const NodePath& path, const std::string& value, SetValueMode mode) = 0;
  virtual AsyncResult<void> setInt(const NodePath& path, int64_t value, SetValueMode mode) = 0;
  virtual AsyncResult<void> setBytes(const NodePath& path, const std::vector<uint8_t>& value, SetValueMode mode) = 0;
  virtual AsyncResult<void> setVector(const NodePath& path, const void* data, QZVectorElementType_enum elementType,
                                      uint64_t count, SetValueMode mode) = 0;
  virtual AsyncResult<Subscription> subscribe(const NodePath& path) = 0;
  // Resolves once every set command sent so far has been answered; failures go to
  // the log only.
  virtual kj::Promise<void> waitForPendingSets() = 0;
};

class BasicAsyncCapnpConnection : public AsyncCapnpConnection {
 public:
  explicit BasicAsyncCapnpConnection(vorlix_capnp::Session::Client session,
                                     SubscriptionQueueLimits queueLimits = {});
  ~BasicAsyncCapnpConnection() noexcept override;

  AsyncResult<std::vector<std::string>> listNodes(const std::string& pathExpression, uint32_t flags) override;
  AsyncResult<QZIntegerDataTS> getInt(const NodePath& path) override;
  AsyncResult<QZDoubleDataTS> getDouble(const NodePath& path) override;
  AsyncResult<std::vector<uint8_t>> getBytes(const NodePath& path) override;
  AsyncResult<CapnpApiDeserializer::LazyNodeEvents> get(const std::string& path, uint32_t flags) override;
  AsyncResult<void> setString(const NodePath& path, const std::string& value, SetValueMode mode) override;
  AsyncResult<void> setInt(const NodePath& path, int64_t value, SetValueMode mode) override;
  AsyncResult<void> setBytes(const NodePath& path, const std::vector<uint8_t>& value, SetValueMode mode) override;
  AsyncResult<void> setVector(const NodePath& path, const void* data, QZVectorElementType_enum elementType,
                              uint64_t count, SetValueMode mode) override;
  AsyncResult<Subscription> subscribe(const NodePath& path) override;
  kj::Promise<void> waitForPendingSets() override;

 private:
  template <class T>
  AsyncResult<T> getValue(const std::string& path);
  template <class Fill>
  AsyncResult<void> sendSet(const NodePath& path, SetValueMode mode, Fill&& fill);
  kj::Promise<kj::Array<detail::SetOutcome>> takePendingSets();

  vorlix_capnp::Session::Client session_;
  kj::Vector<kj::Promise<detail::SetOutcome>> pendingSets_;
  SubscriptionQueueLimits queueLimits_;
};

}  // namespace vorlix
