// The sweeper module through the C face: made by name, it lists its parameters
// before any device is named and refuses everything else; a sweep against the
// simulated server hands out each subscribed node's sweep as one QZSweeperWave.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capi/testsupport/capi_fixture.h"
#include "modules/framework/testsupport/test_module.h"

namespace {

using vorlix::testing::CapiConnectedTest;
using vorlix::testing::lastError;

// No device is set here on purpose: listing must work in that state, while reading a parameter
// must fail with the device message.
TEST_F(CapiConnectedTest, ANewSweepListsItsParameters) {
  vorlix::testsupport::TemporaryHome home;
  uint64_t handle = 0;
  ASSERT_EQ(qzAPIModCreate(conn_, &handle, "sweep"), QZ_SUCCESS) << lastError(conn_);
  char text[4096] = {};
  ASSERT_EQ(qzAPIModListNodes(conn_, handle, "*", text, sizeof text, 1), QZ_SUCCESS) << lastError(conn_);
  // The whole text is compared, so the order of the names, the newline between them and the lack
  // of one after the last are part of the expectation. A new parameter has to be added here at its
  // place.
  EXPECT_EQ(std::string(text),
            "/averaging/sample\n/averaging/tc\n/averaging/time\n/awgcontrol\n/bandwidth\n/bandwidthcontrol\n"
            "/bandwidthoverlap\n/clearhistory\n/device\n/endless\n/filtermode\n/gridnode\n/historylength\n"
            "/loopcount\n/maxbandwidth\n/omegasuppression\n/order\n/phaseunwrap\n/remainingtime\n/samplecount\n"
            "/save/csvlocale\n/save/csvseparator\n/save/directory\n/save/fileformat\n/save/filename\n/save/save\n"
            "/save/saveonread\n/scan\n/settling/inaccuracy\n/settling/tc\n/settling/time\n/sincfilter\n/start\n"
            "/stop\n/xmapping");
  // The list above contains /start, so this failure comes from the missing device and not from an
  // unknown name.
  double start = 0;
  EXPECT_EQ(qzAPIModGetDouble(conn_, handle, "start", &start), QZ_ERROR_GENERAL);
  EXPECT_EQ(lastError(conn_),
            "Device has not been set. The parameter 'device' must be set to a device ID in order for the sweeper "
            "module to work.");
  EXPECT_EQ(qzAPIModClear(conn_, handle), QZ_SUCCESS);
}

TEST_F(CapiConnectedTest, ASynchronousSweepYieldsOneWaveOfEveryPoint) {
  vorlix::testsupport::TemporaryHome home;
  uint64_t handle = 0;
  ASSERT_EQ(qzAPIModCreate(conn_, &handle, "sweep"), QZ_SUCCESS) << lastError(conn_);
  // The device comes first because the module refuses access to its other parameters until it has
  // one, as the test above shows for start.
  ASSERT_EQ(qzAPIModSetString(conn_, handle, "device", "dev1234"), QZ_SUCCESS) << lastError(conn_);
  ASSERT_EQ(qzAPIModSetString(conn_, handle, "gridnode", "sigouts/0/offset"), QZ_SUCCESS);
  // Five points from 0.1 to 0.5 include both ends, so the step is (0.5 - 0.1) / 4 = 0.1; the grid
  // check below relies on these three settings.
  ASSERT_EQ(qzAPIModSetDoubleData(conn_, handle, "start", 0.1), QZ_SUCCESS);
  ASSERT_EQ(qzAPIModSetDoubleData(conn_, handle, "stop", 0.5), QZ_SUCCESS);
  ASSERT_EQ(qzAPIModSetIntegerData(conn_, handle, "samplecount", 5), QZ_SUCCESS);
  ASSERT_EQ(qzAPIModSubscribe(conn_, handle, "/dev1234/demods/0/sample"), QZ_SUCCESS) << lastError(conn_);
  ASSERT_EQ(qzAPIModExecute(conn_, handle), QZ_SUCCESS) << lastError(conn_);
  long long finished = 0;
  // Execution goes on after qzAPIModExecute returns, so the test polls. Both a successful call and
  // a nonzero flag are needed to end the wait.
  ASSERT_TRUE(vorlix::testsupport::waitFor([&] {
    return qzAPIModFinished(conn_, handle, &finished) == QZ_SUCCESS && finished != 0;
  }));

  ASSERT_EQ(qzAPIModRead(conn_, handle, ""), QZ_SUCCESS) << lastError(conn_);
  std::vector<char> path(1024);
  QZValueType_enum type{};
  uint64_t chunks = 0;
  bool found = false;
  while (qzAPIModNextNode(conn_, handle, path.data(), static_cast<unsigned>(path.size()), &type, &chunks) ==
         QZ_SUCCESS) {
    // Nodes other than the subscribed one may turn up in the walk and are passed over without a
    // check.
    if (std::string(path.data()) != "/dev1234/demods/0/sample") continue;
    found = true;
    ASSERT_EQ(type, QZ_VALUE_TYPE_SWEEPER_WAVE);
    ASSERT_EQ(chunks, 1u);
    QZModuleEvent* event = nullptr;
    ASSERT_EQ(qzAPIModGetChunk(conn_, handle, 0, &event), QZ_SUCCESS) << lastError(conn_);
    // The event holds one wave, and the five points are counted inside it by samplecount.
    ASSERT_EQ(event->count, 1u);
    const auto* wave = static_cast<const QZSweeperWave*>(event->value);
    EXPECT_EQ(wave->samplecount, 5u);
    EXPECT_EQ(wave->sampleformat, 1);  // demodulator samples
    std::vector<double> grid;
    for (uint64_t i = 0; i < wave->samplecount; ++i) {
      QZSweeperDemodSample sample;
      // The wave's data is a run of bytes holding one record per point, so point i starts at i
      // times the record size. The copy into a local record avoids reading a double from an
      // address that may not be aligned.
      std::memcpy(&sample, wave->data + i * sizeof(QZSweeperDemodSample), sizeof(sample));
      grid.push_back(sample.grid);
      EXPECT_GE(sample.count, 1u);
    }
    EXPECT_EQ(grid.size(), 5u);
    // Point 0 must lie at 0.1 and point 4 at 0.1 + 0.4 = 0.5. The tolerance absorbs the rounding
    // of decimal steps in binary.
    for (size_t i = 0; i < grid.size(); ++i) EXPECT_NEAR(grid[i], 0.1 + 0.1 * static_cast<double>(i), 1e-12);
    EXPECT_EQ(qzAPIModEventDeallocate(conn_, handle, event), QZ_SUCCESS);
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(qzAPIModClear(conn_, handle), QZ_SUCCESS);
}

}  // namespace
