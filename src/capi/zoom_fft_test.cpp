// The zoom FFT module through the C face: made by name, its spectra walked with
// qzAPIModRead, qzAPIModNextNode and qzAPIModGetChunk.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "capi/testsupport/capi_fixture.h"
#include "modules/framework/testsupport/test_module.h"
#include "session/testsupport/sim_facade.h"

namespace {

using vorlix::testing::lastError;

// The demodulator rate is 210e6 / 12800 = 16406.25, handed over as text because start values are
// strings.
vorlix::simserver::SimServerOptions toneOptions() {
  vorlix::simserver::SimServerOptions options;
  options.devices = {"dev1"};
  options.startValues = {{"/dev1/demods/0/rate", std::to_string(210e6 / 12800)}};
  return options;
}

class CapiZoomFFTTest : public vorlix::testing::CapiConnectedTest {
 protected:
  CapiZoomFFTTest() : CapiConnectedTest(toneOptions()) {}
  vorlix::testsupport::TemporaryHome home_;
};

TEST_F(CapiZoomFFTTest, ReadGivesSpectrumWaves) {
  uint64_t handle = 0;
  ASSERT_EQ(qzAPIModCreate(conn_, &handle, "zoomFFT"), QZ_SUCCESS) << lastError(conn_);
  ASSERT_EQ(qzAPIModSetString(conn_, handle, "device", "dev1"), QZ_SUCCESS) << lastError(conn_);
  // The spectrum length checked below follows from this setting: 2^10 - 1 = 1023 samples.
  ASSERT_EQ(qzAPIModSetIntegerData(conn_, handle, "bit", 10), QZ_SUCCESS);
  ASSERT_EQ(qzAPIModSetIntegerData(conn_, handle, "loopcount", 1), QZ_SUCCESS);
  // The helper leaves the subscribed node as the current one, so qzAPIModGetChunk can follow
  // directly. Another qzAPIModNextNode call in between would move the walk on.
  const vorlix::testing::ReadNode node = vorlix::testing::runToEndAndRead(conn_, handle, "/dev1/demods/0/sample");
  ASSERT_TRUE(node.found);
  ASSERT_EQ(QZ_VALUE_TYPE_SPECTRUM_WAVE, node.type);
  // This must hold before the last chunk is asked for: chunks is unsigned, and 0 - 1 would wrap to
  // a huge index.
  ASSERT_GE(node.chunks, 1u);
  QZModuleEvent* event = nullptr;
  ASSERT_EQ(qzAPIModGetChunk(conn_, handle, node.chunks - 1, &event), QZ_SUCCESS) << lastError(conn_);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(QZ_VALUE_TYPE_SPECTRUM_WAVE, event->valueType);
  const auto* wave = static_cast<const QZSpectrumWave*>(event->value);
  EXPECT_EQ(1023u, wave->samplecount);
  // Only the bit of value 8 is tested; other flags may be set or clear.
  EXPECT_EQ(8, wave->flags & 8);
  EXPECT_EQ(1, wave->sampleformat);
  // wave points into the event, so the event is released after the last check on it.
  EXPECT_EQ(qzAPIModEventDeallocate(conn_, handle, event), QZ_SUCCESS);
  EXPECT_EQ(qzAPIModClear(conn_, handle), QZ_SUCCESS);
}

}  // namespace
