/*
 * Speaks the client side of a framed binary protocol over one socket. A request is built in the
 * transport's scratch payload and sent with a reference, and pollAndWaitForMsgRef picks the reply
 * with that reference out of receiveQueue_, where replies, subscribed values and errors arrive
 * mixed. Separate cursors walk this queue for errors, replies and polled values, and each is
 * updated before it is used. Queued frames point into the transport's buffers, so both are given
 * up together. Values that are not polled in time, or that fill the read buffers, are dropped and
 * their paths remembered.
 */
#include "connection/binmsg/binmsg_connection.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/regex.hpp>
#include <boost/tokenizer.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>
#include <unordered_set>

#include "connection/binmsg/api_deserializer.h"
#include "connection/binmsg/binmsg_lazy_node_event.h"
#include "connection/binmsg/binmsg_payload.h"
#include "connection/binmsg/escape_text.h"
#include "connection/binmsg/scope_frame_assembler.h"
#include "connection/undecodable_value.h"
#include "foundation/client_exception.h"
#include "foundation/logger.h"
#include "foundation/node_path.h"
#include "foundation/number_conversions.h"
#include "foundation/timing.h"
#include "nodedata/event_reader.h"
#include "nodedata/qz_event.h"

namespace vorlix {

namespace {

constexpr VersionTriple kMinimumDataServer = VersionTriple::fromRevision(27000);
constexpr VersionTriple kMinimumTamberServer = VersionTriple::fromRevision(34346);
constexpr VersionTriple kAcknowledgedValuesVersion{22, 2, 0};
constexpr VersionTriple kTransactionsVersion{0, 0, 63300};
constexpr VersionTriple kNewerTransactionFramesVersion{22, 4, 0};
constexpr uint32_t kUnsubscribeListFlags = 39;  // recursive, absolute, leaves only, subscribed only
constexpr uint16_t kCodeCommand = 0x800E;
constexpr uint16_t kCodeNotSupported = 0x801C;
// The announced count of a high-level get only sizes the result: never reserve
// more than this from a peer's word.
constexpr uint32_t kMaxReservedNodeEvents = 1024;
// Bytes of a refused keyword shown in an exception text.
constexpr size_t kKeywordPrefixBytes = 64;
// Data bytes in one block of setVector: 128 doubles or 1024 single bytes.
constexpr uint32_t kVectorBlockBytes = 1024;
constexpr std::chrono::milliseconds kEchoSettle{40};
constexpr int64_t kEchoPollMilliseconds = 2;
// Longest wait on the socket between two looks at a cancel request.
constexpr std::chrono::milliseconds kWaitSlice{1};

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

// Built on the first call and kept, so clientLine can return references into it.
const ClientLines& clientLines() {
  static const ClientLines lines;
  return lines;
}

bool isVersionBelow(const VersionTriple& version, const VersionTriple& minimum) { return version < minimum; }

// One value for each echo: MT19937-64, shared by the process, seeded from the clock.
uint32_t drawEchoValue() {
  // The generator serves the connections of the whole process and is not thread-safe by itself,
  // hence the lock around each draw.
  static std::mutex mutex;
  static std::mt19937_64 generator(static_cast<uint64_t>(std::llabs(monotonicNanoseconds())));
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<uint32_t>(generator());
}

std::string complexNodeText(const std::string& path) {
  return "Writing to the complex node '" + path +
         "' with set double or integer is not supported. Use setComplex instead.";
}

// A keyword made of caller bytes, short and printable.
std::string keywordText(const std::vector<uint8_t>& bytes) {
  // The cut comes before the escaping, so 64 counts the caller's bytes and the text can be longer.
  // A keyword of 70 bytes shows its first 64, escaped, and then "...".
  const size_t shown = std::min(bytes.size(), kKeywordPrefixBytes);
  std::string text = escapeControlCharacters(std::string_view(reinterpret_cast<const char*>(bytes.data()), shown));
  if (shown < bytes.size()) text += "...";
  return text;
}

std::string secondsText(std::chrono::milliseconds value) {
  std::ostringstream text;
  text << static_cast<double>(value.count()) / 1000.0;
  return text.str();
}

// "256 MiB", or in KiB below a MiB.
std::string byteCountText(uint64_t bytes) {
  // Rounds down to whole units: 1536 KiB are reported as "1 MiB".
  if (bytes >= (uint64_t{1} << 20)) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes >> 10) + " KiB";
}

}  // namespace

// Begins the finer timer resolution on construction and ends it on destruction, so that the two
// calls stay paired for as long as the holder lives.
BinmsgConnection::TimerResolutionHolder::TimerResolutionHolder() { beginTimerResolution(); }
BinmsgConnection::TimerResolutionHolder::~TimerResolutionHolder() { endTimerResolution(); }

BinmsgConnection::BinmsgConnection() : BinmsgConnection(BinmsgTimeouts{}) {}

// Members are initialised in the order the class declares them, so timeTracker_ has to be declared
// ahead of the two deadlines that are built from it.
BinmsgConnection::BinmsgConnection(const BinmsgTimeouts& timeouts)
    : timeTracker_(TimeTracker::make()),
      noPollDeadline_(timeTracker_, toNanoseconds(timeouts.noPoll)),
      transactionTimer_(timeTracker_, toNanoseconds(timeouts.transactionTimer)),
      timeouts_(timeouts),
      replyMs_(timeouts.reply.count()) {
  transactionTimer_.refreshInterval = 50;
  // The tracker is brought up to date first, so that both deadlines start counting from now and
  // not from the time of its last update.
  timeTracker_->update();
  noPollDeadline_.restart();
  transactionTimer_.restart();
}

// An exception leaving a destructor would end the program, so failures while closing are
// swallowed.
BinmsgConnection::~BinmsgConnection() {
  try {
    disconnect();
  } catch (...) {
  }
}

// Picks the line that answers the server's hello. For a data server, level 1 takes the line
// without a protocol version, and levels 4, 5 and 6 share the "v4" line; a tamber server just
// distinguishes level 0 from the rest.
const std::string& BinmsgConnection::clientLine(QZAPIVersion_enum level, bool tamberServer) {
  const ClientLines& lines = clientLines();
  if (tamberServer) return level == QZ_API_LEVEL_0 ? lines.tamberLevel0 : lines.tamberLevel1;
  return level < QZ_API_LEVEL_4 ? lines.belowLevel4 : lines.level4;
}

// ---------------------------------------------------------------------------
// Connecting

void BinmsgConnection::verifySupportedApiLevel(QZAPIVersion_enum level) const {
  // The parameter can hold a number that is no enumerator, such as 2 or 3 cast by a caller; it
  // falls out of the switch and is refused.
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

// Resolves the name to IPv4 addresses and opens the session to the first one. An empty host means
// "localhost" and port 0 means 8005. A name that cannot be resolved throws before a session is
// created.
std::unique_ptr<IoSessionRaw> BinmsgConnection::createSocket(const std::string& host, uint16_t port) const {
  const std::string name = host.empty() ? std::string("localhost") : host;
  const uint16_t number = port == 0 ? 8005 : port;
  std::string address;
  {
    boost::asio::io_context context;
    boost::asio::ip::tcp::resolver resolver(context);
    boost::system::error_code error;
    const auto results = resolver.resolve(boost::asio::ip::tcp::v4(), name, std::to_string(number), error);
    // A lookup may succeed with an empty list; turning this into an error keeps the access to the
    // first result below valid.
    if (!error && results.empty()) error = boost::asio::error::host_not_found;
    if (error) {
      VORLIX_THROW(QZSocketException("Cannot resolve the host name '" + name + "': " + error.message() + "."));
    }
    address = results.begin()->endpoint().address().to_string();
  }
  return std::make_unique<IoSessionRaw>(address, number, timeouts_.transport);
}

// The cursors hold positions in the queue, so they are reset with it; one that was left over would
// refer to frames that are gone.
void BinmsgConnection::clearReceiveQueue() noexcept {
  receiveQueue_.clear();
  errorCursor_.reset();
  replyCursor_.reset();
  pollCursor_.reset();
  // Losses of a stream that ends here are no holes of the next one.
  droppedPaths_.clear();
}

void BinmsgConnection::connect(const std::string& host, uint16_t port, QZAPIVersion_enum level) {
  // The level check and the new socket come first, because both can throw: a refused level or an
  // unreachable host leaves the present connection as it was.
  verifySupportedApiLevel(level);
  auto transport = createSocket(host, port);

  // Frames of an earlier transport point into its buffers: they go with it.
  scopeAssemblers_.clear();
  clearReceiveQueue();
  transport_ = std::move(transport);
  // What was learned about the previous server is forgotten here. The flags are set again further
  // down, after the new server has accepted the connection.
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
      // Nothing but the acceptance comes before it: the wait drops nothing.
      const UniqueSessionRawSequence accepted = pollAndWaitForMsgRef(0, replyTimeout(), UnpolledData::keep);
      // The acceptance carries reference 0. reportAsyncErrors skips errors with that reference, so
      // a refusal by the server arrives here as a frame and is thrown with its code and text.
      checkBinaryHelloMsg(*accepted);
    }
  } catch (...) {
    // Whatever failed after the socket was opened, nothing stays half connected.
    disconnect();
    throw;
  }
  // Stored after the handshake succeeded; on a failure, disconnect has put the level back to 1.
  apiLevel_ = level;
  timeTracker_->update();
  noPollDeadline_.restart();

  if (tamberServer_) {
    // A tamber server is not measured against the versions below, so transactions and the
    // high-level get stay off for it.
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
    // Nested in the transaction check, so that the newer frames are not chosen without transaction
    // support. A server at 22.2.0 acknowledges values but still gets the older transaction frames.
    if (!isVersionBelow(serverVersion_, kNewerTransactionFramesVersion)) newerTransactionFrames_ = true;
  } else {
    VORLIX_LOG(warning) << "Data Server without support of transactions and high-level get.";
  }
}

// The server speaks first: its line tells which kind of server it is and its revision, and the
// client's line answers. Returns true for a tamber server and stores the version in the out
// parameter, also when it is then refused as too old.
bool BinmsgConnection::sendHelloMsg(QZAPIVersion_enum level, VersionTriple& serverVersion) {
  const std::string line = transport_->readLine();
  // The match refers to characters of the line read above, which must stay alive and unchanged
  // until the revision has been copied out.
  boost::smatch match;
  bool tamber = false;
  VersionTriple minimum = kMinimumDataServer;
  if (boost::regex_match(line, match, tamberPattern())) {
    // Tamber servers are used at levels 0 and 1; a higher one is refused before the client
    // answers.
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
  // The whole digit string must convert. A revision beyond 32 bits, such as 99999999999, yields
  // the default version instead of a truncated number.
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
  // The answer is a bare text line without a frame header, and it must be flushed because the
  // server's acceptance is awaited next.
  transport_->transfer(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
  flush();
  return tamber;
}

// Returns just for an accepted hello. An error frame is turned into a server exception from its
// code and, if the frame goes on, the text with its 32-bit length; other frame types count as a
// failed connection.
void BinmsgConnection::checkBinaryHelloMsg(const SessionRawSequence& frame) const {
  if (frame.type == toWire(MessageType::HelloAccepted)) return;
  if (frame.type == toWire(MessageType::Error)) {
    const uint8_t* cursor = frame.data;
    const uint8_t* end = frame.data + frame.size;
    const uint16_t code = readU16(cursor, end);
    // A frame of two bytes holds the code alone, and reading a text length from it would fail.
    if (frame.size < 3) VORLIX_THROW(ApiServerException(code));
    const uint32_t length = readU32(cursor, end);
    if (length > static_cast<size_t>(end - cursor)) reportCorruptedData();
    VORLIX_THROW(ApiServerException(code, std::string(reinterpret_cast<const char*>(cursor), length)));
  }
  VORLIX_THROW(ApiConnectionException());
}

// May be called without a connection. The version and the support flags keep their values until
// the next connect, while the API level and the server kind are reset.
void BinmsgConnection::disconnect() {
  scopeAssemblers_.clear();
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

// Methods call this before they touch the transport, since a failed read or write in between may
// have dropped it. pollAndWaitForMsgRef repeats it in each pass of its loop.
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
    // The scratch payload is shared by the messages of this connection; a half-written string left
    // in it would end up at the front of the next one.
    payload.clear();
    throw;
  }
}

uint16_t BinmsgConnection::nextReference() { return nextMessageReference(messageReference_); }

// Runs a transport operation and passes its result or its exception on unchanged. If the transport
// is broken afterwards, the connection is dropped first, which also empties the receive queue.
// Code that catches such an exception must therefore expect transport_ to be null and must not use
// frame references it held before.
template <class Operation>
decltype(auto) BinmsgConnection::guardTransport(Operation&& operation) {
  try {
    return operation();
  } catch (...) {
    if (transport_ && transport_->isBroken()) {
      // The failure itself reaches the caller; this only tells why the connection is gone.
      VORLIX_LOG(warning) << "The connection to the data server is dropped after a transport failure.";
      disconnect();
    }
    throw;
  }
}

// Appends what has arrived to receiveQueue_. The transport must exist, so callers check the
// connection first.
void BinmsgConnection::readFrames() {
  guardTransport([this] { transport_->readFrames(receiveQueue_); });
}

void BinmsgConnection::flush() {
  guardTransport([this] { transport_->flush(); });
}

// Hands the scratch payload to the transport as one frame without forcing it out. Transactional
// sets use this so that many small writes can leave together.
void BinmsgConnection::sendUnflushed(MessageType type, uint16_t reference) {
  guardTransport([&] { transport_->transfer(type, reference); });
}

void BinmsgConnection::send(MessageType type, uint16_t reference) {
  sendUnflushed(type, reference);
  flush();
}

// ---------------------------------------------------------------------------
// Replies and the receive queue

UniqueSessionRawSequence BinmsgConnection::pollAndWaitForMsgRef(uint16_t reference, std::chrono::milliseconds timeout,
                                                                UnpolledData unpolled) {
  // Each pass raises errors of other requests, drops overdue values, searches the queue and then
  // reads the socket. The time-out starts after the first read, so a reply that was already
  // waiting there is found in the second pass even with a time-out of 0.
  Deadline deadline(timeTracker_, toNanoseconds(timeout));
  bool firstPass = true;
  for (;;) {
    // An error that belongs to another request interrupts this wait with an exception. One with
    // the awaited reference stays in the queue and is returned as the reply, for the caller to
    // judge.
    reportAsyncErrors(reference);
    if (unpolled == UnpolledData::dropAfterNoPollTime) dropUnpolledDataIfDue(reference);
    replyCursor_.update(receiveQueue_);
    while (replyCursor_.hasMore(receiveQueue_)) {
      SessionRawSequence& frame = replyCursor_.next(receiveQueue_);
      // Frames that do not match are passed over without being consumed, so subscribed values stay
      // queued for poll.
      if (frame.isAvailable() && frame.reference == reference) return UniqueSessionRawSequence(frame);
    }
    checkConnected();
    if (unpolled == UnpolledData::dropAfterNoPollTime) makeRoomForReply(reference);
    const bool arrived = readNewFrames();
    timeTracker_->update();
    if (firstPass) {
      deadline.restart();
      firstPass = false;
    } else if (deadline.isExpired()) {
      VORLIX_THROW(ApiTimeoutException());
    }
    // The extra nanosecond puts the wake-up behind the deadline and not exactly on it.
    if (!arrived) waitForFrames(deadline.deadline() + 1);
  }
}

bool BinmsgConnection::readNewFrames() {
  const bool wasEmpty = receiveQueue_.empty();
  // Compares sequence numbers because the queue's length can mislead: if it held frames 5 and 6,
  // and reading removed both and added 7, it got shorter although something new arrived.
  const uint64_t lastSequence = wasEmpty ? 0 : receiveQueue_.back().sequence;
  readFrames();
  // Reading may also take consumed frames out of the queue: new ones come later.
  return !receiveQueue_.empty() && (wasEmpty || receiveQueue_.back().sequence > lastSequence);
}

void BinmsgConnection::waitForFrames(int64_t untilNanoseconds) {
  // The deadlines run on the tracker's clock and the transport waits on the steady clock, so the
  // remaining time is carried over and not the time point itself.
  const int64_t left = untilNanoseconds - timeTracker_->update();
  if (left <= 0 || !transport_) return;
  transport_->waitForActivity(std::chrono::steady_clock::now() + std::chrono::nanoseconds(left));
}

// Raises errors that answer no open wait, such as those of unacknowledged sets. One exception can
// leave this method, so the oldest error is thrown and the later ones are logged. Errors with
// reference 0 or with the given reference are left in the queue.
void BinmsgConnection::reportAsyncErrors(uint16_t reference) {
  errorCursor_.update(receiveQueue_);
  std::vector<std::pair<uint16_t, std::pair<uint16_t, std::optional<std::string>>>> errors;
  while (errorCursor_.hasMore(receiveQueue_)) {
    SessionRawSequence& frame = errorCursor_.next(receiveQueue_);
    if (!frame.isAvailable() || frame.type != toWire(MessageType::Error) || frame.reference == 0 ||
        frame.reference == reference) {
      continue;
    }
    // Marked before its payload is read, so that a malformed error frame which makes the reading
    // throw is not met again on the next call.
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

// Consumes the frame and returns whether it was a subscribed value, which is a value frame with
// reference 0. The path is read after the marking, so this relies on the frame's bytes staying in
// place until the queue is read again. A value too short for its path still counts as dropped, but
// without a name.
bool BinmsgConnection::dropFrame(SessionRawSequence& frame, std::unordered_set<std::string>& paths) {
  frame.markConsumed();
  if (frame.type != toWire(MessageType::Value) || frame.reference != 0) return false;
  // Value type, sample count, then the path with its length.
  if (frame.size >= 8) {
    // The path's length follows two bytes of type and four of count, low byte first: 0x04 and 0x01
    // give 4 + 256 = 260.
    const uint16_t length = static_cast<uint16_t>(frame.data[6] | frame.data[7] << 8);
    if (frame.size >= 8u + length) paths.emplace(reinterpret_cast<const char*>(frame.data + 8), length);
  }
  return true;
}

// Drops the available frames that poll has not reached yet, stale replies included. Frames with
// the spared reference stay for the wait that needs them; 0 spares nothing.
void BinmsgConnection::dropPendingData(uint16_t sparedReference, DropReason reason) {
  pollCursor_.update(receiveQueue_);
  bool dropped = false;
  bool valuesDropped = false;
  std::unordered_set<std::string> paths;
  while (pollCursor_.hasMore(receiveQueue_)) {
    SessionRawSequence& frame = pollCursor_.next(receiveQueue_);
    if (!frame.isAvailable()) continue;
    if (sparedReference != 0 && frame.reference == sparedReference) continue;
    // dropFrame has to stand on the left: the other way round, the first dropped value would
    // short-circuit the calls for the frames after it, and they would stay in the queue.
    valuesDropped = dropFrame(frame, paths) || valuesDropped;
    dropped = true;
  }
  // The caller gets a full new period before the time limit can drop data again.
  if (dropped) noPollDeadline_.restart();
  reportDrop(reason, valuesDropped, paths);
}

void BinmsgConnection::dropOldestPendingData(uint16_t sparedReference) {
  const uint64_t held = transport_->readBytesHeld();
  // Freeing down to half of the bound gives the transport room to read on for a while, instead of
  // stalling again after the next few frames. With a bound of 256 MiB and 200 MiB held, the oldest
  // 72 MiB go.
  const uint64_t target = transport_->limits().readBufferBytes / 2;
  if (held <= target) return;
  // What a frame holds of the read buffers, as it arrived.
  const auto frameBytes = [](const SessionRawSequence& frame) {
    return kFrameHeaderSize + frame.size + (frame.path.empty() ? 0 : frame.path.size() + 2);
  };
  pollCursor_.update(receiveQueue_);
  uint64_t freed = 0;
  bool valuesDropped = false;
  std::unordered_set<std::string> paths;
  // The subtraction cannot wrap, because the method has returned above unless more than the target
  // is held. The last frame taken may push the freed amount past what was needed.
  while (freed < held - target && pollCursor_.hasMore(receiveQueue_)) {
    SessionRawSequence& frame = pollCursor_.next(receiveQueue_);
    if (!frame.isAvailable()) continue;
    if (sparedReference != 0 && frame.reference == sparedReference) continue;
    valuesDropped = dropFrame(frame, paths) || valuesDropped;
    freed += frameBytes(frame);
  }
  reportDrop(DropReason::readBoundInPoll, valuesDropped, paths);
}

void BinmsgConnection::reportDrop(DropReason reason, bool valuesDropped,
                                  const std::unordered_set<std::string>& paths) {
  // Dropped replies alone are no loss to the caller, and a sync drops values on purpose; neither
  // is logged nor remembered in droppedPaths_.
  if (!valuesDropped || reason == DropReason::sync) return;
  droppedPaths_.insert(paths.begin(), paths.end());
  const auto pathsText = [&paths] {
    std::string text;
    for (const auto& path : paths) {
      if (!text.empty()) text += ", ";
      text += escapeControlCharacters(path);
    }
    return text;
  };
  switch (reason) {
    case DropReason::noPoll:
      VORLIX_LOG(warning) << "No poll within " << secondsText(timeouts_.noPoll)
                          << " sec. Dropped pending data to avoid memory overflow.";
      VORLIX_LOG(debug) << "Dropped pending data for paths: " << pathsText();
      return;
    case DropReason::readBound:
      // At a fast stream this comes often: told once in a while.
      VORLIX_LOG_THROTTLED(warning, 5) << "Unpolled data reached " << byteCountText(timeouts_.transport.readBufferBytes)
                                       << " of read buffers in less than " << secondsText(timeouts_.noPoll)
                                       << " sec without poll. Dropped pending data to avoid memory overflow.";
      VORLIX_LOG_THROTTLED(debug, 5) << "Dropped pending data for paths: " << pathsText();
      return;
    case DropReason::readBoundInPoll:
      VORLIX_LOG_THROTTLED(warning, 5) << "Data not yet polled reached "
                                       << byteCountText(timeouts_.transport.readBufferBytes)
                                       << " of read buffers while a request waited for its reply during a poll. "
                                          "Dropped the oldest pending data to read the reply.";
      VORLIX_LOG_THROTTLED(debug, 5) << "Dropped pending data for paths: " << pathsText();
      return;
    case DropReason::sync:
      return;
  }
}

// Hands each remembered loss over once: the paths are copied out and the set is emptied, so a
// second call returns nothing until more values are dropped.
std::vector<std::string> BinmsgConnection::takeDroppedPaths() {
  if (droppedPaths_.empty()) return {};
  std::vector<std::string> paths(droppedPaths_.begin(), droppedPaths_.end());
  droppedPaths_.clear();
  return paths;
}

// While a poll is running, the caller is collecting its values, so nothing is dropped here.
// Otherwise the expired no-poll time comes first, and then read buffers so full that the transport
// has stopped reading.
void BinmsgConnection::dropUnpolledDataIfDue(uint16_t awaitedReference) {
  if (pollsRunning_ > 0) return;
  if (noPollDeadline_.isExpired()) {
    dropPendingData(awaitedReference, DropReason::noPoll);
  } else if (transport_ && transport_->readsHeldBack()) {
    dropPendingData(awaitedReference, DropReason::readBound);
  }
}

// Works during a poll too, unlike dropUnpolledDataIfDue. With reads held back, the awaited reply
// could not come in at all, so the oldest values give way to it.
void BinmsgConnection::makeRoomForReply(uint16_t awaitedReference) {
  if (transport_ && transport_->readsHeldBack()) dropOldestPendingData(awaitedReference);
}

// Polls may overlap, and the last one to end restarts the no-poll time: a count of 2 becomes 1 and
// returns, 1 becomes 0 and goes on. At 0 the count is left alone, so it cannot go negative.
void BinmsgConnection::endPoll() {
  // An end without its beginning (the connection was made while the poll ran)
  // counts as the latest poll as well.
  if (pollsRunning_ > 0 && --pollsRunning_ > 0) return;
  timeTracker_->update();
  noPollDeadline_.restart();
}

void BinmsgConnection::awaitAck(uint16_t reference, MessageType ack, std::chrono::milliseconds timeout) {
  const UniqueSessionRawSequence reply = pollAndWaitForMsgRef(reference, timeout);
  if (reply->type != toWire(ack)) reportCommandError(*reply);
}

// Transactional writes wait for no reply. This reads the socket from time to time, so that their
// errors surface during the transaction and the incoming side does not fill up. Reference 0 means
// that no request is exempt.
void BinmsgConnection::checkTransactionTimer() {
  if (!transactionTimer_.isExpiredRefreshing()) return;
  transactionTimer_.restart();
  readFrames();
  reportAsyncErrors(0);
}

// ---------------------------------------------------------------------------
// Subscriptions, listing and poll

void BinmsgConnection::noteSubscription() {
  // Before the first subscription there is nothing to poll, so the no-poll time begins with it.
  // Later subscriptions do not restart the time, or subscribing again and again would pass for
  // polling.
  if (firstSubscriptionPending_) {
    firstSubscriptionPending_ = false;
    timeTracker_->update();
    noPollDeadline_.restart();
  }
}

// Sends the request and waits for the matching acknowledgement. The subscription is noted after
// that, so a refused one does not start the no-poll time.
void BinmsgConnection::subscribeImpl(const NodePath& path, bool subscribe) {
  checkConnected();
  appendStringToMessage(path.str());
  const uint16_t reference = nextReference();
  send(subscribe ? MessageType::Subscribe : MessageType::Unsubscribe, reference);
  awaitAck(reference, subscribe ? MessageType::SubscribeAck : MessageType::UnsubscribeAck, replyTimeout());
  if (subscribe) noteSubscription();
}

void BinmsgConnection::subscribe(const NodePath& path) { subscribeImpl(path, true); }

std::vector<std::string> BinmsgConnection::unsubscribe(const NodePath& path) {
  // Listed before unsubscribing, because the flags select subscribed nodes and these would no
  // longer be found afterwards. A path with a comma is refused by the listing, before a
  // subscription has changed.
  auto paths = listNodes(NodePaths(path.str()), kUnsubscribeListFlags);
  subscribeImpl(path, false);
  return paths;
}

// Returns true when the request was sent without waiting; it then carries reference 0 and the
// caller's tag. A tamber server gets the blocking form, and false says that the operation is
// already complete.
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
  // The requested value arrives as poll data, perhaps before the acknowledgement. Restarting the
  // no-poll time keeps the wait below from dropping it as overdue.
  timeTracker_->update();
  noPollDeadline_.restart();
  const UniqueSessionRawSequence reply = pollAndWaitForMsgRef(reference, replyTimeout());
  if (reply->type != toWire(MessageType::GetAck)) reportCommandError(*reply);
  if (reply->size < 4) reportCorruptedData();
  handleCommandStatus(*reply, path.str());
}

// The result means the same as in asyncSubscribe: false says that the blocking form has already
// run and that there is no tag to wait for.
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

// Shared by the text and the JSON listing. The returned frame still refers to the transport's
// buffers, so the caller copies the text out of it before the connection can go away.
UniqueSessionRawSequence BinmsgConnection::requestListing(MessageType request, MessageType reply,
                                                          const NodePaths& paths, uint32_t flags) {
  checkConnected();
  appendStringToMessage(paths.str());
  appendU32(transport_->scratchPayload(), flags);
  const uint16_t reference = nextReference();
  send(request, reference);
  UniqueSessionRawSequence answer = pollAndWaitForMsgRef(reference, replyTimeout());
  if (answer->type != toWire(reply)) reportCommandError(*answer);
  return answer;
}

std::vector<std::string> BinmsgConnection::listNodes(const NodePaths& paths, uint32_t flags) {
  // A comma would make this a list of paths, which is refused before a request is sent.
  if (containsComma(paths.str())) {
    VORLIX_THROW(QZAPIException("Multiple path expressions are not allowed in listNodes().", 0x801C));
  }
  const UniqueSessionRawSequence reply = requestListing(MessageType::ListNodes, MessageType::ListNodesReply, paths, flags);
  std::string text;
  // The last byte of the reply is left out as the terminator. An empty reply has none, and size -
  // 1 would wrap around.
  if (reply->size > 0) text.assign(reinterpret_cast<const char*>(reply->data), reply->size - 1);
  boost::algorithm::to_lower(text);
  std::vector<std::string> result;
  const boost::char_separator<char> separators(",\n");
  // Empty pieces are skipped, so "/a,\n/b" gives two names. The text has been put into lower case
  // above, which the device prefix test in syncTamber relies on.
  for (const auto& piece : boost::tokenizer<boost::char_separator<char>>(text, separators)) {
    if (!piece.empty()) result.push_back(piece);
  }
  return result;
}

std::string BinmsgConnection::listNodesJson(const NodePaths& paths, uint32_t flags) {
  const UniqueSessionRawSequence reply =
      requestListing(MessageType::ListNodesJson, MessageType::ListNodesJsonReply, paths, flags);
  if (reply->size == 0) return {};
  const char* begin = reinterpret_cast<const char*>(reply->data);
  // Ends at the first null byte, or after the whole reply when it holds none.
  return std::string(begin, strnlen(begin, reply->size));
}

// Delivers one event and returns its number of data bytes, or 0 at the time-out. The type is
// cleared first, so a return of 0 with a type set means a value without data and not a time-out.
uint64_t BinmsgConnection::poll(QZEvent& event, int64_t timeoutMilliseconds) {
  checkConnected();
  event.valueType = 0;
  event.count = 0;
  Deadline deadline(timeTracker_, timeoutMilliseconds * 1000000);
  bool firstPass = true;
  for (;;) {
    timeTracker_->update();
    // Each pass counts as polling, so a long wait in here does not let the no-poll time run out.
    noPollDeadline_.restart();
    pollCursor_.update(receiveQueue_);
    while (pollCursor_.hasMore(receiveQueue_)) {
      SessionRawSequence& frame = pollCursor_.next(receiveQueue_);
      if (!frame.isAvailable()) continue;
      // No request is waiting at this point, so a reply found here, for example one that came
      // after its time-out, is discarded. Left in the queue, such frames would pile up.
      if (frame.type != toWire(MessageType::Value) || frame.reference != 0) {
        frame.markConsumed();
        continue;
      }
      const uint8_t* cursor = frame.data;
      const uint8_t* end = frame.data + frame.size;
      uint16_t valueType = 0;
      uint32_t count = 0;
      std::string path;
      try {
        valueType = readU16(cursor, end);
        count = readU32(cursor, end);
        path = readString(cursor, end);
        if (path.size() + 1 > kQZEventPathSize) VORLIX_THROW(ApiLengthException());
      } catch (...) {
        // Without this, a frame whose head cannot be read would make each later poll fail on it
        // again.
        frame.markConsumed();
        throw;
      }
      if (valueType == QZ_VALUE_TYPE_SCOPE_WAVE) {
        // A scope shot can span several frames, so each path has an assembler that outlives this
        // call. It is given the frame unconsumed; true means that the event is filled, otherwise
        // the search goes on.
        auto& assembler = scopeAssemblers_[path];
        if (!assembler) {
          assembler = std::make_unique<ScopeFrameAssembler>(receiveQueue_, timeTracker_, path, apiLevel_,
                                                            toNanoseconds(timeouts_.scopeContinuation));
        }
        uint64_t bytes = 0;
        if (assembler->processFrame(frame, pollCursor_, event, bytes)) return bytes;
        continue;
      }
      // Consumed before the data is decoded: if that throws, the next poll goes on with the
      // following frame.
      frame.markConsumed();
      event.valueType = valueType;
      event.count = count;
      std::memcpy(event.path, path.data(), path.size());
      event.path[path.size()] = '\0';
      try {
        return setEventData(cursor, end, event);
      } catch (QZException& error) {
        // Marks the exception as concerning this one value, while the connection and the rest of
        // the queue remain usable.
        markUndecodableValue(error);
        throw;
      }
    }
    const bool arrived = readNewFrames();
    int64_t due = std::numeric_limits<int64_t>::max();
    for (auto& [path, assembler] : scopeAssemblers_) {
      uint64_t bytes = 0;
      // A shot whose next frame does not come in time may be finished here without one. Otherwise
      // its due time limits the wait at the end of the pass.
      if (assembler->checkContinuation(event, bytes)) return bytes;
      due = std::min(due, assembler->continuationDue());
    }
    // As in pollAndWaitForMsgRef, the time starts after the first read, so a time-out of 0 still
    // returns a value that was waiting in the socket. Whatever the last read brings stays queued
    // for the next poll.
    if (firstPass) {
      timeTracker_->update();
      deadline.restart();
      firstPass = false;
    } else if (deadline.isExpired()) {
      return 0;
    }
    // Nothing new: wait on the socket until a frame, the end of the time-out or a
    // scope shot's continuation time.
    if (!arrived) waitForFrames(std::min(due, deadline.deadline() + 1));
  }
}

// ---------------------------------------------------------------------------
// Gets

UniqueSessionRawSequence BinmsgConnection::getValueFrame(const NodePath& path) {
  // A get is answered by two frames with the same reference: an acknowledgement with a status, and
  // then the value. The value's size is checked for the type and count, six bytes, which the
  // callers read first.
  checkConnected();
  appendStringToMessage(path.str());
  const uint16_t reference = nextReference();
  send(MessageType::Get, reference);
  {
    // The block ends the hold on the acknowledgement before the value is awaited.
    const UniqueSessionRawSequence ack = pollAndWaitForMsgRef(reference, replyTimeout());
    if (ack->type != toWire(MessageType::GetAck)) reportCommandError(*ack);
    if (ack->size < 4) reportCorruptedData();
    handleCommandStatus(*ack, path.str());
  }
  UniqueSessionRawSequence value = pollAndWaitForMsgRef(reference, replyTimeout());
  if (value->type != toWire(MessageType::Value)) reportCommandError(*value);
  if (value->size < 6) reportCorruptedData();
  return value;
}

// Reads either kind of number and converts it for whichever output is given; a null pointer means
// that this form is not wanted.
void BinmsgConnection::getDoubleIntegerData(const NodePath& path, double* asDouble, int64_t* asInteger) {
  const UniqueSessionRawSequence value = getValueFrame(path);
  const uint8_t* cursor = value->data;
  const uint8_t* end = value->data + value->size;
  const uint16_t valueType = readU16(cursor, end);
  const uint32_t count = readU32(cursor, end);
  if (valueType != QZ_VALUE_TYPE_DOUBLE_DATA && valueType != QZ_VALUE_TYPE_INTEGER_DATA &&
      valueType != QZ_VALUE_TYPE_DOUBLE_DATA_TS && valueType != QZ_VALUE_TYPE_INTEGER_DATA_TS) {
    VORLIX_THROW(QZException("Illegal data type during processing of get command data."));
  }
  if (count != 1) VORLIX_THROW(QZException("A get command should only return a single value."));
  // The path is not needed here, but reading it moves the cursor on to the value.
  readString(cursor, end);
  // The types with a timestamp put eight bytes before the number; without this step they would be
  // taken for the value.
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

std::complex<double> BinmsgConnection::getComplexData(const NodePath& path) {
  const UniqueSessionRawSequence value = getValueFrame(path);
  const uint8_t* cursor = value->data;
  const uint8_t* end = value->data + value->size;
  const uint16_t valueType = readU16(cursor, end);
  const uint32_t count = readU32(cursor, end);
  if (valueType != QZ_VALUE_TYPE_COMPLEX_DATA) {
    VORLIX_THROW(QZException("Illegal data type during processing of complex get command data. Complex data is only "
                             "supported for complex node types."));
  }
  if (count != 1) VORLIX_THROW(QZException("A get command should only return a single value."));
  readString(cursor, end);
  // Complex values carry a timestamp in front of the real part; it is skipped.
  readU64(cursor, end);
  const double real = readDouble(cursor, end);
  const double imag = readDouble(cursor, end);
  return {real, imag};
}

std::vector<uint8_t> BinmsgConnection::getBinaryData(const NodePath& path) {
  const UniqueSessionRawSequence value = getValueFrame(path);
  const uint8_t* cursor = value->data;
  const uint8_t* end = value->data + value->size;
  const uint16_t valueType = readU16(cursor, end);
  const uint32_t count = readU32(cursor, end);
  if (valueType != QZ_VALUE_TYPE_BYTE_ARRAY && valueType != QZ_VALUE_TYPE_BYTE_ARRAY_TS) {
    VORLIX_THROW(QZException("Illegal data type of reply of binary get command."));
  }
  if (count != 1) VORLIX_THROW(QZException("The binary get command should only return a single value."));
  readString(cursor, end);
  if (valueType == QZ_VALUE_TYPE_BYTE_ARRAY_TS) readU64(cursor, end);
  const uint32_t length = readU32(cursor, end);
  // The announced length is compared with what really arrived before the copy is made, so a wrong
  // length cannot read past the frame.
  if (static_cast<size_t>(end - cursor) < length) reportCorruptedData();
  return std::vector<uint8_t>(cursor, cursor + length);
}

// Copies exactly bufferSize bytes of the value as they arrived, with no conversion. A value of
// another type, or more than one sample, is reported as not found. Further bytes in the frame are
// ignored, and fewer count as corrupted data.
void BinmsgConnection::getSample(const NodePath& path, void* buffer, uint64_t bufferSize, uint16_t valueType) {
  const UniqueSessionRawSequence value = getValueFrame(path);
  const uint8_t* cursor = value->data;
  const uint8_t* end = value->data + value->size;
  const uint16_t type = readU16(cursor, end);
  const uint32_t count = readU32(cursor, end);
  if (type != valueType || count != 1) VORLIX_THROW(ApiNotFoundException(path.str()));
  readString(cursor, end);
  if (static_cast<uint64_t>(end - cursor) < bufferSize) reportCorruptedData();
  if (bufferSize > 0) std::memcpy(buffer, cursor, bufferSize);
}

UniqueSessionRawSequence BinmsgConnection::receiveNodeCount(uint16_t reference) {
  try {
    return pollAndWaitForMsgRef(reference, replyTimeout());
  } catch (const ApiTimeoutException&) {
    // Tell the server to stop working on the abandoned request.
    if (transport_) {
      // The abort names the abandoned reference in its payload and travels under a new one, whose
      // reply nobody awaits. The caller still gets the time-out, unless sending the abort itself
      // fails.
      auto& payload = transport_->scratchPayload();
      appendU32(payload, 1);
      appendU16(payload, reference);
      send(MessageType::Abort, nextReference());
    }
    throw;
  }
}

// The replies to one request share its reference: first a count, then a value or an error for a
// node at a time, and at last an end frame. The time-out applies to each frame and not to the
// whole transfer.
std::vector<std::unique_ptr<LazyNodeEvent>> BinmsgConnection::receiveNodeData(uint16_t reference) {
  std::vector<std::unique_ptr<LazyNodeEvent>> result;
  {
    const UniqueSessionRawSequence count = receiveNodeCount(reference);
    if (count->type != toWire(MessageType::GetNodesCount)) reportCommandError(*count);
    const uint8_t* cursor = count->data;
    const uint32_t announced = readU32(cursor, count->data + count->size);
    // A server announcing 5000000 nodes gets room for 1024 at first; the vector grows as the
    // values really arrive.
    result.reserve(std::min(announced, kMaxReservedNodeEvents));
  }
  bool nodeFailed = false;
  for (;;) {
    const UniqueSessionRawSequence frame = pollAndWaitForMsgRef(reference, replyTimeout());
    switch (static_cast<MessageType>(frame->type)) {
      case MessageType::Value:
        result.push_back(std::make_unique<BinmsgLazyNodeEvent>(*frame));
        break;
      case MessageType::Error: {
        const uint8_t* cursor = frame->data;
        const uint8_t* end = frame->data + frame->size;
        const uint16_t code = readU16(cursor, end);
        std::string path = readString(cursor, end);
        boost::algorithm::to_lower(path);
        VORLIX_LOG(error) << "Getting node '" << escapeControlCharacters(path) << "' failed with error " << code << ".";
        // A failed node does not stop the reading. The remaining frames are taken up to the end
        // frame, so none stay in the queue, and then a single exception stands for all the
        // failures.
        nodeFailed = true;
        break;
      }
      case MessageType::GetNodesEnd:
        if (nodeFailed) {
          VORLIX_THROW(QZException(
              "Getting one or more nodes from the data server failed. Refer to the log file for details."));
        }
        return result;
      default:
        VORLIX_THROW(QZException("Unexpected message from the data server while getting node data."));
    }
  }
}

std::vector<std::unique_ptr<LazyNodeEvent>> BinmsgConnection::getNodeEvents(const NodePaths& paths, uint32_t flags) {
  checkConnected();
  appendStringToMessage(paths.str());
  appendU32(transport_->scratchPayload(), flags);
  const uint16_t reference = nextReference();
  send(MessageType::GetNodes, reference);
  return receiveNodeData(reference);
}

// ---------------------------------------------------------------------------
// Sets

std::optional<BinmsgConnection::NumericReply> BinmsgConnection::setNumeric(const NodePath& path, NumericKind kind,
                                                                         std::complex<double> real, int64_t integer,
                                                                         SetValueMode mode) {
  // The mode decides how far a set goes. Transactional writes are queued without a flush,
  // asynchronous ones are flushed and not awaited, and synchronous ones wait for the server's
  // reply. An empty result means that there is no acknowledged value to give.
  checkConnected();
  appendStringToMessage(path.str());
  auto& payload = transport_->scratchPayload();
  const bool sync = mode == SetValueMode::sync;
  MessageType type;
  switch (kind) {
    case NumericKind::integer:
      appendU64(payload, static_cast<uint64_t>(integer));
      type = sync ? MessageType::SetIntegerSync : MessageType::SetInteger;
      break;
    case NumericKind::real:
      appendDouble(payload, real.real());
      type = sync ? MessageType::SetDoubleSync : MessageType::SetDouble;
      break;
    case NumericKind::complex:
    // The default shares the complex case, so that the message type is set on each path through
    // the switch.
    default:
      appendDouble(payload, real.real());
      appendDouble(payload, real.imag());
      type = sync ? MessageType::SetComplexSync : MessageType::SetComplex;
      break;
  }
  const uint16_t reference = nextReference();
  // A tamber server has no transactions: there the set is sent at once and its reply awaited
  // below, though with the message type that is not for sync.
  if (mode == SetValueMode::transactional && !tamberServer_) {
    sendUnflushed(type, reference);
    checkTransactionTimer();
    return std::nullopt;
  }
  send(type, reference);
  if (mode == SetValueMode::async) return std::nullopt;
  // The reply is read even when the server's values are not acknowledged ones: its frames have to
  // leave the queue and its errors have to be thrown. After that the value is withheld.
  NumericReply reply = processSetNumericReply(reference, path.str(), kind);
  if (!acknowledgedSetValues_) return std::nullopt;
  return reply;
}

// Expects an acknowledgement with a status and then a value frame that tells what the node holds.
// The type in that frame decides which field of the result is filled.
BinmsgConnection::NumericReply BinmsgConnection::processSetNumericReply(uint16_t reference, const std::string& path,
                                                                        NumericKind kind) {
  NumericReply reply;
  {
    const UniqueSessionRawSequence ack = pollAndWaitForMsgRef(reference, replyTimeout());
    if (ack->type == toWire(MessageType::Error)) {
      // This code in answer to a complex write means that the node takes no complex values, so a
      // text naming the path replaces the general error.
      if (kind == NumericKind::complex && readLeadingU16(*ack) == kCodeNotSupported) {
        VORLIX_THROW(QZException(complexNodeText(path)));
      }
      reportCommandError(*ack);
    }
    if (ack->type != toWire(MessageType::SetAck)) reportUnexpectedReply(*ack);
    if (ack->size < 4) reportCorruptedData();
    handleCommandStatus(*ack, path);
  }
  // Only the first value frame of the reply is read.
  const UniqueSessionRawSequence value = pollAndWaitForMsgRef(reference, replyTimeout());
  if (value->type != toWire(MessageType::Value)) reportCommandError(*value);
  const uint8_t* cursor = value->data;
  const uint8_t* end = value->data + value->size;
  reply.valueType = readU16(cursor, end);
  const uint32_t samples = readU32(cursor, end);
  const bool plain = reply.valueType == QZ_VALUE_TYPE_DOUBLE_DATA || reply.valueType == QZ_VALUE_TYPE_INTEGER_DATA;
  // A server may also accept the complex write and answer with a plain number; this is reported
  // like the refusal above.
  if (plain && kind == NumericKind::complex) VORLIX_THROW(QZException(complexNodeText(path)));
  if (!plain && reply.valueType != QZ_VALUE_TYPE_COMPLEX_DATA) {
    VORLIX_THROW(QZException("Illegal data type in numeric reply during processing of set command."));
  }
  if (samples != 1) VORLIX_THROW(QZException("A set command should only return a single value as reply."));
  readString(cursor, end);
  if (reply.valueType == QZ_VALUE_TYPE_DOUBLE_DATA) {
    reply.real = readDouble(cursor, end);
  } else if (reply.valueType == QZ_VALUE_TYPE_INTEGER_DATA) {
    reply.integer = static_cast<int64_t>(readU64(cursor, end));
  } else {
    // As in getComplexData, a timestamp precedes the two parts.
    readU64(cursor, end);
    const double re = readDouble(cursor, end);
    const double im = readDouble(cursor, end);
    reply.complex = {re, im};
  }
  return reply;
}

std::optional<double> BinmsgConnection::setDoubleData(const NodePath& path, double value, SetValueMode mode) {
  const auto reply = setNumeric(path, NumericKind::real, value, 0, mode);
  if (!reply) return std::nullopt;
  // The node's own type decides what comes back: an integer node answers a double write with an
  // integer, which is converted here. A complex answer has no single double and gives an empty
  // result.
  switch (reply->valueType) {
    case QZ_VALUE_TYPE_DOUBLE_DATA:
      return reply->real;
    case QZ_VALUE_TYPE_INTEGER_DATA:
      return static_cast<double>(reply->integer);
    default:
      return std::nullopt;
  }
}

std::optional<int64_t> BinmsgConnection::setIntegerData(const NodePath& path, int64_t value, SetValueMode mode) {
  const auto reply = setNumeric(path, NumericKind::integer, 0.0, value, mode);
  if (!reply) return std::nullopt;
  // Mirrors setDoubleData: a double node's answer is converted to an integer, and a complex one
  // gives an empty result.
  switch (reply->valueType) {
    case QZ_VALUE_TYPE_DOUBLE_DATA:
      return truncateToInt64(reply->real);
    case QZ_VALUE_TYPE_INTEGER_DATA:
      return reply->integer;
    default:
      return std::nullopt;
  }
}

std::optional<std::complex<double>> BinmsgConnection::setComplexData(const NodePath& path, std::complex<double> value,
                                                                     SetValueMode mode) {
  const auto reply = setNumeric(path, NumericKind::complex, value, 0, mode);
  if (!reply) return std::nullopt;
  switch (reply->valueType) {
    case QZ_VALUE_TYPE_DOUBLE_DATA:
      return std::complex<double>(reply->real, 0.0);
    case QZ_VALUE_TYPE_INTEGER_DATA:
      return std::complex<double>(static_cast<double>(reply->integer), 0.0);
    default:
      return reply->complex;
  }
}

// The largest byte array that fits in one frame beside its path. A path of 10 bytes costs 2 + 10 +
// 4 = 16 bytes on top of the frame header. A path that leaves no room gives 0, where the
// subtraction would wrap.
uint64_t BinmsgConnection::maxBinaryDataBytes(size_t pathBytes) noexcept {
  // Header, the path with its length, the byte count.
  const uint64_t overhead = kFrameHeaderSize + 2 + pathBytes + 4;
  return overhead >= kMaxProtocolFrameLength ? 0 : kMaxProtocolFrameLength - overhead;
}

// Returns how many value frames follow the acknowledgement. On a data server that is one for
// status 1, and other statuses throw: 0 for an unknown path, 3 for a refused keyword, which is
// quoted from the bytes sent, and 4 for a node of another type.
uint32_t BinmsgConnection::handleSetBytesStatus(const SessionRawSequence& ack, const std::string& path,
                                                const std::vector<uint8_t>& bytes) const {
  if (tamberServer_) return handleCommandStatus(ack, path);
  const uint8_t* cursor = ack.data;
  const uint32_t status = readU32(cursor, ack.data + ack.size);
  switch (status) {
    case 0:
      VORLIX_THROW(ApiNotFoundException(path));
    case 1:
      return 1;
    case 3:
      VORLIX_THROW(ApiInvalidKeywordException(keywordText(bytes)));
    case 4:
      VORLIX_THROW(ApiTypeMismatchException(path));
    default:
      VORLIX_THROW(ApiInternalException());
  }
}

void BinmsgConnection::setBinaryData(const NodePath& path, const std::vector<uint8_t>& bytes, SetValueMode mode) {
  // The byte count travels as 32 bits, and the array has to fit in a single frame with its path.
  // Both limits are checked before a byte is put into the payload.
  if (bytes.size() > 0xFFFFFFFFull) VORLIX_THROW(ApiLengthException());
  if (bytes.size() > maxBinaryDataBytes(path.str().size())) {
    VORLIX_THROW(ApiLengthException("A byte array of " + std::to_string(bytes.size()) +
                                    " bytes exceeds the largest frame of the protocol; write it as a vector."));
  }
  checkConnected();
  appendStringToMessage(path.str());
  auto& payload = transport_->scratchPayload();
  appendU32(payload, static_cast<uint32_t>(bytes.size()));
  payload.insert(payload.end(), bytes.begin(), bytes.end());
  const MessageType type = mode == SetValueMode::sync ? MessageType::SetBytesSync : MessageType::SetBytes;
  const uint16_t reference = nextReference();
  if (mode == SetValueMode::transactional && !tamberServer_) {
    sendUnflushed(type, reference);
    checkTransactionTimer();
    return;
  }
  send(type, reference);
  if (mode == SetValueMode::async) return;

  uint32_t announced = 0;
  {
    // The number of frames to come is copied out, since the acknowledgement is held just within
    // this block.
    const UniqueSessionRawSequence ack = pollAndWaitForMsgRef(reference, replyTimeout());
    if (ack->type != toWire(MessageType::SetAck)) reportCommandError(*ack);
    if (ack->size < 4) reportCorruptedData();
    announced = handleSetBytesStatus(*ack, path.str(), bytes);
  }
  // Each announced frame must be an integer equal to the number of bytes sent; a partial write is
  // reported as an error.
  for (uint32_t i = 0; i < announced; ++i) {
    const UniqueSessionRawSequence value = pollAndWaitForMsgRef(reference, replyTimeout());
    if (value->type != toWire(MessageType::Value)) reportCommandError(*value);
    const uint8_t* cursor = value->data;
    const uint8_t* end = value->data + value->size;
    const uint16_t valueType = readU16(cursor, end);
    const uint32_t count = readU32(cursor, end);
    if (valueType != QZ_VALUE_TYPE_INTEGER_DATA) {
      VORLIX_THROW(QZException("Illegal data type of reply of the binary set command."));
    }
    if (count != 1) VORLIX_THROW(QZException("The binary set command should only return a single value."));
    readString(cursor, end);
    const auto written = static_cast<int64_t>(readU64(cursor, end));
    if (written != static_cast<int64_t>(bytes.size())) {
      VORLIX_THROW(ApiInternalException("The server acknowledged " + std::to_string(written) + " of " +
                                        std::to_string(bytes.size()) + " bytes."));
    }
  }
}

// Sends the characters as a byte array without adding a terminator.
void BinmsgConnection::setString(const NodePath& path, const std::string& text, SetValueMode mode) {
  setBinaryData(path, std::vector<uint8_t>(text.begin(), text.end()), mode);
}

// Consumes the replies to a vector write that have arrived and returns their number. Failed blocks
// count too, so the tally still matches the blocks written. The first error code is kept, so
// errorCode has to be 0 on entry; a reply that is neither an acknowledgement nor an error yields
// the general command code.
uint64_t BinmsgConnection::scanVectorAcks(uint16_t reference, uint32_t& errorCode) {
  uint64_t acknowledged = 0;
  replyCursor_.update(receiveQueue_);
  while (replyCursor_.hasMore(receiveQueue_)) {
    SessionRawSequence& frame = replyCursor_.next(receiveQueue_);
    if (!frame.isAvailable() || frame.reference != reference) continue;
    frame.markConsumed();
    ++acknowledged;
    if (frame.type == toWire(MessageType::VectorBlockAck)) continue;
    if (errorCode == 0) errorCode = frame.type == toWire(MessageType::Error) ? readLeadingU16(frame) : kCodeCommand;
  }
  return acknowledged;
}

// Writes the vector as a series of blocks under one reference; each repeats the path and the total
// and gives its own offset and element count. Replies are tallied during the writing and compared
// with the blocks written at the end.
void BinmsgConnection::setVector(const NodePath& path, const void* data, QZVectorElementType_enum elementType,
                                 uint64_t elementCount, SetValueMode mode) {
  checkConnected();
  const uint32_t elementSize = elementTypeSize(elementType);
  if (elementSize == 0) VORLIX_THROW(ApiLengthException());
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (elementType == QZ_VECTOR_ELEMENT_TYPE_ASCIIZ && bytes != nullptr) {
    // Text ends at its first null character, with the given count as the upper limit: "ab\0de"
    // with a count of 5 is written as 2 elements.
    elementCount = strnlen(reinterpret_cast<const char*>(bytes), elementCount);
  }
  if (bytes == nullptr && elementCount > 0) VORLIX_THROW(QZException("setVector: no data for a vector of elements."));
  // For doubles this is 1024 / 8 = 128, so 300 of them go out as blocks of 128, 128 and 44.
  const uint64_t blockCapacity = kVectorBlockBytes / elementSize;
  // The callbacks are held weakly by the connection; locking them here keeps them alive until this
  // write is over.
  const std::shared_ptr<CancelCallback> cancel = cancelCallback_.lock();
  const std::shared_ptr<ProgressCallback> progress = progressCallback_.lock();
  const uint16_t reference = nextReference();

  uint64_t offset = 0;
  uint64_t remaining = elementCount;
  uint64_t blocksWritten = 0;
  uint64_t acknowledged = 0;
  bool cancelled = false;
  for (;;) {
    // The second condition lets an empty vector send one block of zero elements, so that the
    // server learns of it.
    if (remaining == 0 && blocksWritten > 0) break;
    if (cancel && cancel->cancelRequested()) {
      cancelled = true;
      break;
    }
    // A full write queue does not block for long: the loop comes back after at most a
    // millisecond's wait, so cancel requests and incoming replies are still seen.
    if (guardTransport([this] { return transport_->writeWouldBlock(); })) {
      // The queue is full: wait for the write on the wire, within the stall limits.
      guardTransport([this] { transport_->waitWritable(std::chrono::steady_clock::now() + kWaitSlice); });
    } else {
      const uint64_t n = std::min(blockCapacity, remaining);
      appendStringToMessage(path.str());
      auto& payload = transport_->scratchPayload();
      appendU64(payload, elementCount);
      appendU64(payload, offset);
      appendU32(payload, static_cast<uint32_t>(n));
      payload.push_back(static_cast<uint8_t>(elementType));
      payload.insert(payload.end(), bytes + offset * elementSize, bytes + (offset + n) * elementSize);
      sendUnflushed(MessageType::VectorBlock, reference);
      const uint64_t total = std::max(elementCount, remaining);
      // Reported before the block is counted, so 300 doubles give 0, then 128/300, then 256/300;
      // the final 1 comes after the loop.
      if (progress) progress->progress(total == 0 ? 0.0 : static_cast<double>(total - remaining) / total);
      offset += n;
      remaining -= n;
      ++blocksWritten;
    }
    // Replies are read during the writing as well. Otherwise the acknowledgements of a long vector
    // would pile up, and a refused block would not be noticed until the end.
    if (transactionTimer_.isExpiredRefreshing()) {
      transactionTimer_.restart();
      readFrames();
      // Reference 0 exempts nothing, so an error reply to this very vector also ends the writing
      // here.
      reportAsyncErrors(0);
      dropUnpolledDataIfDue(reference);
      replyCursor_.update(receiveQueue_);
      while (replyCursor_.hasMore(receiveQueue_)) {
        SessionRawSequence& frame = replyCursor_.next(receiveQueue_);
        if (!frame.isAvailable() || frame.reference != reference) continue;
        frame.markConsumed();
        ++acknowledged;
        if (frame.type != toWire(MessageType::VectorBlockAck)) reportCommandError(frame);
      }
      makeRoomForReply(reference);
    }
  }
  if (progress) {
    // A cancelled write reports the fraction it reached, and an empty vector counts as complete.
    progress->progress(elementCount == 0 ? 1.0 : static_cast<double>(elementCount - remaining) / elementCount);
  }
  if (cancelled) {
    // What was written goes out; the caller learns that the vector is incomplete.
    flush();
    VORLIX_THROW(QZInterruptException("Writing the vector to '" + path.str() + "' was cancelled after " +
                                      std::to_string(elementCount - remaining) + " of " +
                                      std::to_string(elementCount) + " elements."));
  }
  // Within a transaction the blocks may still be unflushed, and their replies are not awaited;
  // errors show up in later reads.
  if (mode == SetValueMode::transactional && !tamberServer_) return;

  flush();
  Deadline deadline(timeTracker_, toNanoseconds(replyTimeout()));
  timeTracker_->update();
  deadline.restart();
  // The deadline starts anew with each batch of acknowledgements, so it limits the silence between
  // them and not the duration of the whole write.
  while (acknowledged < blocksWritten) {
    readFrames();
    dropUnpolledDataIfDue(reference);
    uint32_t errorCode = 0;
    const uint64_t arrived = scanVectorAcks(reference, errorCode);
    if (errorCode != 0) VORLIX_THROW(ApiServerException(errorCode));
    if (arrived > 0) {
      acknowledged += arrived;
      deadline.restart();
      continue;
    }
    timeTracker_->update();
    if (deadline.isExpired()) VORLIX_THROW(ApiTimeoutException());
    // All blocks have been flushed at this point, so cancelling just gives up waiting for the
    // outstanding acknowledgements and throws nothing.
    if (cancel && cancel->cancelRequested()) return;
    makeRoomForReply(reference);
    // Waits a millisecond at most, so that a cancel request is noticed soon even when the server
    // is silent.
    waitForFrames(std::min(deadline.deadline() + 1, timeTracker_->now() + toNanoseconds(kWaitSlice)));
  }
}

// ---------------------------------------------------------------------------
// Transactions

void BinmsgConnection::beginTransaction() {
  // Sent without a flush and without waiting for a reply. On a tamber server it does nothing, and
  // endTransaction performs a sync there instead.
  checkConnected();
  if (tamberServer_) return;
  if (newerTransactionFrames_) {
    sendUnflushed(MessageType::BeginTransaction, 0);
  } else {
    // The older protocol has one message for both ends of a transaction: the byte 0 begins it and
    // 1 ends it.
    transport_->scratchPayload().push_back(0);
    sendUnflushed(MessageType::Transaction, 0);
  }
  checkTransactionTimer();
}

// The closing message is flushed, which also sends out the sets still queued before it. Its
// acknowledgement is awaited with the longer-running sync's time-out setting and not with that of
// ordinary replies.
void BinmsgConnection::endTransaction() {
  checkConnected();
  if (tamberServer_) {
    syncTamber();
    return;
  }
  const uint16_t reference = nextReference();
  if (newerTransactionFrames_) {
    appendU64(transport_->scratchPayload(), 60);
    send(MessageType::EndTransaction, reference);
  } else {
    transport_->scratchPayload().push_back(1);
    send(MessageType::Transaction, reference);
  }
  awaitAck(reference, MessageType::TransactionAck, timeouts_.sync);
}

// ---------------------------------------------------------------------------
// Devices and sync

void BinmsgConnection::syncDataServer() {
  const uint16_t reference = nextReference();
  send(MessageType::Sync, reference);
  awaitAck(reference, MessageType::SyncAck, timeouts_.sync);
  // Values that were queued before the acknowledgement are older than the sync, so they go and the
  // next poll starts with newer ones. This is not reported as a loss.
  dropPendingData(0, DropReason::sync);
}

void BinmsgConnection::sync() {
  checkConnected();
  if (tamberServer_) {
    syncTamber();
  } else {
    syncDataServer();
  }
}

// A data server gets the full sync, which also drops pending values. A tamber server is asked to
// echo through the one device, in lower case because the answers' paths are compared in that form.
void BinmsgConnection::echoDevice(const std::string& deviceSerial) {
  checkConnected();
  if (tamberServer_) {
    echoTamber({boost::algorithm::to_lower_copy(deviceSerial)});
  } else {
    syncDataServer();
  }
}

void BinmsgConnection::updateDevices() {
  checkConnected();
  const uint16_t reference = nextReference();
  send(MessageType::UpdateDevices, reference);
  awaitAck(reference, MessageType::UpdateDevicesAck, replyTimeout());
}

void BinmsgConnection::connectDevice(const std::string& deviceSerial, const std::string& interface,
                                     const std::string& parameters) {
  checkConnected();
  // The payload holds the three strings in this order, each with its own length.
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

// Echoes through the devices found at the top of the node tree, recognised by their prefix:
// "dev12" is taken and "sys" is not.
void BinmsgConnection::syncTamber() {
  std::vector<std::string> devices;
  for (auto& name : listNodes(NodePaths(""), 0)) {
    if (name.size() >= 3 && name.compare(0, 3, "dev") == 0) devices.push_back(std::move(name));
  }
  echoTamber(devices);
}

namespace {
std::string echoReadPath(const std::string& device) { return "/" + device + "/status/echoread"; }
std::string echoWritePath(const std::string& device) { return "/" + device + "/status/echowrite"; }
}  // namespace

// Writes a random value to a node of each device and waits until a second node returns it. As the
// value is drawn anew for each call, an echo left from an earlier one is unlikely to be taken for
// the answer. An empty list of names ends after one short poll.
void BinmsgConnection::echoTamber(const std::vector<std::string>& names) {
  const uint32_t value = drawEchoValue();
  size_t subscribed = 0;
  try {
    for (const auto& name : names) {
      // Subscribed before the write, so that the answer cannot come before anyone listens.
      subscribeImpl(NodePath(echoReadPath(name)), true);
      // Counts confirmed subscriptions, so that the cleanup below undoes just those.
      ++subscribed;
      checkConnected();
      appendStringToMessage(NodePath(echoWritePath(name)).str());
      appendU64(transport_->scratchPayload(), static_cast<uint64_t>(static_cast<int64_t>(value)));
      // The reply to this set is not awaited; the polls in waitResponseTamber discard it, since it
      // carries a reference.
      send(MessageType::SetInteger, nextReference());
    }
    waitResponseTamber(names, value);
  } catch (...) {
    // Leave no echo subscription behind; the first failure is the one reported.
    for (size_t i = 0; i < subscribed; ++i) {
      try {
        subscribeImpl(NodePath(echoReadPath(names[i])), false);
      } catch (...) {
      }
    }
    throw;
  }
  for (const auto& name : names) subscribeImpl(NodePath(echoReadPath(name)), false);
  sleepMilliseconds(kEchoSettle.count());
}

// Polls until each device has returned the expected value. These polls also take values of other
// subscriptions, which are not handed on. The time-out covers all devices together and is not
// extended by a single answer.
void BinmsgConnection::waitResponseTamber(const std::vector<std::string>& names, uint32_t expected) {
  auto event = std::make_unique<QZEvent>();
  std::vector<bool> answered(names.size(), false);
  Deadline deadline(timeTracker_, toNanoseconds(timeouts_.echo));
  timeTracker_->update();
  deadline.restart();
  for (;;) {
    const uint64_t bytes = poll(*event, kEchoPollMilliseconds);
    if (event->valueType == QZ_VALUE_TYPE_INTEGER_DATA && event->count >= 1) {
      // Bounded by the count and by the bytes that really arrived: a count of 3 with 16 bytes
      // gives 2 samples.
      const uint64_t samples = std::min<uint64_t>(event->count, bytes / 8);
      for (uint64_t i = 0; i < samples; ++i) {
        int64_t sample = 0;
        std::memcpy(&sample, event->data + i * 8, 8);
        if (sample != static_cast<int64_t>(expected)) continue;
        // The event's path is put into lower case for the comparison, so the names passed in must
        // already be in lower case.
        const std::string path = boost::algorithm::to_lower_copy(std::string(detail::eventPath(*event)));
        for (size_t k = 0; k < names.size(); ++k) {
          if (!answered[k] && echoReadPath(names[k]) == path) {
            answered[k] = true;
            break;
          }
        }
        break;
      }
    }
    if (std::all_of(answered.begin(), answered.end(), [](bool a) { return a; })) return;
    // A poll without data takes about two milliseconds, so the time-out is looked at often.
    if (deadline.isExpiredRefreshing()) VORLIX_THROW(ApiTimeoutException());
  }
}

}  // namespace vorlix
