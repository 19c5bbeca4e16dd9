// The data acquisition module through the C face: made by name, its parameters
// read and written through the exports.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "capi/testsupport/capi_fixture.h"
#include "foundation/testsupport/log_capture.h"
#include "modules/framework/testsupport/test_module.h"

namespace {

using vorlix::testing::CapiConnectedTest;
using vorlix::testing::lastError;

// What the module's calls report after a save: the first failure a call returns
// while save/save still reads 1 or once it has dropped back to 0.
std::string saveOutcome(QZConnectionProxy* conn, uint64_t handle) {
  std::string failure;
  EXPECT_TRUE(vorlix::testsupport::waitFor([&] {
    long long value = 1;
    if (qzAPIModGetInteger(conn, handle, "save/save", &value) != QZ_SUCCESS) {
      failure = lastError(conn);
      return true;
    }
    return value == 0;
  }));
  return failure;
}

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

// A save that cannot write is raised by the module's next call, naming the save
// and the reason; the module saves again afterwards.
TEST_F(CapiConnectedTest, ASaveThatCannotWriteFailsTheModulesNextCall) {
  vorlix::testsupport::TemporaryHome home;
  vorlix::testing::TemporaryDirectory dir;
  std::ofstream(dir.path() + "/file") << "x";
  uint64_t handle = 0;
  ASSERT_EQ(qzAPIModCreate(conn_, &handle, "dataAcquisitionModule"), QZ_SUCCESS) << lastError(conn_);
  const struct {
    const char* what;
    std::string directory;
    std::string message;
  } cases[] = {
      {"no results", dir.path(), "Nothing was saved as '" + dir.path() + "/run': there are no results to save."},
      {"directory below a file", dir.path() + "/file/saves",
       "Could not create directory '" + dir.path() + "/file/saves': Not a directory."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(qzAPIModSetString(conn_, handle, "save/directory", c.directory.c_str()), QZ_SUCCESS) << lastError(conn_);
    ASSERT_EQ(qzAPIModSave(conn_, handle, "run"), QZ_SUCCESS) << lastError(conn_);
    EXPECT_EQ(saveOutcome(conn_, handle), c.message);
    long long value = 1;
    ASSERT_EQ(qzAPIModGetInteger(conn_, handle, "save/save", &value), QZ_SUCCESS) << lastError(conn_);
    EXPECT_EQ(value, 0);
  }
  EXPECT_EQ(qzAPIModClear(conn_, handle), QZ_SUCCESS);
}

}  // namespace
