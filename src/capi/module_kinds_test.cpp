#include <gtest/gtest.h>

#include <string>

#include "capi/connection_holder.h"
#include "capi/testsupport/capi_fixture.h"
#include "modules/factory/module_kinds.h"
#include "modules/framework/testsupport/test_module.h"
#include "session/api_session.h"
#include "session/core_module_factory.h"

namespace {

using vorlix::testing::CapiConnectedTest;

// Connecting a handle installs the module kinds of the kind table, so the C face
// makes every one of them by its name without any set-up of its own.
TEST_F(CapiConnectedTest, ConnectingInstallsTheBuiltModuleKinds) {
  vorlix::testsupport::TemporaryHome home;
  vorlix::ApiSession& session = vorlix::ConnectionHolder::fromHandle(conn_)->session();
  for (const vorlix::ModuleKind& kind : vorlix::moduleKinds()) {
    const std::string name = vorlix::moduleTypeToName(kind.type, 0);
    uint64_t handle = 0;
    ASSERT_EQ(qzAPIModCreate(conn_, &handle, name.c_str()), QZ_SUCCESS) << name;
    EXPECT_EQ(session.module(handle)->getName(), name);
    EXPECT_EQ(qzAPIModClear(conn_, handle), QZ_SUCCESS) << name;
  }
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
