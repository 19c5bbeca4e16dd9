/*
 * Fills a property record from a device request and answers queries on it as a whole, as JSON text
 * or by property name. storeProperties builds the record from the request's flags and puts it into
 * properties_ under the given id. The readers all go through get, so they work on a copy and fail
 * the same way for an unknown id. An id must therefore be stored before it can be read.
 */
#include "discovery/core_discovery_property.h"

#include <boost/algorithm/string/join.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>

#include "discovery/core_default_device_connectivity.h"
#include "foundation/qz_exception.h"

namespace vorlix {

namespace {

using Info = CoreDefaultDeviceConnectivity::DeviceRequestInfo;

// Used only when no discovery answer lists the interfaces. A family without a case gives an empty
// list, not an error.
std::vector<std::string> defaultInterfaces(DeviceFamily family) {
  switch (family) {
    case DeviceFamily::Tamber:
      return {"USB"};
    case DeviceFamily::Lorn:
      return {"PCIe"};
    case DeviceFamily::DorvanACC:
      return {"1GbE"};
    case DeviceFamily::Vesk:
    case DeviceFamily::Pralo:
    case DeviceFamily::Dorvan:
    case DeviceFamily::Ostrel:
    case DeviceFamily::Wendel:
      return {"USB", "1GbE"};
    default:
      return {};
  }
}

// The family field counts only once FamilyKnown is set. Without the flag this is false for every
// family, and callers fall through to their general defaults.
bool familyIs(const Info& info, DeviceFamily family) {
  return (info.flags & Info::FamilyKnown) && info.family == family;
}

// push_back keeps the call order and takes the key literally, where put would read a dot in it as
// a path separator.
void addValue(boost::property_tree::ptree& tree, const char* key, const std::string& value) {
  tree.push_back(boost::property_tree::ptree::value_type(key, boost::property_tree::ptree(value)));
}

// Children with an empty key make write_json print an array. A list left with no items has no
// children, so it prints as an empty string instead.
void addList(boost::property_tree::ptree& tree, const char* key, const std::vector<std::string>& items) {
  boost::property_tree::ptree list;
  for (const std::string& item : items) {
    // Blank items are dropped here only: {"MD", "", "PID"} prints two entries, while getPropString
    // keeps the gap.
    if (!item.empty()) list.push_back(boost::property_tree::ptree::value_type("", boost::property_tree::ptree(item)));
  }
  tree.push_back(boost::property_tree::ptree::value_type(key, list));
}

const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

void CoreDefaultDeviceConnectivity::storeProperties(const std::string& id, const DeviceRequestInfo& info) {
  CoreDiscoveryProperty record;
  record.deviceid = id;

  // A known host wins over the name built from the serial, so a Lorn device with serial 3000
  // becomes lorn-dev3000 only when the request names no host.
  if (info.flags & Info::HostKnown) {
    record.serveraddress = info.host;
  } else if (familyIs(info, DeviceFamily::Lorn)) {
    record.serveraddress = "lorn-dev" + std::to_string(info.serial);
  } else {
    record.serveraddress = "127.0.0.1";
  }

  // The flag decides, not the value: a port of 9999 without PortGiven is ignored and the family
  // default applies.
  if (info.flags & Info::PortGiven) {
    record.serverport = info.port;
  } else {
    record.serverport = familyIs(info, DeviceFamily::Tamber) ? 8005 : 8004;
  }
  // Follows the family alone, so an explicit port 8005 on a Lorn device still gives 6.
  record.apilevel = familyIs(info, DeviceFamily::Tamber) ? 1 : 6;

  const bool merged = (info.flags & Info::FromDiscovery) != 0;
  // The answer's list is taken even if empty; family defaults never fill it up.
  if (merged) {
    record.interfaces = info.interfaces;
  } else if (info.flags & Info::FamilyKnown) {
    record.interfaces = defaultInterfaces(info.family);
  }

  // Without a discovery answer these fields keep the struct's defaults, and discoverable stays
  // false.
  if (merged) {
    record.serverversion = info.serverVersion;
    record.minclientrev = info.minClientRev;
    record.devicetype = info.deviceType;
    record.connected = info.connected;
    record.available = info.available;
    record.owner = info.owner;
    record.status = info.status;
    record.statusflags = info.statusFlags;
    record.options = info.options;
    record.firmwarerev = info.firmwareRev;
    record.minserverrev = info.minServerRev;
    record.discoverable = true;
  }
  // Replaces the whole record, so details from an earlier discovery do not survive a later store
  // under the same id.
  properties_.insert_or_assign(id, std::move(record));
}

CoreDiscoveryProperty CoreDefaultDeviceConnectivity::get(const std::string& id) const {
  // The id as given first: findAll stores serials as the servers report them, in
  // any case. Then its upper-case form, under which find stores its ids.
  auto it = properties_.find(id);
  if (it == properties_.end()) it = properties_.find(upperCaseId(id));
  // Reached only after both spellings missed. Every reader depends on this throw for unknown ids.
  if (it == properties_.end()) VORLIX_THROW(QZAPIException("Device not found.", QZ_ERROR_DEVICE_NOT_FOUND));
  return it->second;
}

// Keys appear in the order of the calls below, so moving a line changes the text. Numbers and
// booleans are passed as strings and come out quoted.
std::string CoreDefaultDeviceConnectivity::propertiesJson(const std::string& id) const {
  const CoreDiscoveryProperty record = get(id);
  boost::property_tree::ptree tree;
  addValue(tree, "timestamp", std::to_string(record.timestamp));
  addValue(tree, "deviceid", record.deviceid);
  addValue(tree, "devicetype", record.devicetype);
  addValue(tree, "serveraddress", record.serveraddress);
  addValue(tree, "serverport", std::to_string(record.serverport));
  addValue(tree, "apilevel", std::to_string(record.apilevel));
  addValue(tree, "serverversion", record.serverversion);
  addValue(tree, "minclientrev", std::to_string(record.minclientrev));
  addValue(tree, "discoverable", boolText(record.discoverable));
  addList(tree, "interfaces", record.interfaces);
  addValue(tree, "connected", record.connected);
  addValue(tree, "available", boolText(record.available));
  addValue(tree, "owner", record.owner);
  addValue(tree, "status", record.status);
  addValue(tree, "statusflags", std::to_string(record.statusflags));
  addList(tree, "options", record.options);
  addValue(tree, "firmwarerev", std::to_string(record.firmwarerev));
  addValue(tree, "minserverrev", std::to_string(record.minserverrev));
  std::ostringstream text;
  boost::property_tree::write_json(text, tree, true);
  return text.str();
}

// The id is checked before the name, so an unknown device is reported first. Names must match
// exactly, and a name of the other type throws as well.
int64_t CoreDefaultDeviceConnectivity::getPropInteger(const std::string& id, const std::string& name) const {
  const CoreDiscoveryProperty record = get(id);
  if (name == "timestamp") return static_cast<int64_t>(record.timestamp);
  if (name == "serverport") return record.serverport;
  if (name == "apilevel") return static_cast<int32_t>(record.apilevel);
  if (name == "discoverable") return record.discoverable ? 1 : 0;
  if (name == "available") return record.available ? 1 : 0;
  if (name == "statusflags") return record.statusflags;
  if (name == "minclientrev") return record.minclientrev;
  if (name == "firmwarerev") return record.firmwarerev;
  if (name == "minserverrev") return record.minserverrev;
  VORLIX_THROW(QZAPIException("Property '" + name + "' of type Integer not found.", QZ_ERROR_COMMAND));
}

std::string CoreDefaultDeviceConnectivity::getPropString(const std::string& id, const std::string& name) const {
  const CoreDiscoveryProperty record = get(id);
  if (name == "deviceid") return record.deviceid;
  if (name == "devicetype") return record.devicetype;
  if (name == "serveraddress") return record.serveraddress;
  // Lists come back as one string with a newline between items. An empty list gives an empty
  // string, and a blank item leaves an empty line.
  if (name == "interfaces") return boost::algorithm::join(record.interfaces, "\n");
  if (name == "connected") return record.connected;
  if (name == "owner") return record.owner;
  if (name == "status") return record.status;
  if (name == "options") return boost::algorithm::join(record.options, "\n");
  if (name == "serverversion") return record.serverversion;
  VORLIX_THROW(QZAPIException("Property '" + name + "' of type String not found.", QZ_ERROR_COMMAND));
}

}  // namespace vorlix
