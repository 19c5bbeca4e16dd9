// The module kinds that poll, against a simulated data server that sends frames
// which are no value of their node: a value frame of another type as the first
// frame of the polled path (a scalar type that decodes over the node's data, or a
// vector, 67, carrying it), and a vector block that does not decode (shorter than
// its header, holding less data than it claims, of the element type 99) in place
// of a frame. For every kind and fault: the frame is dropped with one warning,
// the module goes on, the values after it arrive, and a second run (or the next
// change) is measured right.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "connection/testsupport/sim_server_process.h"
#include "foundation/testsupport/log_messages.h"
#include "modules/factory/module_kinds.h"
#include "modules/framework/testsupport/test_module.h"
#include "nodedata/qz_data.h"
#include "session/api_session.h"
#include "session/testsupport/sim_facade.h"

namespace vorlix {
namespace {

using ::testing::HasSubstr;
using testsupport::failureText;
using testsupport::waitFor;

constexpr const char* kDevice = "dev1234";
constexpr const char* kSample = "/dev1234/demods/0/sample";
constexpr const char* kClock = "/dev1234/system/clocks/sampleclock/freq";
// 12800 ticks of the 210 MHz clock between samples.
constexpr double kRate = 210e6 / 12800;
constexpr auto kRunLimit = std::chrono::seconds(60);

class Rig {
 public:
  Rig(const std::string& option, const std::string& argument) {
    installModuleKinds();
    simserver::SimServerOptions options;
    options.devices = {kDevice};
    options.demodTone = {0.1, 10.0};
    // The stream starts once the module runs: its first frame is the run's.
    options.startValues = {{"/dev1234/demods/0/rate", std::to_string(kRate)}, {"/dev1234/demods/0/enable", "0"}};
    options.featureArguments[option] = {argument};
    server_ = vorlix::testing::startSimServer(options);
    facade_ = testsupport::openBinaryFacade(server_->port());
  }
  ~Rig() {
    if (handle_ != 0) facade_->modClear(handle_);
  }

  void create(const std::string& kind) { handle_ = facade_->modCreate(kind); }
  ApiSession& facade() { return *facade_; }
  uint64_t handle() const { return handle_; }
  void set(const std::string& path, int64_t value) { facade_->modSetInt(handle_, path, value); }
  void set(const std::string& path, double value) { facade_->modSetDouble(handle_, path, value); }
  void set(const std::string& path, const char* value) { facade_->modSetString(handle_, path, value); }
  void startStream() { facade_->setInt("/dev1234/demods/0/enable", 1); }
  // Executes and waits until the module finished; what a read then gives. A
  // failure of the module's thread comes with the first call after it.
  CoreNodeTree runToEnd() {
    facade_->modExecute(handle_);
    startStream();
    EXPECT_TRUE(waitFor([&] { return facade_->modFinished(handle_); }, kRunLimit)) << "the run did not finish";
    CoreNodeTree tree;
    facade_->modRead(handle_, tree);
    return tree;
  }

 private:
  testsupport::TemporaryHome home_;
  std::unique_ptr<simserver::SimServer> server_;
  std::unique_ptr<ApiSession> facade_;
  uint64_t handle_ = 0;
};

template <class T>
const qzData<T>* nodeOf(const CoreNodeTree& tree, const std::string& path) {
  const auto found = tree.find(path);
  return found == tree.end() ? nullptr : dynamic_cast<const qzData<T>*>(found->second.get());
}

// Grids of a continuous acquisition of x: two per run, each with measured values.
void acquisitionRunsRight(Rig& rig) {
  const std::string signal = std::string(kSample) + ".x";
  const auto* grids = nodeOf<CoreDouble>(rig.runToEnd(), signal);
  ASSERT_NE(grids, nullptr);
  ASSERT_EQ(grids->chunks().size(), 2u);
  for (const auto& grid : grids->chunks()) {
    EXPECT_TRUE(std::any_of(grid->samples.begin(), grid->samples.end(),
                            [](const CoreDouble& cell) { return std::isfinite(cell.value); }))
        << "a grid of NaN only";
  }
}

// One frame of demodulator samples cut at a rising edge of x.
void recorderRunsRight(Rig& rig) {
  const auto* frames = nodeOf<CoreDemodSample>(rig.runToEnd(), kSample);
  ASSERT_NE(frames, nullptr) << "no frame of demodulator samples";
  ASSERT_EQ(frames->chunks().size(), 1u);
  EXPECT_GE(frames->chunks()[0]->samples.size(), 100u);
}

// A sweep of four points, each with samples.
void sweepRunsRight(Rig& rig) {
  const auto* sweep = nodeOf<CoreSweeperWave>(rig.runToEnd(), kSample);
  ASSERT_NE(sweep, nullptr);
  const std::vector<uint64_t>& counts = sweep->chunks().back()->samples.back().getIntegerSignal("count");
  ASSERT_EQ(counts.size(), 4u);
  for (const uint64_t count : counts) EXPECT_GE(count, 1u);
}

// A complete spectrum of the demodulator, in each run of the endless module.
void zoomRunsRight(Rig& rig) {
  rig.facade().modExecute(rig.handle());
  rig.startStream();
  EXPECT_TRUE(waitFor(
      [&] {
        CoreNodeTree tree;
        rig.facade().modRead(rig.handle(), tree);
        const auto* spectra = nodeOf<CoreSpectrumWave>(tree, kSample);
        if (spectra == nullptr) return false;
        for (const auto& chunk : spectra->chunks()) {
          for (const CoreSpectrumWave& wave : chunk->samples) {
            if ((wave.flags & 8) != 0) return true;
          }
        }
        return false;
      },
      kRunLimit))
      << "no complete spectrum";
  rig.facade().modFinish(rig.handle());
}

// The module follows the device's sample clock to a new value. It asks for the
// clock's value once it has subscribed it, in a turn of its own: the value is set
// until it is followed.
void advisorFollowsTheClock(Rig& rig) {
  static double clock = 1.2e9;
  clock += 0.1e9;
  EXPECT_TRUE(waitFor(
      [&] {
        rig.facade().setDouble(kClock, clock);
        return rig.facade().modGetDouble(rig.handle(), "samplingfreq") == clock;
      },
      kRunLimit))
      << rig.facade().modGetDouble(rig.handle(), "samplingfreq");
}

struct Holder {
  const char* name;
  const char* kind;
  const char* path;          // the path the server spoils
  int scalarType;            // a value type of another kind that decodes over the path's data; 0: not tested
  bool vectorFirst;          // whether a vector as first frame is tested
  uint32_t undecodableFrame;  // the frame replaced by an undecodable block
  std::function<void(Rig&)> setUp;
  std::function<void(Rig&)> run;  // a run, checked
};

const Holder kHolders[] = {
    {"DataAcquisition", "dataAcquisitionModule", kSample, 32, true, 3,
     [](Rig& rig) {
       rig.set("device", kDevice);
       rig.set("type", int64_t{0});
       rig.set("count", int64_t{2});
       rig.facade().modSubscribe(rig.handle(), std::string(kSample) + ".x");
     },
     acquisitionRunsRight},
    {"Recorder", "trigger", kSample, 32, true, 3,
     [](Rig& rig) {
       rig.set("device", kDevice);
       rig.set("buffersize", 0.2);
       rig.set("0/triggernode", "/dev1234/demods/0/sample.x");
       rig.set("0/type", int64_t{1});
       rig.set("0/edge", int64_t{1});
       rig.set("0/level", 0.0);
       rig.set("0/hysteresis", 0.01);
       rig.set("0/count", int64_t{1});
       rig.facade().modSubscribe(rig.handle(), kSample);
     },
     recorderRunsRight},
    // Its first frame of the clock is the value it asks for when it gets a device.
    {"PrecompensationAdvisor", "precompensationAdvisor", kClock, 33, true, 1,
     [](Rig& rig) { rig.set("device", kDevice); }, advisorFollowsTheClock},
    // The sweeper and the zoom FFT take only demodulator samples from these
    // paths: they dropped values of other types before.
    {"Sweeper", "sweep", kSample, 0, false, 1,
     [](Rig& rig) {
       rig.set("device", kDevice);
       rig.set("gridnode", "sigouts/0/offset");
       rig.set("start", 0.1);
       rig.set("stop", 0.4);
       rig.set("samplecount", int64_t{4});
       rig.facade().modSubscribe(rig.handle(), kSample);
     },
     sweepRunsRight},
    {"ZoomFFT", "zoomFFT", kSample, 0, false, 3,
     [](Rig& rig) {
       rig.set("device", kDevice);
       rig.set("bit", int64_t{10});
       rig.set("endless", int64_t{1});
       rig.facade().modSubscribe(rig.handle(), kSample);
     },
     zoomRunsRight},
};

struct Fault {
  const char* name;
  const char* option;
  const char* warning;  // for the scalar type: its number follows "its value type "
  // The option's argument for a holder; empty when the holder is not tested with it.
  std::function<std::string(const Holder&)> argument;
};

const Fault kFaults[] = {
    {"ScalarFirst", "--wrong-type-frame", nullptr,
     [](const Holder& h) {
       return h.scalarType == 0 ? std::string() : std::string(h.path) + ":1:" + std::to_string(h.scalarType);
     }},
    {"VectorFirst", "--wrong-type-frame", "its value type 67 is not that of the node.",
     [](const Holder& h) { return h.vectorFirst ? std::string(h.path) + ":1:67" : std::string(); }},
    {"ShortBlock", "--undecodable-vector-block", "it does not decode: Corrupted data",
     [](const Holder& h) { return std::string(h.path) + ":" + std::to_string(h.undecodableFrame) + ":short"; }},
    {"TruncatedBlock", "--undecodable-vector-block", "it does not decode: Corrupted data",
     [](const Holder& h) { return std::string(h.path) + ":" + std::to_string(h.undecodableFrame) + ":truncated"; }},
    {"ElementType99", "--undecodable-vector-block", "it does not decode: QZAPILengthException",
     [](const Holder& h) { return std::string(h.path) + ":" + std::to_string(h.undecodableFrame) + ":elementtype"; }},
};

struct BadFrameCase {
  const Holder* holder;
  const Fault* fault;
};

void PrintTo(const BadFrameCase& c, std::ostream* out) { *out << c.holder->name << "/" << c.fault->name; }

std::vector<BadFrameCase> badFrameCases() {
  std::vector<BadFrameCase> cases;
  for (const Holder& holder : kHolders) {
    for (const Fault& fault : kFaults) {
      if (!fault.argument(holder).empty()) cases.push_back({&holder, &fault});
    }
  }
  return cases;
}

class ModuleBadFrameTest : public ::testing::TestWithParam<BadFrameCase> {};

TEST_P(ModuleBadFrameTest, TheFrameIsDroppedAndTheModuleGoesOn) {
  const Holder& holder = *GetParam().holder;
  const Fault& fault = *GetParam().fault;
  testing::freshLogThrottle();
  testing::LogMessages log(logging::Severity::warning);
  Rig rig(fault.option, fault.argument(holder));
  rig.create(holder.kind);
  holder.setUp(rig);
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string failure = failureText([&] { holder.run(rig); });
    ASSERT_EQ(failure, "");
  }
  const auto warnings = log.startingWith("[warning] A value of '" + std::string(holder.path) + "' was dropped as lost: ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr(fault.warning != nullptr
                                         ? std::string(fault.warning)
                                         : "its value type " + std::to_string(holder.scalarType) + " is not"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ModuleBadFrameTest, ::testing::ValuesIn(badFrameCases()),
                         [](const auto& info) {
                           return std::string(info.param.holder->name) + "_" + info.param.fault->name;
                         });

}  // namespace
}  // namespace vorlix
