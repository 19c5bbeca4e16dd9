// The binary message protocol over one TCP connection, run on the caller's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "connection/binmsg/io_session_raw.h"
#include "connection/binmsg/message_type.h"
#include "connection/binmsg/session_raw_sequence.h"
#include "connection/client_connection.h"
#include "foundation/deadline.h"
#include "foundation/time_tracker.h"
#include "foundation/version_triple.h"

namespace vorlix {

class ScopeFrameAssembler;

// Every wait of the connection; tests shorten them.
struct BinmsgTimeouts {
  std::chrono::milliseconds reply = kDefaultReplyTimeout;  // node operations, updates, the acceptance
  std::chrono::milliseconds device{20000};  // device connect and disconnect
  std::chrono::milliseconds sync{60000};    // sync and the end of a transaction
  std::chrono::milliseconds noPoll{10000};  // unpolled values are dropped after it
  std::chrono::milliseconds transactionTimer{500};
  std::chrono::milliseconds scopeContinuation{10000};  // a scope shot that stops arriving
  std::chrono::milliseconds echo{15000};               // the Tamber server's echo
  TransportLimits transport;  // TCP connect, greeting line, stalled writes, read buffers
};

class BinmsgConnection : public ClientConnection {
 public:
  BinmsgConnection();
  explicit BinmsgConnection(const BinmsgTimeouts& timeouts);
  ~BinmsgConnection() override;

  void connect(const std::string& host, uint16_t port, QZAPIVersion_enum level) override;
  void disconnect() override;
  bool isConnected() const override { return transport_ != nullptr; }
  int64_t getIntegerData(const NodePath& path) override;
  void disconnectAndClear() override;
  bool isTamberServer() const override { return tamberServer_; }
  void setCancelCallback(std::weak_ptr<CancelCallback> callback) override { cancelCallback_ = std::move(callback); }
  void setProgressCallback(std::weak_ptr<ProgressCallback> callback) override {
    progressCallback_ = std::move(callback);
  }
  QZAPIVersion_enum apiLevel() const override { return apiLevel_; }
  void updateDevices() override;
  void disconnectDevice(const std::string& deviceSerial) override;
  void sync() override;
  void echoDevice(const std::string& deviceSerial) override;
  void connectDevice(const std::string& deviceSerial, const std::string& interface,
                     const std::string& parameters) override;
  std::vector<std::string> listNodes(const NodePaths& paths, uint32_t flags) override;
  std::string listNodesJson(const NodePaths& paths, uint32_t flags) override;
  bool asyncGetValueAsPollData(const NodePath& path, uint32_t tag) override;
  bool hasHighLevelGetSupport() const override { return highLevelGetSupport_; }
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
  bool hasTransactionSupport() const override { return transactionSupport_; }
  void beginTransaction() override;
  void endTransaction() override;
  uint64_t poll(QZEvent& event, int64_t timeoutMilliseconds) override;
  void setVector(const NodePath& path, const void* data, QZVectorElementType_enum elementType,
                 uint64_t elementCount, SetValueMode mode) override;
  void subscribe(const NodePath& path) override;
  std::vector<std::string> unsubscribe(const NodePath& path) override;
  bool asyncSubscribe(const NodePath& path, bool subscribe, uint32_t tag) override;
  void getValueAsPollData(const NodePath& path) override;
  bool checksServerRevision() const override { return true; }
  std::chrono::milliseconds replyTimeout() const override { return std::chrono::milliseconds(replyMs_.load()); }
  // From any thread: the requests that begin afterwards wait this long for their
  // replies.
  void setReplyTimeout(std::chrono::milliseconds timeout) noexcept { replyMs_ = timeout.count(); }
  void beginPoll() override { ++pollsRunning_; }
  void endPoll() override;
  std::vector<std::string> takeDroppedPaths() override;

  // Inspection and tuning.
  const BinmsgTimeouts& timeouts() const noexcept { return timeouts_; }
  const VersionTriple& serverVersion() const noexcept { return serverVersion_; }
  bool hasAcknowledgedSetValues() const noexcept { return acknowledgedSetValues_; }
  bool hasNewerTransactionFrames() const noexcept { return newerTransactionFrames_; }
  // Sets the reference counter; the next request takes the value after it.
  void setMessageReferenceCounter(uint16_t counter) noexcept { messageReference_ = counter; }
  uint16_t messageReferenceCounter() const noexcept { return messageReference_; }
  const ReceiveDeque& receiveQueue() const noexcept { return receiveQueue_; }
  // The transport while connected (null otherwise).
  const IoSessionRaw* transport() const noexcept { return transport_.get(); }
  // Longest byte array setBinaryData sends for a path of `pathBytes` bytes: the
  // whole frame must stay within the largest frame the protocol carries.
  static uint64_t maxBinaryDataBytes(size_t pathBytes) noexcept;

  static const std::string& clientLine(QZAPIVersion_enum level, bool tamberServer);

 private:
  struct TimerResolutionHolder {
    TimerResolutionHolder();
    ~TimerResolutionHolder();
  };
  enum class NumericKind { integer, real, complex };
  struct NumericReply {
    uint16_t valueType = 0;
    double real = 0;
    int64_t integer = 0;
    std::complex<double> complex;
  };

  void checkConnected() const;
  void verifySupportedApiLevel(QZAPIVersion_enum level) const;
  std::unique_ptr<IoSessionRaw> createSocket(const std::string& host, uint16_t port) const;
  bool sendHelloMsg(QZAPIVersion_enum level, VersionTriple& serverVersion);
  void checkBinaryHelloMsg(const SessionRawSequence& frame) const;
  void clearReceiveQueue() noexcept;

  void appendStringToMessage(const std::string& text);
  uint16_t nextReference();
  void send(MessageType type, uint16_t reference);
  void sendUnflushed(MessageType type, uint16_t reference);
  void readFrames();
  void flush();
  template <class Operation>
  decltype(auto) guardTransport(Operation&& operation);

  // Whether the reply wait drops unpolled data after the no-poll time.
  enum class UnpolledData { dropAfterNoPollTime, keep };
  UniqueSessionRawSequence pollAndWaitForMsgRef(uint16_t reference, std::chrono::milliseconds timeout,
                                                UnpolledData unpolled = UnpolledData::dropAfterNoPollTime);
  // Reads the socket; true when frames were appended to the receive queue.
  bool readNewFrames();
  // Waits on the socket for frames, at most until the time on the connection's tracker.
  void waitForFrames(int64_t untilNanoseconds);
  void reportAsyncErrors(uint16_t reference);
  // Why unconsumed frames are dropped. The warning says so; subscription values
  // dropped for any reason but a sync are lost (takeDroppedPaths).
  enum class DropReason { noPoll, readBound, readBoundInPoll, sync };
  // Drops every unconsumed frame after the poll position but the awaited reply's.
  void dropPendingData(uint16_t sparedReference, DropReason reason);
  // Drops the oldest unconsumed frames after the poll position but the awaited
  // reply's, until what frames hold in the read buffers is at most half the
  // transport's bound.
  void dropOldestPendingData(uint16_t sparedReference);
  // Marks one frame consumed; the path of a subscription value goes into `paths`.
  // True when the frame was a subscription value.
  static bool dropFrame(SessionRawSequence& frame, std::unordered_set<std::string>& paths);
  void reportDrop(DropReason reason, bool valuesDropped, const std::unordered_set<std::string>& paths);
  // While a request waits outside a poll: drops the unpolled data, sparing the
  // awaited reply, when nobody has polled for the no-poll time, or earlier when
  // unconsumed frames hold the transport's read bound (reading would wait for
  // them, and the reply with it).
  void dropUnpolledDataIfDue(uint16_t awaitedReference);
  // While a request's reply is not queued and unconsumed frames hold the read
  // bound (inside a poll, where dropUnpolledDataIfDue drops nothing): drops the
  // oldest of them, so that reading goes on and the reply arrives.
  void makeRoomForReply(uint16_t awaitedReference);
  void subscribeImpl(const NodePath& path, bool subscribe);
  void noteSubscription();
  void awaitAck(uint16_t reference, MessageType ack, std::chrono::milliseconds timeout);
  void checkTransactionTimer();
  UniqueSessionRawSequence getValueFrame(const NodePath& path);
  UniqueSessionRawSequence requestListing(MessageType request, MessageType reply, const NodePaths& paths,
                                          uint32_t flags);
  void getDoubleIntegerData(const NodePath& path, double* asDouble, int64_t* asInteger);
  std::optional<NumericReply> setNumeric(const NodePath& path, NumericKind kind, std::complex<double> real,
                                         int64_t integer, SetValueMode mode);
  NumericReply processSetNumericReply(uint16_t reference, const std::string& path, NumericKind kind);
  uint32_t handleSetBytesStatus(const SessionRawSequence& ack, const std::string& path,
                                const std::vector<uint8_t>& bytes) const;
  UniqueSessionRawSequence receiveNodeCount(uint16_t reference);
  std::vector<std::unique_ptr<LazyNodeEvent>> receiveNodeData(uint16_t reference);
  uint64_t scanVectorAcks(uint16_t reference, uint32_t& errorCode);
  void syncDataServer();
  void syncTamber();
  void echoTamber(const std::vector<std::string>& names);
  void waitResponseTamber(const std::vector<std::string>& names, uint32_t expected);

  std::weak_ptr<CancelCallback> cancelCallback_;
  std::weak_ptr<ProgressCallback> progressCallback_;
  QZAPIVersion_enum apiLevel_ = QZ_API_LEVEL_1;
  std::unique_ptr<IoSessionRaw> transport_;
  ReceiveDeque receiveQueue_;
  ReceiveDequeCursor errorCursor_;
  ReceiveDequeCursor replyCursor_;
  ReceiveDequeCursor pollCursor_;
  uint16_t messageReference_ = 0;
  std::shared_ptr<TimeTracker> timeTracker_;
  std::map<std::string, std::unique_ptr<ScopeFrameAssembler>> scopeAssemblers_;
  Deadline noPollDeadline_;
  Deadline transactionTimer_;
  bool tamberServer_ = false;
  bool transactionSupport_ = false;
  bool newerTransactionFrames_ = false;
  bool highLevelGetSupport_ = false;
  bool acknowledgedSetValues_ = false;
  bool firstSubscriptionPending_ = true;
  // Polls of the caller running (beginPoll, endPoll).
  int pollsRunning_ = 0;
  // Paths of the subscription values dropped unpolled since takeDroppedPaths.
  std::unordered_set<std::string> droppedPaths_;
  TimerResolutionHolder timerResolution_;
  BinmsgTimeouts timeouts_;
  // The reply time-out, which setReplyTimeout changes (timeouts_.reply is the first).
  std::atomic<std::chrono::milliseconds::rep> replyMs_;
  VersionTriple serverVersion_;
};

}  // namespace vorlix
