/*
 * Keeps tagged requests in a list ordered by deadline, with a map from tag to list position, and
 * settles them as reply records come in. A reply event is unpacked into records, and each record's
 * tag is looked up with find, checked and then released with stopTracking. Requests that get no
 * reply leave through expire, which a caller has to run from time to time. The find and
 * stopTracking calls share a cached map position, so the usual pair costs one search.
 */
#include "session/reply_tracker.h"

#include <boost/regex.hpp>

#include <cstring>

#include "foundation/logger.h"
#include "foundation/time_tracker.h"
#include "nodedata/event_reader.h"
#include "nodedata/qz_event.h"
#include "session/qz_event_records.h"

namespace vorlix {

namespace {

// Nodes that stream: a get of one of them may legitimately stay unanswered.
const boost::regex& streamedNodePattern() {
  // regex_match needs the whole path to fit and is case-sensitive, so /dev1/demods/0/sample counts
  // as streamed but /DEV1/DEMODS/0/SAMPLE does not. The pattern is compiled once, on first use.
  static const boost::regex pattern(
      "/dev[0-9]+/(aucarts/[0-9]+/sample|aupolars/[0-9]+/sample|auxins/[0-9]+/sample|boxcars/[0-9]+/sample|"
      "cnts/[0-9]+/sample|demods/[0-9]+/sample|dios/[0-9]+/input|features/code|inputpwas/[0-9]+/wave|"
      "outputpwas/[0-9]+/wave|pids/[0-9]+/stream/(shift|value|error)|scopes/[0-9]+/stream/sample|"
      "scopes/[0-9]+/wave|stats/cmdstream/packetslost|stats/datastream/packetslost)");
  return pattern;
}

}  // namespace

std::vector<AsyncReplyRecord> readAsyncReplies(const QZEvent& event, uint64_t dataBytes) {
  const detail::EventReader in(event, dataBytes);
  const uint64_t count = in.count();
  // Checked before the vector is sized, so a count that the valid bytes cannot hold throws instead
  // of driving an allocation or a read past the end.
  in.require(count * sizeof(QZAsyncReply),
             [count] { return std::to_string(count) + " asynchronous reply records"; });
  std::vector<AsyncReplyRecord> records(count);
  for (uint64_t i = 0; i < count; ++i) {
    std::memcpy(&records[i], in.data() + i * sizeof(QZAsyncReply), sizeof(QZAsyncReply));
  }
  return records;
}

ReplyTracker::ReplyTracker() : cachedPosition_(index_.end()) {}

// New requests go to the back with the same timeout, so the list stays sorted by deadline as long
// as the clock does not run backwards; expire relies on this.
void ReplyTracker::track(const std::shared_ptr<TimeTracker>& timeTracker, uint16_t command, std::string path,
                         uint32_t tag) {
  requests_.push_back(Request{command, std::move(path), tag, Deadline(timeTracker, kReplyTimeoutNs)});
  timeTracker->update();
  // Restarted after the update, so that the 60 s run from the new reading and not from an older
  // one.
  requests_.back().deadline.restart();
  // emplace leaves an existing entry alone, so a repeated tag still leads to its first request.
  index_.emplace(tag, std::prev(requests_.end()));
}

// The reference points into the list node and ends with stopTracking or expire for that request. A
// miss is cached too, as the end position.
const ReplyTracker::Request& ReplyTracker::find(uint32_t tag) {
  cachedTag_ = tag;
  cachedPosition_ = index_.find(tag);
  return cachedPosition_ == index_.end() ? sentinel_ : *cachedPosition_->second;
}

void ReplyTracker::stopTracking(uint32_t tag) {
  const Index::iterator position = (tag == cachedTag_) ? cachedPosition_ : index_.find(tag);
  // The cache is reset before erasing, because the erased map position must not be used again.
  cachedTag_ = 0;
  cachedPosition_ = index_.end();
  if (position == index_.end()) return;
  requests_.erase(position->second);
  index_.erase(position);
}

void ReplyTracker::expire(const std::shared_ptr<TimeTracker>& timeTracker) {
  const int64_t now = timeTracker->update();
  cachedTag_ = 0;
  cachedPosition_ = index_.end();
  while (!requests_.empty()) {
    Request& oldest = requests_.front();
    // Strictly before now: a request due exactly now stays. The first one not yet past ends the
    // loop, since those behind it are due no earlier.
    if (!(oldest.deadline.deadline() < now)) break;
    const bool quiet =
        oldest.command == kGetAsPollDataCommand && boost::regex_match(oldest.path, streamedNodePattern());
    if (!quiet) {
      VORLIX_LOG(error) << "ASYNC: no reply for tag=" << oldest.tag << " within timeout=" << kReplyTimeoutNs / 1000000000
                        << "s" << ", cmd=" << oldest.command << ", path=" << oldest.path << " - stop tracking";
    }
    // A second request of a tag has no index entry of its own.
    const auto indexed = index_.find(oldest.tag);
    // The entry is erased only if it points to this very request; otherwise another request with
    // the same tag would lose its index entry.
    if (indexed != index_.end() && indexed->second == requests_.begin()) index_.erase(indexed);
    requests_.pop_front();
  }
}

void handleReply(const AsyncReplyRecord& record, const std::string& eventPath, ReplyTracker& tracker) {
  const ReplyTracker::Request& request = tracker.find(record.tag);
  if (request.tag == 0) {
    VORLIX_LOG(error) << "ASYNC: no request tracking with tag=" << record.tag << ", cmd=" << record.command
                      << " on path '" << eventPath << "'.";
    return;
  }
  if (record.command != request.command) {
    VORLIX_LOG(error) << "ASYNC: cmd=" << record.command << " in reply with tag=" << record.tag
                      << " does not match cmd=" << request.command << " in the request with the same tag";
  }
  if (record.resultCode != 0) {
    VORLIX_LOG(error) << "ASYNC: got error=" << record.resultCode << " reply for request with tag=" << record.tag
                      << ", cmd=" << record.command << ", path=" << request.path;
  }
  // Released even after a command mismatch or an error. It comes last because request refers to
  // the entry being erased.
  tracker.stopTracking(record.tag);
}

void matchGetReply(const AsyncReplyRecord& record, ReplyTracker& tracker, std::set<std::string>& pending,
                   const std::string& eventPath) {
  const ReplyTracker::Request& request = tracker.find(record.tag);
  if (request.tag == 0) {
    VORLIX_LOG(error) << "Get: no request tracking with tag=" << record.tag << ", cmd=" << record.command
                      << " on path '" << eventPath << "'.";
    return;
  }
  if (record.command != request.command) {
    VORLIX_LOG(error) << "Get: cmd=" << record.command << " in reply with tag=" << record.tag
                      << " does not match cmd=" << request.command << " in the request with the same tag";
  }
  if (record.resultCode != 0) {
    VORLIX_LOG(error) << "Get: got error=" << record.resultCode << " reply for request with tag=" << record.tag
                      << ", cmd=" << record.command << ", path=" << request.path;
    // Must precede stopTracking, which destroys request.path. A reply without an error leaves the
    // path pending.
    pending.erase(request.path);
  }
  tracker.stopTracking(record.tag);
}

void AsyncRepliesHandler::visit(const QZEvent& event, uint64_t dataBytes) {
  if (event.valueType != QZ_VALUE_TYPE_ASYNC_REPLY) return;
  // The event's path only serves the log text; records are matched by tag alone.
  const std::string path = std::string(detail::eventPath(event));
  for (const AsyncReplyRecord& record : readAsyncReplies(event, dataBytes)) handleReply(record, path, *tracker_);
}

bool isAsyncReply(const NodeData& piece) {
  struct Finder final : NodeDataVisitor {
    using NodeDataVisitor::visit;
    void visit(const QZEvent& event, uint64_t) override { found = event.valueType == QZ_VALUE_TYPE_ASYNC_REPLY; }
    bool found = false;
  } finder;
  piece.accept(finder);
  return finder.found;
}

}  // namespace vorlix
