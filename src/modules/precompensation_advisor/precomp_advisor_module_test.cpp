// The module through the session facade against the simulated data server: the
// parameters and their callbacks, the input sources, and following a device's
// sample clock and AWG waves.
#include "modules/precompensation_advisor/precomp_advisor_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "connection/testsupport/sim_server_process.h"
#include "foundation/testsupport/log_messages.h"
#include "foundation/vector_element_type.h"
#include "modules/factory/module_kinds.h"
#include "modules/framework/module_param_vector.h"
#include "modules/framework/testsupport/test_module.h"
#include "nodedata/core_node_tree.h"
#include "nodedata/qz_data.h"
#include "session/api_session.h"
#include "session/testsupport/sim_facade.h"

namespace vorlix {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::failureText;
using testsupport::waitFor;

// Equal to the module's default rate, so expected times can be written as a sample index divided
// by kFs.
constexpr double kFs = 2.4e9;
constexpr const char* kDevice = "dev1234";

// Gives each test its own simulated server, session and module, so parameters and device nodes do
// not carry over between tests.
class PrecompAdvisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The kinds must be installed before modCreate can find the module by name, and the server
    // must be running before the session can connect to its port.
    installModuleKinds();
    server_ = vorlix::testing::startSimServer();
    facade_ = testsupport::openBinaryFacade(server_->port());
    handle_ = facade_->modCreate("precompensationAdvisor");
  }
  // Clears the module while the session and server still exist, as its thread may be in the middle
  // of a poll.
  void TearDown() override { facade_->modClear(handle_); }

  // The request uses a relative path but the returned tree is keyed with a leading slash. The wave
  // is returned by value because the tree that owns it ends with this function.
  CoreAdvisorWave wave(const std::string& name) {
    const CoreNodeTree tree = facade_->modGet(handle_, "wave/output/" + name);
    const auto& node = dynamic_cast<const qzData<CoreAdvisorWave>&>(*tree.at("/wave/output/" + name));
    return node.lastDataChunk().samples.back();
  }
  std::vector<double> column(const std::string& name, const std::string& signal) {
    return wave(name).getSignal(signal);
  }
  int64_t getInt(const std::string& path) { return facade_->modGetInt(handle_, path); }
  double getDouble(const std::string& path) { return facade_->modGetDouble(handle_, path); }
  std::string getString(const std::string& path) { return facade_->modGetString(handle_, path); }
  void setInt(const std::string& path, int64_t value) { facade_->modSetInt(handle_, path, value); }
  void setDouble(const std::string& path, double value) { facade_->modSetDouble(handle_, path, value); }
  void setVector(const std::string& path, const std::vector<double>& values) {
    facade_->modSetVector(handle_, path, values.data(), QZ_VECTOR_ELEMENT_TYPE_DOUBLE, values.size());
  }
  std::vector<double> getVector(const std::string& path) {
    const CoreVectorData value = facade_->module(handle_)->getVector(path);
    return toElementVector<double>(value.elementType(), value);
  }
  // Writes a descriptor list text onto the device.
  void writeDescriptors(int core, const std::string& text) {
    // The size is that of the text without a terminating zero.
    facade_->setVector("/dev1234/awgs/" + std::to_string(core) + "/waveform/descriptors", text.data(),
                       QZ_VECTOR_ELEMENT_TYPE_ASCIIZ, text.size());
  }
  // The signed words are sent under the unsigned 16-bit type; the bit patterns are unchanged, and
  // the count is in words, not bytes.
  void writeWave(int core, int index, const std::vector<int16_t>& words) {
    facade_->setVector("/dev1234/awgs/" + std::to_string(core) + "/waveform/waves/" + std::to_string(index),
                       words.data(), QZ_VECTOR_ELEMENT_TYPE_UINT16, words.size());
  }
  // The input wave's x once it holds `count` samples.
  std::vector<double> inputOnceLong(size_t count) {
    std::vector<double> x;
    EXPECT_TRUE(waitFor([&] {
      x = column("initialwave", "x");
      return x.size() == count;
    })) << x.size();
    return x;
  }

  // Members are destroyed in reverse order, so the session closes before its server stops, and the
  // log capture outlasts both.
  testing::LogMessages log_{logging::Severity::warning};
  testsupport::TemporaryHome home_;
  std::unique_ptr<simserver::SimServer> server_;
  std::unique_ptr<ApiSession> facade_;
  uint64_t handle_ = 0;
};

// A new module holds a 1500-sample step with sample 97 the first at 1, and the
// unfiltered output waves equal to it.
TEST_F(PrecompAdvisorTest, NewModuleHoldsAnUnfilteredStep) {
  const std::vector<double> grid = column("initialwave", "grid");
  const std::vector<double> x = column("initialwave", "x");
  ASSERT_EQ(grid.size(), 1500u);
  // Time runs from -96 to 1403 sample periods, which makes 1500 samples with time 0 at index 96.
  // The step is still 0 there and becomes 1 one sample later.
  EXPECT_DOUBLE_EQ(grid.front(), -96 / kFs);
  EXPECT_DOUBLE_EQ(grid.back(), 1403 / kFs);
  EXPECT_EQ(grid[96], 0);
  EXPECT_EQ(x[96], 0);
  EXPECT_EQ(x[97], 1);
  EXPECT_EQ(column("forwardwave", "x"), x);
  EXPECT_EQ(column("backwardwave", "x"), x);
  EXPECT_EQ(column("forwardwave", "grid"), grid);
  EXPECT_EQ(getDouble("latency/value"), 0);
  EXPECT_EQ(getDouble("samplingfreq"), kFs);
  EXPECT_EQ(facade_->modProgress(handle_), 0.5);
}

TEST_F(PrecompAdvisorTest, LatencyFollowsTheEnabledStages) {
  setInt("exponentials/3/enable", 1);
  EXPECT_DOUBLE_EQ(getDouble("latency/value"), 160 / kFs);
  // The latencies add up: 160 samples for the exponential and 96 more for the high-pass make 256.
  setInt("highpass/0/enable", 1);
  EXPECT_DOUBLE_EQ(getDouble("latency/value"), 256 / kFs);
  for (int n = 0; n < 8; ++n) setInt("exponentials/" + std::to_string(n) + "/enable", 1);
  setInt("bounces/0/enable", 1);
  setInt("fir/enable", 1);
  EXPECT_DOUBLE_EQ(getDouble("latency/value"), 1040 / kFs);

  // The latency shifts only the forward wave's time axis, and only while on.
  const std::vector<double> grid = column("initialwave", "grid");
  setInt("latency/enable", 1);
  const std::vector<double> shifted = column("forwardwave", "grid");
  ASSERT_EQ(shifted.size(), grid.size());
  // The first point moves from -96 to 944 sample periods, as 1040 are added.
  EXPECT_DOUBLE_EQ(shifted[0], grid[0] + 1040 / kFs);
  EXPECT_EQ(column("backwardwave", "grid"), grid);
  // Switching off has to bring back the original axis exactly, which fails if the shift is undone
  // by subtraction instead of starting again from the initial grid.
  setInt("latency/enable", 0);
  EXPECT_EQ(column("forwardwave", "grid"), grid);
}

TEST_F(PrecompAdvisorTest, StageSettingsSnapToTheInstrument) {
  // Writing the amplitude alone also moves the time constant off its default of 1e-6, because the
  // two are snapped together.
  setDouble("exponentials/0/amplitude", 0.1);
  EXPECT_NEAR(getDouble("exponentials/0/timeconstant"), 9.99966750e-7, 1e-15);
  EXPECT_NEAR(getDouble("exponentials/0/amplitude"), 0.100002397, 1e-9);
  // 1 ms would be 2.4 million samples at this rate and is cut to the largest delay, 248 samples. A
  // tenth of a sample, tried next, rounds down to none.
  setDouble("bounces/0/delay", 1e-3);
  EXPECT_EQ(getDouble("bounces/0/delay"), 248 / kFs);
  setDouble("bounces/0/delay", 0.1 / kFs);
  EXPECT_EQ(getDouble("bounces/0/delay"), 0);

  // An enabled exponential with an amplitude changes the forward wave.
  const std::vector<double> step = column("initialwave", "x");
  // The amplitude of about 0.1 set at the start of this test is still in place, so enabling the
  // stage is enough to change both outputs.
  setInt("exponentials/0/enable", 1);
  EXPECT_NE(column("forwardwave", "x"), step);
  EXPECT_NE(column("backwardwave", "x"), step);
}

TEST_F(PrecompAdvisorTest, FirCoefficientsAreBoundedAndCountForty) {
  // Covers three corrections at once: values are limited to the range -4 to 4, NaN becomes 0, and
  // the vector is padded to 40. The 50 entries further down are cut to 40.
  setVector("fir/coefficients", {5, -7, std::numeric_limits<double>::quiet_NaN()});
  std::vector<double> coefficients = getVector("fir/coefficients");
  ASSERT_EQ(coefficients.size(), 40u);
  EXPECT_THAT(std::vector<double>(coefficients.begin(), coefficients.begin() + 4), ElementsAre(4, -4, 0, 0));
  setVector("fir/coefficients", std::vector<double>(50, 0.5));
  EXPECT_EQ(getVector("fir/coefficients"), std::vector<double>(40, 0.5));

  // The refusal of a queued write reaches a later operation once the write ran.
  EXPECT_THAT(failureText([&] {
                setDouble("fir/coefficients", 1.0);
                facade_->modGet(handle_, "latency/value");
                facade_->modGet(handle_, "latency/value");
              }),
              HasSubstr("QZVectorData"));
  // Unlike the queued write above, a write to a read-only path fails in the call itself.
  EXPECT_EQ(failureText([&] { setDouble("samplingfreq", 1e9); }), "Path samplingfreq is read-only.");
  // An index above the limit is brought to the limit of 8 instead of being refused.
  setInt("wave/input/awgindex", 9);
  EXPECT_EQ(getInt("wave/input/awgindex"), 8);
}

TEST_F(PrecompAdvisorTest, StepImpulseAndTheirLength) {
  // Length has no registered limits; the callback raises 50 to the minimum of 200 and rebuilds the
  // step with it.
  setInt("wave/input/length", 50);
  EXPECT_EQ(getInt("wave/input/length"), 200);
  EXPECT_EQ(column("initialwave", "x").size(), 200u);
  setInt("wave/input/source", 1);
  std::vector<double> impulse(200, 0.0);
  // The impulse sits at index 96, which is time 0, whereas the step's first 1 is at index 97.
  impulse[96] = 1;
  EXPECT_EQ(column("initialwave", "x"), impulse);
  setInt("wave/input/source", 7);
  EXPECT_EQ(getInt("wave/input/source"), 0);
  // Sample 97 tells the two shapes apart: it is 1 in the step and 0 in the impulse that was active
  // before.
  EXPECT_EQ(column("initialwave", "x")[97], 1);
}

TEST_F(PrecompAdvisorTest, ManualSourceIsResampled) {
  std::vector<double> user(100);
  for (size_t i = 0; i < user.size(); ++i) user[i] = static_cast<double>(i % 2);
  setVector("wave/input/inputvector", user);
  setDouble("wave/input/samplingfreq", 1e9);
  setDouble("wave/input/gain", 2);
  setDouble("wave/input/offset", 0.5);
  setDouble("wave/input/delay", 1e-9);
  // The source is switched last, so the writes before it still rebuild the step and the manual
  // wave is first resampled with all its settings in place.
  setInt("wave/input/source", 3);
  EXPECT_EQ(getString("wave/input/statusstring"), "OK");
  // The last user sample lies at 99 ns, or 237.6 target periods, so target samples 0 to 237 fit,
  // which makes 238.
  EXPECT_EQ(getInt("wave/input/length"), 238);
  const std::vector<double> grid = column("initialwave", "grid");
  const std::vector<double> x = column("initialwave", "x");
  ASSERT_EQ(x.size(), 238u);
  // The delay moves the time axis: sample 5 is at 5 / kFs plus 1 ns.
  EXPECT_DOUBLE_EQ(grid[5], 5 / kFs + 1e-9);
  // User sample 1 (value 1) lies at 1 ns + delay = target sample 4.8 - not on
  // the grid; user sample 5 at 5 ns + delay = target sample 12 exactly.
  EXPECT_NEAR(x[12], 2.5, 1e-9);
  // User sample 0 has the value 0, so gain 2 and offset 0.5 give 0.5; a user value of 1 gives 2.5.
  EXPECT_DOUBLE_EQ(x[0], 0.5);

  // Too short: refused, the last input stays.
  setVector("wave/input/inputvector", std::vector<double>(10, 1.0));
  EXPECT_EQ(getString("wave/input/statusstring"),
            "Resampling of the source wave to the target sample frequency will result in less than 200 samples - "
            "ignoring");
  EXPECT_EQ(column("initialwave", "x"), x);
  setVector("wave/input/inputvector", {1.0});
  EXPECT_EQ(getString("wave/input/statusstring"),
            "Source wave contains less than 2 samples, resampling impossible - ignoring");
  EXPECT_EQ(column("initialwave", "x"), x);
  EXPECT_TRUE(log_.contains("warning", "precompensationAdvisor: Source wave contains less than 2 samples, "
                                       "resampling impossible - ignoring"));
}

TEST_F(PrecompAdvisorTest, SamplingFrequencyFollowsTheDevice) {
  facade_->modSetString(handle_, "device", kDevice);
  facade_->setDouble("/dev1234/system/clocks/sampleclock/freq", 1.2e9);
  EXPECT_TRUE(waitFor([&] { return getDouble("samplingfreq") == 1.2e9; })) << getDouble("samplingfreq");
  // Waited for separately, because the new rate can be visible before its callback has rebuilt the
  // wave. The first grid point moves from -40 ns to -80 ns.
  EXPECT_TRUE(waitFor([&] { return column("initialwave", "grid").front() == -96 / 1.2e9; }));
}

// Polled paths are lower case; a serial given in upper case is followed all the same.
TEST_F(PrecompAdvisorTest, DeviceGivenInUpperCaseIsFollowed) {
  facade_->modSetString(handle_, "device", "DEV1234");
  facade_->setDouble("/dev1234/system/clocks/sampleclock/freq", 1.2e9);
  EXPECT_TRUE(waitFor([&] { return getDouble("samplingfreq") == 1.2e9; })) << getDouble("samplingfreq");
}

// Source 2: the descriptor list of the selected core names the wave to load.
class DeviceWaveTest : public PrecompAdvisorTest {
 protected:
  // The device's clock at the module's default rate, so that following it
  // changes no grid.
  void SetUp() override {
    PrecompAdvisorTest::SetUp();
    // The clock is written before the device is selected, so the first value the module picks up
    // equals its default and triggers no refitting in the middle of a test.
    facade_->setDouble("/dev1234/system/clocks/sampleclock/freq", kFs);
    facade_->modSetString(handle_, "device", kDevice);
  }
};

// Each word holds its own index, so the decoded values show which words of a frame the decoder
// picked.
std::vector<int16_t> counting(int16_t count) {
  std::vector<int16_t> words(static_cast<size_t>(count));
  for (int16_t i = 0; i < count; ++i) words[static_cast<size_t>(i)] = i;
  return words;
}

// The tests compare for exact equality, so the expected values use the plain division by 32767:
// word 16384 becomes about 0.50002.
std::vector<double> scaled(const std::vector<int>& words) {
  std::vector<double> values;
  for (int w : words) values.push_back(w / 32767.0);
  return values;
}

TEST_F(DeviceWaveTest, IndexBeyondTheListSelectsTheLastWave) {
  // The wave is written before the list that names it, because the module fetches the wave as soon
  // as it sees the list. Only wave 2 has data, so 300 samples prove that index 5 was corrected to
  // 2.
  writeWave(0, 2, std::vector<int16_t>(300, 16384));
  writeDescriptors(0, R"({"waveforms":[{"channels":1,"length":10,"marker_bits":"0"},)"
                      R"({"channels":"1","length":"10","marker_bits":"0"},)"
                      R"({"channels":1,"length":300,"marker_bits":"0;0"}]})");
  setInt("wave/input/waveindex", 5);
  setInt("wave/input/source", 2);
  const std::vector<double> x = inputOnceLong(300);
  EXPECT_EQ(getInt("wave/input/waveindex"), 2);
  EXPECT_EQ(x[0], 16384 / 32767.0);
}

struct LayoutCase {
  const char* name;
  int channels;
  const char* markers;
  int awgIndex;
  std::vector<int> words;  // the first words the channel takes
};

class DeviceWaveLayoutTest : public DeviceWaveTest, public ::testing::WithParamInterface<LayoutCase> {};

// Frames hold one word per channel and a marker word unless "marker_bits" is 0;0
// or 0; odd AWG outputs take the second channel when there is one.
TEST_P(DeviceWaveLayoutTest, DecodesTheChannel) {
  const LayoutCase& layout = GetParam();
  // Output 3 belongs to core 1, so both the wave and the list go there.
  writeWave(1, 0, counting(1200));
  writeDescriptors(1, R"({"waveforms":[{"channels":)" + std::to_string(layout.channels) +
                          R"(,"length":600,"marker_bits":")" + layout.markers + R"("}]})");
  setInt("wave/input/awgindex", layout.awgIndex);
  setInt("wave/input/source", 2);
  // The loaded length follows from the 1200 words, not from the listed 600: two channels give 600
  // samples, two channels with markers 400, and one channel 1200.
  const size_t count = 1200 / (layout.channels + (std::string(layout.markers) == "0;0" ? 0 : 1));
  const std::vector<double> x = inputOnceLong(count);
  EXPECT_EQ(std::vector<double>(x.begin(), x.begin() + static_cast<long>(layout.words.size())),
            scaled(layout.words));
  // A device wave's time axis starts at 0, unlike the step's, which starts at -96 / kFs.
  EXPECT_EQ(column("initialwave", "grid")[1], 1 / kFs);
}

// With two channels and a marker word the frames are (0, 1, 2), (3, 4, 5) and (6, 7, 8), so the
// second channel reads 1, 4, 7. In the last case output 3 is odd, but with a single channel it
// reads that one.
INSTANTIATE_TEST_SUITE_P(Layouts, DeviceWaveLayoutTest,
                         ::testing::Values(LayoutCase{"TwoChannels", 2, "0;0", 3, {1, 3, 5}},
                                           LayoutCase{"TwoChannelsAndMarkers", 2, "1;1", 3, {1, 4, 7}},
                                           LayoutCase{"OneChannel", 1, "0;0", 3, {0, 1, 2}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceWaveTest, ShortWaveKeepsItsSamplesAndSetsTheLength) {
  writeWave(0, 0, counting(50));
  writeDescriptors(0, R"({"waveforms":[{"channels":1,"length":50,"marker_bits":"0"}]})");
  setInt("wave/input/source", 2);
  const std::vector<double> x = inputOnceLong(50);
  EXPECT_EQ(x[49], 49 / 32767.0);
  // The length parameter is raised to its minimum of 200, while the wave itself is not padded.
  EXPECT_EQ(getInt("wave/input/length"), 200);
  EXPECT_EQ(column("initialwave", "grid")[49], 49 / kFs);
}

// Lists the module cannot use are logged (never more than a bounded part of the
// peer's text) and ignored; the module goes on answering.
TEST_F(DeviceWaveTest, UnusableListsAreLoggedAndIgnored) {
  // A loadable wave of 300 samples is present throughout, so an initial wave that still has 1500
  // samples shows that the list was ignored, not that data was lacking.
  writeWave(0, 0, counting(300));
  setInt("wave/input/source", 2);
  const std::string huge(1 << 20, '{');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"waveforms":[{"channels":1,"length":300}]})", "the entry has no \"marker_bits\""},
      {R"({"waveforms":[{"channels":"x","length":300,"marker_bits":"0"}]})", "\"channels\" is no unsigned"},
      {R"({"waveforms":[{"channels":1,"length":"99999999999","marker_bits":"0"}]})", "\"length\" is no unsigned"},
      {R"({"waveforms":[{"channels":1,"length":20000000,"marker_bits":"0"}]})",
       "AWG wave is too long to be loaded into Precompensation Advisor. Length: 20000000. Maximum allowed: 10000000"},
      {R"({"waves":[]})", "no array \"waveforms\""},
      {R"({"waveforms":[]})", "No AWG waves on the device."},
      {huge, "Error parsing JSON: ("},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(message);
    // Discards earlier messages, so that a match must come from the list written next. Taking also
    // empties the capture, which is why the loop below collects the lines across its attempts.
    log_.take();
    writeDescriptors(0, text);
    std::vector<std::string> taken;
    EXPECT_TRUE(waitFor([&] {
      for (const std::string& line : log_.take()) taken.push_back(line);
      for (const std::string& line : taken) {
        if (line.find(message) != std::string::npos) return true;
      }
      return false;
    }));
    // Most telling for the list of 1048576 opening braces, whose parse error quotes the text.
    for (const std::string& line : taken) EXPECT_LT(line.size(), 1024u);
    EXPECT_EQ(column("initialwave", "x").size(), 1500u);
  }
  // A usable list after all of them still loads.
  writeDescriptors(0, R"({"waveforms":[{"channels":1,"length":300,"marker_bits":"0"}]})");
  inputOnceLong(300);
}

}  // namespace
}  // namespace vorlix
