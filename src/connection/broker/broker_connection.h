// The connection through an orchestrator: asks it which data server serves a device,
// opens a connection of that server's wire protocol, and forwards every node
// operation to the connection of the device its path names. Like the Cap'n Proto
// connection it runs the RPC event loop on the calling thread, so it belongs to the
// thread that connected it and takes one call at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "connection/client_connection.h"
#include "foundation/text_utils.h"

namespace vorlix {

class BrokerConnectionContext;

class BrokerClientConnection : public ClientConnection {
 public:
  // Makes a new, unconnected connection for a data server of the given protocol.
  using ConnectionMaker = std::function<std::unique_ptr<ClientConnection>(ClientWireProtocol)>;

  // Opens binary or Cap'n Proto connections as the orchestrator says.
  BrokerClientConnection();
  explicit BrokerClientConnection(ConnectionMaker maker);
  ~BrokerClientConnection() override;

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
  // Polls the data-server connections in turn, starting after the one that delivered
  // last, until one delivers or the time-out has passed.
  uint64_t poll(QZEvent& event, int64_t timeoutMilliseconds) override;
  void setVector(const NodePath& path, const void* data, QZVectorElementType_enum elementType,
                 uint64_t elementCount, SetValueMode mode) override;
  void subscribe(const NodePath& path) override;
  std::vector<std::string> unsubscribe(const NodePath& path) override;
  bool asyncSubscribe(const NodePath& path, bool subscribe, uint32_t tag) override;
  void getValueAsPollData(const NodePath& path) override;
  bool checksServerRevision() const override;
  // Told to every data-server connection open when the outermost poll begins.
  void beginPoll() override;
  void endPoll() override;
  // What every data-server connection dropped.
  std::vector<std::string> takeDroppedPaths() override;

 protected:
  // The data-server connection of the device or server node the path names,
  // asking the orchestrator when there is none yet.
  ClientConnection& connectionFor(const NodePath& path);
  // The link to the orchestrator with the data-server connections it opened;
  // throws while not connected.
  BrokerConnectionContext& ensureConnection() const;

 private:

  ConnectionMaker maker_;
  QZAPIVersion_enum apiLevel_ = QZ_API_LEVEL_6;
  std::unique_ptr<BrokerConnectionContext> context_;
  size_t nextPoll_ = 0;
  // Polls of the caller running.
  int pollsRunning_ = 0;
};

// The connection the broker opens for a data server: a CapnProtoConnection for
// capnp, a BinmsgConnection for binmsg.
std::unique_ptr<ClientConnection> makeServerConnection(ClientWireProtocol protocol);

}  // namespace vorlix
