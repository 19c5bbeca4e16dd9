#include <gtest/gtest.h>

#include "capi/connection_holder.h"
#include "capi/testsupport/capi_fixture.h"
#include "modules/framework/testsupport/test_module.h"
#include "session/api_session.h"

namespace {

using vorlix::testing::CapiConnectedTest;

// Connecting a handle installs the module kinds the library builds, so the C
// face can make them without any set-up of its own.
TEST_F(CapiConnectedTest, ConnectingInstallsTheBuiltModuleKinds) {
  vorlix::testsupport::TemporaryHome home;
  vorlix::ApiSession& session = vorlix::ConnectionHolder::fromHandle(conn_)->session();
  const uint64_t handle = session.modCreate("saveEngine");
  EXPECT_EQ(session.module(handle)->getName(), "saveEngine");
  EXPECT_EQ(session.modGetInt(handle, "savedbytes"), 0);
  session.modClear(handle);
}

}  // namespace

namespace {

// A module without save parameters (the save engine) cannot save: the export
// says so instead of reporting a save that writes nothing.
TEST_F(CapiConnectedTest, SavingAModuleThatCannotSaveFails) {
  vorlix::testsupport::TemporaryHome home;
  uint64_t handle = 0;
  ASSERT_EQ(qzAPIModCreate(conn_, &handle, "saveEngine"), QZ_SUCCESS) << vorlix::testing::lastError(conn_);
  EXPECT_EQ(qzAPIModSave(conn_, handle, "name"), QZ_ERROR_GENERAL);
  EXPECT_EQ(vorlix::testing::lastError(conn_), "Module saveEngine cannot save its results.");
  EXPECT_EQ(qzAPIModClear(conn_, handle), QZ_SUCCESS);
}

}  // namespace
