#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "capi/connection_holder.h"
#include "capi/testsupport/capi_fixture.h"
#include "connection/binmsg/binmsg_connection.h"
#include "foundation/testsupport/log_messages.h"
#include "foundation/testsupport/thread_state.h"
#include "foundation/testsupport/wait_for.h"
#include "session/api_session.h"

namespace {

using vorlix::testing::CapiConnectedTest;
using vorlix::testing::lastError;

constexpr const char* kSample = "/dev1234/demods/0/sample";

struct EventDeleter {
  void operator()(QZEvent* event) const { qzAPIDeallocateEventEx(event); }
};
using EventPtr = std::unique_ptr<QZEvent, EventDeleter>;

class CapiPollingTest : public CapiConnectedTest {
 protected:
  explicit CapiPollingTest(vorlix::simserver::SimServerOptions options = {})
      : CapiConnectedTest(std::move(options)), event_(qzAPIAllocateEventEx()) {}

  // Polls until an event of the value type arrives or a poll fails; the result
  // of the last poll.
  QZResult_enum pollFor(uint32_t valueType, int polls = 100) {
    for (int i = 0; i < polls; ++i) {
      const QZResult_enum result = qzAPIPollDataEx(conn_, event_.get(), 50);
      if (result != QZ_SUCCESS || event_->valueType == valueType) return result;
    }
    ADD_FAILURE() << "no event of value type " << valueType;
    return QZ_ERROR_TIMEOUT;
  }

  EventPtr event_;
};

TEST_F(CapiPollingTest, PollWithoutSubscriptionDeliversNothing) {
  ASSERT_NE(event_, nullptr);
  event_->valueType = 99;
  event_->count = 99;
  EXPECT_EQ(qzAPIPollDataEx(conn_, event_.get(), 10), QZ_SUCCESS) << lastError(conn_);
  EXPECT_EQ(event_->valueType, 0u);
  EXPECT_EQ(event_->count, 0u);
}

TEST_F(CapiPollingTest, SubscribedDemodulatorSamples) {
  ASSERT_EQ(qzAPISetValueD(conn_, "/dev1234/demods/0/rate", 2000), QZ_SUCCESS);
  ASSERT_EQ(qzAPISubscribe(conn_, kSample), QZ_SUCCESS) << lastError(conn_);
  ASSERT_EQ(pollFor(QZ_VALUE_TYPE_DEMOD_SAMPLE), QZ_SUCCESS) << lastError(conn_);
  EXPECT_GT(event_->count, 0u);
  EXPECT_STREQ(event_->path, kSample);
  EXPECT_EQ(event_->value, static_cast<void*>(event_->data));
  const auto* samples = static_cast<const QZDemodSample*>(event_->value);
  EXPECT_GT(samples[0].timestamp, 0u);
  EXPECT_EQ(samples[0].frequency, 100e3);

  ASSERT_EQ(qzAPIUnSubscribe(conn_, kSample), QZ_SUCCESS);
  ASSERT_EQ(qzAPISync(conn_), QZ_SUCCESS);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(qzAPIPollDataEx(conn_, event_.get(), 0), QZ_SUCCESS);
  }
  EXPECT_EQ(qzAPIPollDataEx(conn_, event_.get(), 20), QZ_SUCCESS);
  EXPECT_EQ(event_->valueType, 0u);
}

TEST_F(CapiPollingTest, AsynchronousCallsDoNotWait) {
  ASSERT_EQ(qzAPIAsyncSubscribe(conn_, kSample, 7), QZ_SUCCESS);
  EXPECT_EQ(pollFor(QZ_VALUE_TYPE_DEMOD_SAMPLE), QZ_SUCCESS);
  ASSERT_EQ(qzAPIAsyncUnSubscribe(conn_, kSample, 8), QZ_SUCCESS);
  // A subscription the server refuses is not reported by the call itself.
  EXPECT_EQ(qzAPIAsyncSubscribe(conn_, "/dev1234/no/such/node", 9), QZ_SUCCESS);
  EXPECT_EQ(lastError(conn_), "");
}

TEST_F(CapiPollingTest, ValuesRequestedAsPollData) {
  ASSERT_EQ(qzAPISetValueD(conn_, "/dev1234/oscs/1/freq", 1234.5), QZ_SUCCESS);
  ASSERT_EQ(qzAPIGetValueAsPollData(conn_, "/dev1234/oscs/1/freq"), QZ_SUCCESS) << lastError(conn_);
  ASSERT_EQ(pollFor(QZ_VALUE_TYPE_DOUBLE_DATA_TS), QZ_SUCCESS);
  EXPECT_STREQ(event_->path, "/dev1234/oscs/1/freq");
  double value = 0;
  std::memcpy(&value, event_->data + 8, sizeof value);
  EXPECT_EQ(value, 1234.5);

  ASSERT_EQ(qzAPIAsyncGetValueAsPollData(conn_, "/dev1234/oscs/1/freq", 4711), QZ_SUCCESS);
  ASSERT_EQ(pollFor(QZ_VALUE_TYPE_ASYNC_REPLY), QZ_SUCCESS);
  uint32_t tag = 0;
  std::memcpy(&tag, event_->data + 20, sizeof tag);
  EXPECT_EQ(tag, 4711u);
}

TEST_F(CapiPollingTest, EventArgumentsAndRecords) {
  double d = 0;
  ASSERT_NE(qzAPIGetValueD(conn_, "/dev1234/missing", &d), QZ_SUCCESS);
  const std::string previous = lastError(conn_);
  EXPECT_EQ(qzAPIPollDataEx(conn_, nullptr, 10), QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzAPIPollDataEx(nullptr, nullptr, 10), QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzAPISubscribe(conn_, nullptr), QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzAPIUnSubscribe(conn_, nullptr), QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzAPIAsyncSubscribe(conn_, nullptr, 1), QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzAPIAsyncUnSubscribe(conn_, nullptr, 1), QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(lastError(conn_), previous);
  EXPECT_EQ(qzAPIPollDataEx(nullptr, event_.get(), 10), QZ_ERROR_CONNECTION);

  EXPECT_NE(qzAPISubscribe(conn_, "/dev1234/no/such/node"), QZ_SUCCESS);
  EXPECT_NE(lastError(conn_), "");
  qzAPIDeallocateEventEx(nullptr);
}

// The simulated server as a process of its own, with devices 1234 and 5678 and
// the options of a test; the handle's session runs over a connection that
// connects with the usual time-outs and then waits `reply` for a reply.
class CapiShortReplyTest : public vorlix::testing::CapiHandleTest {
 protected:
  using Clock = std::chrono::steady_clock;
  // How long a test polls for samples that should come before it fails.
  static constexpr std::chrono::seconds kFailLimit{60};

  CapiShortReplyTest(std::vector<std::string> options, std::chrono::milliseconds reply)
      : server_(withDevices(std::move(options))), event_(qzAPIAllocateEventEx()) {
    EXPECT_EQ(qzAPIConnectEx(conn_, "127.0.0.1", server_.port(), QZ_API_LEVEL_6, nullptr), QZ_SUCCESS)
        << lastError(conn_);
    auto connection = std::make_unique<vorlix::BinmsgConnection>();
    binmsg_ = connection.get();
    vorlix::ConnectionHolder::fromHandle(conn_)->session().open("127.0.0.1", server_.port(), std::move(connection),
                                                                vorlix::QZ_API_LEVEL_6, "");
    binmsg_->setReplyTimeout(reply);
  }

  // A call of the handle: its result, a text its last error holds, and how long it may take.
  struct TimedCall {
    const char* name;
    std::function<QZResult_enum()> call;
    QZResult_enum result;
    const char* error;
    Clock::duration atLeast;
    Clock::duration below;
  };
  void expectTimed(const TimedCall& c) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    EXPECT_EQ(c.call(), c.result) << lastError(conn_);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
    EXPECT_THAT(lastError(conn_), ::testing::HasSubstr(c.error));
  }

  // Polls until a demodulator sample of each path has come (at most kFailLimit).
  void expectSamplesOf(std::set<std::string> paths) {
    const auto until = Clock::now() + kFailLimit;
    while (!paths.empty() && Clock::now() < until) {
      ASSERT_EQ(qzAPIPollDataEx(conn_, event_.get(), 50), QZ_SUCCESS) << lastError(conn_);
      if (event_->valueType == QZ_VALUE_TYPE_DEMOD_SAMPLE) paths.erase(event_->path);
    }
    EXPECT_THAT(paths, ::testing::IsEmpty());
  }

  vorlix::testing::SimServerProcess server_;
  EventPtr event_;
  // The handle's connection, until the handle connects anew.
  vorlix::BinmsgConnection* binmsg_ = nullptr;

 private:
  static std::vector<std::string> withDevices(std::vector<std::string> options) {
    options.insert(options.begin(), {"--device", "dev1234", "--device", "dev5678"});
    return options;
  }
};

// The server is paused (SIGSTOP) like a server that has stopped answering; the
// handle waits kReply for a reply while it is paused, and the usual time once it
// goes on.
class CapiPausedServerTest : public CapiShortReplyTest {
 protected:
  static constexpr std::chrono::milliseconds kReply{500};

  CapiPausedServerTest() : CapiShortReplyTest({}, kReply) {}
  ~CapiPausedServerTest() override { resume(); }

  void pause() {
    paused_ = true;
    kill(server_.pid(), SIGSTOP);
    ASSERT_TRUE(vorlix::testsupport::waitFor([&] { return vorlix::testing::processState(server_.pid()) == 'T'; }));
  }
  void resume() {
    if (!paused_) return;
    binmsg_->setReplyTimeout(vorlix::BinmsgTimeouts().reply);
    kill(server_.pid(), SIGCONT);
    paused_ = false;
  }

  bool paused_ = false;
};

// On a server that has stopped answering, qzAPISubscribe fails with the time-out
// after one reply time-out, the read of the device's time base before it
// included (not after two), and qzAPIAsyncSubscribe returns at once, within
// less than the one time-out it would wait for that read (each on a device whose
// time base is not known yet; neither demodulator streams). Once the server
// answers again, the handle subscribes and polls as before.
TEST_F(CapiPausedServerTest, SubscribingWaitsAtMostOneReplyTimeOut) {
  const TimedCall calls[] = {
      {"synchronous", [&] { return qzAPISubscribe(conn_, "/dev1234/demods/1/sample"); }, QZ_ERROR_TIMEOUT,
       "Command timed out", kReply, 2 * kReply},
      {"asynchronous", [&] { return qzAPIAsyncSubscribe(conn_, "/dev5678/demods/1/sample", 5); }, QZ_SUCCESS, "",
       Clock::duration::zero(), kReply},
  };
  ASSERT_NO_FATAL_FAILURE(pause());
  for (const TimedCall& call : calls) expectTimed(call);

  resume();
  ASSERT_EQ(qzAPISubscribe(conn_, kSample), QZ_SUCCESS) << lastError(conn_);
  expectSamplesOf({kSample});
}

// The server answers every request kSlowReply late, well within the handle's
// reply time-out kReply (yet both requests of a subscription take longer than
// one time-out).
class CapiSlowServerTest : public CapiShortReplyTest {
 protected:
  static constexpr std::chrono::milliseconds kReply{1100};
  static constexpr std::chrono::milliseconds kSlowReply{600};

  CapiSlowServerTest() : CapiShortReplyTest({"--reply-delay", std::to_string(kSlowReply.count())}, kReply) {}
};

// There qzAPISubscribe waits for the read of the device's time base and for the
// subscription in turn, and succeeds; qzAPIAsyncSubscribe waits for neither.
// Both streams arrive.
TEST_F(CapiSlowServerTest, SubscribingSucceedsWhenEachReplyComesInTime) {
  const TimedCall calls[] = {
      {"synchronous", [&] { return qzAPISubscribe(conn_, "/dev1234/demods/0/sample"); }, QZ_SUCCESS, "",
       2 * kSlowReply, Clock::duration::max()},
      {"asynchronous", [&] { return qzAPIAsyncSubscribe(conn_, "/dev5678/demods/0/sample", 5); }, QZ_SUCCESS, "",
       Clock::duration::zero(), kSlowReply},
  };
  for (const TimedCall& call : calls) expectTimed(call);
  expectSamplesOf({"/dev1234/demods/0/sample", "/dev5678/demods/0/sample"});
}

// The server resets the connection while samples stream: the poll reports the
// reset with the transport's text, logged as a library failure.
class CapiResetTest : public CapiPollingTest {
 protected:
  static vorlix::simserver::SimServerOptions resettingServer() {
    vorlix::simserver::SimServerOptions options;
    options.faults.closeAfterValueFrames = 3;
    options.faults.resetOnClose = true;
    return options;
  }
  CapiResetTest() : CapiPollingTest(resettingServer()) {}
};

TEST_F(CapiResetTest, ResetByThePeerEndsThePollWithItsText) {
  vorlix::testing::LogMessages log;
  ASSERT_EQ(qzAPISubscribe(conn_, kSample), QZ_SUCCESS) << lastError(conn_);
  QZResult_enum result = QZ_SUCCESS;
  for (int i = 0; i < 200 && result == QZ_SUCCESS; ++i) result = qzAPIPollDataEx(conn_, event_.get(), 20);
  EXPECT_EQ(result, QZ_ERROR_GENERAL);
  EXPECT_EQ(lastError(conn_), "Connection reset by peer. Error boost::asio::error::connection_reset");
  const auto errors = log.messages("error");
  ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(errors);
  EXPECT_EQ(errors.front().rfind("Caught QZException:\n", 0), 0u);
  EXPECT_NE(errors.front().find("QZIOConnectionResetException"), std::string::npos) << errors.front();

  // The next successful call empties the last error again.
  ASSERT_EQ(qzAPIConnectEx(conn_, "127.0.0.1", server_->port(), QZ_API_LEVEL_6, nullptr), QZ_SUCCESS);
  EXPECT_EQ(lastError(conn_), "");
}

}  // namespace
