// The sweeper module through the C face: made by name, it lists its parameters
// before any device is named and refuses everything else.
#include <gtest/gtest.h>

#include <string>

#include "capi/testsupport/capi_fixture.h"
#include "modules/framework/testsupport/test_module.h"

namespace {

using vorlix::testing::CapiConnectedTest;
using vorlix::testing::lastError;

TEST_F(CapiConnectedTest, ANewSweepListsItsParameters) {
  vorlix::testsupport::TemporaryHome home;
  uint64_t handle = 0;
  ASSERT_EQ(qzAPIModCreate(conn_, &handle, "sweep"), QZ_SUCCESS) << lastError(conn_);
  char text[4096] = {};
  ASSERT_EQ(qzAPIModListNodes(conn_, handle, "*", text, sizeof text, 1), QZ_SUCCESS) << lastError(conn_);
  EXPECT_EQ(std::string(text),
            "/averaging/sample\n/averaging/tc\n/averaging/time\n/awgcontrol\n/bandwidth\n/bandwidthcontrol\n"
            "/bandwidthoverlap\n/clearhistory\n/device\n/endless\n/filtermode\n/gridnode\n/historylength\n"
            "/loopcount\n/maxbandwidth\n/omegasuppression\n/order\n/phaseunwrap\n/remainingtime\n/samplecount\n"
            "/save/csvlocale\n/save/csvseparator\n/save/directory\n/save/fileformat\n/save/filename\n/save/save\n"
            "/save/saveonread\n/scan\n/settling/inaccuracy\n/settling/tc\n/settling/time\n/sincfilter\n/start\n"
            "/stop\n/xmapping");
  double start = 0;
  EXPECT_EQ(qzAPIModGetDouble(conn_, handle, "start", &start), QZ_ERROR_GENERAL);
  EXPECT_EQ(lastError(conn_),
            "Device has not been set. The parameter 'device' must be set to a device ID in order for the sweeper "
            "module to work.");
  EXPECT_EQ(qzAPIModClear(conn_, handle), QZ_SUCCESS);
}

}  // namespace
