// The data acquisition module through the C face: made by name, its parameters
// read and written through the exports.
#include <gtest/gtest.h>

#include "capi/testsupport/capi_fixture.h"
#include "modules/framework/testsupport/test_module.h"

namespace {

using vorlix::testing::CapiConnectedTest;
using vorlix::testing::lastError;

TEST_F(CapiConnectedTest, DataAcquisitionModuleIsMadeByNameWithItsDefaults) {
  vorlix::testsupport::TemporaryHome home;
  uint64_t handle = 0;
  ASSERT_EQ(qzAPIModCreate(conn_, &handle, "dataAcquisitionModule"), QZ_SUCCESS) << lastError(conn_);
  long long columns = 0;
  ASSERT_EQ(qzAPIModGetInteger(conn_, handle, "grid/cols", &columns), QZ_SUCCESS) << lastError(conn_);
  EXPECT_EQ(columns, 512);
  ASSERT_EQ(qzAPIModSetIntegerData(conn_, handle, "grid/cols", 1), QZ_SUCCESS) << lastError(conn_);
  ASSERT_EQ(qzAPIModGetInteger(conn_, handle, "grid/cols", &columns), QZ_SUCCESS) << lastError(conn_);
  EXPECT_EQ(columns, 2);
  EXPECT_EQ(qzAPIModClear(conn_, handle), QZ_SUCCESS);
}

}  // namespace
