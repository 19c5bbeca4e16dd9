// An in-process ClientConnection for session tests: it records every call, answers
// from scripted values and a queue of scripted events, and throws injected
// failures. It never touches the network.
#pragma once

#include <complex>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection/client_connection.h"

namespace vorlix::testsupport {

// A received value in compact form; the fake writes it into the poller's record.
struct ScriptedEvent {
  uint32_t valueType = 0;
  uint32_t count = 0;
  std::string path;
  std::vector<uint8_t> data;
  // Valid bytes reported with the event; the data size when not given.
  std::optional<uint64_t> reportedBytes;
};

ScriptedEvent doubleEvent(const std::string& path, double value);                        // type 1
ScriptedEvent timestampedDoubleEvent(const std::string& path, uint64_t timestamp, double value);  // type 32
// Demodulator samples (type 3) at the timestamps, x = the timestamp.
ScriptedEvent demodEvent(const std::string& path, const std::vector<uint64_t>& timestamps);
struct ReplyRecord {
  uint16_t command = 6;
  uint16_t resultCode = 0;
  uint32_t tag = 0;
};
ScriptedEvent asyncReplyEvent(const std::string& path, const std::vector<ReplyRecord>& records);  // type 50

// One block of a vector transfer.
struct VectorBlockSpec {
  uint32_t valueType = 67;
  uint64_t timestamp = 1000;
  uint32_t blockNumber = 0;
  uint64_t totalElements = 0;
  uint64_t blockOffset = 0;
  uint8_t elementType = 5;  // double
  bool last = false;
  uint32_t extraHeaderInfo = 0;
  std::vector<uint8_t> elements;  // the block's bytes
  // Element count written into the block; elements.size() / element size when not given.
  std::optional<uint32_t> blockElements;
};
ScriptedEvent vectorBlockEvent(const std::string& path, const VectorBlockSpec& spec);
// A vector of doubles split into blocks of at most `perBlock` elements.
std::vector<ScriptedEvent> doubleVectorEvents(const std::string& path, const std::vector<double>& values,
                                              size_t perBlock, uint64_t timestamp = 1000, uint32_t valueType = 67);
// The blocks (one-block events) as one event, each at the start of its slot of
// kQZVectorDataStride bytes (a block's bytes beyond its slot are cut); the last
// one keeps all.
ScriptedEvent inOneEvent(const std::vector<ScriptedEvent>& blocks);
// The one-block event with another element count written into its block.
ScriptedEvent claiming(ScriptedEvent event, uint32_t blockElements);

class FakeClientConnection : public ClientConnection {
 public:
  FakeClientConnection();
  ~FakeClientConnection() override;

  // ---- What the test sets up
  bool connected = false;
  bool transactionSupport = true;
  bool highLevelGetSupport = false;
  bool tamberServer = false;
  bool revisionCheck = true;
  // Whether asyncGetValueAsPollData reports a tagged request.
  bool taggedGets = true;
  std::map<std::string, double> doubles;
  std::map<std::string, int64_t> integers;
  std::map<std::string, std::complex<double>> complexes;
  std::map<std::string, std::vector<uint8_t>> bytes;
  // Node listings by the path list asked for.
  std::map<std::string, std::vector<std::string>> listings;
  std::vector<std::string> unsubscribeResult;
  // The acknowledged value of sync sets; none when not given.
  std::optional<double> acknowledgedDouble;
  std::optional<int64_t> acknowledgedInteger;
  // Events the next polls return, in order.
  std::deque<ScriptedEvent> events;
  // Events that getNodeEvents returns.
  std::vector<ScriptedEvent> nodeEvents;
  // Called for each tagged get request, e.g. to queue its answer.
  std::function<void(const std::string& path, uint32_t tag)> onAsyncGet;
  // The sample that getSample copies into the caller's buffer.
  std::vector<uint8_t> sample;
  // The session's clock (nanoseconds), when the test gives it one: a poll that
  // finds no event then takes its whole time-out on that clock at once (a
  // millisecond when the time-out is 0) instead of sleeping, so that a timed loop
  // takes every queued event and ends the same however busy the machine is.
  int64_t* clock = nullptr;
  // What replyTimeout answers.
  std::chrono::milliseconds reply = kDefaultReplyTimeout;

  // Makes the next call of the operation (as named in calls) throw.
  void failNext(const std::string& operation, std::function<void()> thrower);

  // ---- What the test reads back: one text per call, "operation path [value] [mode]".
  std::vector<std::string> calls;
  // Vectors written: element type, count and bytes.
  struct WrittenVector {
    std::string path;
    QZVectorElementType_enum elementType;
    uint64_t count;
    std::vector<uint8_t> bytes;
    SetValueMode mode;
  };
  std::vector<WrittenVector> vectors;
  std::vector<std::vector<uint8_t>> binaryWrites;
  size_t pollCalls = 0;
  std::vector<int64_t> pollTimeouts;
  std::vector<uint32_t> getTags;
  // Calls whose operation name equals the text.
  size_t count(const std::string& operation) const;

  // ---- ClientConnection
  void connect(const std::string& host, uint16_t port, QZAPIVersion_enum level) override;
  void disconnect() override;
  bool isConnected() const override { return connected; }
  int64_t getIntegerData(const NodePath& path) override;
  void disconnectAndClear() override;
  bool isTamberServer() const override { return tamberServer; }
  void setCancelCallback(std::weak_ptr<CancelCallback> callback) override;
  void setProgressCallback(std::weak_ptr<ProgressCallback> callback) override;
  QZAPIVersion_enum apiLevel() const override { return level_; }
  void updateDevices() override;
  void disconnectDevice(const std::string& deviceSerial) override;
  void sync() override;
  void echoDevice(const std::string& deviceSerial) override;
  void connectDevice(const std::string& deviceSerial, const std::string& interface,
                     const std::string& parameters) override;
  std::vector<std::string> listNodes(const NodePaths& paths, uint32_t flags) override;
  std::string listNodesJson(const NodePaths& paths, uint32_t flags) override;
  bool asyncGetValueAsPollData(const NodePath& path, uint32_t tag) override;
  bool hasHighLevelGetSupport() const override { return highLevelGetSupport; }
  std::vector<std::unique_ptr<LazyNodeEvent>> getNodeEvents(const NodePaths& paths, uint32_t flags) override;
  void getSample(const NodePath& path, void* buffer, uint64_t bufferSize, uint16_t valueType) override;
  double getDoubleData(const NodePath& path) override;
  std::complex<double> getComplexData(const NodePath& path) override;
  std::vector<uint8_t> getBinaryData(const NodePath& path) override;
  std::optional<double> setDoubleData(const NodePath& path, double value, SetValueMode mode) override;
  std::optional<std::complex<double>> setComplexData(const NodePath& path, std::complex<double> value,
                                                     SetValueMode mode) override;
  std::optional<int64_t> setIntegerData(const NodePath& path, int64_t value, SetValueMode mode) override;
  void setBinaryData(const NodePath& path, const std::vector<uint8_t>& data, SetValueMode mode) override;
  void setString(const NodePath& path, const std::string& text, SetValueMode mode) override;
  bool hasTransactionSupport() const override;
  void beginTransaction() override;
  void endTransaction() override;
  uint64_t poll(QZEvent& event, int64_t timeoutMilliseconds) override;
  void setVector(const NodePath& path, const void* data, QZVectorElementType_enum elementType,
                 uint64_t elementCount, SetValueMode mode) override;
  void subscribe(const NodePath& path) override;
  std::vector<std::string> unsubscribe(const NodePath& path) override;
  bool asyncSubscribe(const NodePath& path, bool subscribe, uint32_t tag) override;
  void getValueAsPollData(const NodePath& path) override;
  bool checksServerRevision() const override { return revisionCheck; }
  std::chrono::milliseconds replyTimeout() const override { return reply; }

  // Writes a scripted event into a record the way a connection fills one;
  // returns the valid bytes.
  static uint64_t fill(const ScriptedEvent& scripted, QZEvent& event);

 private:
  void record(const std::string& operation, const std::string& text = {});

  QZAPIVersion_enum level_ = QZ_API_LEVEL_6;
  std::map<std::string, std::deque<std::function<void()>>> failures_;
};

std::string modeName(SetValueMode mode);

}  // namespace vorlix::testsupport
