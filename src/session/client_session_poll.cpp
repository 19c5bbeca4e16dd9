// Polling into node data and the high-level get of ClientSession.
#include "session/client_session.h"

#include <boost/algorithm/string/trim.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "connection/client_connection.h"
#include "connection/undecodable_value.h"
#include "foundation/deadline.h"
#include "foundation/logger.h"
#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "foundation/time_tracker.h"
#include "nodedata/checked_append.h"
#include "nodedata/event_reader.h"
#include "nodedata/make_node.h"
#include "nodedata/qz_data.h"
#include "nodedata/qz_event.h"
#include "session/device_timestamp_table.h"
#include "session/node_post_processor.h"
#include "session/path_helpers.h"
#include "session/poll_storage.h"

namespace vorlix {

namespace {

constexpr uint32_t kListRecursiveAbsoluteLeaves = 7;
constexpr uint32_t kListSettingsOnly = 8;
constexpr size_t kRequestsBeforeDraining = 10;
constexpr int64_t kGetPollTimeoutMs = 100;

bool hasValue(const QZEvent& event) noexcept { return event.valueType != 0 && event.count != 0; }

// While it lives, the connection knows that the caller polls: a request made
// meanwhile (the read of a time base for the first value of a device) leaves what
// the poll takes in the connection instead of dropping it as unpolled.
class PollRunning {
 public:
  explicit PollRunning(ClientConnection& connection) : connection_(connection) { connection_.beginPoll(); }
  ~PollRunning() {
    try {
      connection_.endPoll();
    } catch (...) {
      // A connection that cannot hear of it any more has no values left to drop.
    }
  }
  PollRunning(const PollRunning&) = delete;
  PollRunning& operator=(const PollRunning&) = delete;

 private:
  ClientConnection& connection_;
};

// Paths the older Tamber server cannot deliver as poll data.
bool tamberUnreadable(const std::string& path) {
  for (const char* text : {"scopes/0/wave", "status/echowrite", "cpus/0/output", "/qz/trees", "/qz/mds/groups/0/keepalive"}) {
    if (path.find(text) != std::string::npos) return true;
  }
  return false;
}

// The items of a path list: split at commas and line feeds, trimmed.
std::vector<std::string> pathListItems(const std::string& paths) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= paths.size()) {
    size_t end = paths.find_first_of(",\n", start);
    if (end == std::string::npos) end = paths.size();
    items.push_back(boost::algorithm::trim_copy(paths.substr(start, end - start)));
    start = end + 1;
  }
  return items;
}

}  // namespace

// ---------------------------------------------------------------------------
// Polling

class ClientSession::PendingLosses {
 public:
  PendingLosses(ClientSession& session, std::vector<std::string> keys) : session_(session), keys_(std::move(keys)) {}
  // A failure on the way: the losses are noted, and the failure passes.
  ~PendingLosses() {
    try {
      for (const std::string& key : keys_) session_.noteLoss(key);
    } catch (...) {
      // Only memory can fail here; the failure that ends the poll is the one told.
    }
  }
  PendingLosses(const PendingLosses&) = delete;
  PendingLosses& operator=(const PendingLosses&) = delete;

  void add(const std::string& key) { keys_.push_back(key); }
  // Notes every loss, then raises QZAPISampleLoss for the first path whose holder
  // throws on sample loss.
  void noteAndRaise() {
    const std::vector<std::string> keys = std::move(keys_);
    keys_.clear();
    const std::string* raised = nullptr;
    for (const std::string& key : keys) {
      if (session_.noteLoss(key) && raised == nullptr) raised = &key;
    }
    if (raised != nullptr) VORLIX_THROW(QZAPISampleLoss(*raised));
  }

 private:
  ClientSession& session_;
  std::vector<std::string> keys_;
};

int64_t recordingTimeNanoseconds(double recordingTimeSeconds) {
  if (!std::isfinite(recordingTimeSeconds)) VORLIX_THROW(QZException("Recording time must be finite."));
  constexpr double kLimit = 9223372036854775807.0;  // rounds to 2^63
  const double nanoseconds = recordingTimeSeconds * 1e9;
  if (nanoseconds >= kLimit) return std::numeric_limits<int64_t>::max();
  if (nanoseconds <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(nanoseconds);
}

int64_t waitMilliseconds(const Deadline& deadline, int64_t timeoutMilliseconds) {
  const int64_t left = std::max<int64_t>(deadline.deadline() - deadline.now(), 0);
  return std::min(timeoutMilliseconds, left / 1000000 + (left % 1000000 != 0 ? 1 : 0));
}

void checkPollDuration(double recordingTimeSeconds) {
  if (!std::isfinite(recordingTimeSeconds)) VORLIX_THROW(QZException("Recording time must be finite."));
  if (!(recordingTimeSeconds > 0)) VORLIX_THROW(QZException("Recording time must be positive."));
}

CoreNodeTree ClientSession::poll(double recordingTimeSeconds, int64_t timeoutMilliseconds, uint32_t flags) {
  checkPollDuration(recordingTimeSeconds);
  commandLogger_.logPoll(LOG_POLL, recordingTimeSeconds, timeoutMilliseconds);
  const PollRunning running(*connection_);
  const bool alignFlag = (flags & kPollFlagAlign) != 0;
  bool align = alignFlag;

  // Measured on the session's clock, like every time limit of the session.
  const std::shared_ptr<TimeTracker>& tracker = timeTracker_;
  Deadline deadline(tracker, recordingTimeNanoseconds(recordingTimeSeconds));
  const int64_t started = tracker->update();
  const auto seconds = [](int64_t nanoseconds) { return static_cast<double>(nanoseconds) * 1e-9; };
  deadline.restart();
  pollStorage_->startPoll(0);
  // However the poll ends, nothing faults its storage in afterwards.
  struct EndFilling {
    PollStorage& storage;
    ~EndFilling() { storage.endFilling(); }
  } endFilling{*pollStorage_};
  while (!deadline.isExpiredRefreshing()) {
    // The poll returns at its recording time: no wait for an event lasts beyond it.
    PolledValue polled = pollValue(*eventBuffer_, waitMilliseconds(deadline, timeoutMilliseconds));
    // What the connection dropped came before this value: the losses are noted once
    // it is stored, so that a holder made for it carries its own path's.
    PendingLosses losses(*this, std::move(polled.lostBefore));
    if (polled.check == PolledValue::lost) {
      losses.add(polled.key);
    } else if (hasValue(*eventBuffer_) && !takeAsyncReply(polled.bytes)) {
      if (polled.check == PolledValue::retyped) dropEarlierValues(polled);
      const int64_t now = tracker->update();
      const PollTime time{seconds(now - started), std::max(seconds(deadline.deadline() - now), 1e-9)};
      const bool newHolder = storeInPollHolder(polled.key, polled.bytes, flags, &time);
      // A stream that joins later is aligned with the others too.
      if ((align || (alignFlag && newHolder)) && alignPollHolders()) align = false;
    }
    losses.noteAndRaise();
  }
  pollStorage_->endFilling();
  CoreNodeTree result = collectPolledNodes();
  pollStorage_->handedOut(result, seconds(tracker->update() - started));
  return result;
}

std::shared_ptr<QzNode> ClientSession::pollEvent(int64_t timeoutMilliseconds) {
  commandLogger_.logPollEvent(LOG_POLL_EVENT, timeoutMilliseconds);
  const PollRunning running(*connection_);
  const PolledValue polled = pollValue(*eventBuffer_, timeoutMilliseconds);
  // Its nodes do not throw on sample loss.
  for (const std::string& key : polled.lostBefore) noteLoss(key);
  // A value dropped here is counted as lost by the next node of its path, of this
  // call or of a poll.
  if (polled.check == PolledValue::lost) lossBeforeHolder_.insert(polled.key);
  if (!hasValue(*eventBuffer_) || takeAsyncReply(polled.bytes)) return std::make_shared<QzNodeNone>();
  if (polled.check == PolledValue::retyped) dropEarlierValues(polled);
  auto holder = makeNodeForPolledValue(polled.key, kPollFlagDefault);
  if (!appendOrDrop(*holder.second, *eventBuffer_, polled.bytes, apiLevel_)) {
    lossBeforeHolder_.insert(std::move(holder.first));
    return std::make_shared<QzNodeNone>();
  }
  if (lossBeforeHolder_.erase(holder.first) != 0) markSampleLoss(*holder.second);
  notePolledNode(holder);
  postProcessor_->apply(*holder.second);
  return holder.second;
}

uint64_t ClientSession::pollDataEx(QZEvent& event, int64_t timeoutMilliseconds) {
  return connection_->poll(event, timeoutMilliseconds);
}

PolledValue ClientSession::pollValue(QZEvent& event, int64_t timeoutMilliseconds) {
  PolledValue polled;
  // What the connection dropped before the value (after a failed poll, the next
  // call takes it).
  const auto takeDropped = [this, &polled] {
    for (const std::string& path : connection_->takeDroppedPaths()) polled.lostBefore.push_back(toLowerPath(path));
  };
  try {
    polled.bytes = connection_->poll(event, timeoutMilliseconds);
  } catch (const QZException& error) {
    if (!isUndecodableValue(error)) throw;
    takeDropped();
    logDroppedValue(event, std::string("it does not decode: ") + error.what());
    event.count = 0;
    polled.check = PolledValue::lost;
    polled.key = toLowerPath(detail::eventPath(event));
    return polled;
  }
  takeDropped();
  if (!hasValue(event)) return polled;
  polled.key = toLowerPath(detail::eventPath(event));
  const PathValueTypes::Judgement judged = valueTypes_.judge(polled.key, event.valueType);
  switch (judged.verdict) {
    case PathValueTypes::Verdict::fits:
      polled.check = PolledValue::fits;
      break;
    case PathValueTypes::Verdict::foreign:
      logDroppedValue(event, wrongValueTypeText(event.valueType));
      event.count = 0;
      polled.check = PolledValue::lost;
      break;
    case PathValueTypes::Verdict::retyped:
      polled.check = PolledValue::retyped;
      polled.earlierType = judged.earlierType;
      break;
  }
  return polled;
}

void ClientSession::pollAndAppend(double recordingTimeSeconds, int64_t timeoutMilliseconds, CoreNodeTree& tree,
                                  uint32_t flags) {
  PollAndAppend command(recordingTimeSeconds, timeoutMilliseconds, tree, flags);
  const PollRunning running(*connection_);
  command.accept(commandProcessor_);
}

void ClientSession::execute(ClientCommand& command) { command.accept(commandProcessor_); }

bool ClientSession::takeAsyncReply(uint64_t dataBytes) {
  if (eventBuffer_->valueType != QZ_VALUE_TYPE_ASYNC_REPLY) return false;
  AsyncRepliesHandler replies(replyTracker_);
  replies.visit(*eventBuffer_, dataBytes);
  return true;
}

bool ClientSession::noteLoss(const std::string& key) {
  if (const auto holder = pollHolders_.find(key); holder != pollHolders_.end()) return markSampleLoss(*holder->second);
  lossBeforeHolder_.insert(key);
  return false;
}

void ClientSession::dropEarlierValues(const PolledValue& polled) {
  const bool held = pollHolders_.erase(polled.key) != 0;
  if (held) pollStorage_->forget(polled.key);
  const bool noted = !lossBeforeHolder_.insert(polled.key).second;
  // Without a holder they were handed out, or dropped (and noted) when they came.
  if (held || !noted) logDroppedValue(*eventBuffer_, wrongValueTypeText(polled.earlierType));
}

bool ClientSession::storeInPollHolder(const std::string& key, uint64_t dataBytes, uint32_t flags, const PollTime* time) {
  auto holder = pollHolders_.find(key);
  const bool made = holder == pollHolders_.end();
  bool sized = false;
  if (made) {
    holder = pollHolders_.insert(makeNodeForPolledValue(key, flags)).first;
    if (time != nullptr) sized = pollStorage_->prepare(holder->first, *holder->second, time->elapsed, time->remaining);
  }
  if (time != nullptr && !made && holdsValueType(*holder->second, eventBuffer_->valueType, apiLevel_)) {
    pollStorage_->makeRoom(holder->first, *holder->second, eventBuffer_->count, time->elapsed, time->remaining);
  }
  if (!appendOrDrop(*holder->second, *eventBuffer_, dataBytes, apiLevel_)) {
    if (made) {
      // Made for a value that could not be stored: the next value of the path
      // makes the holder of its own type, and carries the loss.
      pollStorage_->forget(key);
      pollHolders_.erase(holder);
      lossBeforeHolder_.insert(key);
    }
    return false;
  }
  const bool raise = made && lossBeforeHolder_.erase(key) != 0 && markSampleLoss(*holder->second);
  if (made && time != nullptr && !sized) PollStorage::sizeFromFirstSamples(*holder->second, time->remaining);
  if (time != nullptr) pollStorage_->filled(holder->first, *holder->second);
  notePolledNode(*holder);
  // Stored, and kept for the next poll when this one ends here.
  if (raise) VORLIX_THROW(QZAPISampleLoss(key));
  return made;
}

std::pair<std::string, std::shared_ptr<QzNode>> ClientSession::makeNodeForEvent(std::string key, const QZEvent& event,
                                                                                 uint32_t flags,
                                                                                 uint64_t chunkCount) {
  std::shared_ptr<QzNode> node = makeNode(event, apiLevel_);
  if (isEquisampledPath(key)) node->setEquisampled(true);
  node->setChunkCount(chunkCount);
  node->setTimeBase(timeBaseForNewNode(key, event.valueType));
  node->setFillGaps((flags & kPollFlagFill) != 0);
  node->setDetectSampleLoss((flags & kPollFlagDetect) != 0);
  node->setThrowOnSampleLoss((flags & kPollFlagThrow) != 0);
  return {std::move(key), std::move(node)};
}

std::pair<std::string, std::shared_ptr<QzNode>> ClientSession::makeNodeForPolledValue(const std::string& key,
                                                                                     uint32_t flags) {
  try {
    return makeNodeForEvent(key, *eventBuffer_, flags, 1);
  } catch (...) {
    // The value is lost: the next node of its path says so.
    lossBeforeHolder_.insert(key);
    throw;
  }
}

void ClientSession::stampUntimestamped(QzNode& node, const std::string& key) {
  node.setLastTimestamp(deviceTimestamps_->timestampFor(NodePath(key)));
}

void ClientSession::notePolledNode(const PollHolders::value_type& holder) {
  QzNode& node = *holder.second;
  if (node.timestamped()) {
    if (dynamic_cast<const qzData<CoreDemodSample>*>(&node) != nullptr) {
      deviceTimestamps_->setTimestamp(NodePath(holder.first), node.lastChunkTimestamp());
    }
  } else {
    stampUntimestamped(node, holder.first);
  }
}

bool ClientSession::alignPollHolders() {
  uint64_t timestamp = 0;
  for (auto& [key, node] : pollHolders_) node->alignToTimestamp(timestamp);
  bool aligned = true;
  for (auto& [key, node] : pollHolders_) aligned = node->alignToTimestamp(timestamp) && aligned;
  return aligned;
}

CoreNodeTree ClientSession::collectPolledNodes() {
  handedOffBytes_.clear();
  handOffOverflowReported_ = false;
  CoreNodeTree result;
  for (auto holder = pollHolders_.begin(); holder != pollHolders_.end();) {
    auto [extracted, mayDrop] = holder->second->extractAll();
    if (!extracted->allChunksEmpty()) result.emplace(holder->first, std::shared_ptr<QzNode>(std::move(extracted)));
    holder = mayDrop ? pollHolders_.erase(holder) : std::next(holder);
  }
  for (auto& [key, node] : result) postProcessor_->apply(*node);
  return result;
}

// ---------------------------------------------------------------------------
// High-level get

// A value of another subscribed node belongs to the next poll. It goes to the
// holder of its path with the default poll flags, whatever the last poll asked
// for, and nothing about it may fail the get: a value that cannot be stored is
// dropped with a warning.
void ClientSession::handOffToPollHolder(uint64_t dataBytes, const std::string& key) noexcept {
  try {
    uint64_t& handed = handedOffBytes_[key];
    if (handed >= kMaxHandedOffBytes) {
      if (const auto holder = pollHolders_.find(key); holder != pollHolders_.end()) holder->second->clearLastBuffer();
      handed = 0;
      if (!handOffOverflowReported_) {
        handOffOverflowReported_ = true;
        VORLIX_LOG(warning) << "Values of subscribed nodes that a get received wait for the next poll, which has not "
                               "come; older values of '"
                            << key << "' and of any other node past " << kMaxHandedOffBytes
                            << " bytes are dropped.";
      }
    }
    handed += dataBytes;
    storeInPollHolder(key, dataBytes, kPollFlagDefault);
  } catch (const std::exception& error) {
    try {
      VORLIX_LOG_THROTTLED(warning, 10) << "A value of '" << key << "' that arrived during a get was dropped: "
                                        << error.what();
    } catch (...) {
      // Nothing about another node's value may fail the get.
    }
  } catch (...) {
    // As above, without a text to tell.
  }
}

std::vector<std::unique_ptr<QzNode>> ClientSession::get(const NodePaths& paths, uint32_t flags) {
  commandLogger_.logPathFlags(LOG_GET, paths, flags);
  if (connection_->hasHighLevelGetSupport()) return getViaLazyEvents(paths, flags);
  if (connection_->isTamberServer()) flags &= kListSettingsOnly;
  return getByPolling(paths, kGetOverallLimitMs, kGetIdleLimitMs, flags);
}

std::vector<std::unique_ptr<QzNode>> ClientSession::getViaLazyEvents(const NodePaths& paths, uint32_t flags) {
  std::vector<std::unique_ptr<QzNode>> result;
  std::string lastKey;
  for (const auto& lazy : connection_->getNodeEvents(paths, flags)) {
    const uint64_t bytes = lazy->populate(*eventBuffer_);
    if (!hasValue(*eventBuffer_)) continue;
    std::string key = toLowerPath(detail::eventPath(*eventBuffer_));
    if (result.empty() || key != lastKey) {
      result.push_back(makeNode(*eventBuffer_, apiLevel_));
      result.back()->setPath(key);
      result.back()->setTimeBase(timeBaseForNewNode(key, eventBuffer_->valueType));
      lastKey = std::move(key);
    }
    result.back()->appendData(*eventBuffer_, bytes);
  }
  for (auto& node : result) {
    if (!node->timestamped()) stampUntimestamped(*node, node->path());
    postProcessor_->apply(*node);
  }
  return result;
}

uint32_t ClientSession::nextGetTag() noexcept {
  if (++getTagCounter_ == 0) getTagCounter_ = 1;
  return getTagCounter_;
}

std::vector<std::unique_ptr<QzNode>> ClientSession::getByPolling(const NodePaths& paths, int64_t overallLimitMs,
                                                                 int64_t idleLimitMs, uint32_t flags) {
  // Expansion into leaf paths, in listing order.
  std::vector<std::string> expanded;
  for (const std::string& item : pathListItems(paths.str())) {
    for (const std::string& leaf : connection_->listNodes(NodePaths(item), flags | kListRecursiveAbsoluteLeaves)) {
      expanded.push_back(toLowerPath(leaf));
    }
  }
  if (connection_->isTamberServer()) std::erase_if(expanded, tamberUnreadable);

  // The get takes the values it asked for by polling.
  const PollRunning running(*connection_);
  ReplyTracker tracker;
  std::set<std::string> pending;
  std::map<std::string, std::unique_ptr<QzNode>> results;
  size_t number = 0;
  for (const std::string& path : expanded) {
    const uint32_t tag = nextGetTag();
    if (connection_->asyncGetValueAsPollData(NodePath(path), tag)) {
      tracker.track(timeTracker_, ReplyTracker::kGetAsPollDataCommand, path, tag);
    }
    pending.insert(path);
    // Keep the receive queue short while many requests go out.
    if (++number > kRequestsBeforeDraining) {
      const uint64_t bytes = connection_->poll(*eventBuffer_, 0);
      if (hasValue(*eventBuffer_)) handleGetEvent(bytes, tracker, results, pending);
    }
  }

  const std::shared_ptr<TimeTracker>& clock = timeTracker_;
  clock->update();
  Deadline overall(clock, overallLimitMs * 1000000);
  Deadline idle(clock, idleLimitMs * 1000000);
  overall.restart();
  idle.restart();
  while (!pending.empty() || !tracker.empty()) {
    if (overall.isExpired() || idle.isExpired()) {
      if (!pending.empty()) {
        std::string text = "Unable to get node(s):";
        for (const std::string& path : pending) text += "\n" + path;
        VORLIX_LOG(warning) << text;
      }
      break;
    }
    const uint64_t bytes = connection_->poll(*eventBuffer_, kGetPollTimeoutMs);
    if (hasValue(*eventBuffer_)) {
      idle.restart();
      handleGetEvent(bytes, tracker, results, pending);
    }
    clock->update();
  }

  std::vector<std::unique_ptr<QzNode>> result;
  for (const std::string& path : expanded) {
    const auto stored = results.find(path);
    if (stored == results.end()) continue;
    result.push_back(std::move(stored->second));
    results.erase(stored);
  }
  for (auto& node : result) postProcessor_->apply(*node);
  return result;
}

void ClientSession::handleGetEvent(uint64_t dataBytes, ReplyTracker& tracker,
                                   std::map<std::string, std::unique_ptr<QzNode>>& results,
                                   std::set<std::string>& pending) {
  if (eventBuffer_->valueType == QZ_VALUE_TYPE_ASYNC_REPLY) {
    const std::string path(detail::eventPath(*eventBuffer_));
    for (const AsyncReplyRecord& record : readAsyncReplies(*eventBuffer_, dataBytes)) {
      matchGetReply(record, tracker, pending, path);
    }
    return;
  }
  storeGetEvent(dataBytes, results, pending);
}

void ClientSession::storeGetEvent(uint64_t dataBytes, std::map<std::string, std::unique_ptr<QzNode>>& results,
                                  std::set<std::string>& pending) {
  const std::string key = toLowerPath(detail::eventPath(*eventBuffer_));
  if (pending.count(key) == 0) {
    handOffToPollHolder(dataBytes, key);
    return;
  }
  const bool vector = isVectorValueType(eventBuffer_->valueType);
  std::unique_ptr<QzNode> node;
  if (const auto stored = results.find(key); vector && stored != results.end()) {
    node = std::move(stored->second);
  } else {
    node = makeNode(*eventBuffer_, apiLevel_);
  }
  node->setChunkCount(1);
  node->setTimeBase(timeBaseForNewNode(key, eventBuffer_->valueType));
  node->appendData(*eventBuffer_, dataBytes);
  if (!node->timestamped()) stampUntimestamped(*node, key);
  if (!vector || !node->allChunksEmpty()) pending.erase(key);
  results[key] = std::move(node);
}

}  // namespace vorlix
