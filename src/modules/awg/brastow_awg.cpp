/*
 * Works out which cores run an AWG program and records them in the module's AwgModuleState.
 * addCores reads the channel grouping node: any value but -1 picks cores of this instrument alone,
 * while -1 leads through checkSyncGroup and then addGroupCores. That order matters, because
 * addGroupCores builds its devices from the member names that the check has left in the state. The
 * type and FIFO play flag of this device are the yardstick every group member is compared with.
 */
#include "modules/awg/brastow_awg.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <algorithm>
#include <cctype>

#include "foundation/logger.h"
#include "foundation/node_path.h"
#include "foundation/placeholder_replacer.h"
#include "foundation/qz_exception.h"
#include "session/awg_device_family.h"
#include "session/client_session.h"
#include "session/device_type_lookup.h"

namespace vorlix::detail {

namespace {

constexpr const char* kChannelGrouping = "/$device$/system/awg/channelgrouping";
constexpr const char* kGroupDevices = "/QZ/MDS/GROUPS/$group$/DEVICES";
constexpr const char* kGroupStatus = "/QZ/MDS/GROUPS/$group$/STATUS";
constexpr int64_t kGroupSynchronised = 2;

NodePath devicePath(const char* pattern, const std::string& device) {
  return NodePath(PlaceholderReplacer("device", device).replace(pattern));
}

// Evaluated as an argument of the base class constructor, so an unsupported code throws before the
// base is built. The core count itself is dropped here; the call is made for its exception.
AwgDeviceProps praloProps(DeviceTypeCode code, const std::string& name, ClientSession& session) {
  getNumCombinedCores(code);  // refuses every code but Pralo4 and Pralo8
  return awgDevicePropsFor(compiler::AwgDeviceType::Pralo, getDeviceType(session, name).getOptions());
}

// Group members become file names and node path levels: letters, digits and '_' only.
bool isPlainDeviceName(const std::string& name) {
  // all_of is true for an empty range, hence the separate test. The unsigned char parameter
  // matters because std::isalnum is undefined for negative values.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '_';
  });
}

}  // namespace

BrastowAwg::BrastowAwg(DeviceTypeCode code, const std::string& name, ClientSession& session)
    : AwgDevice(praloProps(code, name, session), name, session), fifoPlay_(readFifoPlay(name, session)) {}

double BrastowAwg::sampleClock(uint64_t /*core*/) {
  return session().getDouble(devicePath("/$device$/system/clocks/sampleclock/freq", name()));
}

bool BrastowAwg::addCores(AwgModuleState& state, bool report) {
  const int64_t grouping = session().getInt(devicePath(kChannelGrouping, name()));
  if (grouping != -1) {
    state.deviceNames = {name()};
    uint64_t g = static_cast<uint64_t>(grouping);
    // The conversion to unsigned turns a negative grouping into a huge number, so one comparison
    // catches both ends: -3 and 5 alike are logged and treated as 0, one core per program.
    if (g > 2) {
      VORLIX_LOG(warning) << "Invalid channel grouping value: " << grouping;
      g = 0;
    }
    state.coreCount = uint64_t{1} << g;
    // The state shares ownership of one copy, so its entries do not depend on the lifetime of this
    // object.
    const auto copy = std::make_shared<BrastowAwg>(*this);
    // Each program takes a consecutive block of cores. With grouping 1 the block has 2 cores, so
    // index 1 gets cores 2 and 3.
    for (uint64_t e = state.coreCount * state.index; e < state.coreCount * state.index + state.coreCount; ++e) {
      state.devices.push_back(copy);
      state.coreIndices.push_back(e);
    }
    return true;
  }
  if (!checkSyncGroup(state, report)) return false;
  // Written only once the whole group has passed the check, and only when reporting; a call with
  // report false leaves the instruments' settings alone.
  if (report) {
    for (const std::string& member : state.deviceNames) session().setInt(devicePath(kChannelGrouping, member), -1);
  }
  addGroupCores(state);
  return true;
}

bool BrastowAwg::checkSyncGroup(AwgModuleState& state, bool report) {
  PlaceholderReplacer group("group", std::to_string(state.mdsGroup));
  // Every ',' separates, so two adjacent ones give an empty name; an empty text gives none.
  const std::string devices = session().getString(NodePath(group.replace(kGroupDevices)));
  state.deviceNames.clear();
  if (!devices.empty()) boost::algorithm::split(state.deviceNames, devices, boost::algorithm::is_any_of(","));
  // The caller's report flag decides how a failure surfaces: as an exception with this text, or as
  // a plain false.
  const auto fail = [report](const char* text) {
    if (report) VORLIX_THROW(QZException(text));
    return false;
  };
  if (state.deviceNames.empty()) return fail("No synchronized devices found.");
  if (state.deviceNames.size() == 1) return fail("Not enough synchronized devices found.");
  if (session().getInt(NodePath(group.replace(kGroupStatus))) != kGroupSynchronised) {
    return fail("MDS devices not synchronized.");
  }
  for (const std::string& member : state.deviceNames) {
    // The name test comes first so that short-circuiting keeps an empty or malformed name out of
    // the node paths that the two lookups after it read.
    if (!isPlainDeviceName(member) ||
        awgDeviceFamilyFromType(member, session(), AwgSequencerType::automatic).second !=
            static_cast<uint32_t>(props().awgDeviceType) ||
        readFifoPlay(member, session()) != fifoPlay_) {
      return fail("Devices to be synchronized are incompatible.");
    }
  }
  return true;
}

void BrastowAwg::addGroupCores(AwgModuleState& state) {
  // Summed over the members, so it has to start from 0. Members with 2 and 4 cores would give 6,
  // with core indices 0 to 1 and then 0 to 3.
  state.coreCount = 0;
  for (size_t i = 0; i < state.deviceNames.size(); ++i) {
    const std::string& member = state.deviceNames[i];
    const auto code = static_cast<DeviceTypeCode>(
        awgDeviceFamilyFromType(member, session(), AwgSequencerType::automatic).first);
    const uint64_t cores = getNumCombinedCores(code);
    state.coreCount += cores;
    const auto device = std::make_shared<BrastowAwg>(code, member, session());
    for (uint64_t c = 0; c < cores; ++c) {
      state.devices.push_back(device);
      state.coreIndices.push_back(c);
    }
    // The first name in the group's device list decides the master position, so the order of that
    // list matters.
    if (i == 0) state.masterPosition = getMasterIndex(code);
  }
}

}  // namespace vorlix::detail
