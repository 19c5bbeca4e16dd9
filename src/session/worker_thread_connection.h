// A connection whose every call runs on a thread of its own. The Cap'n Proto and
// broker connections belong to the thread that made and connected them; a module's
// session is made on the caller's thread but used on the module's loop thread
// (which may be started again as a new thread), so module sessions of those kinds
// go through this wrapper. Calls are taken one at a time, as by any connection.
#pragma once

#include <functional>
#include <memory>

#include "connection/client_connection.h"

namespace vorlix {

class WorkerThreadConnection final : public ClientConnection {
 public:
  using Maker = std::function<std::unique_ptr<ClientConnection>()>;

  // Makes the wrapped connection on the worker thread; it is destroyed there too.
  explicit WorkerThreadConnection(const Maker& maker);
  ~WorkerThreadConnection() override;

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
  void disconnectDevice(const std::string& deviceSerial) override;
  void sync() override;
  void echoDevice(const std::string& deviceSerial) override;
  void connectDevice(const std::string& deviceSerial, const std::string& interface,
                     const std::string& parameters) override;
  std::vector<std::string> listNodes(const NodePaths& paths, uint32_t flags) override;
  std::string listNodesJson(const NodePaths& paths, uint32_t flags) override;
  bool asyncGetValueAsPollData(const NodePath& path, uint32_t tag) override;
  bool hasHighLevelGetSupport() const override;
  std::vector<std::unique_ptr<LazyNodeEvent>> getNodeEvents(const NodePaths& paths, uint32_t flags) override;
  void getSample(const NodePath& path, void* buffer, uint64_t bufferSize, uint16_t valueType) override;
  double getDoubleData(const NodePath& path) override;
  std::complex<double> getComplexData(const NodePath& path) override;
  std::vector<uint8_t> getBinaryData(const NodePath& path) override;
  std::optional<double> setDoubleData(const NodePath& path, double value, SetValueMode mode) override;
  std::optional<std::complex<double>> setComplexData(const NodePath& path, std::complex<double> value,
                                                     SetValueMode mode) override;
  std::optional<int64_t> setIntegerData(const NodePath& path, int64_t value, SetValueMode mode) override;
  void setBinaryData(const NodePath& path, const std::vector<uint8_t>& bytes, SetValueMode mode) override;
  void setString(const NodePath& path, const std::string& text, SetValueMode mode) override;
  bool hasTransactionSupport() const override;
  void beginTransaction() override;
  void endTransaction() override;
  uint64_t poll(QZEvent& event, int64_t timeoutMilliseconds) override;
  void setVector(const NodePath& path, const void* data, QZVectorElementType_enum elementType, uint64_t elementCount,
                 SetValueMode mode) override;
  void subscribe(const NodePath& path) override;
  std::vector<std::string> unsubscribe(const NodePath& path) override;
  bool asyncSubscribe(const NodePath& path, bool subscribe, uint32_t tag) override;
  void getValueAsPollData(const NodePath& path) override;
  bool checksServerRevision() const override;
  void beginPoll() override;
  void endPoll() override;
  // What the wrapped connection dropped before the values of the polls since the
  // last call; gathered by poll on the worker thread, so that taking them costs
  // no second trip there.
  std::vector<std::string> takeDroppedPaths() override;

  // The wrapped connection, for what its type tells: its operations belong to
  // the worker thread.
  const ClientConnection& wrapped() const noexcept { return *inner_; }

 private:
  class Worker;

  // Runs the call on the worker thread (at once when already there) and passes
  // its result or exception back.
  template <class F>
  auto onWorker(F&& call) const;

  std::unique_ptr<Worker> worker_;
  std::unique_ptr<ClientConnection> inner_;
  std::vector<std::string> droppedPaths_;
};

}  // namespace vorlix
