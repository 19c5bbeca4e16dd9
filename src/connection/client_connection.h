// The one interface through which a client session talks to a data server,
// whatever wire protocol carries it.
#pragma once

#include <chrono>
#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nodedata/qz_api_version.h"
#include "foundation/vector_element_type.h"

namespace vorlix {

class NodePath;
class NodePaths;
struct QZEvent;

// How a set treats its reply.
enum class SetValueMode : int32_t {
  normal = 0,         // wait for the reply
  sync = 1,           // the synchronous variant; the acknowledged value is returned
  async = 2,          // do not wait
  transactional = 3,  // queued in the open transaction
};

// One node value received in the reply of a high-level get, converted into an event
// record only when asked.
class LazyNodeEvent {
 public:
  virtual ~LazyNodeEvent() = default;
  // Fills the record; returns the number of valid bytes in its data area.
  virtual uint64_t populate(QZEvent& event) const = 0;
};

class CancelCallback {
 public:
  virtual ~CancelCallback() = default;
  virtual bool cancelRequested() = 0;
};

class ProgressCallback {
 public:
  virtual ~ProgressCallback() = default;
  virtual void progress(double fraction) = 0;
};

// How long a request waits for its reply unless its connection says otherwise.
inline constexpr std::chrono::milliseconds kDefaultReplyTimeout{15000};

class ClientConnection {
 public:
  ClientConnection() = default;
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  virtual ~ClientConnection() = default;
  virtual void connect(const std::string& host, uint16_t port, QZAPIVersion_enum level) = 0;
  virtual void disconnect() = 0;
  virtual bool isConnected() const = 0;
  virtual int64_t getIntegerData(const NodePath& path) = 0;
  virtual void disconnectAndClear() = 0;
  virtual bool isTamberServer() const = 0;
  virtual void setCancelCallback(std::weak_ptr<CancelCallback> callback) = 0;
  virtual void setProgressCallback(std::weak_ptr<ProgressCallback> callback) = 0;
  virtual QZAPIVersion_enum apiLevel() const = 0;
  virtual void updateDevices() = 0;
  virtual void disconnectDevice(const std::string& deviceSerial) = 0;
  virtual void sync() = 0;
  virtual void echoDevice(const std::string& deviceSerial) = 0;
  virtual void connectDevice(const std::string& deviceSerial, const std::string& interface,
                             const std::string& parameters) = 0;
  virtual std::vector<std::string> listNodes(const NodePaths& paths, uint32_t flags) = 0;
  virtual std::string listNodesJson(const NodePaths& paths, uint32_t flags) = 0;
  virtual bool asyncGetValueAsPollData(const NodePath& path, uint32_t tag) = 0;
  virtual bool hasHighLevelGetSupport() const = 0;
  virtual std::vector<std::unique_ptr<LazyNodeEvent>> getNodeEvents(const NodePaths& paths, uint32_t flags) = 0;
  virtual void getSample(const NodePath& path, void* buffer, uint64_t bufferSize, uint16_t valueType) = 0;
  virtual double getDoubleData(const NodePath& path) = 0;
  virtual std::complex<double> getComplexData(const NodePath& path) = 0;
  virtual std::vector<uint8_t> getBinaryData(const NodePath& path) = 0;
  virtual std::optional<double> setDoubleData(const NodePath& path, double value, SetValueMode mode) = 0;
  virtual std::optional<std::complex<double>> setComplexData(const NodePath& path, std::complex<double> value,
                                                             SetValueMode mode) = 0;
  virtual std::optional<int64_t> setIntegerData(const NodePath& path, int64_t value, SetValueMode mode) = 0;
  virtual void setBinaryData(const NodePath& path, const std::vector<uint8_t>& bytes, SetValueMode mode) = 0;
  virtual void setString(const NodePath& path, const std::string& text, SetValueMode mode) = 0;
  virtual bool hasTransactionSupport() const = 0;
  virtual void beginTransaction() = 0;
  virtual void endTransaction() = 0;
  // One subscription value per call. Returns the number of valid bytes written into
  // the record's data area; a value type of 0 means that nothing arrived in time. A
  // value frame whose data does not decode fails with its decoder's exception,
  // marked by markUndecodableValue (connection/undecodable_value.h); the event then
  // holds the frame's path and value type.
  virtual uint64_t poll(QZEvent& event, int64_t timeoutMilliseconds) = 0;
  virtual void setVector(const NodePath& path, const void* data, QZVectorElementType_enum elementType,
                         uint64_t elementCount, SetValueMode mode) = 0;
  virtual void subscribe(const NodePath& path) = 0;
  virtual std::vector<std::string> unsubscribe(const NodePath& path) = 0;
  virtual bool asyncSubscribe(const NodePath& path, bool subscribe, uint32_t tag) = 0;
  virtual void getValueAsPollData(const NodePath& path) = 0;
  virtual bool checksServerRevision() const = 0;
  // How long a request waits for its reply.
  virtual std::chrono::milliseconds replyTimeout() const { return kDefaultReplyTimeout; }
  // The caller's poll begins and ends (calls nest). While one runs, what the
  // subscriptions bring is being taken: a request made meanwhile, such as the read
  // of a device's time base for a value just polled, does not drop it as unpolled,
  // unless unconsumed values fill the connection's memory bound: then the oldest
  // go, so that the reply behind them can be read. Its end counts as the caller's
  // latest poll, also when the connection did not hear of its beginning.
  virtual void beginPoll() {}
  virtual void endPoll() {}
  // The paths (as the values named them, each once) of subscription values that the
  // connection dropped unpolled to bound its memory since the last call: their
  // holes lie before every value that a poll returns afterwards. Callers take them
  // after each poll, so that the next value of each path is marked as following a
  // loss.
  virtual std::vector<std::string> takeDroppedPaths() { return {}; }
};

}  // namespace vorlix
