// Tagged requests whose answer arrives later among the polled values, as an
// asynchronous reply (value type 50) that repeats the tag: tracked until the reply
// is seen, reported when a reply matches nothing, answers with another command
// or carries an error, and given up after 60 s.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/deadline.h"
#include "session/node_data.h"
#include "session/qz_event_records.h"

namespace vorlix {

class TimeTracker;
struct QZEvent;

// One record of an asynchronous reply event.
using AsyncReplyRecord = QZAsyncReply;

// The `count` records of an event of value type 50; refuses records beyond the
// valid bytes with QZAPIException.
std::vector<AsyncReplyRecord> readAsyncReplies(const QZEvent& event, uint64_t dataBytes);

class ReplyTracker {
 public:
  static constexpr int64_t kReplyTimeoutNs = 60'000'000'000;
  static constexpr uint16_t kGetAsPollDataCommand = 6;

  struct Request {
    uint16_t command = 0;
    std::string path;
    uint32_t tag = 0;  // never 0 for a real request
    Deadline deadline;
  };

  ReplyTracker();
  ReplyTracker(const ReplyTracker&) = delete;
  ReplyTracker& operator=(const ReplyTracker&) = delete;

  // Registers a request due 60 s after a new clock reading of the tracker. A tag
  // tracked already keeps the index entry of its first request.
  void track(const std::shared_ptr<TimeTracker>& timeTracker, uint16_t command, std::string path, uint32_t tag);
  // The request of the tag, or the sentinel (tag 0) when there is none.
  const Request& find(uint32_t tag);
  void stopTracking(uint32_t tag);
  // Drops every request whose deadline lies before one new clock reading, oldest
  // first; logs those that are not gets of streamed sample nodes.
  void expire(const std::shared_ptr<TimeTracker>& timeTracker);

  bool empty() const noexcept { return requests_.empty(); }
  size_t size() const noexcept { return requests_.size(); }

 private:
  using List = std::list<Request>;
  using Index = std::map<uint32_t, List::iterator>;

  Request sentinel_;
  List requests_;
  Index index_;
  uint32_t cachedTag_ = 0;
  Index::iterator cachedPosition_;
};

// A reply record against the tracker, with the log texts of the reply handling.
void handleReply(const AsyncReplyRecord& record, const std::string& eventPath, ReplyTracker& tracker);
// The same for the high-level get: an error reply also gives up waiting for the
// request's path.
void matchGetReply(const AsyncReplyRecord& record, ReplyTracker& tracker, std::set<std::string>& pending,
                   const std::string& eventPath);

// True for node data made from an asynchronous reply event (value type 50). Such
// replies go to reply tracking only, never into node data: they carry the path of
// their request, which may be a streamed node.
bool isAsyncReply(const NodeData& piece);

// Shows every reply record of a raw reply event to the tracker; ignores all other
// node data.
class AsyncRepliesHandler final : public NodeDataVisitor {
 public:
  explicit AsyncRepliesHandler(ReplyTracker& tracker) : tracker_(&tracker) {}
  using NodeDataVisitor::visit;
  void visit(const QZEvent& event, uint64_t dataBytes) override;

 private:
  ReplyTracker* tracker_;
};

}  // namespace vorlix
