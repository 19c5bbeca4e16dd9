/*
 * Turns device texts and node paths into serials, and serials into types and families, for the
 * sweepers to check what they are asked to serve. A device list is split and checked here, while a
 * path may need the session to list its nodes. The family predicates tell which sweeper
 * implementation serves a family, and the text builders word the refusals. Nothing is kept between
 * calls except the compiled serial pattern.
 */
#include "modules/sweeper/device_utils.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/regex.hpp>

#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "session/client_session.h"
#include "session/device_type_lookup.h"
#include "session/path_helpers.h"

namespace vorlix {

namespace {

// The module name in the texts of a sweeper.
const std::string kSweep = "sweep";
// The listing flag for absolute paths.
constexpr uint32_t kListAbsolute = 2;

// Compiled once, on first use. It has no anchors, so it depends on regex_match, which must match
// the whole text: "dev1x" fails.
const boost::regex& serialPattern() {
  static const boost::regex pattern("dev[0-9]+", boost::regex::icase);
  return pattern;
}

[[noreturn]] void throwIllFormedPath(const std::string& path) {
  VORLIX_THROW(QZAPIException("Ill-formed path: " + path + "."));
}

}  // namespace

namespace detail {

std::vector<std::string> splitDevices(const std::string& text) {
  std::vector<std::string> serials;
  if (!text.empty()) {
    for (size_t start = 0;;) {
      const size_t comma = text.find(',', start);
      // Without a further comma the length is far larger than the rest of the text, and substr
      // cuts it at the end. After a trailing comma, start equals the text size, which substr
      // allows, and the empty item it gives fails the check below.
      serials.push_back(text.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  bool wellFormed = !serials.empty();
  for (const std::string& serial : serials) {
    // Only a copy is trimmed, so "dev1, dev2" passes and the second item is returned with its
    // leading blank.
    wellFormed = wellFormed && boost::regex_match(boost::algorithm::trim_copy(serial), serialPattern());
  }
  if (!wellFormed) {
    VORLIX_THROW(QZAPIException("One or more device serials in device list '" + text + "' is ill-formed"));
  }
  return serials;
}

void throwUnsupportedFamiliesChange(const std::set<DeviceFamily>& previous, const std::set<DeviceFamily>& current) {
  const std::string renew = " A new " + kSweep + " must be instantiated.";
  // With no previous families there is no change to describe, so the text names the refused
  // families instead.
  if (previous.empty()) VORLIX_THROW(QZAPIException(unsupportedFamiliesText(current) + renew));
  VORLIX_THROW(QZAPIException("The " + kSweep + " does not support changing the set of device families from " +
                              formatFamilySet(previous) + " to " + formatFamilySet(current) + "." + renew));
}

}  // namespace detail

std::vector<std::string> devicesFromPath(const std::string& path, ClientSession& session) {
  std::vector<std::string> serials;
  if (isWildcardPath(path)) {
    // The set drops repeats and sorts by bytes, so "dev10" comes before "dev2".
    std::set<std::string> devices;
    for (const std::string& node : session.listNodes(NodePaths(path), kListAbsolute)) {
      std::string device = deviceFromPath(node);
      // Nodes that belong to no device, such as "/zi/about", give an empty name and are passed
      // over.
      if (!device.empty()) devices.insert(std::move(device));
    }
    serials.assign(devices.begin(), devices.end());
  } else if (std::string device = deviceFromPath(path); !device.empty()) {
    serials.push_back(std::move(device));
  }
  if (serials.empty()) throwIllFormedPath(path);
  return serials;
}

std::vector<DeviceType> deviceTypesOf(const std::vector<std::string>& serials, ClientSession& session) {
  std::vector<DeviceType> types;
  types.reserve(serials.size());
  for (const std::string& serial : serials) types.push_back(getDeviceType(session, serial));
  return types;
}

std::set<DeviceFamily> familiesOf(const std::vector<DeviceType>& types) {
  std::set<DeviceFamily> families;
  for (const DeviceType& type : types) families.insert(type.getFamily());
  return families;
}

bool isGeneralSweeperFamily(DeviceFamily family) noexcept {
  switch (family) {
    case DeviceFamily::Tamber:
    case DeviceFamily::Vesk:
    case DeviceFamily::Lorn:
    case DeviceFamily::Pralo:
    case DeviceFamily::HWMOCK:
      return true;
    // A family not listed above is refused until it is added here.
    default:
      return false;
  }
}

bool isDorvanSweeperFamily(DeviceFamily family) noexcept { return family == DeviceFamily::Dorvan; }

DeviceFamily timeConstantFamily(DeviceFamily family) noexcept {
  return family == DeviceFamily::HWMOCK ? DeviceFamily::Vesk : family;
}

std::string formatFamilySet(const std::set<DeviceFamily>& families) {
  std::string text = "{";
  // The text holds just the brace before the first family, so a size above 1 means a comma is due.
  // An empty set gives "{}".
  for (const DeviceFamily family : families) text += (text.size() > 1 ? "," : "") + toString(family);
  return text + "}";
}

std::string unsupportedFamiliesText(const std::set<DeviceFamily>& families) {
  // An empty set must not get here, since begin() would have nothing to point to; it takes the set
  // wording below.
  if (families.size() == 1) return "The " + kSweep + " cannot sweep " + toString(*families.begin()) + " devices.";
  return "The " + kSweep + " cannot sweep simultaneously a set of " + formatFamilySet(families) + " devices.";
}

}  // namespace vorlix
