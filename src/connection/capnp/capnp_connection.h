// The connection to a data server over the Cap'n Proto session protocol: a blocking
// face over the asynchronous Session client and the subscription manager. Every
// operation that needs the server runs the RPC event loop on the calling thread
// until its answer is there, so the connection belongs to the thread that connected
// it and takes one call at a time.
#pragma once

#include <memory>

#include "connection/capnp/subscription_queue_limits.h"
#include "connection/client_connection.h"

namespace capnp {
// Declared only, to keep the RPC headers out of the users of this class. The unique_ptr members
// need the complete types where they are destroyed, so constructors and destructor must stay
// defined in the .cpp.
class EzRpcClient;
}

namespace vorlix {

class AsyncCapnpConnection;
class SubscriptionManager;

class CapnProtoConnection : public ClientConnection {
 public:
  CapnProtoConnection();
  // The limits belong to this object, not to one connection: connect hands them to every session
  // client it creates.
  explicit CapnProtoConnection(SubscriptionQueueLimits queueLimits);
  ~CapnProtoConnection() override;
  CapnProtoConnection(const CapnProtoConnection&) = delete;
  CapnProtoConnection& operator=(const CapnProtoConnection&) = delete;

  void connect(const std::string& host, uint16_t port, QZAPIVersion_enum level) override;
  void disconnect() override;
  bool isConnected() const override;
  int64_t getIntegerData(const NodePath& path) override;
  void disconnectAndClear() override;
  bool isTamberServer() const override;
  void setCancelCallback(std::weak_ptr<CancelCallback> callback) override;
  void setProgressCallback(std::weak_ptr<ProgressCallback> callback) override;
  QZAPIVersion_enum apiLevel() const override;
  void updateDevices() override;
  void disconnectDevice(const std::string& serial) override;
  void sync() override;
  void echoDevice(const std::string& serial) override;
  void connectDevice(const std::string& serial, const std::string& interface,
                     const std::string& parameters) override;
  std::vector<std::string> listNodes(const NodePaths& paths, uint32_t flags) override;
  std::string listNodesJson(const NodePaths& paths, uint32_t flags) override;
  bool asyncGetValueAsPollData(const NodePath& path, uint32_t tag) override;
  bool hasHighLevelGetSupport() const override;
  // The events own their data and may be populated after a disconnect or on another thread.
  // Nonzero flags are logged, not sent.
  std::vector<std::unique_ptr<LazyNodeEvent>> getNodeEvents(const NodePaths& paths, uint32_t flags) override;
  void getSample(const NodePath& path, void* buffer, uint64_t bufferSize, uint16_t valueType) override;
  double getDoubleData(const NodePath& path) override;
  std::complex<double> getComplexData(const NodePath& path) override;
  std::vector<uint8_t> getBinaryData(const NodePath& path) override;
  std::optional<double> setDoubleData(const NodePath& path, double value, SetValueMode mode) override;
  std::optional<std::complex<double>> setComplexData(const NodePath& path, std::complex<double> value,
                                                     SetValueMode mode) override;
  std::optional<int64_t> setIntegerData(const NodePath& path, int64_t value, SetValueMode mode) override;
  void setBinaryData(const NodePath& path, const std::vector<uint8_t>& value, SetValueMode mode) override;
  void setString(const NodePath& path, const std::string& value, SetValueMode mode) override;
  bool hasTransactionSupport() const override;
  void beginTransaction() override;
  void endTransaction() override;
  // Delivers values of one subscribed path and returns the bytes written, or 0 with a cleared
  // event once timeoutMs has passed. A value that cannot be delivered throws once and is dropped,
  // so the next poll goes on behind it.
  uint64_t poll(QZEvent& event, int64_t timeoutMs) override;
  // count is in elements, not bytes. The data is copied into the request during the call.
  void setVector(const NodePath& path, const void* data, QZVectorElementType_enum elementType, uint64_t count,
                 SetValueMode mode) override;
  void subscribe(const NodePath& path) override;
  // Returns the path if it was subscribed and an empty list if not; values still queued for it are
  // lost.
  std::vector<std::string> unsubscribe(const NodePath& path) override;
  bool asyncSubscribe(const NodePath& path, bool subscribe, uint32_t tag) override;
  void getValueAsPollData(const NodePath& path) override;
  bool checksServerRevision() const override;

 private:
  AsyncCapnpConnection& connection();
  // Defined in the .cpp with a deduced return type, so it can be used there only.
  template <class Promise>
  auto await(Promise&& promise);

  SubscriptionQueueLimits queueLimits_;
  // The order of these three matters: members are destroyed from the last to the first, which
  // matches the order in disconnect.
  std::unique_ptr<capnp::EzRpcClient> rpcClient_;
  std::unique_ptr<AsyncCapnpConnection> asyncConnection_;
  std::unique_ptr<SubscriptionManager> subscriptionManager_;
};

}  // namespace vorlix
