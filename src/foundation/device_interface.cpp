/*
 * Converts between interface names and the DeviceInterface bit flags. Reading a name accepts one
 * interface only, while interfacesToString lists a whole combination by testing each named flag in
 * turn.
 */
#include "foundation/device_interface.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>

namespace vorlix {

DeviceInterface toDeviceInterface(const std::string& name) {
  // Tested before trimming, so "" means none while a text of blanks only ends up as unknown.
  if (name.empty()) return DeviceInterface::none;
  const std::string trimmed = boost::algorithm::trim_copy(name);
  if (boost::algorithm::iequals(trimmed, "none")) return DeviceInterface::none;
  if (boost::algorithm::iequals(trimmed, "USB")) return DeviceInterface::USB;
  if (boost::algorithm::iequals(trimmed, "1GbE")) return DeviceInterface::GbE1;
  if (boost::algorithm::iequals(trimmed, "PCIe")) return DeviceInterface::PCIe;
  return DeviceInterface::unknown;
}

std::string toString(DeviceInterface interface) {
  switch (interface) {
    case DeviceInterface::none:
      return "none";
    case DeviceInterface::USB:
      return "USB";
    case DeviceInterface::GbE1:
      return "1GbE";
    case DeviceInterface::PCIe:
      return "PCIe";
    default:
      return "unknown";
  }
}

std::string interfacesToString(uint32_t interfaces) {
  if (interfaces == 0) return "none";
  std::string text;
  auto add = [&text](const char* name) {
    if (!text.empty()) text += ",";
    text += name;
  };
  // The order here fixes the order of the names in the text, whatever the mask.
  for (DeviceInterface flag : {DeviceInterface::USB, DeviceInterface::GbE1, DeviceInterface::PCIe}) {
    if (interfaces & static_cast<uint32_t>(flag)) add(toString(flag).c_str());
  }
  // 11 is 1 + 2 + 8, the three named flags together. For example, 27 adds 16 and gives
  // "USB,1GbE,PCIe,unknown".
  if (interfaces > 11) add("unknown");
  return text;
}

}  // namespace vorlix
