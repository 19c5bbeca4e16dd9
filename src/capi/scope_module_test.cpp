// The scope module through the C face: made by name against the simulated server
// sending whole scope records, its history walked with qzAPIModRead,
// qzAPIModNextNode and qzAPIModGetChunk.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "capi/testsupport/capi_fixture.h"
#include "modules/framework/testsupport/test_module.h"
#include "session/testsupport/sim_facade.h"

namespace {

using vorlix::testing::lastError;

constexpr const char* kWave = "/dev1/scopes/0/wave";

vorlix::simserver::SimServerOptions recordOptions() {
  vorlix::simserver::SimServerOptions options;
  options.devices = {"dev1"};
  options.scope.records = true;
  options.scope.recordChannels = 3;
  options.scope.recordFormat = 4;
  options.scope.recordBlocks = 3;
  options.scope.recordLength = 3000;
  return options;
}

class CapiScopeModuleTest : public vorlix::testing::CapiConnectedTest {
 protected:
  // The options must go through the base constructor, because that is where the server starts and
  // the handle connects; setting them in a test body would be too late.
  CapiScopeModuleTest() : CapiConnectedTest(recordOptions()) {}
  vorlix::testsupport::TemporaryHome home_;
};

TEST_F(CapiScopeModuleTest, ReadGivesScopeWaveRecords) {
  uint64_t handle = 0;
  ASSERT_EQ(qzAPIModCreate(conn_, &handle, "scopeModule"), QZ_SUCCESS) << lastError(conn_);
  ASSERT_EQ(qzAPIModSetIntegerData(conn_, handle, "mode", 0), QZ_SUCCESS);
  ASSERT_EQ(qzAPIModExecute(conn_, handle), QZ_SUCCESS);
  ASSERT_EQ(qzAPIModSubscribe(conn_, handle, kWave), QZ_SUCCESS) << lastError(conn_);
  // Polls until the count reads exactly 1. A failed read of the count is just another try, not a
  // test failure.
  ASSERT_TRUE(vorlix::testsupport::waitFor([&] {
    long long records = 0;
    return qzAPIModGetInteger(conn_, handle, "records", &records) == QZ_SUCCESS && records == 1;
  }));
  // The module is told to finish before its history is read, so the chunk count checked below is
  // not taken from a module still left to run.
  ASSERT_EQ(qzAPIModFinish(conn_, handle), QZ_SUCCESS);

  ASSERT_EQ(qzAPIModRead(conn_, handle, ""), QZ_SUCCESS) << lastError(conn_);
  char path[256];
  QZValueType_enum type{};
  uint64_t chunks = 0;
  bool found = false;
  // Each successful call overwrites path, type and chunks with the next node's values; the first
  // result other than success ends the walk.
  while (qzAPIModNextNode(conn_, handle, path, sizeof path, &type, &chunks) == QZ_SUCCESS) {
    if (std::string(path) != kWave) continue;
    found = true;
    ASSERT_EQ(QZ_VALUE_TYPE_SCOPE_WAVE_EX, type);
    // One record gives one chunk, although the server is set to three blocks: the samples arrive
    // joined, 3000 per channel.
    ASSERT_EQ(chunks, 1u);
    QZModuleEvent* event = nullptr;
    ASSERT_EQ(qzAPIModGetChunk(conn_, handle, 0, &event), QZ_SUCCESS) << lastError(conn_);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(QZ_VALUE_TYPE_SCOPE_WAVE_EX, event->valueType);
    const auto* wave = static_cast<const QZScopeWave*>(event->value);
    EXPECT_EQ(wave->sampleformat, 0);
    EXPECT_EQ(wave->totalsamples, 3000u);
    EXPECT_EQ(wave->samplecount, 3000u);
    EXPECT_EQ(wave->channelenable[0] + wave->channelenable[1], 2);
    // Channel-major: channel 1 follows the 3000 samples of channel 0.
    int16_t samples[2];
    // The offsets count bytes of 16-bit samples: 5998 is the last sample of channel 0 and 6000 the
    // first of channel 1. Copying with memcpy asks no alignment of the data.
    std::memcpy(&samples[0], wave->data + 2 * 2999, 2);
    std::memcpy(&samples[1], wave->data + 2 * 3000, 2);
    EXPECT_EQ(samples[0], 2999);
    EXPECT_EQ(samples[1], 8000);
    EXPECT_EQ(qzAPIModEventDeallocate(conn_, handle, event), QZ_SUCCESS);
  }
  // The checks inside the loop run only for the wave node, so without this flag a walk that never
  // met it would pass.
  EXPECT_TRUE(found);
  EXPECT_EQ(qzAPIModClear(conn_, handle), QZ_SUCCESS);
}

}  // namespace
