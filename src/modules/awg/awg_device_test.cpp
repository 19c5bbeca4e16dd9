/*
 * Runs the AWG device classes against a simulated server with several instrument kinds. The
 * fixture starts the server and connects a session; tests then write grouping nodes through that
 * session and look at the core list that addCores fills. They cover cores combined within one
 * instrument, synchronisation groups across instruments, the class chosen per generation, and the
 * accessor's errors as device and sequencer type change.
 */
#include "modules/awg/awg_device.h"

#include <gtest/gtest.h>

#include <cmath>
#include <typeinfo>

#include "connection/testsupport/sim_server_process.h"
#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "foundation/testsupport/log_messages.h"
#include "modules/awg/brastow_awg.h"
#include "session/client_session.h"
#include "session/testsupport/sim_facade.h"
#include "simserver/features/awg_cores.h"
#include "simserver/start_options.h"

namespace vorlix::detail {
namespace {

using testsupport::failureText;
using AT = compiler::AwgDeviceType;

// Instruments of every generation on one simulated server: a Pralo8 (dev1), a
// Pralo4 (p4), a second Pralo8 (p8), a Pralo8 playing from FIFO (fifo), a
// lock-in (veskli), the Dorvan kinds and a device without AWG (tamber).
class AwgDeviceTest : public ::testing::Test {
 protected:
  // An empty text from parseStartOptions means success. The server must be running before the
  // session is made, because its port is asked for here.
  void SetUp() override {
    simserver::SimServerOptions options;
    bool help = false;
    ASSERT_EQ(simserver::parseStartOptions({"--device", "dev1:Pralo8:AWG", "--device", "p4:Pralo4:AWG", "--device",
                                            "p8:Pralo8:AWG", "--device", "fifo:Pralo8:AWG", "--device",
                                            "veskli:VeskLI:AWG", "--device", "qa:DorvanQA4:AWG", "--device",
                                            "sg:DorvanSG8:AWG", "--device", "qc:DorvanQC:AWG", "--device",
                                            "tamber:TamberLI", "--node", "/fifo/raw/system/awg/fifoplay=1",
                                            "--node", "/dev1/system/clocks/sampleclock/freq=2.4e9"},
                                           options, help),
              "");
    server_ = vorlix::testing::startSimServer(options);
    session_ = std::make_unique<ClientSession>("127.0.0.1", server_->port(), QZ_API_LEVEL_6);
    session_->connect();
  }

  // Describes group 0, which matches the default mdsGroup of AwgModuleState. The default grouping
  // of -1 makes dev1 use the synchronisation group instead of combining its own cores.
  void setGroup(const std::string& devices, int64_t status, int64_t grouping = -1) {
    session_->setString(NodePath("/qz/mds/groups/0/devices"), devices);
    session_->setInt(NodePath("/qz/mds/groups/0/status"), status);
    session_->setInt(NodePath("/dev1/system/awg/channelgrouping"), grouping);
  }

  // Declared before the session so that it is destroyed after it: the session goes away while its
  // server still exists.
  std::unique_ptr<simserver::SimServer> server_;
  std::unique_ptr<ClientSession> session_;
};

// Grouping 0, 1 or 2 combines 1, 2 or 4 cores, and the module index counts such groups. Grouping 1
// with index 1 therefore starts at core 1 * 2 and yields cores 2 and 3.
TEST_F(AwgDeviceTest, ChannelGroupingCombinesCoresOfOneInstrument) {
  struct Case {
    int64_t grouping;
    uint64_t index;
    std::vector<uint64_t> cores;
  } cases[] = {
      {0, 1, {1}},
      {1, 1, {2, 3}},
      {2, 0, {0, 1, 2, 3}},
      {5, 2, {2}},  // out of range: logged and taken as 0
  };
  BrastowAwg device(DeviceTypeCode::Pralo8, "dev1", *session_);
  // Collects warnings over the whole loop, so the single message expected afterwards also shows
  // that the valid groupings log none.
  vorlix::testing::LogMessages log(logging::Severity::warning);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grouping);
    session_->setInt(NodePath("/dev1/system/awg/channelgrouping"), c.grouping);
    // A new state for each case keeps the cores of one case out of the next.
    AwgModuleState state;
    state.index = c.index;
    ASSERT_TRUE(device.addCores(state, true));
    EXPECT_EQ(state.deviceNames, std::vector<std::string>{"dev1"});
    EXPECT_EQ(state.coreCount, c.cores.size());
    EXPECT_EQ(state.coreIndices, c.cores);
    ASSERT_EQ(state.devices.size(), c.cores.size());
    // The cores of one instrument share a single device object; coreIndices tells them apart.
    for (const auto& core : state.devices) EXPECT_EQ(core, state.devices.front());
    EXPECT_EQ(state.devices.front()->name(), "dev1");
  }
  EXPECT_EQ(log.messages("warning"), std::vector<std::string>{"Invalid channel grouping value: 5"});
  // The value comes from the sampleclock node that SetUp gave dev1, not from a constant of the
  // class.
  EXPECT_DOUBLE_EQ(device.sampleClock(3), 2.4e9);
  EXPECT_FALSE(device.fifoPlay());
  EXPECT_TRUE(BrastowAwg(DeviceTypeCode::Pralo8, "fifo", *session_).fifoPlay());
}

// The rows go from an empty group and a single member to an unsynchronised status and unsuitable
// members. The instrument fifo is a Pralo8 just like p8, which is accepted beside p4 elsewhere, so
// its FIFO mode is what makes that row fail.
TEST_F(AwgDeviceTest, SynchronisationGroupsAreCheckedBeforeTheirCoresAreUsed) {
  struct Case {
    std::string devices;
    int64_t status;
    std::string failure;
  } cases[] = {
      {"", 2, "No synchronized devices found."},
      {"p4", 2, "Not enough synchronized devices found."},
      {"p4,p8", 1, "MDS devices not synchronized."},
      {"p4,fifo", 2, "Devices to be synchronized are incompatible."},
      {"p4,veskli", 2, "Devices to be synchronized are incompatible."},
      {"p4,,p8", 2, "Devices to be synchronized are incompatible."},
      // Member names become file names and node path levels.
      {"p4,../x", 2, "Devices to be synchronized are incompatible."},
      {"p4,p8/raw", 2, "Devices to be synchronized are incompatible."},
  };
  BrastowAwg device(DeviceTypeCode::Pralo8, "dev1", *session_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.devices);
    setGroup(c.devices, c.status);
    AwgModuleState state;
    // The same failure is tried both ways: without report it is a plain false, with report it
    // becomes an exception carrying the text.
    EXPECT_FALSE(device.addCores(state, false));
    EXPECT_EQ(failureText([&] { device.addCores(state, true); }), c.failure);
    // The channel groupings of the members stay untouched.
    EXPECT_EQ(session_->getInt(NodePath("/p4/system/awg/channelgrouping")), 0);
  }
  AwgModuleState state;
  // Even for a group that cannot be used, the member names are written to the state. The empty
  // name between the two commas is kept, so positions match the node's text.
  setGroup("a,,b", 1);
  device.addCores(state, false);
  EXPECT_EQ(state.deviceNames, (std::vector<std::string>{"a", "", "b"}));
}

// A Pralo4 brings 2 cores and a Pralo8 brings 4, giving 6 in member order, with core numbers
// starting again at 0 for each member. The master position equals the first member's master index:
// 0 when p4 leads, 3 when p8 does.
TEST_F(AwgDeviceTest, AGroupUsesEveryCoreOfEveryMember) {
  struct Case {
    std::string devices;
    std::vector<uint64_t> cores;
    uint64_t master;
  } cases[] = {
      {"p4,p8", {0, 1, 0, 1, 2, 3}, 0},
      {"p8,p4", {0, 1, 2, 3, 0, 1}, 3},
  };
  BrastowAwg device(DeviceTypeCode::Pralo8, "dev1", *session_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.devices);
    setGroup(c.devices, 2);
    AwgModuleState state;
    state.index = 7;  // not used by groups
    ASSERT_TRUE(device.addCores(state, true));
    EXPECT_EQ(state.coreCount, 6u);
    EXPECT_EQ(state.coreIndices, c.cores);
    EXPECT_EQ(state.masterPosition, c.master);
    std::vector<std::string> names;
    for (const auto& core : state.devices) names.push_back(core->name());
    // Both names begin with "p", so the digit after it decides which member leads.
    const bool p4First = c.devices.front() == 'p' && c.devices[1] == '4';
    EXPECT_EQ(names.front(), p4First ? "p4" : "p8");
    // A reported detection moves every member into the group's grouping.
    EXPECT_EQ(session_->getInt(NodePath("/p4/system/awg/channelgrouping")), -1);
    // Both members are checked because the grouping is written to the instruments of the group,
    // not just to the device that was asked.
    EXPECT_EQ(session_->getInt(NodePath("/p8/system/awg/channelgrouping")), -1);
  }
}

// The class follows the generation argument, not the name or code: the second row passes veskli
// with its own code but asks for VeskQA, and gets TavisoAwg.
TEST_F(AwgDeviceTest, MakeAwgDevicePicksTheClassOfTheGeneration) {
  struct Case {
    const char* device;
    DeviceTypeCode code;
    AT type;
    // A reference, because type_info objects cannot be copied.
    const std::type_info& made;
    const char* enableNode;
  } cases[] = {
      {"veskli", DeviceTypeCode::VeskLI, AT::VeskLI, typeid(FiorelAwg), "/$device$/awgs/$index$/enable"},
      {"veskli", DeviceTypeCode::VeskLI, AT::VeskQA, typeid(TavisoAwg), "/$device$/awgs/$index$/enable"},
      {"qa", DeviceTypeCode::DorvanQA4, AT::DorvanQA, typeid(OndrelQaAwg),
       "/$device$/qachannels/$index$/generator/enable"},
      {"sg", DeviceTypeCode::DorvanSG8, AT::DorvanSG, typeid(OndrelSgAwg), "/$device$/sgchannels/$index$/awg/enable"},
      {"qc", DeviceTypeCode::DorvanQC, AT::DorvanQC, typeid(OndrelQcSgAwg), "/$device$/sgchannels/$index$/awg/enable"},
      {"p4", DeviceTypeCode::Pralo4, AT::Pralo, typeid(BrastowAwg), "/$device$/awgs/$index$/enable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.made.name());
    const auto device = makeAwgDevice(c.device, c.code, c.type, AwgSequencerType::automatic, *session_);
    const AwgDevice& made = *device;
    // AwgDevice has virtual functions, so typeid on the base reference gives the class that was
    // really made.
    EXPECT_EQ(typeid(made), c.made);
    EXPECT_EQ(device->props().enableNode, c.enableNode);
    EXPECT_EQ(device->name(), c.device);
    // BrastowAwg takes these answers from the instrument's nodes, so the fixed ones below hold for
    // the single-core classes alone.
    if (c.type != AT::Pralo) {
      EXPECT_TRUE(std::isnan(device->sampleClock(0)));
      EXPECT_FALSE(device->fifoPlay());
      AwgModuleState state;
      // A value other than the default 0 shows that the module index is passed on as the core
      // number.
      state.index = 3;
      ASSERT_TRUE(device->addCores(state, false));
      EXPECT_EQ(state.coreIndices, std::vector<uint64_t>{3});
      EXPECT_EQ(state.deviceNames, std::vector<std::string>{c.device});
      // The core list holds a copy of its own class.
      const AwgDevice& copy = *state.devices.at(0);
      EXPECT_EQ(typeid(copy), c.made);
      // A separate object is required: the core list may be used after the factory's device is
      // gone.
      EXPECT_NE(&copy, &made);
    }
  }
  EXPECT_EQ(failureText([&] {
              // The value 3 is no generation, so the factory's switch matches nothing and the
              // error names the code and sequencer type.
              makeAwgDevice("tamber", DeviceTypeCode::TamberLI, static_cast<AT>(3), AwgSequencerType::automatic,
                            *session_);
            }),
            "Unsupported device or sequencer type (TamberLI, sequencer: auto).");
  // The constructor itself refuses a code that is not a Pralo, without going through the factory.
  EXPECT_EQ(failureText([&] { BrastowAwg(DeviceTypeCode::VeskLI, "veskli", *session_); }),
            "Unsupported device or sequencer type (VeskLI, sequencer: auto).");
}

TEST(AwgCombinedCores, OnlyPraloInstrumentsCombineCores) {
  EXPECT_EQ(getNumCombinedCores(DeviceTypeCode::Pralo4), 2u);
  EXPECT_EQ(getNumCombinedCores(DeviceTypeCode::Pralo8), 4u);
  EXPECT_EQ(getMasterIndex(DeviceTypeCode::Pralo4), 0u);
  EXPECT_EQ(getMasterIndex(DeviceTypeCode::Pralo8), 3u);
  for (const auto code : {DeviceTypeCode::VeskLI, DeviceTypeCode::DorvanQC}) {
    // The search stops at the opening bracket because the text after it depends on the code.
    EXPECT_NE(failureText([&] { getNumCombinedCores(code); }).find("Unsupported device or sequencer type ("),
              std::string::npos);
    EXPECT_NE(failureText([&] { getMasterIndex(code); }).find("Unsupported device or sequencer type ("),
              std::string::npos);
  }
}

// One accessor goes through all its states in turn, so each step also checks that nothing of the
// previous device remains.
TEST_F(AwgDeviceTest, TheAccessorFollowsDeviceAndSequencerType) {
  AwgDeviceAccessor accessor;
  EXPECT_FALSE(accessor.hasDevice());
  EXPECT_EQ(failureText([&] { accessor.get(); }), "The device node must be set.");

  // A DorvanQC can act as either kind, so with the automatic type no generation is found and get()
  // asks for the sequencer type.
  accessor.update(*session_, "qc", AwgSequencerType::automatic);
  EXPECT_FALSE(accessor.hasDevice());
  EXPECT_EQ(failureText([&] { accessor.get(); }), "The sequencertype node must be set.");
  accessor.update(*session_, "qc", AwgSequencerType::sg);
  ASSERT_TRUE(accessor.hasDevice());
  // This reference ends with the next update, which destroys the device, so it is compared before
  // that.
  const AwgDevice& sg = accessor.get();
  EXPECT_EQ(typeid(sg), typeid(OndrelQcSgAwg));
  accessor.update(*session_, "qc", AwgSequencerType::qa);
  const AwgDevice& qa = accessor.get();
  // With the qa sequencer the same instrument gets the class that a DorvanQA uses.
  EXPECT_EQ(typeid(qa), typeid(OndrelQaAwg));

  accessor.update(*session_, "tamber", AwgSequencerType::automatic);
  // The name is set and the code is not DorvanQC, so neither specific message applies.
  EXPECT_EQ(failureText([&] { accessor.get(); }), "Bad access in AwgDeviceAccessor.");
  accessor.update(*session_, "", AwgSequencerType::automatic);
  // The type stored for tamber is still there, but the empty name is tested first.
  EXPECT_EQ(failureText([&] { accessor.get(); }), "The device node must be set.");
}

}  // namespace
}  // namespace vorlix::detail
