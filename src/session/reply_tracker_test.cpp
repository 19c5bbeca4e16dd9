/*
 * Tests the reply tracker against a clock the tests move by hand, and checks the exact log lines
 * it writes. The first tests drive track, find, stopTracking and expire directly. The later ones
 * pass in reply records, first one by one and then packed into a raw event built by the fake
 * connection's helpers. An empty tracker at the end shows that each request was settled.
 */
#include "session/reply_tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/qz_exception.h"
#include "foundation/time_tracker.h"
#include "nodedata/qz_event.h"
#include "session/testsupport/fake_client_connection.h"
#include "foundation/testsupport/log_messages.h"

namespace vorlix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// In nanoseconds, the unit of kReplyTimeoutNs.
constexpr int64_t kSecond = 1'000'000'000;

class ReplyTrackerTest : public ::testing::Test {
 protected:
  // The clock reads now_ through the captured fixture, so adding to now_ is all it takes to let
  // time pass.
  std::shared_ptr<TimeTracker> clock_ = SharedMaker<TimeTracker>::make([this] { return now_; });
  int64_t now_ = 1000 * kSecond;
  ReplyTracker tracker_;
  testing::LogMessages log_;
};

TEST_F(ReplyTrackerTest, FindsAndStopsTrackingByTag) {
  tracker_.track(clock_, 6, "/dev1/oscs/0/freq", 7);
  tracker_.track(clock_, 6, "/dev1/oscs/1/freq", 8);
  EXPECT_EQ(tracker_.find(7).path, "/dev1/oscs/0/freq");
  EXPECT_EQ(tracker_.find(99).tag, 0u);  // the sentinel
  // The lookup of 99 moved the cached position away from tag 7; finding 7 again makes stopTracking
  // take the cached route.
  tracker_.find(7);
  tracker_.stopTracking(7);
  EXPECT_EQ(tracker_.find(7).tag, 0u);
  EXPECT_EQ(tracker_.size(), 1u);
  tracker_.stopTracking(12345);  // unknown: nothing happens
  EXPECT_EQ(tracker_.find(8).path, "/dev1/oscs/1/freq");
}

TEST_F(ReplyTrackerTest, ATagTrackedTwiceKeepsItsFirstRequest) {
  tracker_.track(clock_, 6, "/first", 5);
  tracker_.track(clock_, 6, "/second", 5);
  EXPECT_EQ(tracker_.find(5).path, "/first");
  // Removes the first request and the only index entry of tag 5, so the second can no longer be
  // found and has to wait for its deadline.
  tracker_.stopTracking(5);
  EXPECT_EQ(tracker_.find(5).tag, 0u);
  EXPECT_EQ(tracker_.size(), 1u);  // the second stays in the list only
  now_ += 61 * kSecond;
  tracker_.expire(clock_);
  EXPECT_TRUE(tracker_.empty());
}

// Starting at 1000 s, the first three requests are due at 1060 s and the fourth, tracked at 1030
// s, at 1090 s.
TEST_F(ReplyTrackerTest, ExpiresAfterSixtySecondsOldestFirst) {
  tracker_.track(clock_, 6, "/dev1/demods/0/sample", 1);
  tracker_.track(clock_, 6, "/DEV1/DEMODS/0/SAMPLE", 2);
  tracker_.track(clock_, 6, "/dev1/sigouts/0/on", 3);
  now_ += 30 * kSecond;
  tracker_.track(clock_, 9, "/dev1/demods/1/sample", 4);
  tracker_.expire(clock_);
  EXPECT_EQ(tracker_.size(), 4u);  // 30 s only
  now_ += 30 * kSecond;  // the first three are due now
  tracker_.expire(clock_);
  EXPECT_EQ(tracker_.size(), 4u);  // due, but not yet past
  // One nanosecond past 1060 s is enough, as the comparison is strict.
  now_ += 1;
  tracker_.expire(clock_);
  EXPECT_EQ(tracker_.size(), 1u);
  EXPECT_EQ(tracker_.find(4).tag, 4u);
  // The demodulator sample get is dropped quietly; the sample path in capitals
  // and the setting are reported.
  EXPECT_THAT(log_.startingWith("[error] ASYNC"),
              ElementsAre("[error] ASYNC: no reply for tag=2 within timeout=60s, cmd=6, path=/DEV1/DEMODS/0/SAMPLE - "
                          "stop tracking",
                          "[error] ASYNC: no reply for tag=3 within timeout=60s, cmd=6, path=/dev1/sigouts/0/on - "
                          "stop tracking"));
  // Now just past 1091 s, beyond the fourth deadline at 1090 s.
  now_ += 31 * kSecond;
  tracker_.expire(clock_);  // a request of another command is reported even for a sample node
  EXPECT_EQ(log_.count("[error] ASYNC: no reply for tag=4 within timeout=60s, cmd=9, path=/dev1/demods/1/sample - "
                       "stop tracking"),
            1u);
  tracker_.expire(clock_);  // empty tracker: nothing
}

// The last three numbers of a record are command, result code and tag. Tag 11 answers with the
// wrong command and tag 12 with an error (0x8000 is 32768), yet both are released; tag 13 was
// never tracked.
TEST_F(ReplyTrackerTest, RepliesAreMatchedAndReported) {
  tracker_.track(clock_, 6, "/dev1/a", 10);
  tracker_.track(clock_, 6, "/dev1/b", 11);
  tracker_.track(clock_, 6, "/dev1/c", 12);
  handleReply({0, 0, 6, 0, 10}, "/dev1/a", tracker_);
  handleReply({0, 0, 4, 0, 11}, "/dev1/b", tracker_);
  handleReply({0, 0, 6, 0x8000, 12}, "/dev1/c", tracker_);
  handleReply({0, 0, 6, 0, 13}, "/dev1/D", tracker_);
  EXPECT_TRUE(tracker_.empty());
  EXPECT_THAT(log_.startingWith("[error] ASYNC"),
              ElementsAre("[error] ASYNC: cmd=4 in reply with tag=11 does not match cmd=6 in the request with the "
                          "same tag",
                          "[error] ASYNC: got error=32768 reply for request with tag=12, cmd=6, path=/dev1/c",
                          "[error] ASYNC: no request tracking with tag=13, cmd=6 on path '/dev1/D'."));
}

TEST_F(ReplyTrackerTest, AnErrorReplyOfAGetGivesUpItsPath) {
  std::set<std::string> pending{"/dev1/a", "/dev1/b"};
  tracker_.track(clock_, 6, "/dev1/a", 1);
  tracker_.track(clock_, 6, "/dev1/b", 2);
  matchGetReply({0, 0, 6, 0, 1}, tracker_, pending, "/dev1/a");
  matchGetReply({0, 0, 6, 0x4003, 2}, tracker_, pending, "/dev1/b");
  matchGetReply({0, 0, 6, 0, 3}, tracker_, pending, "/dev1/x");
  // Only the error reply (0x4003 is 16387) removes its path. The good reply for /dev1/a leaves it
  // pending, and the unknown tag touches nothing.
  EXPECT_THAT(pending, ElementsAre("/dev1/a"));
  EXPECT_TRUE(tracker_.empty());
  EXPECT_THAT(log_.startingWith("[error] Get"),
              ElementsAre("[error] Get: got error=16387 reply for request with tag=2, cmd=6, path=/dev1/b",
                          "[error] Get: no request tracking with tag=3, cmd=6 on path '/dev1/x'."));
}

TEST_F(ReplyTrackerTest, TheHandlerReadsEveryRecordOfAReplyEvent) {
  tracker_.track(clock_, 6, "/dev1/a", 1);
  tracker_.track(clock_, 6, "/dev1/b", 2);
  auto event = std::make_unique<QZEvent>();
  // Both records travel under the path /dev1/a, though tag 2 was requested for /dev1/b: the match
  // goes by tag. The returned byte count covers exactly two records.
  const uint64_t bytes = testsupport::FakeClientConnection::fill(
      testsupport::asyncReplyEvent("/dev1/a", {{6, 0, 1}, {6, 0, 2}}), *event);
  AsyncRepliesHandler handler(tracker_);
  handler.visit(*event, bytes);
  EXPECT_TRUE(tracker_.empty());
  EXPECT_THAT(log_.startingWith("[error]"), IsEmpty());

  // Records beyond the valid bytes are refused, not read.
  tracker_.track(clock_, 6, "/dev1/a", 1);
  // One byte short of two records refuses the whole event before the first record is handled, so
  // tag 1 stays tracked for the size check at the end.
  EXPECT_THROW(handler.visit(*event, bytes - 1), QZAPIException);
  // Events of other value types are no business of the handler.
  event->valueType = 1;
  handler.visit(*event, bytes);
  EXPECT_EQ(tracker_.size(), 1u);
}

}  // namespace
}  // namespace vorlix
