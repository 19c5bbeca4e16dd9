// A triggered grid of the data acquisition module through the C face: made by
// name, run against the simulated server's 10 Hz tone and read as the grid's
// double records.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "capi/testsupport/capi_fixture.h"
#include "modules/framework/testsupport/test_module.h"

namespace {

using vorlix::testing::lastError;

constexpr uint64_t kSpacing = 12800;

class CapiDataAcquisitionGridTest : public vorlix::testing::CapiConnectedTest {
 protected:
  // The base fixture receives the tone options in its constructor, so they are fixed before home_
  // or the test body exists.
  CapiDataAcquisitionGridTest() : CapiConnectedTest(vorlix::testing::demodToneOptions(kSpacing)) {}
  vorlix::testsupport::TemporaryHome home_;
};

TEST_F(CapiDataAcquisitionGridTest, TriggeredGridComesAsDoubleRecords) {
  uint64_t handle = 0;
  // The handle filled in here names the module in every later call, so a failure ends the test at
  // once.
  ASSERT_EQ(qzAPIModCreate(conn_, &handle, "dataAcquisitionModule"), QZ_SUCCESS) << lastError(conn_);
  ASSERT_EQ(qzAPIModSetString(conn_, handle, "device", "dev1"), QZ_SUCCESS) << lastError(conn_);
  ASSERT_EQ(qzAPIModSetString(conn_, handle, "triggernode", "/dev1/demods/0/sample.x"), QZ_SUCCESS);
  ASSERT_EQ(qzAPIModSetIntegerData(conn_, handle, "type", 1), QZ_SUCCESS);
  ASSERT_EQ(qzAPIModSetIntegerData(conn_, handle, "edge", 1), QZ_SUCCESS);
  ASSERT_EQ(qzAPIModSetDoubleData(conn_, handle, "level", 0.0), QZ_SUCCESS);
  ASSERT_EQ(qzAPIModSetDoubleData(conn_, handle, "hysteresis", 0.01), QZ_SUCCESS);
  ASSERT_EQ(qzAPIModSetDoubleData(conn_, handle, "holdoff/time", 0.0), QZ_SUCCESS);
  // Only rows are set; the columns stay at the module's default of 512, which the size checks
  // below depend on.
  ASSERT_EQ(qzAPIModSetIntegerData(conn_, handle, "grid/rows", 3), QZ_SUCCESS);
  ASSERT_EQ(qzAPIModSetIntegerData(conn_, handle, "grid/repetitions", 2), QZ_SUCCESS);
  // One grid is asked for, which is why exactly one chunk is expected and index 0 is read.
  ASSERT_EQ(qzAPIModSetIntegerData(conn_, handle, "count", 1), QZ_SUCCESS);
  const std::string path = "/dev1/demods/0/sample.x.avg";
  const vorlix::testing::ReadNode node = vorlix::testing::runToEndAndRead(conn_, handle, path);
  ASSERT_TRUE(node.found);
  // This check must hold before the event's value pointer may be read as QZDoubleDataTS records.
  ASSERT_EQ(QZ_VALUE_TYPE_DOUBLE_DATA_TS, node.type);
  ASSERT_EQ(1u, node.chunks);
  QZModuleEvent* event = nullptr;
  ASSERT_EQ(qzAPIModGetChunk(conn_, handle, 0, &event), QZ_SUCCESS) << lastError(conn_);
  ASSERT_NE(event, nullptr);
  // The count covers the whole grid: 3 rows of 512 columns make 1536 records.
  EXPECT_EQ(1536u, event->count);
  ASSERT_NE(event->header, nullptr);
  EXPECT_EQ(3u, event->header->gridrows);
  EXPECT_EQ(512u, event->header->gridcols);
  // Only the lowest flag bit is tested; the others may have any value.
  EXPECT_NE(0u, event->header->flags & 1u);
  const auto* records = static_cast<const QZDoubleDataTS*>(event->value);
  size_t filled = 0;
  // Cells without a value hold NaN and add nothing to the sum.
  for (uint32_t i = 0; i < event->count; ++i) filled += std::isnan(records[i].value) ? 0 : 1;
  // At least 1401 of the 1536 cells must be filled, so up to 135 may be NaN.
  EXPECT_GT(filled, 1400u);
  // The event is given back while its module still exists, and records must not be read after
  // this.
  EXPECT_EQ(qzAPIModEventDeallocate(conn_, handle, event), QZ_SUCCESS);
  EXPECT_EQ(qzAPIModClear(conn_, handle), QZ_SUCCESS);
}

}  // namespace
