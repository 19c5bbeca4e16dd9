// The zoom FFT module through the session facade, against the simulated data
// server on loopback streaming a known tone.
#include "modules/zoom_fft/zoom_fft_module.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connection/testsupport/sim_server_process.h"
#include "modules/factory/module_kinds.h"
#include "modules/framework/testsupport/test_module.h"
#include "nodedata/core_spectrum_wave.h"
#include "nodedata/qz_data.h"
#include "session/api_session.h"
#include "session/testsupport/sim_facade.h"

namespace vorlix {
namespace {

using testsupport::failureText;
using testsupport::waitFor;

constexpr const char* kDevice = "dev1234";
constexpr const char* kSample0 = "/dev1234/demods/0/sample";
constexpr const char* kSample1 = "/dev1234/demods/1/sample";
// 12800 ticks of the 210 MHz clock between samples: an exact rate.
constexpr double kRate = 210e6 / 12800;
constexpr double kAmplitude = 2.5e-3;
// With a 1024-point transform the bin width is 16406.25 / 1024, about 16.02 Hz, so bin 100 lies
// about 1602.17 Hz from the center.
constexpr int kToneBin = 100;

class ZoomFFTModuleTest : public ::testing::Test {
 protected:
  // Brings up server, session and module in that order and sets the device. A test that needs
  // extraStartValues_ must fill it before this call, since the server gets its start values here.
  void start(uint64_t skipSampleEvery = 0, double toneFrequency = kToneBin * kRate / 1024) {
    installModuleKinds();
    simserver::SimServerOptions options;
    options.devices = {kDevice};
    options.demodTone = {kAmplitude, toneFrequency};
    options.faults.skipSampleEvery = skipSampleEvery;
    // 16406.25 fits in the six decimals of to_string, so the server gets the rate without
    // rounding.
    options.startValues = {{"/dev1234/demods/0/rate", std::to_string(kRate)},
                           {"/dev1234/demods/1/rate", std::to_string(kRate)},
                           {"/dev1234/demods/1/enable", "1"},
                           {"/dev1234/oscs/0/freq", "1000000"}};
    options.startValues.insert(options.startValues.end(), extraStartValues_.begin(), extraStartValues_.end());
    server_ = vorlix::testing::startSimServer(options);
    facade_ = testsupport::openBinaryFacade(server_->port());
    handle_ = facade_->modCreate("zoomFFT");
    facade_->modSetString(handle_, "device", kDevice);
  }
  void TearDown() override {
    // If start failed before the module was created, the handle is still 0 and there is nothing to
    // clear.
    if (facade_ && handle_ != 0) facade_->modClear(handle_);
  }

  // Reads until `accept` takes a spectrum of the node; the spectra read on the
  // way are kept in seen_.
  CoreSpectrumWave readUntil(const std::string& path, const std::function<bool(const CoreSpectrumWave&)>& accept) {
    CoreSpectrumWave found;
    // Each attempt takes whatever the module has published since the last read, so a spectrum that
    // is not accepted may not come again; seen_ keeps it.
    const bool ok = waitFor([&] {
      CoreNodeTree tree;
      facade_->modRead(handle_, tree);
      const auto node = tree.find(path);
      if (node == tree.end()) return false;
      const auto& data = dynamic_cast<const qzData<CoreSpectrumWave>&>(*node->second);
      for (const auto& chunk : data.chunks()) {
        for (const CoreSpectrumWave& wave : chunk->samples) {
          // The module adds a chunk to every node at once, so a node can hold a chunk whose
          // spectrum is not written yet.
          if (wave.samplecount == 0) continue;
          seen_.push_back(wave);
          if (accept(wave)) {
            found = wave;
            return true;
          }
        }
      }
      return false;
    });
    // A timeout marks the test as failed but does not stop it; the caller then goes on with a
    // default wave.
    EXPECT_TRUE(ok) << "no such spectrum of " << path;
    return found;
  }
  static bool complete(const CoreSpectrumWave& wave) { return (wave.flags & 8) != 0; }

  testsupport::TemporaryHome home_;
  std::unique_ptr<simserver::SimServer> server_;
  std::unique_ptr<ApiSession> facade_;
  uint64_t handle_ = 0;
  std::vector<CoreSpectrumWave> seen_;
  std::vector<std::pair<std::string, std::string>> extraStartValues_;
};

// Places the tone exactly on a bin, so its whole amplitude must appear at one point, then switches
// the running module to a one-sided mode with an absolute axis.
TEST_F(ZoomFFTModuleTest, ToneOnABinGivesItsAmplitudeThere) {
  start();
  facade_->modSetInt(handle_, "bit", 10);
  facade_->modSetInt(handle_, "mode", 0);
  facade_->modSetInt(handle_, "window", 0);
  facade_->modSetInt(handle_, "endless", 1);
  facade_->modSubscribe(handle_, kSample0);
  facade_->modExecute(handle_);
  const CoreSpectrumWave wave = readUntil(kSample0, complete);
  // The two-sided spectrum has one point less than the 1024 of the transform: offset 0 sits at
  // index 511, with 511 points on each side.
  ASSERT_EQ(1023u, wave.samplecount);
  for (const char* column : {"filter", "grid", "r", "x", "y"}) EXPECT_EQ(1023u, wave.getSignal(column).size());
  EXPECT_NEAR(kRate, wave.resolution * 1024, 1e-12 * kRate);
  EXPECT_EQ(kRate, wave.rate);
  EXPECT_EQ(1e6, wave.center);
  const std::vector<double>& r = wave.getSignal("r");
  const size_t peak = static_cast<size_t>(std::max_element(r.begin(), r.end()) - r.begin());
  // Index 511 is offset 0, so bin 100 is found at 611.
  EXPECT_EQ(511u + kToneBin, peak);
  EXPECT_DOUBLE_EQ(kToneBin * wave.resolution, wave.getSignal("grid")[peak]);
  EXPECT_NEAR(kAmplitude, r[peak], 1e-6 * kAmplitude);
  EXPECT_EQ(0.0, wave.getSignal("grid")[511]);
  EXPECT_EQ(1.0, wave.getSignal("filter")[511]);
  EXPECT_GT(facade_->modProgress(handle_), 0.99);

  // One-sided modes and the absolute axis.
  facade_->modSetInt(handle_, "mode", 1);
  facade_->modSetInt(handle_, "absolute", 1);
  // The sets act on the module thread, so complex spectra from before the change may still be
  // read; the mode check passes over them.
  const CoreSpectrumWave amplitude = readUntil(kSample0, [](const CoreSpectrumWave& w) {
    return complete(w) && w.spectrummode == 1;
  });
  // One-sided: 1024 / 2 + 1 points, from offset 0 up to half the rate. With the absolute axis the
  // first grid value is therefore the center, 1 MHz.
  EXPECT_EQ(513u, amplitude.samplecount);
  EXPECT_EQ(8 + 4, amplitude.flags);
  EXPECT_EQ(1e6, amplitude.getSignal("grid")[0]);
  EXPECT_NEAR(kAmplitude, amplitude.getSignal("r")[0], 1e-9);  // a constant amplitude: all at 0 Hz
}

// Out-of-range numbers are pulled to the nearest limit, while an unknown window is refused and the
// old one kept.
TEST_F(ZoomFFTModuleTest, ParametersClampAndRefuse) {
  start();
  struct Case {
    const char* path;
    double written;
    double read;
  };
  const Case doubles[] = {{"overlap", 1.5, 0.99}, {"overlap", -0.2, 0.0}, {"overlap", 0.5, 0.5}};
  for (const Case& c : doubles) {
    facade_->modSetDouble(handle_, c.path, c.written);
    EXPECT_EQ(c.read, facade_->modGetDouble(handle_, c.path)) << c.written;
  }
  // bit is held to 0 through kMaxBit, and loopcount stops at 4294967295, which is 2^32 - 1.
  const Case integers[] = {{"bit", 40, 24}, {"bit", -3, 0}, {"bit", 12, 12}, {"loopcount", 5000000000.0, 4294967295}};
  for (const Case& c : integers) {
    facade_->modSetInt(handle_, c.path, static_cast<int64_t>(c.written));
    EXPECT_EQ(static_cast<int64_t>(c.read), facade_->modGetInt(handle_, c.path)) << c.path << " " << c.written;
  }

  // An unknown window is refused at the caller's next call and the previous one
  // stays; spectra keep coming.
  facade_->modSetInt(handle_, "bit", 8);
  facade_->modSetInt(handle_, "window", 3);
  facade_->modSetInt(handle_, "endless", 1);
  facade_->modSubscribe(handle_, kSample0);
  facade_->modExecute(handle_);
  readUntil(kSample0, complete);
  facade_->modSetInt(handle_, "window", 7);
  // Raised once the module thread has run the set.
  EXPECT_TRUE(waitFor([&] {
    // The refusal happens on the module thread, so the error reaches the caller through a later
    // call; the read of the parameter is repeated until it does.
    return failureText([&] { facade_->modGetInt(handle_, "window"); }) == "Unknown FFT window function.";
  }));
  EXPECT_EQ(3, facade_->modGetInt(handle_, "window"));
  seen_.clear();
  const CoreSpectrumWave after = readUntil(kSample0, complete);
  EXPECT_EQ(3, after.window);
  // The exception must not have ended the measurement.
  EXPECT_FALSE(facade_->modFinished(handle_));
}

// The limit of 3 is shared by both demodulators, so the split between them, such as 2 and 1, is
// left open and only the sum is checked.
TEST_F(ZoomFFTModuleTest, LoopCountCountsCompleteSpectraOverAllDemodulators) {
  start();
  facade_->modSetInt(handle_, "bit", 8);
  facade_->modSetInt(handle_, "loopcount", 3);
  facade_->modSubscribe(handle_, kSample0);
  facade_->modSubscribe(handle_, kSample1);
  facade_->modExecute(handle_);
  ASSERT_TRUE(waitFor([&] { return facade_->modFinished(handle_); }));
  // Exactly 1: the module finishes on a complete spectrum, 256 / 256, and polls no further event
  // that could change the value.
  EXPECT_EQ(1.0, facade_->modProgress(handle_));
  CoreNodeTree tree;
  facade_->modRead(handle_, tree);
  size_t completeSpectra = 0;
  for (const char* path : {kSample0, kSample1}) {
    ASSERT_EQ(1u, tree.count(path)) << path;
    for (const auto& chunk : dynamic_cast<const qzData<CoreSpectrumWave>&>(*tree.at(path)).chunks()) {
      for (const CoreSpectrumWave& wave : chunk->samples) completeSpectra += complete(wave) ? 1 : 0;
    }
  }
  // No read took place before the end, so all the complete spectra must still be in the tree, each
  // in a chunk of its own.
  EXPECT_EQ(3u, completeSpectra);
  // A read after the end leaves the results in place.
  CoreNodeTree again;
  facade_->modRead(handle_, again);
  // Compares pointers: both reads return the same node object, not an equal copy.
  EXPECT_EQ(tree.at(kSample0), again.at(kSample0));
}

TEST_F(ZoomFFTModuleTest, ATimeConstantChangeRestartsTheEngine) {
  start();
  facade_->modSetInt(handle_, "bit", 9);
  facade_->modSetInt(handle_, "endless", 1);
  facade_->modSubscribe(handle_, kSample0);
  facade_->modExecute(handle_);
  const CoreSpectrumWave before = readUntil(kSample0, complete);
  // A new time constant from another session restarts the engine: the first
  // spectrum with the new filter column is a preview.
  facade_->setDouble("/dev1234/demods/0/timeconstant", 1e-4);
  const CoreSpectrumWave after = readUntil(kSample0, [](const CoreSpectrumWave& w) {
    // The time constant of 1e-4 s leaves roughly 1e-3 of the signal at the edge of the spectrum,
    // far above this limit, so the condition picks out spectra made with the new filter.
    return w.getSignal("filter").back() > 1e-6;
  });
  EXPECT_FALSE(complete(after));
  EXPECT_LT(after.samplecount, before.samplecount);
  const double f = after.getSignal("grid").back();
  const double w = 2 * M_PI * f * 1e-4;
  // Each of the four first-order stages contributes (1 + w^2)^(-1/2) to the amplitude, which
  // together gives the exponent -2.
  EXPECT_NEAR(std::pow(1 + w * w, -2.0), after.getSignal("filter").back(), 1e-12);  // order 4
  EXPECT_NEAR(0.490873852123405 / (2 * M_PI * 1e-4), after.bandwidth, 1e-9 * after.bandwidth);
}

TEST_F(ZoomFFTModuleTest, AGapInTheStreamStartsPreviewsAgain) {
  // At 16406.25 samples per second, 5000 samples last about 0.3 s, while a 256-point transform
  // needs only about 16 ms of data, so complete spectra fit between two gaps.
  start(/*skipSampleEvery=*/5000);
  facade_->modSetInt(handle_, "bit", 8);
  facade_->modSetInt(handle_, "endless", 1);
  facade_->modSubscribe(handle_, kSample0);
  facade_->modExecute(handle_);
  readUntil(kSample0, complete);
  // Samples are left out every 5000: the engine starts again, so previews follow.
  readUntil(kSample0, [](const CoreSpectrumWave& w) { return !complete(w) && w.samplecount < 255; });
}

TEST_F(ZoomFFTModuleTest, SubscriptionsGrowTheTableAndRefuseHugeIndices) {
  // Node 300 exists on the server, so its refusal below comes from the module's own index limit
  // and not from a missing node.
  extraStartValues_ = {{"/dev1234/demods/10/sample", "0"},
                       {"/dev1234/demods/10/order", "1"},
                       {"/dev1234/demods/10/timeconstant", "0.01"},
                       {"/dev1234/demods/300/sample", "0"}};
  start();
  auto module = std::dynamic_pointer_cast<ZoomFFTModule>(facade_->module(handle_));
  ASSERT_TRUE(module);
  facade_->modSubscribe(handle_, "/dev1234/demods/7/sample");
  // The 8 initial records cover indices 0 to 7, so index 7 fits without growth.
  EXPECT_EQ(8u, module->demodInfos().size());
  EXPECT_TRUE(module->demodInfos()[7].subscribed);
  // Side nodes come with the sample node.
  const auto& subscriptions = module->subscriptions();
  EXPECT_EQ(1u, subscriptions.count("/dev1234/demods/7/order"));
  EXPECT_EQ(1u, subscriptions.count("/dev1234/demods/7/timeconstant"));
  facade_->modUnsubscribe(handle_, "/dev1234/demods/7/sample");
  // Unsubscribing clears the flag but keeps the record, so it can still be looked at here.
  EXPECT_FALSE(module->demodInfos()[7].subscribed);
  EXPECT_EQ(0u, module->subscriptions().count("/dev1234/demods/7/order"));

  facade_->modSubscribe(handle_, "/dev1234/demods/10/sample");
  EXPECT_EQ(11u, module->demodInfos().size());
  EXPECT_TRUE(module->demodInfos()[10].subscribed);
  // Records added on the way to index 10 start out unsubscribed.
  EXPECT_FALSE(module->demodInfos()[9].subscribed);

  // An index beyond what a device has is refused: nothing grows.
  facade_->modSubscribe(handle_, "/dev1234/demods/300/sample");
  EXPECT_EQ(11u, module->demodInfos().size());
  EXPECT_EQ(0u, module->subscriptions().count("/dev1234/demods/300/order"));
}

}  // namespace
}  // namespace vorlix
