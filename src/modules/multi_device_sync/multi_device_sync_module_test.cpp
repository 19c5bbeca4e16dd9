#include "modules/multi_device_sync/multi_device_sync_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <tuple>

#include "connection/testsupport/sim_server_process.h"
#include "foundation/exception_carrier.h"
#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "modules/framework/testsupport/step_window.h"
#include "modules/framework/testsupport/test_module.h"
#include "modules/multi_device_sync/multi_device_sync_strategies.h"
#include "session/client_session.h"
#include "session/testsupport/sim_facade.h"
#include "simserver/start_options.h"

namespace vorlix {
namespace {

using testsupport::waitFor;

constexpr const char* kSyncDone = "Sync Done. Monitoring...";
constexpr const char* kLornWarning =
    "\nWarning: found 1 out of 2 devices with hardware revision < 1.4. Degraded precision is expected.";

// A module on its own session against an in-process simulated server. Its pauses
// take a millisecond of real time and advance a clock of its own by what they
// were asked for, so counted turns and the bound of the lock wait pass quickly.
// With `window`, the module thread is held at the `moment` between the turn that
// chooses its first synchronisation step and the step's beginning.
struct RunningModule {
  RunningModule(uint16_t port, int64_t lockTimeoutMs, bool window = false,
                testsupport::StepMoment moment = testsupport::StepMoment::turnAfterChoice)
      : session("127.0.0.1", port, QZ_API_LEVEL_6),
        module(SharedMaker<MultiDeviceSyncModule>::make(carrier, session, std::string(), std::string())) {
    session.connect();
    MultiDeviceSyncModule::Timing timing;
    timing.sleep = [this](int64_t milliseconds) {
      pauses.push_back(milliseconds);
      now += milliseconds;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    timing.nowMs = [this] { return now.load(); };
    timing.lockTimeoutMs = lockTimeoutMs;
    module->setTiming(std::move(timing));
    if (window) this->window = std::make_unique<testsupport::StepWindow>(*module, 0, moment);
    module->start();
  }
  ~RunningModule() {
    if (window) window->close();
    module->stopAndJoin();
  }

  std::string message() { return module->getString("message"); }
  int64_t status() { return module->getInt("status"); }

  testsupport::TemporaryHome home;
  threading::ExceptionCarrier carrier{16};
  ClientSession session;
  std::shared_ptr<MultiDeviceSyncModule> module;
  std::unique_ptr<testsupport::StepWindow> window;
  std::atomic<int64_t> now{0};
  // Module thread only; read once the module has stopped.
  std::vector<int64_t> pauses;
};

class MultiDeviceSyncTest : public ::testing::Test {
 protected:
  void startServer(const std::vector<std::string>& arguments) {
    simserver::SimServerOptions options;
    bool help = false;
    ASSERT_EQ(simserver::parseStartOptions(arguments, options, help), "");
    options.traceRequests = getenv("MDS_TRACE") != nullptr;
    server_ = vorlix::testing::startSimServer(options);
    ClientSession* reader = new ClientSession("127.0.0.1", server_->port(), QZ_API_LEVEL_6);
    reader_.reset(reader);
    reader_->connect();
  }
  std::unique_ptr<RunningModule> makeModule(
      int64_t lockTimeoutMs = MultiDeviceSyncModule::kLockTimeoutMs, bool window = false,
      testsupport::StepMoment moment = testsupport::StepMoment::turnAfterChoice) {
    return std::make_unique<RunningModule>(server_->port(), lockTimeoutMs, window, moment);
  }
  // Group, devices, execute and start, in that order.
  static void startSync(MultiDeviceSyncModule& module, int64_t group, const std::string& devices) {
    module.setInt("group", group);
    module.setString("devices", devices);
    module.execute();
    module.setInt("start", 1);
  }
  int64_t node(const std::string& path) { return reader_->getInt(NodePath(path)); }
  double real(const std::string& path) { return reader_->getDouble(NodePath(path)); }
  std::string text(const std::string& path) { return reader_->getString(NodePath(path)); }
  // The simulated server's node as it holds it, without a request.
  int64_t held(const std::string& path) {
    std::lock_guard<std::mutex> lock(server_->tree().mutex());
    return server_->tree().find(path)->integer;
  }
  // How often the node was written, without a request.
  uint64_t writes(const std::string& path) {
    std::lock_guard<std::mutex> lock(server_->tree().mutex());
    return server_->tree().find(path)->changeCount;
  }
  bool waitForMessage(RunningModule& running, const std::string& message) {
    return waitFor([&] { return running.message() == message; });
  }

  std::unique_ptr<simserver::SimServer> server_;
  std::unique_ptr<ClientSession> reader_;
};

const std::vector<std::string> kTamberAligned = {"--device", "dev1:TamberLI", "--device", "dev2:TamberLI"};
const std::vector<std::string> kTamberPair = {"--device", "dev1:TamberLI", "--device", "dev2:TamberLI",
                                              "--device-clock", "dev2:12.5"};

std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// A Tamber pair synchronises in one turn: one sync time a second above the latest
// device time on both, the first device on its own clock; the group is taken and
// kept alive, the status goes 1 then 2; start 0 frees the group and releases.
TEST_F(MultiDeviceSyncTest, TamberPairSynchronisesAndReleasesTheGroup) {
  startServer(kTamberPair);
  auto running = makeModule();
  const double before = static_cast<double>(node("/dev2/status/time")) / 210e6;
  startSync(*running->module, 3, "dev1,dev2");
  ASSERT_TRUE(waitForMessage(*running, kSyncDone));
  const double after = static_cast<double>(node("/dev2/status/time")) / 210e6;
  EXPECT_NE(node("/qz/mds/groups/3/locked"), 0);
  EXPECT_EQ(text("/qz/mds/groups/3/devices"), "dev1,dev2");
  const double syncTime = real("/dev1/system/synctime");
  EXPECT_EQ(real("/dev2/system/synctime"), syncTime);
  // dev2 is 12.5 s ahead, so its time decides.
  EXPECT_GE(syncTime, before + 1.0);
  EXPECT_LE(syncTime, after + 1.0);
  EXPECT_EQ(node("/dev1/system/extclk"), 0);
  EXPECT_EQ(node("/dev1/system/syncenable"), 0);
  EXPECT_EQ(node("/dev2/system/extclk"), 1);
  EXPECT_EQ(node("/dev2/system/syncenable"), 1);
  EXPECT_EQ(node("/dev1/system/syncreset"), 0);
  ASSERT_TRUE(waitFor([&] { return running->status() == 2; }));
  EXPECT_EQ(node("/qz/mds/groups/3/status"), 2);
  // The devices now agree, so the monitor keeps the group alive over many checks.
  ASSERT_TRUE(waitFor([&] { return running->now.load() > 10000; }));
  EXPECT_EQ(running->message(), kSyncDone);

  running->module->setInt("start", 0);
  ASSERT_TRUE(waitFor([&] { return node("/qz/mds/groups/3/locked") == 0; }));
  EXPECT_EQ(running->message(), "");
  EXPECT_EQ(running->status(), 0);
  EXPECT_EQ(node("/qz/mds/groups/3/status"), 0);
  EXPECT_EQ(text("/qz/mds/groups/3/devices"), "dev1,dev2");
}

// A second session finds the group held: it shows so, copies the group's status
// and devices, and takes the group once the first has let it go.
TEST_F(MultiDeviceSyncTest, SecondSessionWaitsForTheGroup) {
  startServer(kTamberPair);
  auto first = makeModule();
  startSync(*first->module, 1, "dev1,dev2");
  ASSERT_TRUE(waitFor([&] { return first->status() == 2; }));
  auto second = makeModule();
  startSync(*second->module, 1, "");
  ASSERT_TRUE(waitForMessage(*second, "Devices are synchronized by another session."));
  ASSERT_TRUE(waitFor([&] { return second->module->getString("devices") == "dev1,dev2"; }));
  EXPECT_EQ(second->status(), 2);

  first->module->setInt("start", 0);
  ASSERT_TRUE(waitFor([&] { return second->message() == kSyncDone; }));
  EXPECT_NE(node("/qz/mds/groups/1/locked"), 0);
  EXPECT_TRUE(waitForMessage(*first, "Devices are synchronized by another session."));
  second.reset();
  // The holder's connection ended: the group is free, its status kept.
  EXPECT_TRUE(waitFor([&] { return node("/qz/mds/groups/1/locked") == 0; }));
}

// A Lorn pair goes through its steps: the timestamps loaded are the largest read
// plus two seconds of ticks, the revision warning follows "done", and a device that
// is no longer armed stops the module and frees the group.
TEST_F(MultiDeviceSyncTest, LornPairSynchronisesAndStopsWhenADeviceIsNotArmed) {
  startServer({"--device", "dev1:LornLI", "--device", "dev2:LornLI", "--mds-pulse-period", "0", "--node",
               "/dev1/system/boardrevisions/0=1.3", "--node", "/dev2/system/boardrevisions/0=1.5", "--node",
               "/dev1/raw/mds/timestamp=1000", "--node", "/dev2/raw/mds/timestamp=5000"});
  auto running = makeModule();
  startSync(*running->module, 2, "dev1,dev2");
  ASSERT_TRUE(waitForMessage(*running, "Waiting for pulse to start sync."));
  for (const char* serial : {"dev1", "dev2"}) {
    SCOPED_TRACE(serial);
    EXPECT_EQ(node(std::string("/") + serial + "/raw/mds/enable"), 1);
    EXPECT_EQ(node(std::string("/") + serial + "/raw/mds/epsilonlow"), 15);
    EXPECT_EQ(node(std::string("/") + serial + "/raw/mds/epsilonhigh"), 15);
  }
  EXPECT_EQ(node("/dev1/raw/mds/drive"), 1);
  EXPECT_EQ(node("/dev2/system/extclk"), 1);
  // The pulse that the module waits for.
  {
    std::lock_guard<std::mutex> lock(server_->tree().mutex());
    simserver::SimNode* timestamp = server_->tree().find("/dev1/raw/mds/timestamp");
    timestamp->integer = 3000;
    ++timestamp->changeCount;
  }
  ASSERT_TRUE(waitForMessage(*running, std::string(kSyncDone) + kLornWarning));
  const int64_t loaded = 5000 + static_cast<int64_t>(std::trunc(2.0 * 210e6));
  EXPECT_EQ(held("/dev1/raw/mds/timestamp"), loaded);
  EXPECT_EQ(held("/dev2/raw/mds/timestamp"), loaded);
  EXPECT_EQ(held("/dev1/raw/mds/dspreset"), 1);
  ASSERT_TRUE(waitFor([&] { return running->status() == 2; }));

  // A phase reset leaves the message as it is.
  running->module->setInt("phasesync", 1);
  ASSERT_TRUE(waitFor([&] { return running->module->getInt("phasesync") == 0; }));
  EXPECT_EQ(node("/dev2/raw/mds/oscresetmask"), 4294967295LL);
  EXPECT_EQ(node("/dev2/raw/mds/oscreset"), 1);
  EXPECT_EQ(running->message(), std::string(kSyncDone) + kLornWarning);

  reader_->setInt(NodePath("/dev2/raw/mds/armed"), 0);
  ASSERT_TRUE(waitFor([&] { return running->module->getInt("start") == 0; }));
  EXPECT_EQ(running->message(), "Device dev2 not able to synchronize.");
  EXPECT_EQ(running->status(), -1);
  // Freeing the group is the stop's last write.
  EXPECT_TRUE(waitFor([&] { return node("/qz/mds/groups/2/locked") == 0; }));
  EXPECT_EQ(node("/qz/mds/groups/2/status"), -1);
  // Released: the engine is off again.
  EXPECT_EQ(node("/dev1/raw/mds/enable"), 0);
  EXPECT_EQ(node("/dev1/raw/mds/drive"), 0);
}

// Starts that end in Stop: the message names the cause, then status -1, start 0.
struct FailedStart {
  const char* name;
  std::vector<std::string> server;
  std::string devices;
  std::string message;
};

class FailedStartTest : public MultiDeviceSyncTest, public ::testing::WithParamInterface<FailedStart> {};

TEST_P(FailedStartTest, EndsInStopWithItsMessage) {
  const FailedStart& c = GetParam();
  startServer(c.server);
  auto running = makeModule(200);
  startSync(*running->module, 4, c.devices);
  ASSERT_TRUE(waitFor([&] { return running->module->getInt("start") == 0; }));
  EXPECT_EQ(running->message(), c.message);
  EXPECT_EQ(running->status(), -1);
  // Freeing the group is the stop's last write.
  EXPECT_TRUE(waitFor([&] { return node("/qz/mds/groups/4/locked") == 0; }));
  EXPECT_EQ(node("/qz/mds/groups/4/status"), -1);
  running->module->stopAndJoin();
  EXPECT_EQ(running->carrier.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FailedStartTest,
    ::testing::Values(
        FailedStart{"OneDevice", kTamberPair, "dev1", "Error: Too few devices detected!"},
        FailedStart{"MixedFamilies", {"--device", "dev1:TamberLI", "--device", "dev2:LornLI"}, "dev1,dev2",
                    "Error: Devices are of incompatible types!"},
        FailedStart{"MissingDevice", kTamberPair, "dev1,dev9", "Error: Could not connect all devices."},
        FailedStart{"FamilyWithoutStrategy", {"--device", "dev1:DorvanLI", "--device", "dev2:DorvanLI"}, "dev1,dev2",
                    "Error: Unkown device family Dorvan"},
        FailedStart{"LockNeverGranted", with(kTamberPair, {"--group-lock-delay", "-1"}), "dev1,dev2",
                    "Error: Timeout while waiting for the group lock."},
        FailedStart{"SpaceInSerial", kTamberPair, "dev1, dev2", "Error: Could not connect all devices."}),
    [](const ::testing::TestParamInfo<FailedStart>& info) { return std::string(info.param.name); });

// Three Pralo devices of one family, each with its trigger delay.
std::vector<std::string> praloTrio(const std::vector<std::string>& more) {
  return with({"--device", "dev0:Pralo8", "--device", "dev1:Pralo8", "--device", "dev2:Pralo8", "--mds-measure",
               "dev0:10", "--mds-measure", "dev1:20", "--mds-measure", "dev2:30"},
              more);
}
const std::vector<std::string> kRingInListOrder = {"--trigger-link", "dev0:dev1", "--trigger-link", "dev1:dev2",
                                                   "--trigger-link", "dev2:dev0"};
const std::string kChainError = "Error: Check if devices are correctly connected! (";

// Pralo groups whose trigger cables, delays or reference clocks end the
// synchronisation before it is done.
INSTANTIATE_TEST_SUITE_P(
    Pralo, FailedStartTest,
    ::testing::Values(
        // dev2, last of the list, closes the ring to dev1, not to dev0.
        FailedStart{"WiredOutOfListOrder",
                    praloTrio({"--trigger-link", "dev0:dev2", "--trigger-link", "dev2:dev1", "--trigger-link",
                               "dev1:dev0"}),
                    "dev0,dev1,dev2", kChainError + "loop not closed)"},
        FailedStart{"OpenEnd", praloTrio({"--trigger-link", "dev0:dev1", "--trigger-link", "dev1:dev2"}),
                    "dev0,dev1,dev2", kChainError + "loop not closed)"},
        // dev0 and dev1 feed each other; dev2 is left out.
        FailedStart{"SubRing", praloTrio({"--trigger-link", "dev0:dev1", "--trigger-link", "dev1:dev0"}),
                    "dev0,dev1,dev2", kChainError + "loop not closed)"},
        FailedStart{"FanOut", praloTrio({"--trigger-link", "dev0:dev1", "--trigger-link", "dev0:dev2"}),
                    "dev0,dev1,dev2", kChainError + "activity found at more than 1 device)"},
        FailedStart{"ClosingPulseSeenTwice", praloTrio(with(kRingInListOrder, {"--trigger-link", "dev2:dev1"})),
                    "dev0,dev1,dev2", kChainError + "activity found at more than 1 device)"},
        FailedStart{"NoCables", praloTrio({}), "dev0,dev1,dev2", kChainError + "no activity found)"},
        // Each delay fits 32 bits, the sums do not.
        FailedStart{"DelaySumsNear2To31",
                    with(kRingInListOrder, {"--device", "dev0:Pralo8", "--device", "dev1:Pralo8", "--device",
                                            "dev2:Pralo8", "--mds-measure", "dev0:2147480000", "--mds-measure",
                                            "dev1:5", "--mds-measure", "dev2:10"}),
                    "dev0,dev1,dev2", "Error: Trigger delay out of range for device 1"},
        FailedStart{"DelayBeyond32Bits",
                    with(kRingInListOrder, {"--device", "dev0:Pralo8", "--device", "dev1:Pralo8", "--device",
                                            "dev2:Pralo8", "--mds-measure", "dev2:-2147483649"}),
                    "dev0,dev1,dev2", "Error: Trigger delay out of range for device 2"},
        FailedStart{"ReferenceClockNeverReady", praloTrio({"--refclock-lock-after", "1000"}), "dev0,dev1,dev2",
                    "Timeout while waiting for extclock to be ready."}),
    [](const ::testing::TestParamInfo<FailedStart>& info) { return std::string(info.param.name); });

// A Pralo ring wired in another order than the device list, whose last device still
// closes it: the chain check puts the list into the wiring order, the delays and
// indices follow that order, and one timestamp above the latest device time goes to
// every device. Start 0 takes the devices out of the synchronisation mode.
TEST_F(MultiDeviceSyncTest, PraloRingTakesTheOrderOfItsCables) {
  startServer({"--device", "dev0:Pralo8", "--device", "dev1:Pralo8", "--device", "dev2:Pralo8", "--device",
               "dev3:Pralo8", "--trigger-link", "dev0:dev2", "--trigger-link", "dev2:dev1", "--trigger-link",
               "dev1:dev3", "--trigger-link", "dev3:dev0", "--mds-measure", "dev0:10", "--mds-measure", "dev1:20",
               "--mds-measure", "dev2:30", "--mds-measure", "dev3:40", "--mds-ready-after", "2",
               "--refclock-lock-after", "3", "--device-clock", "dev1:5"});
  auto running = makeModule();
  const uint64_t before = static_cast<uint64_t>(node("/dev1/status/time"));
  startSync(*running->module, 12, "dev0,dev1,dev2,dev3");
  ASSERT_TRUE(waitForMessage(*running, "Synchronization done. Monitoring..."));
  const uint64_t after = static_cast<uint64_t>(node("/dev1/status/time"));
  ASSERT_TRUE(waitFor([&] { return running->status() == 2; }));
  // The wiring order dev0, dev2, dev1, dev3 with delays 10, 30, 20, 40 (sum 100):
  // each device waits for the rest of the ring and 3333 per hop still to go.
  const std::vector<std::tuple<const char*, int64_t, int64_t>> expected = {
      {"dev0", 0, 0}, {"dev2", 1, 100 + 3 * 3333 - 30}, {"dev1", 2, 100 + 2 * 3333 - 50}, {"dev3", 3, 100 + 3333 - 90}};
  uint64_t timestamp = 0;
  for (const auto& [serial, index, delay] : expected) {
    SCOPED_TRACE(serial);
    const std::string base = std::string("/") + serial;
    EXPECT_EQ(node(base + "/raw/mds/index"), index);
    EXPECT_EQ(node(base + "/raw/mds/trigdelay"), delay);
    EXPECT_EQ(node(base + "/raw/system/mds/mode"), 1);
    EXPECT_EQ(node(base + "/system/clocks/referenceclock/source"), 1);
    EXPECT_EQ(node(base + "/raw/mds/start"), 9);
    timestamp = static_cast<uint64_t>(node(base + "/raw/system/mds/timestamp"));
    EXPECT_EQ(static_cast<uint64_t>(node("/dev0/raw/system/mds/timestamp")), timestamp);
  }
  // dev1's clock runs 5 s ahead: its time decides.
  EXPECT_GE(timestamp, before + (uint64_t{1} << 37));
  EXPECT_LE(timestamp, after + (uint64_t{1} << 37));

  running->module->setInt("start", 0);
  ASSERT_TRUE(waitFor([&] { return node("/qz/mds/groups/12/locked") == 0; }));
  for (const char* serial : {"dev0", "dev1", "dev2", "dev3"}) {
    SCOPED_TRACE(serial);
    EXPECT_EQ(node(std::string("/") + serial + "/raw/system/mds/mode"), 0);
    EXPECT_EQ(node(std::string("/") + serial + "/raw/mds/start"), 0);
  }
}

std::vector<std::string> veskTrio(const std::vector<std::string>& more) {
  return with({"--device", "dev0:VeskLI", "--device", "dev1:VeskLI", "--device", "dev2:VeskLI"}, more);
}

// A Vesk trio: the trigger delays of step 5 are replaced before the timestamps by
// the delay of device 0 plus those of the devices after each one; the timestamps
// step 8 ticks per hop from device 1, device 0 last. Phase sync is not supported
// and leaves the group monitored; a device off the external clock stops it.
TEST_F(MultiDeviceSyncTest, VeskTrioSynchronisesAndWatchesTheExternalClock) {
  startServer(veskTrio({"--mds-measure", "dev0:10", "--mds-measure", "dev1:20", "--mds-measure", "dev2:30",
                        "--mds-ready-after", "1", "--refclock-lock-after", "2"}));
  auto running = makeModule();
  startSync(*running->module, 13, "dev0,dev1,dev2");
  ASSERT_TRUE(waitForMessage(*running, "Synchronization done. Monitoring..."));
  ASSERT_TRUE(waitFor([&] { return running->status() == 2; }));
  const std::vector<std::tuple<const char*, int64_t, int64_t>> expected = {
      {"dev0", 0, 0}, {"dev1", 1, 10 + 30}, {"dev2", 2, 10}};
  for (const auto& [serial, index, delay] : expected) {
    SCOPED_TRACE(serial);
    const std::string base = std::string("/") + serial;
    EXPECT_EQ(node(base + "/raw/mds/index"), index);
    EXPECT_EQ(node(base + "/raw/mds/trigdelay"), delay);
    EXPECT_EQ(node(base + "/raw/mds/start"), 9);
    EXPECT_EQ(node(base + "/system/extclk"), 1);
  }
  const int64_t first = node("/dev1/raw/mds/timestamp");
  EXPECT_GE(first, int64_t{1} << 37);
  EXPECT_EQ(node("/dev2/raw/mds/timestamp") - first, 8);
  EXPECT_EQ(node("/dev0/raw/mds/timestamp") - first, 16);

  running->module->setInt("phasesync", 1);
  ASSERT_TRUE(waitFor([&] { return running->module->getInt("phasesync") == 0; }));
  EXPECT_EQ(running->message(), "Osc sync not supported on Vesk.");
  ASSERT_TRUE(waitFor([&] { return running->now.load() > 10000; }));
  EXPECT_EQ(running->status(), 2);
  EXPECT_EQ(running->module->getInt("start"), 1);

  reader_->setInt(NodePath("/dev1/system/extclk"), 0);
  ASSERT_TRUE(waitFor([&] { return running->module->getInt("start") == 0; }));
  EXPECT_EQ(running->message(), "Lost external clock with dev1.");
  EXPECT_EQ(running->status(), -1);
  EXPECT_TRUE(waitFor([&] { return node("/qz/mds/groups/13/locked") == 0; }));
  EXPECT_EQ(node("/dev2/raw/mds/start"), 0) << "released";
}

// Vesk groups that stop on the way, and after how many waiting turns.
struct VeskStop {
  const char* name;
  std::vector<std::string> server;
  std::string message;
  int64_t turns;  // the strategy turn counter at the stop; -1: not checked
  // Nodes and the values they hold after the stop.
  std::vector<std::pair<std::string, int64_t>> nodes = {};
};

class VeskStopTest : public MultiDeviceSyncTest, public ::testing::WithParamInterface<VeskStop> {};

TEST_P(VeskStopTest, StopsWithItsMessage) {
  const VeskStop& c = GetParam();
  startServer(veskTrio(c.server));
  auto running = makeModule();
  startSync(*running->module, 14, "dev0,dev1,dev2");
  ASSERT_TRUE(waitFor([&] { return running->module->getInt("start") == 0; }));
  EXPECT_EQ(running->message(), c.message);
  EXPECT_EQ(running->status(), -1);
  running->module->stopAndJoin();
  if (c.turns >= 0) {
    EXPECT_EQ(running->module->strategyTurns(), static_cast<uint64_t>(c.turns));
  }
  EXPECT_EQ(node("/dev1/raw/mds/start"), 0) << "released";
  for (const auto& [path, value] : c.nodes) EXPECT_EQ(node(path), value) << path;
}

INSTANTIATE_TEST_SUITE_P(
    Causes, VeskStopTest,
    ::testing::Values(
        // 51 turns not ready are tolerated, the 52nd ends the wait.
        VeskStop{"NeverArmed", {"--mds-stall", "11"}, "Timeout during arming of timestamp synchronization.", 52},
        VeskStop{"SlowerClocksNeverReady",
                 {"--mds-stall", "5"},
                 "Timeout during phase synchronization.",
                 122},
        // An error ends the synchronisation in the first waiting turn; the message
        // is that of the step.
        VeskStop{"DeviceError", {"--mds-error", "dev1"}, "Trigger line delay calibration...", 1},
        VeskStop{"NeverLocked",
                 {"--refclock-lock-after", "1000"},
                 "Timeout during external lock wait. The following device(s) did not lock in time:\nDevice "
                 "dev0\nDevice dev1\nDevice dev2",
                 51},
        // Each delay fits 32 bits; dev1 + dev2 does not.
        VeskStop{"DelaySumBeyond32Bits",
                 {"--mds-measure", "dev1:2147483000", "--mds-measure", "dev2:2147483000"},
                 "Error: Trigger delay out of range for device 2",
                 -1,
                 {{"/dev1/raw/mds/trigdelay", 0}}},
        // The sums of step 5 fit, those for the timestamps (dev0 + dev2) do not.
        VeskStop{"TimestampDelaySumBeyond32Bits",
                 {"--mds-measure", "dev0:2147483000", "--mds-measure", "dev1:1", "--mds-measure", "dev2:1000"},
                 "Error: Trigger delay out of range for device 1",
                 -1,
                 // Nothing written: dev2 keeps the delay of step 5.
                 {{"/dev1/raw/mds/trigdelay", 1}, {"/dev2/raw/mds/trigdelay", 1001}}}),
    [](const ::testing::TestParamInfo<VeskStop>& info) { return std::string(info.param.name); });

// Tamber devices whose clocks drift apart fail the next monitor check.
TEST_F(MultiDeviceSyncTest, TamberDriftStopsTheModule) {
  startServer({"--device", "dev1:TamberLI", "--device", "dev2:TamberLI", "--device-clock", "dev2:0,0.5"});
  auto running = makeModule();
  startSync(*running->module, 5, "dev1,dev2");
  ASSERT_TRUE(waitFor([&] { return running->module->getInt("start") == 0; }));
  EXPECT_THAT(running->message(), ::testing::StartsWith("Timestamp mismatch detected ("));
  EXPECT_EQ(running->status(), -1);
  // Freeing the group is the stop's last write.
  EXPECT_TRUE(waitFor([&] { return node("/qz/mds/groups/5/locked") == 0; }));
}

// recover on a free group whose holder vanished: with STATUS 2 the module takes the
// group and monitors without synchronising again; with STATUS 1 it reports the
// interrupted synchronisation and stops.
TEST_F(MultiDeviceSyncTest, RecoverRegainsAnOrphanedGroup) {
  startServer(with(kTamberAligned, {"--node", "/qz/mds/groups/6/status=2", "--node", "/qz/mds/groups/6/devices=dev1,dev2",
                                 "--node", "/qz/mds/groups/7/status=1", "--node",
                                 "/qz/mds/groups/7/devices=dev1,dev2"}));
  auto alive = makeModule();
  alive->module->setInt("recover", 1);
  alive->module->setInt("group", 6);
  alive->module->execute();
  ASSERT_TRUE(waitForMessage(*alive, "Multi-Device Sync done. Monitoring..."));
  EXPECT_EQ(alive->module->getInt("start"), 1);
  EXPECT_EQ(alive->module->getString("devices"), "dev1,dev2");
  EXPECT_NE(node("/qz/mds/groups/6/locked"), 0);
  EXPECT_EQ(real("/dev1/system/synctime"), 0.0) << "not synchronised again";
  EXPECT_EQ(alive->status(), 2);

  auto interrupted = makeModule();
  interrupted->module->setInt("recover", 1);
  interrupted->module->setInt("group", 7);
  interrupted->module->execute();
  ASSERT_TRUE(waitFor([&] { return interrupted->status() == -1; }));
  EXPECT_EQ(interrupted->message(), "Error during synchronization.");
  // Freeing the group is the stop's last write, after the status.
  EXPECT_TRUE(waitFor([&] { return node("/qz/mds/groups/7/locked") == 0; }));
}

// DEVICES comes from another session: a text that is not a list of serials is not
// adopted, neither while the group is held elsewhere nor when it is regained.
TEST_F(MultiDeviceSyncTest, GroupDevicesThatAreNoSerialsAreRefused) {
  startServer(with(kTamberPair, {"--node", "/qz/mds/groups/8/devices=dev1;rm", "--node", "/qz/mds/groups/8/status=2"}));
  auto regaining = makeModule();
  regaining->module->setInt("recover", 1);
  regaining->module->setInt("group", 8);
  regaining->module->setString("devices", "dev1,dev2");
  regaining->module->execute();
  ASSERT_TRUE(waitFor([&] { return regaining->status() == -1; }));
  EXPECT_EQ(regaining->message(), "Error: Invalid device list in group.");
  EXPECT_EQ(regaining->module->getString("devices"), "dev1,dev2");

  auto holder = makeModule();
  startSync(*holder->module, 9, "dev1,dev2");
  ASSERT_TRUE(waitFor([&] { return holder->status() == 2; }));
  // The holder's list is fine; a peer then writes one that would reach other nodes.
  reader_->setString(NodePath("/qz/mds/groups/9/devices"), "dev1/raw,dev2");
  auto waiting = makeModule();
  startSync(*waiting->module, 9, "dev3,dev4");
  ASSERT_TRUE(waitForMessage(*waiting, "Error: Invalid device list in group."));
  EXPECT_EQ(waiting->module->getString("devices"), "dev3,dev4");
  EXPECT_EQ(waiting->module->getInt("start"), 1) << "stays idle, waiting for the group";
}

// Turn by turn: the request and then a keep-alive every 11th turn of a held group;
// finish stops the turns without releasing the group. Two commas in a row count
// as one separator. The keep-alives are counted as the server took them (every
// write is acknowledged before the module's next turn, so the count is whole
// once the module has stopped); a subscriber may see two writes of one server
// tick as one change.
TEST_F(MultiDeviceSyncTest, KeepAlivesCountTurnsAndFinishKeepsTheGroup) {
  startServer(kTamberAligned);
  auto running = makeModule();
  startSync(*running->module, 10, "dev1,,dev2");
  ASSERT_TRUE(waitFor([&] { return running->status() == 2 && running->now.load() > 5000; }));
  running->module->finish();
  running->module->stopAndJoin();
  EXPECT_EQ(text("/qz/mds/groups/10/devices"), "dev1,,dev2");
  EXPECT_NE(node("/qz/mds/groups/10/locked"), 0) << "finish releases nothing";
  // Every turn after execute held the group and ended with the turn's pause.
  size_t turns = 0;
  for (const int64_t pause : running->pauses) turns += pause == MultiDeviceSyncModule::kTurnSleepMs ? 1 : 0;
  const uint64_t keepAlives = writes("/qz/mds/groups/10/keepalive");
  EXPECT_GE(keepAlives, turns / 11);
  EXPECT_LE(keepAlives, 1 + turns / 11);
  EXPECT_GT(keepAlives, 3u);
}

// Edge cases of the parameters on the module thread.
TEST_F(MultiDeviceSyncTest, ParameterEdgeCases) {
  startServer(kTamberPair);
  auto running = makeModule();
  running->module->setInt("group", 11);
  running->module->execute();
  running->module->setInt("phasesync", 1);
  EXPECT_TRUE(waitFor([&] { return running->module->getInt("phasesync") == 0; }))
      << "without a strategy it only returns to 0";
  EXPECT_EQ(running->message(), "");
  CoreNodeTree tree;
  running->module->read(tree);
  std::vector<std::string> paths;
  for (const auto& [path, node] : tree) paths.push_back(path);
  EXPECT_THAT(paths, ::testing::UnorderedElementsAre("/devices", "/group", "/message", "/phasesync", "/recover",
                                                     "/start", "/status"));
  // group left at -1: the first turn after execute fails on the group path.
  auto noGroup = makeModule();
  noGroup->module->execute();
  ASSERT_TRUE(waitFor([&] { return noGroup->carrier.size() == 1; }));
  EXPECT_THAT(testsupport::failureText([&] { noGroup->carrier.rethrowOldest(); }),
              ::testing::HasSubstr("Path format invalid: "));
}

TEST(MultiDeviceSyncParsing, RevisionsAndDeviceLists) {
  const std::vector<std::pair<std::string, std::pair<int32_t, int32_t>>> revisions = {
      {"1.4", {1, 4}}, {"1.3.7", {1, 3}}, {"2..1", {2, 1}}, {"14", {-1, -1}}, {"1.x", {-1, -1}}, {"", {-1, -1}}};
  for (const auto& [text, expected] : revisions) EXPECT_EQ(parseRevision(text), expected) << text;
  EXPECT_THAT(splitDeviceList(",dev1,,dev2, dev3,"), ::testing::ElementsAre("dev1", "dev2", " dev3"));
  EXPECT_THAT(splitDeviceList(""), ::testing::IsEmpty());
}

// A synchronisation step withdrawn between the turn that chose it and its
// beginning does not begin: `start` set back to 0 releases the group without a
// step; after a stop the group stays held, as a stop leaves it, and the
// synchronisation goes on once the module runs again. A step left alone runs.
// The withdrawal lands at the start of the next turn, or as the step is
// decided, after that turn took its writes. (A Tamber pair synchronises in its
// first step.)
using testsupport::StepMoment;
using testsupport::Withdrawal;

const char* withdrawalName(Withdrawal withdrawal) {
  switch (withdrawal) {
    case Withdrawal::none: return "none";
    case Withdrawal::zero: return "startSetTo0";
    case Withdrawal::stop: return "stopped";
  }
  return "";
}

class MultiDeviceSyncWithdrawnTest : public MultiDeviceSyncTest,
                                     public ::testing::WithParamInterface<std::tuple<Withdrawal, StepMoment>> {};

TEST_P(MultiDeviceSyncWithdrawnTest, DoesNotBeginTheStep) {
  const Withdrawal withdrawal = std::get<0>(GetParam());
  startServer(kTamberPair);
  auto running = makeModule(MultiDeviceSyncModule::kLockTimeoutMs, true, std::get<1>(GetParam()));
  const uint64_t syncTimes = writes("/dev1/system/synctime");
  startSync(*running->module, 3, "dev1,dev2");
  ASSERT_TRUE(running->window->waitOpen());
  ASSERT_NE(held("/qz/mds/groups/3/locked"), 0);
  running->window->withdraw(withdrawal, [&] { running->module->setInt("start", 0); });
  switch (withdrawal) {
    case Withdrawal::none: break;
    case Withdrawal::zero:
      // Released in the turn that would have begun the step.
      ASSERT_TRUE(waitFor([&] { return held("/qz/mds/groups/3/locked") == 0; }));
      EXPECT_EQ(writes("/dev1/system/synctime"), syncTimes);
      EXPECT_EQ(running->status(), 0);
      EXPECT_EQ(running->message(), "");
      running->module->setInt("start", 1);
      break;
    case Withdrawal::stop:
      ASSERT_TRUE(waitFor([&] { return !running->module->isRunning(); }));
      EXPECT_EQ(writes("/dev1/system/synctime"), syncTimes);
      EXPECT_NE(held("/qz/mds/groups/3/locked"), 0);
      EXPECT_EQ(running->module->getInt("start"), 1);
      running->module->restartIfStopped();
      running->module->execute();
      break;
  }
  ASSERT_TRUE(waitForMessage(*running, kSyncDone));
  EXPECT_GT(writes("/dev1/system/synctime"), syncTimes);
}

INSTANTIATE_TEST_SUITE_P(Withdrawals, MultiDeviceSyncWithdrawnTest,
                         ::testing::Combine(::testing::Values(Withdrawal::none, Withdrawal::zero, Withdrawal::stop),
                                            ::testing::Values(StepMoment::turnAfterChoice, StepMoment::decision)),
                         [](const auto& info) {
                           return std::string(withdrawalName(std::get<0>(info.param))) +
                                  testsupport::momentSuffix(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace vorlix
