// Interfaces through which an instrument can be reached.
#pragma once

#include <cstdint>
#include <string>

namespace vorlix {

// Bit flags; a device's interfaces are a combination held in a uint32_t.
enum class DeviceInterface : uint32_t {
  none = 0,
  USB = 1,
  GbE1 = 2,  // "1GbE"
  PCIe = 8,
  unknown = 16,  // an unrecognised interface name
};

// Trimmed and compared without regard to letter case; "" gives none, any other
// unrecognised name unknown.
DeviceInterface toDeviceInterface(const std::string& name);
// "none", "USB", "1GbE", "PCIe"; "unknown" for any other value, combinations included.
std::string toString(DeviceInterface interface);
// The names of the set flags joined by ","; "none" for 0; "unknown" appended for a
// combination above 11.
std::string interfacesToString(uint32_t interfaces);

}  // namespace vorlix
