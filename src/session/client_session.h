// ClientSession: one logical connection to one data server. Every node operation
// of the facades and the modules passes through one: it writes the command log,
// drives its ClientConnection, polls streamed values into node data and caches
// what it learns about the devices. A session serves one thread at a time.
#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "nodedata/core_node_tree.h"
#include "nodedata/core_samples.h"
#include "nodedata/qz_api_version.h"
#include "foundation/vector_element_type.h"
#include "session/client_command.h"
#include "session/command_logger.h"
#include "session/path_value_types.h"
#include "session/reply_tracker.h"

namespace vorlix {

class CancelCallback;
class ClientConnection;
class Deadline;
class DeviceTimestampTable;
class NodePath;
class NodePaths;
class NodePostProcessor;
class NodeProps;
class PollStorage;
class ProgressCallback;
class QzNode;
class TimeTracker;
enum class SetValueMode : int32_t;
struct QZEvent;

// Poll flags: bits of the flags word of poll and pollAndAppend.
inline constexpr uint32_t kPollFlagDefault = 0x0000;
inline constexpr uint32_t kPollFlagAlign = 0x0002;  // beside FILL 1, THROW 4, DETECT 8 of node data

// Throws QZException "Recording time must be finite." for NaN and infinities and
// "Recording time must be positive." for 0 or less.
void checkPollDuration(double recordingTimeSeconds);
// The recording time in nanoseconds, truncated toward zero and saturated at the
// ends of the int64 range (about 292 years); throws QZException "Recording time
// must be finite." for NaN and infinities.
int64_t recordingTimeNanoseconds(double recordingTimeSeconds);
// The wait for the next event that keeps a poll within its recording time: the
// caller's time-out, or the time left until `deadline` (whole milliseconds,
// rounded up; 0 once it has passed) when that is shorter.
int64_t waitMilliseconds(const Deadline& deadline, int64_t timeoutMilliseconds);

// What ClientSession::pollValue brought.
struct PolledValue {
  enum Check {
    none,     // nothing arrived in time
    fits,     // a value to take
    lost,     // a value dropped as lost, with a warning: the event holds its path and value type, count 0
    retyped,  // a value to take; the earlier values of its path were of another type (see pollValue)
  };
  uint64_t bytes = 0;  // valid data bytes of the event
  Check check = none;
  std::string key;           // the event's path in lower case, when something arrived
  uint32_t earlierType = 0;  // retyped: the value type of the path's earlier values
  // Paths (lower case) of values that the connection dropped unpolled before this
  // call's value, to bound its memory (ClientConnection::takeDroppedPaths): the
  // next value of each follows a loss.
  std::vector<std::string> lostBefore;
};

class ClientSession {
 public:
  // Time limits of the high-level get when the server has no get of its own.
  static constexpr int64_t kGetOverallLimitMs = 60000;
  static constexpr int64_t kGetIdleLimitMs = 10000;
  // Values of other nodes that such a get takes off the queue wait in the poll
  // holders for the next poll; a holder takes at most this many bytes of them
  // between two polls before its older values are dropped, so that a session
  // that never polls does not grow without bound.
  static constexpr uint64_t kMaxHandedOffBytes = uint64_t{16} << 20;

  // A session over the given connection; nothing is sent before connect. `clock`
  // (monotonic nanoseconds; the system's when empty) is the session's own clock:
  // it measures the recording time of polls and the limits of the high-level get,
  // and ages tracked requests.
  ClientSession(std::string host, uint16_t port, std::unique_ptr<ClientConnection> connection,
                QZAPIVersion_enum apiLevel, std::function<int64_t()> clock = {});
  // The same over a new binary-protocol connection.
  ClientSession(std::string host, uint16_t port, QZAPIVersion_enum apiLevel);
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // ---- Lifecycle
  // Connects the connection unless it is connected already, forgetting what the
  // session learnt of the devices before (time bases, demodulator rates, device
  // timestamps): the new connection may lead to other devices. A session whose
  // connection was lost first drops what disconnect drops, so that no value of
  // the old server reaches the new one's. Failures become QZAPIException
  // (0x8000) naming host and port (and the API level when the level was
  // refused); the session stays open.
  void connect();
  // Drops the transport, queued values, partly received vectors and the data
  // polled but not yet handed out.
  void disconnect();
  bool isOpen() const noexcept { return open_; }

  // The command log: opens (creates or empties) the file and selects the
  // commands by mask; throws QZException "Cannot open log file.".
  void enableLogging(uint32_t mask, const std::string& fileName);
  void disableLogging();
  // 0 Telnet, 1 MATLAB, 2 Python, 3 .NET.
  void setLogFormat(int32_t style);

  QZAPIVersion_enum apiLevel() const noexcept { return apiLevel_; }
  const std::string& host() const noexcept { return host_; }
  uint16_t port() const noexcept { return port_; }
  bool checksServerRevision() const;
  ClientConnection& connection() noexcept { return *connection_; }

  // ---- Reads (paths already normalised)
  double getDouble(const NodePath& path);
  int64_t getInt(const NodePath& path);
  std::complex<double> getComplex(const NodePath& path);
  std::vector<uint8_t> getByte(const NodePath& path);
  // Every received byte, zero bytes included.
  std::string getString(const NodePath& path);
  // Only for demodulator paths ("/demods/" in any letter case); otherwise
  // QZAPIException "getSample is only supported for demod samples.".
  CoreDemodSample getSample(const NodePath& path);
  CoreDioSample getDio(const NodePath& path);
  CoreAuxInSample getAuxInSample(const NodePath& path);
  // The value arrives later as poll data.
  void getAsEvent(const NodePath& path);
  bool asyncGetValueAsPollData(const NodePath& path, uint32_t tag);
  std::vector<std::string> listNodes(const NodePaths& paths, uint32_t flags);
  std::string listNodesJson(const NodePaths& paths, uint32_t flags);

  // ---- Writes
  void setDouble(const NodePath& path, double value);
  void setInt(const NodePath& path, int64_t value);
  void setComplex(const NodePath& path, std::complex<double> value);
  // More than 0xFFFFFFFF bytes throw ApiLengthException before anything is sent.
  void setByte(const NodePath& path, const std::vector<uint8_t>& bytes);
  void setString(const NodePath& path, const std::string& text);
  // The acknowledged value, or the requested one when the server sends none.
  double syncSetDouble(const NodePath& path, double value);
  int64_t syncSetInt(const NodePath& path, int64_t value);
  void syncSetByte(const NodePath& path, const std::vector<uint8_t>& bytes);
  void syncSetString(const NodePath& path, const std::string& text);
  void asyncSetDouble(const NodePath& path, double value);
  void asyncSetInt(const NodePath& path, int64_t value);
  void asyncSetByteArray(const NodePath& path, const std::vector<uint8_t>& bytes);
  void asyncSetString(const NodePath& path, const std::string& text);
  // Queued in the open transaction; set at once on a connection without
  // transaction support.
  void transactionalSetDouble(const NodePath& path, double value);
  void transactionalSetInt(const NodePath& path, int64_t value);
  void transactionalSetComplex(const NodePath& path, std::complex<double> value);
  void transactionalSetBytes(const NodePath& path, const std::vector<uint8_t>& bytes);
  // The elements are the caller's and are not copied unless the node's value
  // preprocessor converts them.
  void setVector(const NodePath& path, const void* data, QZVectorElementType_enum elementType, uint64_t count);
  void transactionalSetVector(const NodePath& path, const void* data, QZVectorElementType_enum elementType,
                              uint64_t count);

  // ---- Transactions, subscriptions, devices
  // Both do nothing on a connection without transaction support.
  void beginTransaction();
  void endTransaction();
  // Reads the time base of the path's device first when it is not known yet,
  // before the stream starts (see readTimeBaseAhead). Each request waits its own
  // reply time-out. When the read times out, the connection's time-out error is
  // thrown and the subscription is not sent: a server that stopped answering is
  // given up on after one reply time-out.
  void subscribe(const NodePath& path);
  // Also drops the data of the unsubscribed nodes polled but not handed out.
  void unsubscribe(const NodePath& path);
  // Sends the subscription and waits for nothing; the time base of the path's
  // device is read when its first value is polled, and a failure of that read
  // leaves the poll (the value is lost).
  void asyncSubscribe(const NodePath& path, uint32_t tag);
  // True when the answer comes later, as a reply (value type 50) with the tag
  // among the polled values; false when the connection unsubscribed at once (the
  // Tamber server has no tagged requests).
  bool asyncUnsubscribe(const NodePath& path, uint32_t tag);
  // These three do nothing while the connection has no transport.
  void connectDevice(const std::string& serial, const std::string& interface, const std::string& parameters);
  void disconnectDevice(const std::string& serial);
  void updateDevices();
  void echoDevice(const std::string& serial);
  void sync();
  void setCancelCallback(std::weak_ptr<CancelCallback> callback);
  void setProgressCallback(std::weak_ptr<ProgressCallback> callback);

  // ---- Polling
  // Polls for the recording time (seconds, > 0) and hands out what arrived, one
  // node per path; a vector still incomplete stays for the next call. Each wait
  // for an event lasts at most the time-out and ends with the recording time.
  CoreNodeTree poll(double recordingTimeSeconds, int64_t timeoutMilliseconds, uint32_t flags);
  // At most one event as a node; a QzNodeNone when nothing came.
  std::shared_ptr<QzNode> pollEvent(int64_t timeoutMilliseconds);
  // At most one event into the caller's record; returns its valid data bytes.
  uint64_t pollDataEx(QZEvent& event, int64_t timeoutMilliseconds);
  // At most one event into the caller's record, for module threads and the
  // session's own polls: a value that cannot be node data of its path does not
  // reach the caller as a value. A frame that does not decode, or whose value type
  // is not the one the frames of its path agree on (PathValueTypes), is dropped:
  // the warning "A value of 'PATH' was dropped as lost: ..." and `lost`. `retyped`
  // tells that the frames before it were the faulty ones: the caller drops what it
  // holds of the path's earlier values, with that warning for their type
  // (wrongValueTypeText of `earlierType`) unless it dropped them already, takes
  // this one as the first of the path and counts the earlier ones as lost. Other
  // failures of the connection pass on.
  PolledValue pollValue(QZEvent& event, int64_t timeoutMilliseconds);
  // Appends what arrives during the recording time to the caller's tree.
  void pollAndAppend(double recordingTimeSeconds, int64_t timeoutMilliseconds, CoreNodeTree& tree, uint32_t flags);
  void execute(ClientCommand& command);

  // ---- High-level get: the current values of the nodes of a path list
  // (wildcards allowed) as node data, one node per node that delivered a value.
  std::vector<std::unique_ptr<QzNode>> get(const NodePaths& paths, uint32_t flags);
  std::vector<std::unique_ptr<QzNode>> getViaLazyEvents(const NodePaths& paths, uint32_t flags);
  std::vector<std::unique_ptr<QzNode>> getByPolling(const NodePaths& paths, int64_t overallLimitMs,
                                                    int64_t idleLimitMs, uint32_t flags);

  // ---- Device information
  // Seconds per timestamp tick of the device of a path (of the server's own
  // clock below "/qz/" and "/session/"); read once per base path and connection.
  // Only a usable time base (positive and finite) is kept: a failed read passes
  // its failure on, a value that gives none throws QZAPIException naming the node
  // and the value, and either way the next call asks the server again.
  double getTimeBase(const std::string& path);
  // Highest demodulator sample rate of the device of a path; read once per device
  // and connection. A failed read passes its failure on; an unusable rate (0,
  // negative, not finite) is returned and not kept. Either way the next call asks
  // again.
  double getMaxDemodRate(const std::string& path);
  // The family name of the device of a path ("" for paths not below a device).
  std::string getDeviceFamilyFromPath(const std::string& path);

  // ---- RT program upload from a MEM file to "/<device>/cpus/0/program".
  void programRt(const std::string& device, const std::string& fileName);

  // ---- State shared with the client commands and modules
  int64_t lastPollAndAppendTime() const noexcept { return lastPollAndAppendTime_; }
  ReplyTracker& replyTracker() noexcept { return replyTracker_; }
  DeviceTimestampTable& deviceTimestamps() noexcept { return *deviceTimestamps_; }
  const std::shared_ptr<TimeTracker>& timeTracker() const noexcept { return timeTracker_; }
  // Paths with data polled but not yet handed out.
  size_t pollHolderCount() const noexcept { return pollHolders_.size(); }
  size_t deserializerCount() const { return commandProcessor_.deserializerCount(); }

 private:
  using PollHolders = std::map<std::string, std::shared_ptr<QzNode>>;

  void setByteImpl(const NodePath& path, const std::vector<uint8_t>& bytes, SetValueMode mode);
  void setVectorImpl(const NodePath& path, const void* data, QZVectorElementType_enum elementType, uint64_t count,
                     SetValueMode mode);
  bool transactional();
  // What disconnect drops: the connection's transport and queued frames, partly
  // received vectors, the data polled but not handed out and what the session
  // noted of the polled paths.
  void dropReceived();
  // Reads the time base of the device of a path about to be subscribed, unless
  // known: once its stream runs, the reply waits behind the stream's data, inside
  // the first poll. Only a time-out is thrown (ApiTimeoutException); any other
  // failure is left to the path's first value, which asks again.
  void readTimeBaseAhead(const NodePath& path);
  // Reads the time base of a base path from the server and keeps it when usable;
  // otherwise throws (see getTimeBase).
  double readTimeBase(const std::string& base);
  // The time base for the first node of a lower-case path (getTimeBase), with
  // what the node post-processor will need of the device read as well; their
  // failures pass, so that no node is made with a time base that is not the
  // device's.
  double timeBaseForNewNode(const std::string& key, uint32_t valueType);

  // An asynchronous reply in the event buffer goes to the reply tracker, never into
  // node data; true when the event was one.
  bool takeAsyncReply(uint64_t dataBytes);
  // Where a poll stands: seconds since it started and seconds left of its
  // recording time.
  struct PollTime {
    double elapsed = 0;
    double remaining = 0;
  };
  // One polled event of the event buffer, of the lower-case path `key`, into its
  // poll holder; true when the
  // holder was made for it. During a poll (`time` given) the holder has room for
  // what its stream brings in the rest of the poll. A value that cannot be stored
  // (appendOrDrop) is dropped and counted as lost; a holder made for it is not
  // kept, so that the holder takes the type of the values that can.
  bool storeInPollHolder(const std::string& key, uint64_t dataBytes, uint32_t flags, const PollTime* time = nullptr);
  // A value of the path was dropped: its holder, or else its next one, carries the
  // loss flag. True when the holder exists and throws on sample loss (poll flag
  // THROW): the caller raises QZAPISampleLoss once it has dealt with the value it
  // polled.
  bool noteLoss(const std::string& key);
  // Losses noted when the polled value they came with has been dealt with.
  class PendingLosses;
  // The earlier values of the path were of another type (PolledValue::retyped): its
  // holder goes, and the next one starts with the loss flag. Unless they were
  // dropped already, a warning tells.
  void dropEarlierValues(const PolledValue& polled);
  // A node for the event of the lower-case path `key`, with the poll flags; the
  // key and the node.
  std::pair<std::string, std::shared_ptr<QzNode>> makeNodeForEvent(std::string key, const QZEvent& event,
                                                                   uint32_t flags, uint64_t chunkCount);
  // makeNodeForEvent for the value in the event buffer, with one chunk. When the
  // node cannot be made (its device's time base cannot be read), the failure
  // passes and the value is lost: the next node of the path starts with the loss
  // flag.
  std::pair<std::string, std::shared_ptr<QzNode>> makeNodeForPolledValue(const std::string& key, uint32_t flags);
  void notePolledNode(const PollHolders::value_type& holder);
  CoreNodeTree collectPolledNodes();
  // Applies the alignment passes to the holders; true when all are aligned.
  bool alignPollHolders();
  void stampUntimestamped(QzNode& node, const std::string& key);
  // One device-information read of a double through the command log.
  double readDeviceDouble(const std::string& node);
  void storeGetEvent(uint64_t dataBytes, std::map<std::string, std::unique_ptr<QzNode>>& results,
                     std::set<std::string>& pending);
  // A value of another node that the high-level get took off the queue, kept for
  // the next poll; never throws.
  void handOffToPollHolder(uint64_t dataBytes, const std::string& key) noexcept;
  void handleGetEvent(uint64_t dataBytes, ReplyTracker& tracker, std::map<std::string, std::unique_ptr<QzNode>>& results,
                      std::set<std::string>& pending);
  uint32_t nextGetTag() noexcept;

  // Members in the order in which they are built and released in reverse.
  std::unique_ptr<ClientConnection> connection_;
  std::string host_;
  uint16_t port_;
  QZAPIVersion_enum apiLevel_;
  bool open_ = false;
  std::map<std::string, double> timeBases_;
  std::map<std::string, double> maxDemodRates_;
  int64_t lastPollAndAppendTime_;
  // Holds the command-log file and the line being written.
  CommandLogger commandLogger_;
  std::unique_ptr<QZEvent> eventBuffer_;
  uint32_t getTagCounter_ = 0;
  std::shared_ptr<TimeTracker> timeTracker_;
  ReplyTracker replyTracker_;
  std::unique_ptr<DeviceTimestampTable> deviceTimestamps_;
  PollHolders pollHolders_;
  // Paths whose value was dropped before they had a holder: their next holder
  // starts with the loss flag (and raises QZAPISampleLoss when made to throw on
  // sample loss).
  std::set<std::string> lossBeforeHolder_;
  // The value type of each polled path, as its frames agree on it.
  PathValueTypes valueTypes_;
  std::unique_ptr<PollStorage> pollStorage_;
  // Bytes of events that the high-level get handed to each poll holder since the
  // last poll, and whether that overflow was reported.
  std::map<std::string, uint64_t> handedOffBytes_;
  bool handOffOverflowReported_ = false;
  NodeProps* nodeProps_;
  std::unique_ptr<NodePostProcessor> postProcessor_;
  detail::ClientCommandProcessor commandProcessor_;
};

}  // namespace vorlix
