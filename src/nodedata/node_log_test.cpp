// What node data writes to the diagnostic log.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "foundation/logger.h"
#include "foundation/testsupport/log_capture.h"
#include "nodedata/qz_data.h"
#include "nodedata/testsupport/node_test_util.h"
#include "nodedata/testsupport/test_event.h"

namespace vorlix {
namespace {

class NodeLogTest : public ::testing::Test {
 protected:
  // The log path is set before logging starts, and whatever initLogging prints to stdout is
  // captured and dropped. The level is lowered last so that debug lines get through, which the
  // shrinking test relies on.
  void SetUp() override {
    logging::setLogPath(capture_.root() + "/logs");
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(logging::initLogging("nodedata"));
    ::testing::internal::GetCapturedStdout();
    logging::setLogLevel(0);
  }

  // Console lines written since the last call, without time and thread.
  std::vector<std::string> lines() {
    std::clog.flush();
    // `consumed_` remembers how much text earlier calls have read, so each call returns only what
    // is new and a test can check one step at a time.
    const std::string text = capture_.consoleText();
    std::istringstream stream(text.substr(consumed_));
    consumed_ = text.size();
    std::vector<std::string> result;
    for (std::string line; std::getline(stream, line);) {
      // The last "] [" stands before the severity; skipping two characters keeps its opening
      // bracket, so "...] [debug] text" becomes "[debug] text". A line without that separator is
      // kept whole.
      const size_t severity = line.rfind("] [");
      result.push_back(severity == std::string::npos ? line : line.substr(severity + 2));
    }
    return result;
  }

  testing::LogCapture capture_;
  size_t consumed_ = 0;
};

TEST_F(NodeLogTest, BackwardTimestampsAreWarnedWhereTheyAreChecked) {
  qzData<CoreAsyncReply> replies(true);
  replies.setChunkCount(1);
  // Each timestamp is compared with the one directly before it, not with the highest so far: 50
  // (0x32) is reported against 100 (0x64), not against 900 (0x384).
  for (uint64_t ts : {900u, 100u, 50u}) {
    testing::TestEvent event(QZ_VALUE_TYPE_ASYNC_REPLY, "/dev1/x");
    event.putU64(0, 1).putU64(24, ts).setBytes(48).setCount(2);
    event.appendTo(replies);
  }
  EXPECT_EQ((std::vector<std::string>{
                "[warning] Illegal timestamp 0x0000000000000064 < 0x0000000000000384 (last) detected.",
                "[warning] Illegal timestamp 0x0000000000000032 < 0x0000000000000064 (last) detected.",
            }),
            lines());

  // Trigger samples going back from 900 to 100 are taken without a warning.
  qzData<CoreTriggerSample> triggers(true);
  triggers.setChunkCount(1);
  for (uint64_t ts : {900u, 100u}) {
    testing::TestEvent event(QZ_VALUE_TYPE_TRIG_SAMPLE, "/dev1/trig");
    event.putU64(0, ts).setBytes(40).setCount(1);
    event.appendTo(triggers);
  }
  EXPECT_TRUE(lines().empty());

  auto demod = std::make_unique<qzData<CoreDemodSample>>(true);
  demod->setChunkCount(1);
  demod->setDetectSampleLoss(true);
  testing::demodEvent({1000, 1100}).appendTo(*demod);
  testing::demodEvent({500, 600}).appendTo(*demod);
  // The step back lies between the events, from 1100 (0x44c) to 500 (0x1f4); 600 then follows 500
  // in order, so there is one warning.
  EXPECT_EQ((std::vector<std::string>{
                "[warning] Illegal timestamp 0x00000000000001f4 < 0x000000000000044c (last) detected."}),
            lines());
  // A warning does not discard data: both samples of the late event are stored.
  EXPECT_EQ(4u, demod->lastDataChunk().samples.size());
}

TEST_F(NodeLogTest, ShrinkingABufferIsLoggedAtDebugLevel) {
  qzDataChunk<CoreDouble> chunk;
  chunk.samples.reserve(1000);
  chunk.shrinkBuffer(500);
  // Asking for half the reserved size logs nothing, while asking for a tenth of it does.
  EXPECT_TRUE(lines().empty());
  chunk.shrinkBuffer(100);
  EXPECT_EQ((std::vector<std::string>{"[debug] Buffer shrinking from 1000 to 100"}), lines());
}

}  // namespace
}  // namespace vorlix
