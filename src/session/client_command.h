// Client commands: work that a module thread hands to its session as an object,
// run by the session's command processor. PollAndAppend repeats PollToNodeTree
// until its recording time has passed; each PollToNodeTree runs one PollNodeData,
// which polls one event and turns it into node data through the event
// deserializers, and appends that to the caller's tree.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "nodedata/core_node_tree.h"
#include "nodedata/qz_api_version.h"
#include "session/node_data.h"

namespace vorlix {

class ClientSession;
class CommandLogger;
class DeviceTimestampTable;
class ReplyTracker;
class TimeTracker;
struct QZEvent;

namespace detail {
class ClientCommandVisitor;
class NodeDataPoller;
}  // namespace detail

class ClientCommand {
 public:
  virtual ~ClientCommand();
  virtual void accept(detail::ClientCommandVisitor& visitor) = 0;
};

class PollAndAppend final : public ClientCommand {
 public:
  PollAndAppend(double recordingTimeSeconds, int64_t timeoutMilliseconds, CoreNodeTree& tree, uint32_t flags)
      : recordingTime_(recordingTimeSeconds), timeout_(timeoutMilliseconds), tree_(&tree), flags_(flags) {}
  void accept(detail::ClientCommandVisitor& visitor) override;

  // Runs the command on the session; returns the last clock reading in nanoseconds.
  int64_t execute(ClientSession& session, ReplyTracker& tracker);
  double recordingTime() const noexcept { return recordingTime_; }
  int64_t timeout() const noexcept { return timeout_; }

 private:
  double recordingTime_;
  int64_t timeout_;
  CoreNodeTree* tree_;
  uint32_t flags_;
};

class PollToNodeTree final : public ClientCommand {
 public:
  using Result = std::optional<std::pair<CoreNodeTree::iterator, bool>>;

  // tracker may be null: reply events are then not matched.
  PollToNodeTree(int64_t timeoutMilliseconds, CoreNodeTree& tree, uint32_t flags, ReplyTracker* tracker)
      : timeout_(timeoutMilliseconds), tree_(&tree), flags_(flags), tracker_(tracker) {}
  void accept(detail::ClientCommandVisitor& visitor) override;

  void execute(ClientSession& session, QZAPIVersion_enum apiLevel, DeviceTimestampTable& timestamps);
  // The tree entry that received data and whether this command inserted it; empty
  // when nothing was appended.
  Result result() const { return result_; }

 private:
  int64_t timeout_;
  CoreNodeTree* tree_;
  uint32_t flags_;
  ReplyTracker* tracker_;
  Result result_;
};

class PollNodeData final : public ClientCommand {
 public:
  explicit PollNodeData(int64_t timeoutMilliseconds) : timeout_(timeoutMilliseconds) {}
  void accept(detail::ClientCommandVisitor& visitor) override;

  int64_t timeout() const noexcept { return timeout_; }
  void setResult(std::unique_ptr<NodeData> result) { result_ = std::move(result); }
  // Null when nothing was received (or a vector is not yet complete).
  std::unique_ptr<NodeData> takeResult() { return std::move(result_); }

 private:
  int64_t timeout_;
  std::unique_ptr<NodeData> result_;
};

// Aligns the demodulator nodes of the tree to a common first timestamp (two
// passes of QzNode::alignToTimestamp); true when every node reported success.
bool alignNodeTree(CoreNodeTree& tree);

// Gives node data without timestamps of its own the timestamp of its device's
// newest demodulator sample (one tick later when that was used already), and
// records the newest timestamp of demodulator nodes.
void noteAppendedNode(CoreNodeTree::value_type& entry, DeviceTimestampTable& timestamps);

namespace detail {

class ClientCommandVisitor {
 public:
  virtual ~ClientCommandVisitor();
  virtual void visitPollNodeData(PollNodeData& command) = 0;
  virtual void visitPollToNodeTree(PollToNodeTree& command) = 0;
  virtual void visitPollAndAppend(PollAndAppend& command) = 0;
};

class ClientCommandProcessor final : public ClientCommandVisitor {
 public:
  ClientCommandProcessor(ClientSession& session, CommandLogger& logger, ReplyTracker& replyTracker,
                         int64_t& lastPollAndAppendTime, std::shared_ptr<TimeTracker> timeTracker,
                         QZEvent& eventBuffer, QZAPIVersion_enum apiLevel, DeviceTimestampTable& timestamps);
  ~ClientCommandProcessor() override;
  ClientCommandProcessor(const ClientCommandProcessor&) = delete;
  ClientCommandProcessor& operator=(const ClientCommandProcessor&) = delete;

  void visitPollNodeData(PollNodeData& command) override;
  void visitPollToNodeTree(PollToNodeTree& command) override;
  void visitPollAndAppend(PollAndAppend& command) override;

  // Drops every event deserializer, with any partly received vector.
  void reset();
  // Drops the deserializers of the given lower-case paths.
  void forgetPaths(const std::vector<std::string>& paths);
  // Number of paths with a deserializer.
  size_t deserializerCount() const;

 private:
  ClientSession& session_;
  CommandLogger& logger_;
  ReplyTracker& replyTracker_;
  int64_t& lastPollAndAppendTime_;
  std::shared_ptr<TimeTracker> timeTracker_;
  QZAPIVersion_enum apiLevel_;
  DeviceTimestampTable* timestamps_;
  std::unique_ptr<NodeDataPoller> poller_;
  QZEvent* eventBuffer_;
};

}  // namespace detail
}  // namespace vorlix
