/*
 * Runs a session's lifecycle, its direct reads and writes, transactions, subscriptions and the
 * upload of RT programs. A node operation first writes its entry to the command log and then
 * forwards to the connection, so a request that fails there has already been logged. Two groups of
 * state have different lifetimes: what was learnt of the devices is cleared when connect makes a
 * new connection, while polled data and notes on polled paths go in dropReceived. Transactional
 * calls ask the connection for its support and fall back to plain sets without it.
 */
#include "session/client_session.h"

#include <cstring>
#include <exception>

#include "connection/client_connection.h"
#include "foundation/client_exception.h"
#include "foundation/mem_file.h"
#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "foundation/time_tracker.h"
#include "foundation/value_preprocessor.h"
#include "nodedata/qz_event.h"
#include "nodedata/qz_node.h"
#include "session/client_connection_factory.h"
#include "session/device_timestamp_table.h"
#include "session/node_post_processor.h"
#include "session/node_props.h"
#include "session/node_props_context.h"
#include "session/path_helpers.h"
#include "session/poll_storage.h"
#include "session/qz_event_records.h"

namespace vorlix {

namespace {

// The largest unsigned 32-bit number: setByteImpl accepts an array of exactly 4294967295 bytes and
// throws for one byte more.
constexpr uint64_t kMaxByteArraySize = 0xFFFFFFFFull;
// Size in bytes of the buffer that programRt offers to the file reader, 65535.
constexpr int64_t kRtProgramCapacity = 0xFFFF;

// The memset covers the whole object, padding included. It requires QZEvent to stay a plain
// record: a member with its own constructor would be overwritten.
std::unique_ptr<QZEvent> makeZeroedEvent() {
  auto event = std::make_unique<QZEvent>();
  std::memset(static_cast<void*>(event.get()), 0, sizeof(QZEvent));
  return event;
}

// Copies by range and not as a C string, so zero bytes survive: the bytes 65, 0, 66 give a string
// of length 3.
std::string bytesAsText(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

// Members are built in the order of their declaration in the class, whatever the order of this
// list. The command processor must stay declared after the event buffer and the timestamp table,
// because both pointers are dereferenced to build it. An empty clock selects the time tracker's
// own default.
ClientSession::ClientSession(std::string host, uint16_t port, std::unique_ptr<ClientConnection> connection,
                             QZAPIVersion_enum apiLevel, std::function<int64_t()> clock)
    : connection_(std::move(connection)),
      host_(std::move(host)),
      port_(port),
      apiLevel_(apiLevel),
      lastPollAndAppendTime_(0),
      eventBuffer_(makeZeroedEvent()),
      timeTracker_(clock ? SharedMaker<TimeTracker>::make(TimeTracker::Clock(std::move(clock)))
                         : SharedMaker<TimeTracker>::make()),
      deviceTimestamps_(std::make_unique<DeviceTimestampTable>()),
      pollStorage_(std::make_unique<PollStorage>()),
      nodeProps_(&loadNodePropsContext()),
      postProcessor_(std::make_unique<NodePostProcessor>(*this)),
      commandProcessor_(*this, commandLogger_, replyTracker_, lastPollAndAppendTime_, timeTracker_, *eventBuffer_,
                        apiLevel_, *deviceTimestamps_) {
  // On the clock that later polls report their end on.
  lastPollAndAppendTime_ = timeTracker_->update();
}

ClientSession::ClientSession(std::string host, uint16_t port, QZAPIVersion_enum apiLevel)
    : ClientSession(std::move(host), port, makeClientConnection(ClientWireProtocol::binmsg), apiLevel) {}

ClientSession::~ClientSession() {
  // Destructors are noexcept by default, so an exception that got out of here would end the
  // program through std::terminate.
  try {
    disconnect();
  } catch (...) {
    // Nothing of a failed clean-up can reach the owner of a session being destroyed.
  }
}

void ClientSession::connect() {
  // Open, but without its connection: the connection was lost, or the last
  // connect failed. The session starts from what a disconnect leaves, so that
  // nothing received from the old server (values held for the next poll, a
  // vector partly received, the value types of its paths) joins the new one's.
  if (open_ && !connection_->isConnected()) dropReceived();
  // Set before the attempt and left set when it throws. The next connect then finds an open
  // session without a connection and drops the leftovers first.
  open_ = true;
  // Already connected: the device caches below and the log's connect record stay as they are.
  if (connection_->isConnected()) return;
  // A connection made again may reach another server, or the same serial behind
  // another device: what was learnt of the devices is asked for anew.
  timeBases_.clear();
  maxDemodRates_.clear();
  deviceTimestamps_->clear();
  // Ends with a full stop because the messages continue with a new sentence, as in: host 'lab' and
  // port 8004. Make sure that ...
  const std::string place = "host '" + host_ + "' and port " + std::to_string(port_) + ".";
  // Handlers are tried from top to bottom, so the one for std::exception has to stay last; placed
  // earlier it would also take the specific errors derived from it. What a handler throws is not
  // caught by the handlers beside it and goes straight to the caller.
  try {
    connection_->connect(host_, port_, apiLevel_);
  } catch (const ApiLevelException&) {
    VORLIX_THROW(QZAPIException("Unsupported API level for specified server on " + place +
                                " Make sure that the selected API level " +
                                std::to_string(static_cast<int32_t>(apiLevel_)) + " is supported."));
  } catch (const ApiConnectionException&) {
    VORLIX_THROW(QZAPIException("Could not connect to a Kestrane data server on " + place +
                                " Make sure that the server is running, host / port names are correct"
                                ", API / DataServer versions match."));
  } catch (const std::exception& error) {
    // Only this general case appends the text of the original error, since its type alone says
    // nothing about the cause.
    VORLIX_THROW(QZAPIException("Could not connect to a Kestrane data server on " + place +
                                " Make sure that the server is running, host / port names are correct"
                                ", API / DataServer versions match. " +
                                error.what()));
  }
  // Reached only after a successful connect, so a refused attempt leaves the logger's record
  // unchanged.
  commandLogger_.setConnectRecord(apiLevel_, port_, host_);
}

// A session that is not open returns at once, which lets the destructor follow an explicit
// disconnect without dropping anything twice.
void ClientSession::disconnect() {
  if (!open_) return;
  dropReceived();
  // Cleared last: if dropReceived throws, the session still counts as open, and a later disconnect
  // or connect can try the clean-up again.
  open_ = false;
}

// Shared by disconnect and by a connect after a lost connection. It leaves the time bases,
// demodulator rates and device timestamps alone; connect clears those itself. A new member that
// holds data or notes of polled paths needs its reset here, and in unsubscribe when it is kept per
// path.
void ClientSession::dropReceived() {
  // Goes first, so that the queued frames of the old connection are gone before the session's own
  // state is emptied. If it throws, nothing below is cleared.
  connection_->disconnectAndClear();
  commandProcessor_.reset();
  pollHolders_.clear();
  lossBeforeHolder_.clear();
  valueTypes_.clear();
  handedOffBytes_.clear();
  // Lets an overflow on the next connection be reported again.
  handOffOverflowReported_ = false;
  pollStorage_->clear();
}

void ClientSession::enableLogging(uint32_t mask, const std::string& fileName) { commandLogger_.open(mask, fileName); }

void ClientSession::disableLogging() { commandLogger_.close(); }

void ClientSession::setLogFormat(int32_t style) { commandLogger_.setFormat(style); }

bool ClientSession::checksServerRevision() const { return connection_->checksServerRevision(); }

// ---------------------------------------------------------------------------
// Reads

double ClientSession::getDouble(const NodePath& path) {
  commandLogger_.logPath(LOG_GET_DOUBLE, path);
  return connection_->getDoubleData(path);
}

int64_t ClientSession::getInt(const NodePath& path) {
  commandLogger_.logPath(LOG_GET_INT, path);
  return connection_->getIntegerData(path);
}

std::complex<double> ClientSession::getComplex(const NodePath& path) {
  commandLogger_.logPath(LOG_GET_COMPLEX, path);
  return connection_->getComplexData(path);
}

std::vector<uint8_t> ClientSession::getByte(const NodePath& path) {
  commandLogger_.logPath(LOG_GET_BYTE, path);
  return connection_->getBinaryData(path);
}

std::string ClientSession::getString(const NodePath& path) {
  commandLogger_.logPath(LOG_GET_STRING, path);
  return bytesAsText(connection_->getBinaryData(path));
}

// Reads one demodulator record and copies it field by field into the session's sample type. The
// request is logged before the path is checked, so a refused path appears in the log as well.
CoreDemodSample ClientSession::getSample(const NodePath& path) {
  commandLogger_.logPath(LOG_GET_DEMOD, path);
  if (!isDemodPath(path.str())) VORLIX_THROW(QZAPIException("getSample is only supported for demod samples."));
  // The braces zero the record, so a field that the connection does not fill reads as 0 and not as
  // stray memory.
  QZDemodSample record{};
  // The record is passed with its size and value type; all three must be changed together.
  connection_->getSample(path, &record, sizeof(record), QZ_VALUE_TYPE_DEMOD_SAMPLE);
  CoreDemodSample sample;
  sample.timestamp = record.timeStamp;
  sample.x = record.x;
  sample.y = record.y;
  sample.frequency = record.frequency;
  sample.phase = record.phase;
  sample.dio = record.dioBits;
  sample.trigger = record.trigger;
  sample.auxin0 = record.auxIn0;
  sample.auxin1 = record.auxIn1;
  return sample;
}

CoreDioSample ClientSession::getDio(const NodePath& path) {
  commandLogger_.logPath(LOG_GET_DIO, path);
  QZDIOSample record{};
  connection_->getSample(path, &record, sizeof(record), QZ_VALUE_TYPE_DIO_SAMPLE);
  CoreDioSample sample;
  sample.timestamp = record.timeStamp;
  sample.dio = record.bits;
  return sample;
}

CoreAuxInSample ClientSession::getAuxInSample(const NodePath& path) {
  commandLogger_.logPath(LOG_GET_AUXIN, path);
  QZAuxInSample record{};
  connection_->getSample(path, &record, sizeof(record), QZ_VALUE_TYPE_AUXIN_SAMPLE);
  CoreAuxInSample sample;
  sample.timestamp = record.timeStamp;
  sample.auxin0 = record.ch0;
  sample.auxin1 = record.ch1;
  return sample;
}

void ClientSession::getAsEvent(const NodePath& path) {
  commandLogger_.logPath(LOG_GET_AS_EVENT, path);
  connection_->getValueAsPollData(path);
}

// Writes the same log entry as getAsEvent; the tag is not part of it.
bool ClientSession::asyncGetValueAsPollData(const NodePath& path, uint32_t tag) {
  commandLogger_.logPath(LOG_GET_AS_EVENT, path);
  return connection_->asyncGetValueAsPollData(path, tag);
}

std::vector<std::string> ClientSession::listNodes(const NodePaths& paths, uint32_t flags) {
  commandLogger_.logPathFlags(LOG_LISTNODES, paths, flags);
  return connection_->listNodes(paths, flags);
}

// Logged under the same command as listNodes, so the log does not show which of the two forms was
// asked for.
std::string ClientSession::listNodesJson(const NodePaths& paths, uint32_t flags) {
  commandLogger_.logPathFlags(LOG_LISTNODES, paths, flags);
  return connection_->listNodesJson(paths, flags);
}

// ---------------------------------------------------------------------------
// Writes

void ClientSession::setDouble(const NodePath& path, double value) {
  commandLogger_.logSetDouble(LOG_SET_DOUBLE, path, value);
  connection_->setDoubleData(path, value, SetValueMode::normal);
}

void ClientSession::setInt(const NodePath& path, int64_t value) {
  commandLogger_.logSetInt(LOG_SET_INT, path, value);
  connection_->setIntegerData(path, value, SetValueMode::normal);
}

void ClientSession::setComplex(const NodePath& path, std::complex<double> value) {
  commandLogger_.logSetComplex(LOG_SET_COMPLEX, path, value);
  connection_->setComplexData(path, value, SetValueMode::normal);
}

// The entry is logged before setByteImpl checks the length, so an array that is too long is logged
// and then refused.
void ClientSession::setByte(const NodePath& path, const std::vector<uint8_t>& bytes) {
  commandLogger_.logSetString(LOG_SET_BYTE, path, bytesAsText(bytes));
  setByteImpl(path, bytes, SetValueMode::normal);
}

void ClientSession::setString(const NodePath& path, const std::string& text) {
  commandLogger_.logSetString(LOG_SET_STRING, path, text);
  connection_->setString(path, text, SetValueMode::normal);
}

// The connection returns an optional. If 1.0 is requested and the server acknowledges 0.5, the
// result is 0.5; with no value in the reply it is 1.0.
double ClientSession::syncSetDouble(const NodePath& path, double value) {
  commandLogger_.logSetDouble(LOG_SYNC_SET_DOUBLE, path, value);
  return connection_->setDoubleData(path, value, SetValueMode::sync).value_or(value);
}

int64_t ClientSession::syncSetInt(const NodePath& path, int64_t value) {
  commandLogger_.logSetInt(LOG_SYNC_SET_INT, path, value);
  return connection_->setIntegerData(path, value, SetValueMode::sync).value_or(value);
}

void ClientSession::syncSetByte(const NodePath& path, const std::vector<uint8_t>& bytes) {
  commandLogger_.logSetString(LOG_SYNC_SET_BYTE, path, bytesAsText(bytes));
  connection_->setBinaryData(path, bytes, SetValueMode::sync);
}

void ClientSession::syncSetString(const NodePath& path, const std::string& text) {
  commandLogger_.logSetString(LOG_SYNC_SET_STRING, path, text);
  connection_->setString(path, text, SetValueMode::sync);
}

// The asynchronous sets share their log commands with the plain ones, unlike the synchronous sets,
// which have their own. Only the mode passed to the connection differs.
void ClientSession::asyncSetDouble(const NodePath& path, double value) {
  commandLogger_.logSetDouble(LOG_SET_DOUBLE, path, value);
  connection_->setDoubleData(path, value, SetValueMode::async);
}

void ClientSession::asyncSetInt(const NodePath& path, int64_t value) {
  commandLogger_.logSetInt(LOG_SET_INT, path, value);
  connection_->setIntegerData(path, value, SetValueMode::async);
}

void ClientSession::asyncSetByteArray(const NodePath& path, const std::vector<uint8_t>& bytes) {
  commandLogger_.logSetString(LOG_SET_BYTE, path, bytesAsText(bytes));
  setByteImpl(path, bytes, SetValueMode::async);
}

void ClientSession::asyncSetString(const NodePath& path, const std::string& text) {
  commandLogger_.logSetString(LOG_SET_STRING, path, text);
  connection_->setString(path, text, SetValueMode::async);
}

// Asks the connection on each call and keeps no copy of the answer.
bool ClientSession::transactional() { return connection_->hasTransactionSupport(); }

// Log entry and mode are chosen in the same branch, so that the log shows a transaction item only
// where the value is sent in transactional mode. The other transactional setters follow this
// pattern, and a new one should keep the two together.
void ClientSession::transactionalSetDouble(const NodePath& path, double value) {
  if (transactional()) {
    commandLogger_.logTransactionItemDouble(LOG_TRANSACTION_ITEM, path, value);
    connection_->setDoubleData(path, value, SetValueMode::transactional);
  } else {
    commandLogger_.logSetDouble(LOG_SET_DOUBLE, path, value);
    connection_->setDoubleData(path, value, SetValueMode::normal);
  }
}

void ClientSession::transactionalSetInt(const NodePath& path, int64_t value) {
  if (transactional()) {
    commandLogger_.logTransactionItemInt(LOG_TRANSACTION_ITEM, path, value);
    connection_->setIntegerData(path, value, SetValueMode::transactional);
  } else {
    commandLogger_.logSetInt(LOG_SET_INT, path, value);
    connection_->setIntegerData(path, value, SetValueMode::normal);
  }
}

void ClientSession::transactionalSetComplex(const NodePath& path, std::complex<double> value) {
  if (transactional()) {
    commandLogger_.logTransactionItemComplex(LOG_TRANSACTION_ITEM, path, value);
    connection_->setComplexData(path, value, SetValueMode::transactional);
  } else {
    commandLogger_.logSetComplex(LOG_SET_COMPLEX, path, value);
    connection_->setComplexData(path, value, SetValueMode::normal);
  }
}

void ClientSession::transactionalSetBytes(const NodePath& path, const std::vector<uint8_t>& bytes) {
  if (transactional()) {
    commandLogger_.logTransactionItemString(LOG_TRANSACTION_ITEM, path, bytesAsText(bytes));
    setByteImpl(path, bytes, SetValueMode::transactional);
  } else {
    commandLogger_.logSetString(LOG_SET_BYTE, path, bytesAsText(bytes));
    setByteImpl(path, bytes, SetValueMode::normal);
  }
}

// The common way for byte arrays of the plain, asynchronous and transactional setters and for the
// RT program. The comparison is strict, so the limit itself still passes.
void ClientSession::setByteImpl(const NodePath& path, const std::vector<uint8_t>& bytes, SetValueMode mode) {
  if (bytes.size() > kMaxByteArraySize) VORLIX_THROW(ApiLengthException());
  connection_->setBinaryData(path, bytes, mode);
}

// The log entry takes the element type and the count, not the elements.
void ClientSession::setVector(const NodePath& path, const void* data, QZVectorElementType_enum elementType,
                              uint64_t count) {
  commandLogger_.logSetVector(LOG_SET_VECTOR, path, VectorParams{elementType, count});
  setVectorImpl(path, data, elementType, count, SetValueMode::normal);
}

void ClientSession::transactionalSetVector(const NodePath& path, const void* data,
                                           QZVectorElementType_enum elementType, uint64_t count) {
  if (transactional()) {
    commandLogger_.logTransactionItemVector(LOG_TRANSACTION_ITEM, path, VectorParams{elementType, count});
    setVectorImpl(path, data, elementType, count, SetValueMode::transactional);
  } else {
    commandLogger_.logSetVector(LOG_SET_VECTOR, path, VectorParams{elementType, count});
    setVectorImpl(path, data, elementType, count, SetValueMode::normal);
  }
}

// Sends the caller's elements as they are, unless the node has a preprocessor for its device
// family; then the converted value is sent in their place.
void ClientSession::setVectorImpl(const NodePath& path, const void* data, QZVectorElementType_enum elementType,
                                  uint64_t count, SetValueMode mode) {
  const ValuePreprocessor* preprocessor = nullptr;
  // The property is looked up first, so the device family is worked out only for paths that have a
  // preprocessor entry.
  if (nodeProps_->hasPropertyWithPrefix(path, "preprocessor")) {
    preprocessor = nodeProps_->getPreprocessor(path, getDeviceFamilyFromPath(path));
  }
  // Covers both a path without the property and a lookup that returned no preprocessor.
  if (preprocessor == nullptr) {
    connection_->setVector(path, data, elementType, count, mode);
    return;
  }
  // Held in a local variable so that the converted data outlives the send below. Element type and
  // count are taken from it as well, not from the arguments, because they must describe the
  // converted data.
  const PreprocessedValue value = preprocessor->preprocess(data, elementType, count);
  connection_->setVector(path, value.data(), value.elementType(), value.count, mode);
}

// ---------------------------------------------------------------------------
// Transactions, subscriptions, devices

void ClientSession::beginTransaction() {
  // Returns before logging, so without transaction support the log holds neither a begin nor an
  // end around the plain sets that the transactional setters then write.
  if (!transactional()) return;
  commandLogger_.logBeginTransaction(LOG_TRANSACTION_BEGIN);
  connection_->beginTransaction();
}

void ClientSession::endTransaction() {
  if (!transactional()) return;
  commandLogger_.logCommand(LOG_TRANSACTION_END);
  connection_->endTransaction();
}

void ClientSession::subscribe(const NodePath& path) {
  commandLogger_.logPath(LOG_SUBSCRIBE, path);
  // Must come before the subscription is sent. When it throws, the subscribe entry is already in
  // the log, but the connection has not been asked to subscribe.
  readTimeBaseAhead(path);
  connection_->subscribe(path);
}

// Clears local state only after the connection has returned the list of paths it unsubscribed; if
// that call throws, the polled data stays.
void ClientSession::unsubscribe(const NodePath& path) {
  commandLogger_.logPath(LOG_UNSUBSCRIBE, path);
  // The clean-up follows this list and not the argument, since one request can cover several
  // nodes.
  std::vector<std::string> paths = connection_->unsubscribe(path);
  for (std::string& unsubscribed : paths) {
    // The per-path state is keyed in lower case: a returned /DEV1/Demods/0/Sample has to become
    // /dev1/demods/0/sample to match. The loop variable is a reference, so forgetPaths below gets
    // the lower-case paths too.
    unsubscribed = toLowerPath(unsubscribed);
    pollHolders_.erase(unsubscribed);
    lossBeforeHolder_.erase(unsubscribed);
    valueTypes_.forget(unsubscribed);
    handedOffBytes_.erase(unsubscribed);
    pollStorage_->forget(unsubscribed);
  }
  commandProcessor_.forgetPaths(paths);
}

void ClientSession::asyncSubscribe(const NodePath& path, uint32_t tag) {
  commandLogger_.logPath(LOG_SUBSCRIBE, path);
  connection_->asyncSubscribe(path, true, tag);
}

// The connection uses one call for both directions, and false asks it to unsubscribe. Unlike
// unsubscribe, this method drops none of the polled state itself.
bool ClientSession::asyncUnsubscribe(const NodePath& path, uint32_t tag) {
  commandLogger_.logPath(LOG_UNSUBSCRIBE, path);
  return connection_->asyncSubscribe(path, false, tag);
}

// The check comes before the log, so a call without a transport leaves no entry. The entry names
// the serial and the interface; the parameters are not logged.
void ClientSession::connectDevice(const std::string& serial, const std::string& interface,
                                  const std::string& parameters) {
  if (!connection_->isConnected()) return;
  commandLogger_.logSetString(LOG_CONNECT_DEVICE, serial, interface);
  connection_->connectDevice(serial, interface, parameters);
}

void ClientSession::disconnectDevice(const std::string& serial) {
  if (!connection_->isConnected()) return;
  commandLogger_.logPath(LOG_DISCONNECT_DEVICE, serial);
  connection_->disconnectDevice(serial);
}

void ClientSession::updateDevices() {
  if (!connection_->isConnected()) return;
  commandLogger_.logCommand(LOG_UPDATE);
  connection_->updateDevices();
}

// Has no check for a transport, unlike the three device calls above: the request is logged and
// passed to the connection in either case.
void ClientSession::echoDevice(const std::string& serial) {
  commandLogger_.logPath(LOG_ECHO_DEVICE, serial);
  connection_->echoDevice(serial);
}

void ClientSession::sync() {
  commandLogger_.logCommand(LOG_SYNC);
  connection_->sync();
}

// Handing over a weak pointer does not keep the callback alive; the caller has to hold an owner
// for as long as it wants to be called.
void ClientSession::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  connection_->setCancelCallback(std::move(callback));
}

void ClientSession::setProgressCallback(std::weak_ptr<ProgressCallback> callback) {
  connection_->setProgressCallback(std::move(callback));
}

// ---------------------------------------------------------------------------
// RT program upload

void ClientSession::programRt(const std::string& device, const std::string& fileName) {
  // Allocated at full capacity because the reader writes into a fixed buffer; it is cut to the
  // real length before sending.
  std::vector<uint8_t> image(kRtProgramCapacity, 0);
  int32_t length = 0;
  const QZResult_enum result =
      readMemFile(fileName, reinterpret_cast<char*>(image.data()), kRtProgramCapacity, &length);
  if (result != 0) {
    std::string reason;
    // The cast makes the comparison with the hexadecimal labels unsigned. A code without a label
    // still gives a message, through the default.
    switch (static_cast<uint32_t>(result)) {
      case 0x8011: reason = "IO error."; break;
      case 0x8010: reason = "Too long file."; break;
      case 0x800E: reason = "Syntax error in file."; break;
      default: reason = "Unknown file error."; break;
    }
    VORLIX_THROW(QZException("Can't read mem file " + fileName + ". " + reason));
  }
  // For the device dev1234 this is /dev1234/cpus/0/program. The same node is used twice: reading
  // it as an integer gives the available RAM size, writing bytes to it loads the program.
  const NodePath program("/" + device + "/cpus/0/program");
  commandLogger_.logPath(LOG_GET_INT, program);
  const int64_t available = connection_->getIntegerData(program);
  // A program that fills the RAM exactly is accepted: with 4096 bytes available, a length of 4096
  // passes and 4097 throws.
  if (length > available) {
    VORLIX_THROW(QZException("Program is too large. Available RAM size " + std::to_string(available) +
                             "bytes, needed " + std::to_string(length) + "bytes."));
  }
  // Removes the unused zero bytes at the end. For a program of 1200 bytes, 1200 bytes are logged
  // and sent, not 65535.
  image.resize(static_cast<size_t>(length));
  commandLogger_.logSetString(LOG_SET_BYTE, program, bytesAsText(image));
  setByteImpl(program, image, SetValueMode::normal);
}

}  // namespace vorlix
