/*
 * Turns a device address into a stored record, and the answers of a discovery run into one record
 * for each reported device. find parses the text first and runs a discovery only if that gave no
 * host; the matching answers are then ranked and the best is merged into the parsed record.
 * findAll starts from empty records instead and merges each reported device into one. In both
 * paths the address field of a device entry is set to that of a server before merging, where one
 * applies, because mergeAnswers takes the host from it. Both end in storeProperties, which feeds
 * the later reads.
 */
#include "discovery/core_default_device_connectivity.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <locale>
#include <set>
#include <unordered_map>

#include "discovery/discovery_messages.h"
#include "discovery/multicast_discovery_interface.h"
#include "foundation/device_serial.h"
#include "foundation/logger.h"
#include "foundation/qz_exception.h"

namespace vorlix {

namespace {

using DeviceEntry = DiscoveryClient::DeviceEntry;
using ServerEntry = DiscoveryClient::ServerEntry;
using Info = CoreDefaultDeviceConnectivity::DeviceRequestInfo;

// The family of a serial without prefix: the first range that holds it.
DeviceFamily familyFromSerial(uint32_t serial) {
  if (isTamberSerial(serial)) return DeviceFamily::Tamber;
  if (isVeskSerial(serial)) return DeviceFamily::Vesk;
  if (isLornSerial(serial)) return DeviceFamily::Lorn;
  if (isPraloSerial(serial)) return DeviceFamily::Pralo;
  if (isOstrelSerial(serial)) return DeviceFamily::Ostrel;
  if (isDorvanSerial(serial)) return DeviceFamily::Dorvan;
  if (isDorvanAccessorySerial(serial)) return DeviceFamily::DorvanACC;
  if (isWendelSerial(serial)) return DeviceFamily::Wendel;
  // No range holds the serial, as with 14000. parseDeviceAddress reacts by clearing FamilyKnown.
  return DeviceFamily::none;
}

// The family named by a device-name prefix; the pattern admits only these and "vesk-".
DeviceFamily familyFromPrefix(const std::string& prefix) {
  static const std::pair<const char*, DeviceFamily> kPrefixes[] = {
      {"lorn-", DeviceFamily::Lorn},     {"pralo-", DeviceFamily::Pralo},
      {"tamber-", DeviceFamily::Tamber}, {"dorvan-", DeviceFamily::Dorvan},
      {"ostrel-", DeviceFamily::Ostrel}, {"dorvanacc-", DeviceFamily::DorvanACC},
      {"wendel-", DeviceFamily::Wendel},
  };
  for (const auto& [text, family] : kPrefixes) {
    // The device pattern ignores case and hands the prefix over as typed, so "LORN-" has to match
    // too.
    if (boost::algorithm::iequals(prefix, text)) return family;
  }
  // Reached for "vesk-". A prefix added to the pattern but not to the table would also be taken
  // for Vesk.
  return DeviceFamily::Vesk;
}

// A smaller rank is preferred: loopback first, then a missing address, then anything else. Just
// the order of the numbers counts.
int addressRank(const std::string& address) {
  if (address == "127.0.0.1") return 1;
  if (address.empty()) return 200;
  return 255;
}

// Index of the first server record of each uid.
std::unordered_map<std::string, const ServerEntry*> serversByUid(const std::vector<ServerEntry>& answers) {
  // The pointers lead into answers, so the index must not outlive that vector or see it change.
  // emplace leaves an existing key alone, which is what keeps the first record of a uid.
  std::unordered_map<std::string, const ServerEntry*> index;
  for (const ServerEntry& server : answers) index.emplace(server.uid, &server);
  return index;
}

// Null both for a device that names no server and for one whose server is not among the answers;
// the callers treat the two alike.
const ServerEntry* connectedServer(const DeviceEntry& device,
                                   const std::unordered_map<std::string, const ServerEntry*>& index) {
  if (device.connectedServerUid.empty()) return nullptr;
  const auto it = index.find(device.connectedServerUid);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace

const std::vector<uint16_t>& CoreDefaultDeviceConnectivity::discoveryPorts() {
  static const std::vector<uint16_t> kPorts{8019, 8017, 8018};
  return kPorts;
}

std::string CoreDefaultDeviceConnectivity::upperCaseId(const std::string& text) {
  const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
  std::string upper = text;
  for (char& c : upper) c = ctype.toupper(c);
  return upper;
}

CoreDefaultDeviceConnectivity::CoreDefaultDeviceConnectivity()
    : client_(LocalAddressKind::loopback | LocalAddressKind::usbNetwork | LocalAddressKind::dnsSuffix |
                  LocalAddressKind::other,
              std::vector<uint16_t>(discoveryPorts()), 1) {}

CoreDefaultDeviceConnectivity::~CoreDefaultDeviceConnectivity() = default;

// Tries the patterns from the narrowest to the widest. The order matters, because the host pattern
// would also accept "dev3000" or a dotted address with a port. "lorn-dev3000.local:8004" sets
// family 1, serial 2, host 4 and port 8, flags 15 in sum. The patterns don't limit the size of a
// serial or port; a number too large for its field leaves as boost::bad_lexical_cast.
Info CoreDefaultDeviceConnectivity::parseDeviceAddress(const std::string& address) {
  static const boost::regex ipPattern(R"(^(?<ip>(?:[0-9]{1,3}\.){3}[0-9]{1,3})(?::(?<port>[0-9]+))?$)",
                                      boost::regex::perl);
  static const boost::regex devicePattern(
      R"(^(?<prefix>(tamber-|vesk-|lorn-|pralo-|dorvan-|ostrel-|dorvanacc-|wendel-))?(?<dev>(dev))(?<serial>([0-9]+))(?<domain>(\.[^:]*))?(?::(?<port>([0-9]+)))?$)",
      boost::regex::perl | boost::regex::icase);
  // A host is any non-empty text without a colon, blanks included. An empty text, "a:b:c" and
  // "host:" therefore match nothing and end at the last throw.
  static const boost::regex hostPattern(R"(^(?<host>([^:]+))(?::(?<port>([0-9]+)))?$)",
                                        boost::regex::perl | boost::regex::icase);

  Info info;
  boost::smatch match;
  if (boost::regex_match(address, match, ipPattern)) {
    // Refused here, since falling through would let the host pattern accept the same text as a
    // name.
    if (!match["port"].matched) {
      VORLIX_THROW(QZAPIException("Plain IP should be provided with explicit port number.", QZ_ERROR_DEVICE_NOT_FOUND));
    }
    info.flags = Info::HostKnown | Info::PortGiven;
    info.host = match["ip"].str();
    info.port = boost::lexical_cast<uint16_t>(match["port"].str());
    return info;
  }
  if (boost::regex_match(address, match, devicePattern)) {
    info.flags = Info::FamilyKnown | Info::SerialKnown;
    info.serial = boost::lexical_cast<uint32_t>(match["serial"].str());
    const bool prefixed = match["prefix"].matched;
    info.family = prefixed ? familyFromPrefix(match["prefix"].str()) : familyFromSerial(info.serial);
    // FamilyKnown was set in advance above; a serial outside the ranges, such as 14000, is left
    // with SerialKnown alone.
    if (info.family == DeviceFamily::none) info.flags &= ~uint64_t{Info::FamilyKnown};
    if (match["domain"].matched) {
      if (!prefixed) {
        VORLIX_THROW(QZAPIException("Use prefixed device name (e.g. 'lorn-devNNN') in hostname context.",
                                    QZ_ERROR_DEVICE_NOT_FOUND));
      }
      info.flags |= Info::HostKnown;
      // Rebuilt from the parts to leave out the port; the case stays as typed.
      info.host = match["prefix"].str() + match["dev"].str() + match["serial"].str() + match["domain"].str();
    }
    if (match["port"].matched) {
      info.flags |= Info::PortGiven;
      info.port = boost::lexical_cast<uint16_t>(match["port"].str());
    }
    return info;
  }
  if (boost::regex_match(address, match, hostPattern)) {
    // SerialKnown stays unset, which makes find derive the id from the host.
    info.flags = Info::HostKnown;
    info.host = match["host"].str();
    if (match["port"].matched) {
      VORLIX_LOG(debug) << "Port is specified. Will force port.";
      info.flags |= Info::PortGiven;
      info.port = boost::lexical_cast<uint16_t>(match["port"].str());
    }
    return info;
  }
  VORLIX_THROW(QZAPIException("No valid device serial string.", QZ_ERROR_DEVICE_NOT_FOUND));
}

// A smaller value is preferred. Interfaces not listed share the value 4 and come after none.
int CoreDefaultDeviceConnectivity::interfacePriority(DeviceInterface interface) {
  switch (interface) {
    case DeviceInterface::PCIe:
      return 0;
    case DeviceInterface::USB:
      return 1;
    case DeviceInterface::GbE1:
      return 2;
    case DeviceInterface::none:
      return 3;
    default:
      return 4;
  }
}

// A strict ordering for the sort in resolveFromAnswers. Entries that name a server come first,
// then free devices before those in use. Free ones are compared by address rank, those in use by
// their best interface. Equal entries give false both ways and so keep the order of the answers.
bool CoreDefaultDeviceConnectivity::preferCandidate(const DeviceEntry& a, const DeviceEntry& b) {
  const bool aHasServer = !a.connectedServerUid.empty();
  const bool bHasServer = !b.connectedServerUid.empty();
  if (aHasServer != bHasServer) return aHasServer;
  if (a.isNotConnected() != b.isNotConnected()) return a.isNotConnected();
  if (a.isNotConnected()) return addressRank(a.address) < addressRank(b.address);
  const auto best = [](const DeviceEntry& device) {
    // Starting from the value of none lets a device without interfaces rank there, and an unlisted
    // interface can't make it worse.
    int value = 3;
    for (const DeviceInterface interface : device.interfaces) value = std::min(value, interfacePriority(interface));
    return value;
  };
  return best(a) < best(b);
}

void CoreDefaultDeviceConnectivity::mergeAnswers(Info& info, const DeviceEntry& device,
                                                 const std::vector<ServerEntry>& answers) {
  // The work is done on a copy that is moved back at the end, so an exception on the way leaves
  // info untouched.
  Info merged = info;
  // An assignment and not an addition: SerialKnown and PortGiven are dropped, while the serial and
  // port fields keep their values. For "dev3000:8005" the flags go from 11 to 1 + 4 + 16 = 21.
  merged.flags = Info::FamilyKnown | Info::HostKnown | Info::FromDiscovery;
  merged.host = device.address;
  merged.deviceType = device.type;
  merged.family = toDeviceFamily(device.type);

  merged.interfaces.clear();
  if (merged.family == DeviceFamily::Lorn) {
    // A Lorn device may be reported on several interfaces by different servers.
    std::set<DeviceInterface> all;
    for (const ServerEntry& server : answers) {
      for (const DeviceEntry& other : server.devices) {
        if (other.serial == device.serial) all.insert(other.interfaces.begin(), other.interfaces.end());
      }
    }
    // The set has removed duplicates. The stable sort then puts the best interface first and
    // leaves those of equal priority in enum order.
    std::vector<DeviceInterface> ordered(all.begin(), all.end());
    std::stable_sort(ordered.begin(), ordered.end(), [](DeviceInterface a, DeviceInterface b) {
      return interfacePriority(a) < interfacePriority(b);
    });
    for (const DeviceInterface interface : ordered) merged.interfaces.push_back(interfaceText(interface));
  } else {
    for (const DeviceInterface interface : device.interfaces) merged.interfaces.push_back(interfaceText(interface));
  }

  merged.connected = interfaceText(device.connected);
  merged.available = device.available;
  merged.owner = device.owner;
  merged.status = device.status;
  merged.statusFlags = static_cast<uint32_t>(device.statusFlags);

  merged.options.clear();
  // Outer newlines are trimmed, inner empty lines survive: "\nMD\n\nPID\n" gives "MD", "" and
  // "PID". An empty text still yields one empty option.
  const std::string options = boost::algorithm::trim_copy_if(device.options, boost::algorithm::is_any_of("\n"));
  boost::algorithm::split(merged.options, options, boost::algorithm::is_any_of("\n"));

  if (!device.connectedServerUid.empty()) {
    // There is no early exit, so the last record with this uid decides the version, whereas
    // serversByUid keeps the first. Without a match the values passed in remain.
    for (const ServerEntry& server : answers) {
      if (server.uid == device.connectedServerUid) {
        merged.serverVersion = server.serverVersion;
        merged.minClientRev = static_cast<uint32_t>(server.minClientRev);
      }
    }
  }
  merged.firmwareRev = static_cast<uint32_t>(device.firmwareRev);
  merged.minServerRev = static_cast<uint32_t>(device.minServRev);
  info = std::move(merged);
}

// Collects one candidate for each address of a usable server. Until a device entry leads to an
// answering connected server, each data server that reports the device offers its own addresses.
// Once one does, the earlier candidates are dropped and that server's addresses alone count. If it
// has no addresses, no candidate is left and info stays as parsed.
void CoreDefaultDeviceConnectivity::resolveFromAnswers(Info& info, const std::string& id,
                                                       const std::vector<ServerEntry>& answers) {
  const auto index = serversByUid(answers);
  std::vector<DeviceEntry> candidates;
  bool placed = false;
  for (const ServerEntry& server : answers) {
    if (!server.isDataServer()) continue;
    for (const DeviceEntry& device : server.devices) {
      if (!boost::algorithm::iequals(device.serial, id)) continue;
      // The index covers servers of any type, so the connected server need not be a data server,
      // unlike the one reporting the device.
      const ServerEntry* connected = connectedServer(device, index);
      const ServerEntry* source = nullptr;
      if (connected != nullptr) {
        // The server the device is connected to is the one to reach it through.
        candidates.clear();
        source = connected;
        placed = true;
      } else if (!placed) {
        source = &server;
      }
      if (source == nullptr) continue;
      for (const std::string& serverAddress : source->addresses) {
        DeviceEntry candidate = device;
        // The candidate is a copy, so the server's address can replace the device's own without
        // touching the answers.
        candidate.address = serverAddress;
        candidates.push_back(std::move(candidate));
      }
    }
    if (placed) break;
  }
  if (!candidates.empty()) {
    // Stability keeps the order of the answers among equally good candidates.
    std::stable_sort(candidates.begin(), candidates.end(), preferCandidate);
    mergeAnswers(info, candidates.front(), answers);
  }
}

std::vector<std::pair<std::string, Info>> CoreDefaultDeviceConnectivity::devicesFromAnswers(
    const std::vector<ServerEntry>& answers) {
  const auto index = serversByUid(answers);
  std::vector<DeviceEntry> devices;
  // Maps a serial to an index and not to a pointer, because the vector may move its elements as it
  // grows.
  std::unordered_map<std::string, size_t> position;
  for (const ServerEntry& server : answers) {
    if (!server.isDataServer()) continue;
    for (const DeviceEntry& device : server.devices) {
      // The size is taken before the push, which makes it the index the new device will get. For a
      // serial seen before, the iterator leads to the first entry.
      auto [it, inserted] = position.emplace(device.serial, devices.size());
      if (inserted) devices.push_back(device);
      const ServerEntry* connected = connectedServer(device, index);
      // A later report can still supply the connected server's address; the other fields stay
      // those of the first report. Without such a server the device keeps the address it reported.
      if (connected != nullptr && !connected->addresses.empty()) {
        devices[it->second].address = connected->addresses.front();
      }
    }
  }

  std::vector<std::pair<std::string, Info>> result;
  result.reserve(devices.size());
  for (const DeviceEntry& device : devices) {
    Info info;
    mergeAnswers(info, device, answers);
    result.emplace_back(device.serial, std::move(info));
  }
  return result;
}

std::string CoreDefaultDeviceConnectivity::find(const std::string& address) {
  Info info = parseDeviceAddress(address);
  // Going through the number normalises the serial: "dev007" becomes "DEV7".
  const std::string id =
      (info.flags & Info::SerialKnown) ? "DEV" + std::to_string(info.serial) : upperCaseId(info.host);

  if (!(info.flags & Info::HostKnown)) {
    // Parsing lies outside this block, so a bad address reaches the caller, while a failed
    // discovery is logged and the parsed record is stored.
    try {
      client_.discoverDevice(id, static_cast<uint64_t>(discoveryTime_.count()));
      resolveFromAnswers(info, id, client_.servers());
    } catch (const std::exception& exception) {
      VORLIX_LOG(warning) << "Discovery failed. Will fall back to access device by name resolution. "
                          << exception.what();
    }
  }
  storeProperties(id, info);
  return id;
}

std::vector<std::string> CoreDefaultDeviceConnectivity::findAll() {
  // Not caught here: a failure leaves before anything is stored, and earlier records remain.
  client_.discoverAll(static_cast<uint64_t>(discoveryTime_.count()));
  std::vector<std::string> ids;
  for (const auto& [id, info] : devicesFromAnswers(client_.servers())) {
    storeProperties(id, info);
    ids.push_back(id);
  }
  // Compared as text and not by number: "DEV10" comes before "DEV3000", and that before "DEV9".
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace vorlix
