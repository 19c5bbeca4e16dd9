#include "connection/binmsg/binmsg_connection.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/regex.hpp>
#include <boost/system/system_error.hpp>
#include <boost/tokenizer.hpp>

#include <charconv>
#include <cstring>
#include <sstream>
#include <unordered_set>

#include "connection/binmsg/api_deserializer.h"
#include "connection/binmsg/binmsg_payload.h"
#include "connection/binmsg/escape_text.h"
#include "foundation/client_exception.h"
#include "foundation/logger.h"
#include "foundation/node_path.h"
#include "foundation/number_conversions.h"
#include "foundation/timing.h"
#include "nodedata/qz_event.h"

namespace vorlix {

namespace {

constexpr VersionTriple kMinimumDataServer = VersionTriple::fromRevision(27000);
constexpr VersionTriple kMinimumTamberServer = VersionTriple::fromRevision(34346);
constexpr VersionTriple kAcknowledgedValuesVersion{22, 2, 0};
constexpr VersionTriple kTransactionsVersion{0, 0, 63300};
constexpr VersionTriple kNewerTransactionFramesVersion{22, 4, 0};
constexpr uint32_t kUnsubscribeListFlags = 39;  // recursive, absolute, leaves only, subscribed only

int64_t toNanoseconds(std::chrono::milliseconds value) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(value).count();
}

const boost::regex& tamberPattern() {
  static const boost::regex pattern("qzServer V([0-9]+)\\.([0-9]+) revision ([0-9]+).*");
  return pattern;
}

const boost::regex& dataServerPattern() {
  static const boost::regex pattern("qzDataServer V([0-9]+)\\.([0-9]+) revision ([0-9]+).*");
  return pattern;
}

// The client lines, built once from the own version.
struct ClientLines {
  std::string belowLevel4 = "proto bin r" + std::to_string(VersionTriple::current.toPacked()) + "\n";
  std::string level4 = "proto bin v4 r" + std::to_string(VersionTriple::current.toPacked()) + "\n";
  std::string tamberLevel1 = "proto bin\n";
  std::string tamberLevel0 = "proto bin 0\n";
};

const ClientLines& clientLines() {
  static const ClientLines lines;
  return lines;
}

bool isVersionBelow(const VersionTriple& version, const VersionTriple& minimum) { return version < minimum; }

std::string secondsText(std::chrono::milliseconds value) {
  std::ostringstream text;
  text << static_cast<double>(value.count()) / 1000.0;
  return text.str();
}

}  // namespace

BinmsgConnection::TimerResolutionHolder::TimerResolutionHolder() { beginTimerResolution(); }
BinmsgConnection::TimerResolutionHolder::~TimerResolutionHolder() { endTimerResolution(); }

BinmsgConnection::BinmsgConnection() : BinmsgConnection(BinmsgTimeouts{}) {}

BinmsgConnection::BinmsgConnection(const BinmsgTimeouts& timeouts)
    : timeTracker_(TimeTracker::make()),
      noPollDeadline_(timeTracker_, toNanoseconds(timeouts.noPoll)),
      transactionTimer_(timeTracker_, toNanoseconds(timeouts.transactionTimer)),
      timeouts_(timeouts) {
  transactionTimer_.refreshInterval = 50;
  timeTracker_->update();
  noPollDeadline_.restart();
  transactionTimer_.restart();
}

BinmsgConnection::~BinmsgConnection() {
  try {
    disconnect();
  } catch (...) {
  }
}

void BinmsgConnection::setTimeouts(const BinmsgTimeouts& timeouts) {
  timeouts_ = timeouts;
  noPollDeadline_.timeout = toNanoseconds(timeouts.noPoll);
  transactionTimer_.timeout = toNanoseconds(timeouts.transactionTimer);
  if (transport_) transport_->setTimeouts(timeouts.transport);
}

const std::string& BinmsgConnection::clientLine(QZAPIVersion_enum level, bool tamberServer) {
  const ClientLines& lines = clientLines();
  if (tamberServer) return level == QZ_API_LEVEL_0 ? lines.tamberLevel0 : lines.tamberLevel1;
  return level < QZ_API_LEVEL_4 ? lines.belowLevel4 : lines.level4;
}

// ---------------------------------------------------------------------------
// Connecting

void BinmsgConnection::verifySupportedApiLevel(QZAPIVersion_enum level) const {
  switch (level) {
    case QZ_API_LEVEL_0:
    case QZ_API_LEVEL_1:
    case QZ_API_LEVEL_4:
    case QZ_API_LEVEL_5:
    case QZ_API_LEVEL_6:
      return;
  }
  VORLIX_THROW(ApiLevelException());
}

std::unique_ptr<IoSessionRaw> BinmsgConnection::createSocket(const std::string& host, uint16_t port) const {
  const std::string name = host.empty() ? std::string("localhost") : host;
  const uint16_t number = port == 0 ? 8005 : port;
  std::string address;
  {
    boost::asio::io_context context;
    boost::asio::ip::tcp::resolver resolver(context);
    boost::system::error_code error;
    const auto results = resolver.resolve(boost::asio::ip::tcp::v4(), name, std::to_string(number), error);
    if (error) throw boost::system::system_error(error, "resolve");
    if (results.empty()) {
      throw boost::system::system_error(boost::asio::error::host_not_found, "resolve");
    }
    address = results.begin()->endpoint().address().to_string();
  }
  return std::make_unique<IoSessionRaw>(address, number, timeouts_.transport);
}

void BinmsgConnection::clearReceiveQueue() noexcept {
  receiveQueue_.clear();
  errorCursor_.reset();
  replyCursor_.reset();
  pollCursor_.reset();
}

void BinmsgConnection::connect(const std::string& host, uint16_t port, QZAPIVersion_enum level) {
  verifySupportedApiLevel(level);
  auto transport = createSocket(host, port);

  // Frames of an earlier transport point into its buffers: they go with it.
  clearReceiveQueue();
  transport_ = std::move(transport);
  tamberServer_ = false;
  transactionSupport_ = false;
  newerTransactionFrames_ = false;
  highLevelGetSupport_ = false;
  acknowledgedSetValues_ = false;
  serverVersion_ = VersionTriple();
  // An idle connection object must not take the acceptance for unpolled data.
  timeTracker_->update();
  noPollDeadline_.restart();

  try {
    VersionTriple version;
    tamberServer_ = sendHelloMsg(level, version);
    serverVersion_ = version;
    {
      const UniqueSessionRawSequence accepted = pollAndWaitForMsgRef(0, timeouts_.reply);
      checkBinaryHelloMsg(*accepted);
    }
  } catch (...) {
    // Whatever failed after the socket was opened, nothing stays half connected.
    disconnect();
    throw;
  }
  apiLevel_ = level;
  timeTracker_->update();
  noPollDeadline_.restart();

  if (tamberServer_) {
    acknowledgedSetValues_ = true;
    return;
  }
  if (!isVersionBelow(serverVersion_, kAcknowledgedValuesVersion)) {
    acknowledgedSetValues_ = true;
  } else {
    VORLIX_LOG(warning) << "Data Server does not return acknowledged values for syncSet.";
  }
  if (!isVersionBelow(serverVersion_, kTransactionsVersion)) {
    transactionSupport_ = true;
    highLevelGetSupport_ = true;
    if (!isVersionBelow(serverVersion_, kNewerTransactionFramesVersion)) newerTransactionFrames_ = true;
  } else {
    VORLIX_LOG(warning) << "Data Server without support of transactions and high-level get.";
  }
}

bool BinmsgConnection::sendHelloMsg(QZAPIVersion_enum level, VersionTriple& serverVersion) {
  const std::string line = transport_->readLine();
  boost::smatch match;
  bool tamber = false;
  VersionTriple minimum = kMinimumDataServer;
  if (boost::regex_match(line, match, tamberPattern())) {
    if (level > QZ_API_LEVEL_1) VORLIX_THROW(ApiLevelException());
    tamber = true;
    minimum = kMinimumTamberServer;
  } else if (!boost::regex_match(line, match, dataServerPattern())) {
    VORLIX_LOG(error) << "Data Server hello string is not recognized: '"
                      << escapeControlCharacters(boost::algorithm::trim_copy(line)) << "'";
    VORLIX_THROW(ApiConnectionException());
  }
  const std::string revisionText = match[3].str();
  uint32_t revision = 0;
  const auto [end, error] = std::from_chars(revisionText.data(), revisionText.data() + revisionText.size(), revision);
  serverVersion = (error == std::errc() && end == revisionText.data() + revisionText.size())
                      ? VersionTriple::fromRevision(revision)
                      : VersionTriple();
  if (serverVersion < minimum) {
    VORLIX_LOG(error) << "Data Server v" << serverVersion.toString() << " is below minimum v" << minimum.toString()
                      << " required by API " << VersionTriple::current.toString();
    VORLIX_THROW(ApiConnectionException());
  }
  const std::string& reply = clientLine(level, tamber);
  transport_->transfer(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
  flush();
  return tamber;
}

void BinmsgConnection::checkBinaryHelloMsg(const SessionRawSequence& frame) const {
  if (frame.type == toWire(MessageType::HelloAccepted)) return;
  if (frame.type == toWire(MessageType::Error)) {
    const uint8_t* cursor = frame.data;
    const uint8_t* end = frame.data + frame.size;
    const uint16_t code = readU16(cursor, end);
    if (frame.size < 3) VORLIX_THROW(ApiServerException(code));
    const uint32_t length = readU32(cursor, end);
    if (length > static_cast<size_t>(end - cursor)) reportCorruptedData();
    VORLIX_THROW(ApiServerException(code, std::string(reinterpret_cast<const char*>(cursor), length)));
  }
  VORLIX_THROW(ApiConnectionException());
}

void BinmsgConnection::disconnect() {
  transport_.reset();
  // The frames point into the transport's buffers, so they cannot outlive it.
  clearReceiveQueue();
  apiLevel_ = QZ_API_LEVEL_1;
  tamberServer_ = false;
}

void BinmsgConnection::disconnectAndClear() {
  disconnect();
  clearReceiveQueue();
}

void BinmsgConnection::checkConnected() const {
  if (!transport_) VORLIX_THROW(ApiConnectionException());
}

// ---------------------------------------------------------------------------
// Writing and reading

void BinmsgConnection::appendStringToMessage(const std::string& text) {
  auto& payload = transport_->scratchPayload();
  try {
    appendString(payload, text);
  } catch (...) {
    payload.clear();
    throw;
  }
}

uint16_t BinmsgConnection::nextReference() { return nextMessageReference(messageReference_); }

template <class Operation>
decltype(auto) BinmsgConnection::guardTransport(Operation&& operation) {
  try {
    return operation();
  } catch (...) {
    if (transport_ && transport_->isBroken()) {
      VORLIX_LOG(error) << "The connection to the data server is dropped after a transport failure.";
      disconnect();
    }
    throw;
  }
}

void BinmsgConnection::readFrames() {
  guardTransport([this] { transport_->readFrames(receiveQueue_); });
}

void BinmsgConnection::flush() {
  guardTransport([this] { transport_->flush(); });
}

void BinmsgConnection::sendUnflushed(MessageType type, uint16_t reference) {
  guardTransport([&] { transport_->transfer(type, reference); });
}

void BinmsgConnection::send(MessageType type, uint16_t reference) {
  sendUnflushed(type, reference);
  flush();
}

// ---------------------------------------------------------------------------
// Replies and the receive queue

UniqueSessionRawSequence BinmsgConnection::pollAndWaitForMsgRef(uint16_t reference, std::chrono::milliseconds timeout) {
  Deadline deadline(timeTracker_, toNanoseconds(timeout));
  bool firstPass = true;
  for (;;) {
    reportAsyncErrors(reference);
    if (noPollDeadline_.isExpired()) dropPendingData(true, reference);
    replyCursor_.update(receiveQueue_);
    while (replyCursor_.hasMore(receiveQueue_)) {
      SessionRawSequence& frame = replyCursor_.next(receiveQueue_);
      if (frame.isAvailable() && frame.reference == reference) return UniqueSessionRawSequence(frame);
    }
    checkConnected();
    const bool wasEmpty = receiveQueue_.empty();
    const uint64_t lastSequence = wasEmpty ? 0 : receiveQueue_.back().sequence;
    readFrames();
    timeTracker_->update();
    if (firstPass) {
      deadline.restart();
      firstPass = false;
    } else if (deadline.isExpired()) {
      VORLIX_THROW(ApiTimeoutException());
    }
    if (!receiveQueue_.empty() && (wasEmpty || receiveQueue_.back().sequence != lastSequence)) continue;
    sleepMilliseconds(1);
  }
}

void BinmsgConnection::reportAsyncErrors(uint16_t reference) {
  errorCursor_.update(receiveQueue_);
  std::vector<std::pair<uint16_t, std::pair<uint16_t, std::optional<std::string>>>> errors;
  while (errorCursor_.hasMore(receiveQueue_)) {
    SessionRawSequence& frame = errorCursor_.next(receiveQueue_);
    if (!frame.isAvailable() || frame.type != toWire(MessageType::Error) || frame.reference == 0 ||
        frame.reference == reference) {
      continue;
    }
    frame.markConsumed();
    errors.emplace_back(frame.reference, readErrorPayload(frame));
  }
  if (errors.empty()) return;
  for (size_t i = 1; i < errors.size(); ++i) {
    const auto& [ref, error] = errors[i];
    VORLIX_LOG(error) << "Error reply to request " << ref << " discarded: code " << error.first
                      << (error.second ? ", " + escapeControlCharacters(*error.second) : std::string()) << ".";
  }
  const auto& [code, text] = errors.front().second;
  if (text) VORLIX_THROW(ApiServerException(code, *text));
  VORLIX_THROW(ApiServerException(code));
}

void BinmsgConnection::dropPendingData(bool log, uint16_t sparedReference) {
  pollCursor_.update(receiveQueue_);
  bool dropped = false;
  bool unsolicitedDropped = false;
  std::unordered_set<std::string> paths;
  while (pollCursor_.hasMore(receiveQueue_)) {
    SessionRawSequence& frame = pollCursor_.next(receiveQueue_);
    if (!frame.isAvailable()) continue;
    if (sparedReference != 0 && frame.reference == sparedReference) continue;
    frame.markConsumed();
    dropped = true;
    if (frame.type == toWire(MessageType::Value) && frame.reference == 0) {
      unsolicitedDropped = true;
      if (log && frame.size >= 8) {
        const uint16_t length = static_cast<uint16_t>(frame.data[6] | frame.data[7] << 8);
        if (frame.size >= 8u + length) paths.emplace(reinterpret_cast<const char*>(frame.data + 8), length);
      }
    }
  }
  if (dropped) noPollDeadline_.restart();
  if (log && unsolicitedDropped) {
    VORLIX_LOG(warning) << "No poll within " << secondsText(timeouts_.noPoll)
                        << " sec. Dropped pending data to avoid memory overflow.";
    VORLIX_LOG(debug) << "Dropped pending data for paths: " << [&paths] {
      std::string text;
      for (const auto& path : paths) {
        if (!text.empty()) text += ", ";
        text += escapeControlCharacters(path);
      }
      return text;
    }();
  }
}

void BinmsgConnection::awaitAck(uint16_t reference, MessageType ack, std::chrono::milliseconds timeout) {
  const UniqueSessionRawSequence reply = pollAndWaitForMsgRef(reference, timeout);
  if (reply->type != toWire(ack)) reportCommandError(*reply);
}

void BinmsgConnection::checkTransactionTimer() {
  if (!transactionTimer_.isExpiredRefreshing()) return;
  transactionTimer_.restart();
  readFrames();
  reportAsyncErrors(0);
}

// ---------------------------------------------------------------------------
// Subscriptions, listing and poll

void BinmsgConnection::noteSubscription() {
  if (firstSubscriptionPending_) {
    firstSubscriptionPending_ = false;
    timeTracker_->update();
    noPollDeadline_.restart();
  }
}

void BinmsgConnection::subscribeImpl(const NodePath& path, bool subscribe) {
  checkConnected();
  appendStringToMessage(path.str());
  const uint16_t reference = nextReference();
  send(subscribe ? MessageType::Subscribe : MessageType::Unsubscribe, reference);
  awaitAck(reference, subscribe ? MessageType::SubscribeAck : MessageType::UnsubscribeAck, timeouts_.reply);
  if (subscribe) noteSubscription();
}

void BinmsgConnection::subscribe(const NodePath& path) { subscribeImpl(path, true); }

std::vector<std::string> BinmsgConnection::unsubscribe(const NodePath& path) {
  auto paths = listNodes(NodePaths(path.str()), kUnsubscribeListFlags);
  subscribeImpl(path, false);
  return paths;
}

bool BinmsgConnection::asyncSubscribe(const NodePath& path, bool subscribe, uint32_t tag) {
  if (tamberServer_) {
    subscribeImpl(path, subscribe);
    return false;
  }
  checkConnected();
  appendStringToMessage(path.str());
  appendU32(transport_->scratchPayload(), tag);
  send(subscribe ? MessageType::AsyncSubscribe : MessageType::AsyncUnsubscribe, 0);
  if (subscribe) noteSubscription();
  return true;
}

void BinmsgConnection::getValueAsPollData(const NodePath& path) {
  checkConnected();
  appendStringToMessage(path.str());
  const uint16_t reference = nextReference();
  send(MessageType::GetAsPollData, reference);
  timeTracker_->update();
  noPollDeadline_.restart();
  const UniqueSessionRawSequence reply = pollAndWaitForMsgRef(reference, timeouts_.reply);
  if (reply->type != toWire(MessageType::GetAck)) reportCommandError(*reply);
  if (reply->size < 4) reportCorruptedData();
  handleCommandStatus(*reply, path.str());
}

bool BinmsgConnection::asyncGetValueAsPollData(const NodePath& path, uint32_t tag) {
  if (tamberServer_) {
    getValueAsPollData(path);
    return false;
  }
  checkConnected();
  appendStringToMessage(path.str());
  appendU32(transport_->scratchPayload(), tag);
  send(MessageType::AsyncGetAsPollData, 0);
  return true;
}

std::vector<std::string> BinmsgConnection::listNodes(const NodePaths& paths, uint32_t flags) {
  if (containsComma(paths.str())) {
    VORLIX_THROW(QZAPIException("Multiple path expressions are not allowed in listNodes().", 0x801C));
  }
  checkConnected();
  appendStringToMessage(paths.str());
  appendU32(transport_->scratchPayload(), flags);
  const uint16_t reference = nextReference();
  send(MessageType::ListNodes, reference);
  const UniqueSessionRawSequence reply = pollAndWaitForMsgRef(reference, timeouts_.reply);
  if (reply->type != toWire(MessageType::ListNodesReply)) reportCommandError(*reply);
  std::string text;
  if (reply->size > 0) text.assign(reinterpret_cast<const char*>(reply->data), reply->size - 1);
  boost::algorithm::to_lower(text);
  std::vector<std::string> result;
  const boost::char_separator<char> separators(",\n");
  for (const auto& piece : boost::tokenizer<boost::char_separator<char>>(text, separators)) {
    if (!piece.empty()) result.push_back(piece);
  }
  return result;
}

std::string BinmsgConnection::listNodesJson(const NodePaths& paths, uint32_t flags) {
  checkConnected();
  appendStringToMessage(paths.str());
  appendU32(transport_->scratchPayload(), flags);
  const uint16_t reference = nextReference();
  send(MessageType::ListNodesJson, reference);
  const UniqueSessionRawSequence reply = pollAndWaitForMsgRef(reference, timeouts_.reply);
  if (reply->type != toWire(MessageType::ListNodesJsonReply)) reportCommandError(*reply);
  if (reply->size == 0) return {};
  const char* begin = reinterpret_cast<const char*>(reply->data);
  return std::string(begin, strnlen(begin, reply->size));
}

uint64_t BinmsgConnection::poll(QZEvent& event, int64_t timeoutMilliseconds) {
  checkConnected();
  event.valueType = 0;
  event.count = 0;
  Deadline deadline(timeTracker_, timeoutMilliseconds * 1000000);
  bool firstPass = true;
  for (;;) {
    timeTracker_->update();
    noPollDeadline_.restart();
    pollCursor_.update(receiveQueue_);
    while (pollCursor_.hasMore(receiveQueue_)) {
      SessionRawSequence& frame = pollCursor_.next(receiveQueue_);
      if (!frame.isAvailable()) continue;
      frame.markConsumed();
      if (frame.type != toWire(MessageType::Value) || frame.reference != 0) continue;
      const uint8_t* cursor = frame.data;
      const uint8_t* end = frame.data + frame.size;
      const uint16_t valueType = readU16(cursor, end);
      const uint32_t count = readU32(cursor, end);
      const std::string path = readString(cursor, end);
      if (valueType == QZ_VALUE_TYPE_SCOPE_WAVE) {
        VORLIX_THROW(QZException("Scope waves cannot be reassembled by this connection yet."));
      }
      if (path.size() + 1 > kQZEventPathSize) VORLIX_THROW(ApiLengthException());
      event.valueType = valueType;
      event.count = count;
      std::memcpy(event.path, path.data(), path.size());
      event.path[path.size()] = '\0';
      return setEventData(cursor, end, event);
    }
    if (!receiveQueue_.empty()) sleepMilliseconds(1);
    readFrames();
    if (firstPass) {
      timeTracker_->update();
      deadline.restart();
      firstPass = false;
    } else if (deadline.isExpired()) {
      return 0;
    } else {
      sleepMilliseconds(1);
    }
  }
}

// ---------------------------------------------------------------------------
// Gets and sets

void BinmsgConnection::getDoubleIntegerData(const NodePath& path, double* asDouble, int64_t* asInteger) {
  checkConnected();
  appendStringToMessage(path.str());
  const uint16_t reference = nextReference();
  send(MessageType::Get, reference);
  {
    const UniqueSessionRawSequence ack = pollAndWaitForMsgRef(reference, timeouts_.reply);
    if (ack->type != toWire(MessageType::GetAck)) reportCommandError(*ack);
    if (ack->size < 4) reportCorruptedData();
    handleCommandStatus(*ack, path.str());
  }
  const UniqueSessionRawSequence value = pollAndWaitForMsgRef(reference, timeouts_.reply);
  if (value->type != toWire(MessageType::Value)) reportCommandError(*value);
  if (value->size < 6) reportCorruptedData();
  const uint8_t* cursor = value->data;
  const uint8_t* end = value->data + value->size;
  const uint16_t valueType = readU16(cursor, end);
  const uint32_t count = readU32(cursor, end);
  if (valueType != QZ_VALUE_TYPE_DOUBLE_DATA && valueType != QZ_VALUE_TYPE_INTEGER_DATA &&
      valueType != QZ_VALUE_TYPE_DOUBLE_DATA_TS && valueType != QZ_VALUE_TYPE_INTEGER_DATA_TS) {
    VORLIX_THROW(QZException("Illegal data type during processing of get command data."));
  }
  if (count != 1) VORLIX_THROW(QZException("A get command should only return a single value."));
  readString(cursor, end);
  if (valueType == QZ_VALUE_TYPE_DOUBLE_DATA_TS || valueType == QZ_VALUE_TYPE_INTEGER_DATA_TS) readU64(cursor, end);
  if (valueType == QZ_VALUE_TYPE_DOUBLE_DATA || valueType == QZ_VALUE_TYPE_DOUBLE_DATA_TS) {
    const double number = readDouble(cursor, end);
    if (asDouble) *asDouble = number;
    if (asInteger) *asInteger = truncateToInt64(number);
  } else {
    const auto number = static_cast<int64_t>(readU64(cursor, end));
    if (asDouble) *asDouble = static_cast<double>(number);
    if (asInteger) *asInteger = number;
  }
}

double BinmsgConnection::getDoubleData(const NodePath& path) {
  double value = 0;
  getDoubleIntegerData(path, &value, nullptr);
  return value;
}

int64_t BinmsgConnection::getIntegerData(const NodePath& path) {
  int64_t value = 0;
  getDoubleIntegerData(path, nullptr, &value);
  return value;
}

std::optional<double> BinmsgConnection::setNumeric(const NodePath& path, NumericKind kind, double real,
                                                   int64_t integer, SetValueMode mode, int64_t* integerResult) {
  checkConnected();
  appendStringToMessage(path.str());
  auto& payload = transport_->scratchPayload();
  MessageType type;
  if (kind == NumericKind::integer) {
    appendU64(payload, static_cast<uint64_t>(integer));
    type = mode == SetValueMode::sync ? MessageType::SetIntegerSync : MessageType::SetInteger;
  } else {
    appendDouble(payload, real);
    type = mode == SetValueMode::sync ? MessageType::SetDoubleSync : MessageType::SetDouble;
  }
  const uint16_t reference = nextReference();
  if (mode == SetValueMode::transactional && !tamberServer_) {
    sendUnflushed(type, reference);
    checkTransactionTimer();
    return std::nullopt;
  }
  send(type, reference);
  if (mode == SetValueMode::async) return std::nullopt;

  // Only the first value frame of the reply is read.
  const UniqueSessionRawSequence ack = pollAndWaitForMsgRef(reference, timeouts_.reply);
  if (ack->type == toWire(MessageType::Error)) reportCommandError(*ack);
  if (ack->type != toWire(MessageType::SetAck)) reportUnexpectedReply(*ack);
  if (ack->size < 4) reportCorruptedData();
  const uint32_t count = handleCommandStatus(*ack, path.str());
  if (count == 0) return std::nullopt;
  const UniqueSessionRawSequence value = pollAndWaitForMsgRef(reference, timeouts_.reply);
  if (value->type != toWire(MessageType::Value)) reportCommandError(*value);
  const uint8_t* cursor = value->data;
  const uint8_t* end = value->data + value->size;
  const uint16_t valueType = readU16(cursor, end);
  const uint32_t samples = readU32(cursor, end);
  if (valueType != QZ_VALUE_TYPE_DOUBLE_DATA && valueType != QZ_VALUE_TYPE_INTEGER_DATA &&
      valueType != QZ_VALUE_TYPE_COMPLEX_DATA) {
    VORLIX_THROW(QZException("Illegal data type in numeric reply during processing of set command."));
  }
  if (samples != 1) VORLIX_THROW(QZException("A set command should only return a single value as reply."));
  readString(cursor, end);
  std::optional<double> acknowledged;
  if (valueType == QZ_VALUE_TYPE_DOUBLE_DATA) {
    const double number = readDouble(cursor, end);
    acknowledged = number;
    if (integerResult) *integerResult = truncateToInt64(number);
  } else if (valueType == QZ_VALUE_TYPE_INTEGER_DATA) {
    const auto number = static_cast<int64_t>(readU64(cursor, end));
    acknowledged = static_cast<double>(number);
    if (integerResult) *integerResult = number;
  } else {
    readU64(cursor, end);
    readDouble(cursor, end);
    readDouble(cursor, end);
    return std::nullopt;  // a complex acknowledgement gives no numeric value
  }
  if (!acknowledgedSetValues_) return std::nullopt;
  return acknowledged;
}

std::optional<double> BinmsgConnection::setDoubleData(const NodePath& path, double value, SetValueMode mode) {
  return setNumeric(path, NumericKind::real, value, 0, mode, nullptr);
}

std::optional<int64_t> BinmsgConnection::setIntegerData(const NodePath& path, int64_t value, SetValueMode mode) {
  int64_t result = 0;
  const auto acknowledged = setNumeric(path, NumericKind::integer, 0, value, mode, &result);
  if (!acknowledged) return std::nullopt;
  return result;
}

// ---------------------------------------------------------------------------
// Devices and sync

void BinmsgConnection::syncDataServer() {
  const uint16_t reference = nextReference();
  send(MessageType::Sync, reference);
  awaitAck(reference, MessageType::SyncAck, timeouts_.sync);
  dropPendingData(false, 0);
}

void BinmsgConnection::sync() {
  checkConnected();
  if (tamberServer_) VORLIX_THROW(QZException("Sync towards the Tamber server is not available yet."));
  syncDataServer();
}

void BinmsgConnection::echoDevice(const std::string&) {
  checkConnected();
  if (tamberServer_) VORLIX_THROW(QZException("Echo towards the Tamber server is not available yet."));
  syncDataServer();
}

void BinmsgConnection::updateDevices() {
  checkConnected();
  const uint16_t reference = nextReference();
  send(MessageType::UpdateDevices, reference);
  awaitAck(reference, MessageType::UpdateDevicesAck, timeouts_.reply);
}

void BinmsgConnection::connectDevice(const std::string& deviceSerial, const std::string& interface,
                                     const std::string& parameters) {
  checkConnected();
  appendStringToMessage(deviceSerial);
  appendStringToMessage(interface);
  appendStringToMessage(parameters);
  const uint16_t reference = nextReference();
  send(MessageType::ConnectDevice, reference);
  awaitAck(reference, MessageType::ConnectDeviceAck, timeouts_.device);
}

void BinmsgConnection::disconnectDevice(const std::string& deviceSerial) {
  checkConnected();
  appendStringToMessage(deviceSerial);
  const uint16_t reference = nextReference();
  send(MessageType::DisconnectDevice, reference);
  awaitAck(reference, MessageType::DisconnectDeviceAck, timeouts_.device);
}

// ---------------------------------------------------------------------------
// Operations still to come

std::vector<std::unique_ptr<LazyNodeEvent>> BinmsgConnection::getNodeEvents(const NodePaths&, uint32_t) {
  VORLIX_THROW(QZException("getNodeEvents is not available yet."));
}
void BinmsgConnection::getSample(const NodePath&, void*, uint64_t, uint16_t) {
  VORLIX_THROW(QZException("getSample is not available yet."));
}
std::complex<double> BinmsgConnection::getComplexData(const NodePath&) {
  VORLIX_THROW(QZException("getComplexData is not available yet."));
}
std::vector<uint8_t> BinmsgConnection::getBinaryData(const NodePath&) {
  VORLIX_THROW(QZException("getBinaryData is not available yet."));
}
std::optional<std::complex<double>> BinmsgConnection::setComplexData(const NodePath&, std::complex<double>,
                                                                     SetValueMode) {
  VORLIX_THROW(QZException("setComplexData is not available yet."));
}
void BinmsgConnection::setBinaryData(const NodePath&, const std::vector<uint8_t>&, SetValueMode) {
  VORLIX_THROW(QZException("setBinaryData is not available yet."));
}
void BinmsgConnection::setString(const NodePath&, const std::string&, SetValueMode) {
  VORLIX_THROW(QZException("setString is not available yet."));
}
void BinmsgConnection::beginTransaction() { VORLIX_THROW(QZException("beginTransaction is not available yet.")); }
void BinmsgConnection::endTransaction() { VORLIX_THROW(QZException("endTransaction is not available yet.")); }
void BinmsgConnection::setVector(const NodePath&, const void*, QZVectorElementType_enum, uint64_t, SetValueMode) {
  VORLIX_THROW(QZException("setVector is not available yet."));
}

}  // namespace vorlix
