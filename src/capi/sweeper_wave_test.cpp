// A general sweep through the C face, against the simulated server on loopback:
// the result walk hands out each subscribed node's sweep as one QZSweeperWave.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capi/testsupport/capi_fixture.h"
#include "modules/framework/testsupport/test_module.h"

namespace {

using vorlix::testing::CapiConnectedTest;
using vorlix::testing::lastError;

// Runs a sweep from setup to release: the parameters and the subscription are in place before
// execution starts, and the result is read only once the module reports that it has finished.
TEST_F(CapiConnectedTest, ASynchronousSweepYieldsOneWaveOfEveryPoint) {
  vorlix::testsupport::TemporaryHome home;
  uint64_t handle = 0;
  ASSERT_EQ(qzAPIModCreate(conn_, &handle, "sweep"), QZ_SUCCESS) << lastError(conn_);
  ASSERT_EQ(qzAPIModSetString(conn_, handle, "device", "dev1234"), QZ_SUCCESS) << lastError(conn_);
  // The grid node is given relative to the device, without the leading /dev1234, whereas the
  // subscription below uses the full path.
  ASSERT_EQ(qzAPIModSetString(conn_, handle, "gridnode", "sigouts/0/offset"), QZ_SUCCESS);
  ASSERT_EQ(qzAPIModSetDoubleData(conn_, handle, "start", 0.1), QZ_SUCCESS);
  ASSERT_EQ(qzAPIModSetDoubleData(conn_, handle, "stop", 0.5), QZ_SUCCESS);
  ASSERT_EQ(qzAPIModSetIntegerData(conn_, handle, "samplecount", 5), QZ_SUCCESS);
  ASSERT_EQ(qzAPIModSubscribe(conn_, handle, "/dev1234/demods/0/sample"), QZ_SUCCESS) << lastError(conn_);
  ASSERT_EQ(qzAPIModExecute(conn_, handle), QZ_SUCCESS) << lastError(conn_);
  long long finished = 0;
  // The fatal assertion ends the test when the wait fails, so an unfinished sweep is never read.
  ASSERT_TRUE(vorlix::testsupport::waitFor([&] {
    return qzAPIModFinished(conn_, handle, &finished) == QZ_SUCCESS && finished != 0;
  }));

  ASSERT_EQ(qzAPIModRead(conn_, handle, ""), QZ_SUCCESS) << lastError(conn_);
  std::vector<char> path(1024);
  QZValueType_enum type{};
  uint64_t chunks = 0;
  bool found = false;
  // The buffer's size is passed along with it and narrowed to the unsigned type the call takes;
  // 1024 fits.
  while (qzAPIModNextNode(conn_, handle, path.data(), static_cast<unsigned>(path.size()), &type, &chunks) ==
         QZ_SUCCESS) {
    if (std::string(path.data()) != "/dev1234/demods/0/sample") continue;
    found = true;
    // The type is checked before the event's value is cast, since the value pointer itself carries
    // no type.
    ASSERT_EQ(type, QZ_VALUE_TYPE_SWEEPER_WAVE);
    ASSERT_EQ(chunks, 1u);
    QZModuleEvent* event = nullptr;
    ASSERT_EQ(qzAPIModGetChunk(conn_, handle, 0, &event), QZ_SUCCESS) << lastError(conn_);
    ASSERT_EQ(event->count, 1u);
    const auto* wave = static_cast<const QZSweeperWave*>(event->value);
    EXPECT_EQ(wave->samplecount, 5u);
    EXPECT_EQ(wave->sampleformat, 1);  // demodulator samples
    std::vector<double> grid;
    // The loop is bounded by the wave's own samplecount, and the expectation of 5 above does not
    // stop the test, so a wrong count is still walked in full.
    for (uint64_t i = 0; i < wave->samplecount; ++i) {
      QZSweeperDemodSample sample;
      std::memcpy(&sample, wave->data + i * sizeof(QZSweeperDemodSample), sizeof(sample));
      grid.push_back(sample.grid);
      EXPECT_GE(sample.count, 1u);
    }
    EXPECT_EQ(grid.size(), 5u);
    for (size_t i = 0; i < grid.size(); ++i) EXPECT_NEAR(grid[i], 0.1 + 0.1 * static_cast<double>(i), 1e-12);
    // The event is given back only after the last use of wave, which points into it, and before
    // the module is cleared.
    EXPECT_EQ(qzAPIModEventDeallocate(conn_, handle, event), QZ_SUCCESS);
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(qzAPIModClear(conn_, handle), QZ_SUCCESS);
}

}  // namespace
