// The PLL advisor through the C face: made by name, asked for coefficients, its
// results read by get and by the qzAPIModRead walk.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "capi/testsupport/capi_fixture.h"
#include "foundation/testsupport/log_messages.h"
#include "modules/framework/testsupport/test_module.h"
#include "session/testsupport/sim_facade.h"

namespace {

using vorlix::testing::lastError;
using vorlix::testsupport::waitFor;

class CapiPllAdvisorTest : public vorlix::testing::CapiConnectedTest {
 protected:
  // Made and executed; returns once the response of the default coefficients,
  // which the first execute computes by itself, is published.
  void createAndExecute() {
    ASSERT_EQ(qzAPIModCreate(conn_, &handle_, "pllAdvisor"), QZ_SUCCESS) << lastError(conn_);
    ASSERT_EQ(qzAPIModExecute(conn_, handle_), QZ_SUCCESS) << lastError(conn_);
    ASSERT_TRUE(waitFor([&] { return getDouble("pllbw") != 0.0; }));
  }
  double getDouble(const char* path) {
    double value = NAN;
    EXPECT_EQ(qzAPIModGetDouble(conn_, handle_, path, &value), QZ_SUCCESS) << path << ": " << lastError(conn_);
    return value;
  }
  long long getInt(const char* path) {
    long long value = -1;
    EXPECT_EQ(qzAPIModGetInteger(conn_, handle_, path, &value), QZ_SUCCESS) << path << ": " << lastError(conn_);
    return value;
  }
  void TearDown() override {
    if (handle_ != 0) {
      EXPECT_EQ(qzAPIModClear(conn_, handle_), QZ_SUCCESS);
    }
  }

  vorlix::testsupport::TemporaryHome home_;
  uint64_t handle_ = 0;
};

// A search for 10 kHz with a first-order filter publishes the demodulator
// bandwidth of its table, the rate below 256 times it and a PI controller, with
// the response as a 250-point bode wave from 0.1 Hz to 200 kHz.
TEST_F(CapiPllAdvisorTest, RequestedSearchIsPublished) {
  createAndExecute();
  ASSERT_EQ(qzAPIModSetDoubleData(conn_, handle_, "targetbw", 10000), QZ_SUCCESS);
  ASSERT_EQ(qzAPIModSetIntegerData(conn_, handle_, "order", 1), QZ_SUCCESS);
  ASSERT_EQ(qzAPIModSetIntegerData(conn_, handle_, "calculate", 1), QZ_SUCCESS);
  const double demodbw = 1.02 * (2.847526e-05 * 1e8 + 1.389166e4 + 288.0282);
  ASSERT_TRUE(waitFor([&] { return getInt("calculate") == 0; }));
  EXPECT_NEAR(getDouble("demodbw"), demodbw, 1e-9);
  EXPECT_NEAR(getDouble("demodbw"), 17367.76, 0.01);
  EXPECT_EQ(getDouble("rate"), 3515625.0);
  EXPECT_EQ(getDouble("d"), 0.0);
  EXPECT_NE(getDouble("i"), 0.0);
  EXPECT_EQ(getInt("stable"), getDouble("pm") >= 60 ? 1 : 0);
  EXPECT_EQ(getInt("targetfail"), getDouble("targetbw") > getDouble("pllbw") ? 1 : 0);

  ASSERT_EQ(qzAPIModRead(conn_, handle_, ""), QZ_SUCCESS) << lastError(conn_);
  char path[256];
  QZValueType_enum type{};
  uint64_t chunks = 0;
  bool found = false;
  while (qzAPIModNextNode(conn_, handle_, path, sizeof path, &type, &chunks) == QZ_SUCCESS) {
    if (std::string(path) != "/bode") continue;
    found = true;
    ASSERT_EQ(type, QZ_VALUE_TYPE_ADVISOR_WAVE);
    ASSERT_EQ(chunks, 1u);
    QZModuleEvent* event = nullptr;
    ASSERT_EQ(qzAPIModGetChunk(conn_, handle_, 0, &event), QZ_SUCCESS) << lastError(conn_);
    ASSERT_NE(event, nullptr);
    const auto* wave = static_cast<const QZAdvisorWave*>(event->value);
    ASSERT_EQ(wave->samplecount, 250u);
    EXPECT_NEAR(wave->data[0].grid, 0.1, 1e-12);
    EXPECT_NEAR(wave->data[249].grid, 200000.0, 1e-6);
    // A closed loop passes DC unchanged: about 1 at 0.1 Hz.
    EXPECT_NEAR(wave->data[0].x, 1.0, 1e-3);
    EXPECT_NEAR(wave->data[0].y, 0.0, 1e-3);
    EXPECT_EQ(qzAPIModEventDeallocate(conn_, handle_, event), QZ_SUCCESS);
  }
  EXPECT_TRUE(found);
}

// An order the loop model refuses, arriving with a change of p, is logged at
// warning; the module keeps answering and computing.
TEST_F(CapiPllAdvisorTest, IllegalOrderLeavesTheModuleRunning) {
  vorlix::testing::LogMessages log(vorlix::logging::Severity::warning);
  createAndExecute();
  const double pllbw = getDouble("pllbw");
  ASSERT_EQ(qzAPIModSetIntegerData(conn_, handle_, "order", 9), QZ_SUCCESS);
  ASSERT_EQ(qzAPIModSetDoubleData(conn_, handle_, "p", 2.0), QZ_SUCCESS);
  ASSERT_TRUE(waitFor(
      [&] { return log.contains("warning", "PLL advisor: no response calculated: Illegal order for demodulator."); }));
  double value = 0;
  EXPECT_EQ(qzAPIModGetDouble(conn_, handle_, "pllbw", &value), QZ_SUCCESS) << lastError(conn_);
  EXPECT_EQ(value, pllbw);
  ASSERT_EQ(qzAPIModSetIntegerData(conn_, handle_, "order", 2), QZ_SUCCESS);
  ASSERT_EQ(qzAPIModSetDoubleData(conn_, handle_, "p", 3.0), QZ_SUCCESS);
  EXPECT_TRUE(waitFor([&] { return getDouble("pllbw") != pllbw; }));
  EXPECT_EQ(getInt("order"), 2);
}

}  // namespace
