/*
 * Runs the poll commands of a session and adds what they receive to a node tree. Each accept()
 * calls the visitor method for its own type, where the processor supplies what the command lacks,
 * such as the session, the timestamps or the poller. The outer commands hand their inner one to
 * session.execute() and then take the result from the command object. Event deserializers live in
 * the poller and outlast a single poll, so a vector can arrive in pieces.
 */
#include "session/client_command.h"

#include "foundation/deadline.h"
#include "foundation/logger.h"
#include "foundation/node_path.h"
#include "foundation/time_tracker.h"
#include "nodedata/qz_data.h"
#include "session/client_session.h"
#include "session/command_logger.h"
#include "session/device_timestamp_table.h"
#include "session/event_deserializer.h"
#include "session/node_data_converter.h"
#include "session/path_helpers.h"
#include "session/reply_tracker.h"

namespace vorlix {

ClientCommand::~ClientCommand() = default;

void PollAndAppend::accept(detail::ClientCommandVisitor& visitor) { visitor.visitPollAndAppend(*this); }
void PollToNodeTree::accept(detail::ClientCommandVisitor& visitor) { visitor.visitPollToNodeTree(*this); }
void PollNodeData::accept(detail::ClientCommandVisitor& visitor) { visitor.visitPollNodeData(*this); }

int64_t PollAndAppend::execute(ClientSession& session, ReplyTracker& tracker) {
  const int64_t recordingNanoseconds = recordingTimeNanoseconds(recordingTime_);
  bool align = (flags_ & kPollFlagAlign) != 0;
  // Measured on the session's clock, like every time limit of the session.
  const std::shared_ptr<TimeTracker>& clock = session.timeTracker();
  // Refreshed first, so that the recording time counts from now and not from an older reading.
  clock->update();
  Deadline deadline(clock, recordingNanoseconds);
  deadline.restart();
  while (!deadline.isExpiredRefreshing()) {
    PollToNodeTree step(waitMilliseconds(deadline, timeout_), *tree_, flags_, &tracker);
    session.execute(step);
    const PollToNodeTree::Result result = step.result();
    // Alignment follows a step that appended data, if align is set or the step inserted a new
    // node. A failed attempt keeps align set, so the next piece tries again; success clears it.
    if (result && (align || result->second)) align = !alignNodeTree(*tree_);
  }
  return clock->now();
}

void PollToNodeTree::execute(ClientSession& session, QZAPIVersion_enum apiLevel, DeviceTimestampTable& timestamps) {
  PollNodeData poll(timeout_);
  session.execute(poll);
  std::unique_ptr<NodeData> piece = poll.takeResult();
  if (!piece) {
    // Clears any earlier result, so the caller cannot take an old entry for new data.
    result_.reset();
    return;
  }
  // Replies are matched before the check below drops them, since they do not enter the tree.
  if (tracker_ != nullptr) {
    AsyncRepliesHandler replies(*tracker_);
    piece->accept(replies);
  }
  if (isAsyncReply(*piece)) {
    result_.reset();
    return;
  }
  detail::NodeDataConverter converter(session, flags_, apiLevel);
  result_ = converter.intoTree(*piece, *tree_);
  noteAppendedNode(*result_->first, timestamps);
}

bool alignNodeTree(CoreNodeTree& tree) {
  uint64_t timestamp = 0;
  // The timestamp is carried from node to node, so the first pass settles it and the second
  // applies it to nodes visited early.
  for (auto& [key, node] : tree) node->alignToTimestamp(timestamp);
  bool aligned = true;
  // The call stands before the && so that each node is aligned even after one has failed. An empty
  // tree counts as aligned.
  for (auto& [key, node] : tree) aligned = node->alignToTimestamp(timestamp) && aligned;
  return aligned;
}

void noteAppendedNode(CoreNodeTree::value_type& entry, DeviceTimestampTable& timestamps) {
  QzNode& node = *entry.second;
  const std::string& key = entry.first;
  if (node.timestamped()) {
    // Among nodes with their own timestamps, just demodulator samples update the table that the
    // other nodes draw from.
    if (dynamic_cast<const qzData<CoreDemodSample>*>(&node) != nullptr) {
      timestamps.setTimestamp(NodePath(key), node.lastChunkTimestamp());
    }
    return;
  }
  if (isServerNodePath(key)) {
    node.setLastTimestamp(static_cast<uint64_t>(microsecondsSinceStart()));
    return;
  }
  const std::string device = deviceFromPath(key);
  if (!device.empty()) {
    DeviceTimestampTable::Entry& deviceEntry = timestamps.entryFor(device);
    const uint64_t last = node.lastChunkTimestamp();
    // With the device entry at 1000, a node last stamped 1000 moves the entry to 1001, one at 900
    // leaves it at 1000, and one at 1200 is logged as an inversion.
    if (last == deviceEntry.timestamp) {
      ++deviceEntry.timestamp;
    } else if (last > deviceEntry.timestamp) {
      VORLIX_LOG(status) << "Timestamp inversion on path " << key;
    }
  }
  node.setLastTimestamp(timestamps.timestampFor(NodePath(key)));
}

namespace detail {

ClientCommandVisitor::~ClientCommandVisitor() = default;

ClientCommandProcessor::ClientCommandProcessor(ClientSession& session, CommandLogger& logger,
                                               ReplyTracker& replyTracker, int64_t& lastPollAndAppendTime,
                                               std::shared_ptr<TimeTracker> timeTracker, QZEvent& eventBuffer,
                                               QZAPIVersion_enum apiLevel, DeviceTimestampTable& timestamps)
    : session_(session),
      logger_(logger),
      replyTracker_(replyTracker),
      lastPollAndAppendTime_(lastPollAndAppendTime),
      timeTracker_(std::move(timeTracker)),
      apiLevel_(apiLevel),
      timestamps_(&timestamps),
      eventBuffer_(&eventBuffer) {}

ClientCommandProcessor::~ClientCommandProcessor() = default;

void ClientCommandProcessor::visitPollAndAppend(PollAndAppend& command) {
  logger_.logPoll(LOG_POLL, command.recordingTime(), command.timeout());
  const int64_t finished = command.execute(session_, replyTracker_);
  lastPollAndAppendTime_ = finished;
  // Expiry comes after the poll, so replies that arrived during it are matched first.
  replyTracker_.expire(timeTracker_);
}

void ClientCommandProcessor::visitPollToNodeTree(PollToNodeTree& command) {
  command.execute(session_, apiLevel_, *timestamps_);
}

void ClientCommandProcessor::visitPollNodeData(PollNodeData& command) {
  // Made on the first poll; until then the methods below have nothing to clear or count.
  if (!poller_) poller_ = std::make_unique<NodeDataPoller>(session_, *eventBuffer_);
  command.setResult(poller_->poll(command.timeout()));
}

void ClientCommandProcessor::reset() {
  if (poller_) poller_->clear();
}

void ClientCommandProcessor::forgetPaths(const std::vector<std::string>& paths) {
  if (!poller_) return;
  for (const std::string& path : paths) poller_->forget(path);
}

size_t ClientCommandProcessor::deserializerCount() const { return poller_ ? poller_->size() : 0; }

}  // namespace detail
}  // namespace vorlix
