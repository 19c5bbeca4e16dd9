// The recorder module through the C face: made by name, an analog edge frame
// read with qzAPIModRead, qzAPIModNextNode and qzAPIModGetChunk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "capi/testsupport/capi_fixture.h"
#include "modules/framework/testsupport/test_module.h"
#include "session/testsupport/sim_facade.h"

namespace {

using vorlix::testing::lastError;

// Both configures the simulated tone and serves as the tolerance of the crossing check, so
// changing it moves both.
constexpr uint64_t kSpacing = 12800;

class CapiRecorderTest : public vorlix::testing::CapiConnectedTest {
 protected:
  CapiRecorderTest() : CapiConnectedTest(vorlix::testing::demodToneOptions(kSpacing)) {}
  vorlix::testsupport::TemporaryHome home_;
};

// Sets up one edge trigger on x at level 0, runs the module to its end and then looks in the
// recorded frame for the crossing that should have fired it.
TEST_F(CapiRecorderTest, TriggeredFrameComesAsDemodulatorSamples) {
  uint64_t handle = 0;
  ASSERT_EQ(qzAPIModCreate(conn_, &handle, "trigger"), QZ_SUCCESS) << lastError(conn_);
  ASSERT_EQ(qzAPIModSetString(conn_, handle, "device", "dev1"), QZ_SUCCESS) << lastError(conn_);
  ASSERT_EQ(qzAPIModSetDoubleData(conn_, handle, "buffersize", 0.2), QZ_SUCCESS);
  ASSERT_EQ(qzAPIModSetString(conn_, handle, "0/triggernode", "/dev1/demods/0/sample.x"), QZ_SUCCESS);
  ASSERT_EQ(qzAPIModSetIntegerData(conn_, handle, "0/type", 1), QZ_SUCCESS);
  ASSERT_EQ(qzAPIModSetIntegerData(conn_, handle, "0/edge", 1), QZ_SUCCESS);
  ASSERT_EQ(qzAPIModSetDoubleData(conn_, handle, "0/level", 0.0), QZ_SUCCESS);
  ASSERT_EQ(qzAPIModSetDoubleData(conn_, handle, "0/hysteresis", 0.01), QZ_SUCCESS);
  // One trigger is asked for, which is why exactly one chunk is expected below.
  ASSERT_EQ(qzAPIModSetIntegerData(conn_, handle, "0/count", 1), QZ_SUCCESS);
  const vorlix::testing::ReadNode node = vorlix::testing::runToEndAndRead(conn_, handle, "/dev1/demods/0/sample");
  ASSERT_TRUE(node.found);
  ASSERT_EQ(QZ_VALUE_TYPE_DEMOD_SAMPLE, node.type);
  ASSERT_EQ(1u, node.chunks);
  QZModuleEvent* event = nullptr;
  ASSERT_EQ(qzAPIModGetChunk(conn_, handle, 0, &event), QZ_SUCCESS) << lastError(conn_);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(QZ_VALUE_TYPE_DEMOD_SAMPLE, event->valueType);
  ASSERT_NE(event->header, nullptr);
  const uint64_t start = event->header->createdtimestamp;
  const auto* samples = static_cast<const QZDemodSample*>(event->value);
  ASSERT_GE(event->count, 100u);
  bool crossed = false;
  for (uint32_t i = 1; i < event->count && !crossed; ++i) {
    // A rising crossing is a negative x followed by one that is zero or more, so -0.1 then 0.0
    // counts. The earlier sample must not lie before the frame's start, which skips crossings
    // ahead of it.
    if (samples[i - 1].timestamp < start || samples[i - 1].x >= 0 || samples[i].x < 0) continue;
    crossed = true;
    const int64_t afterStart = static_cast<int64_t>(samples[i].timestamp - start);
    // With a spacing of 12800 the crossing may lie from 197200 to 222800 after the start. Only the
    // first crossing is checked, as `crossed` ends the loop.
    EXPECT_LE(std::llabs(afterStart - 210000), static_cast<long long>(kSpacing));
  }
  // Without this a frame that holds no crossing would pass, because the distance check would never
  // run.
  EXPECT_TRUE(crossed) << "no rising crossing in the frame";
  // `samples` points at the event's value, so the event is given back only after the last read,
  // and before its module is cleared.
  EXPECT_EQ(qzAPIModEventDeallocate(conn_, handle, event), QZ_SUCCESS);
  EXPECT_EQ(qzAPIModClear(conn_, handle), QZ_SUCCESS);
}

}  // namespace
