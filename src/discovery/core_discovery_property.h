// What discovery knows about one device: how to reach the data server that
// serves it and what the device reported about itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorlix {

struct CoreDiscoveryProperty {
  uint64_t timestamp = 0;
  std::string deviceid;
  std::string devicetype;
  std::string serveraddress;
  uint16_t serverport = 0;
  uint32_t apilevel = 1;  // API level of the data server connection
  std::string serverversion;
  uint32_t minclientrev = 0;
  bool discoverable = false;
  std::vector<std::string> interfaces;
  std::string connected;
  bool available = false;
  std::string owner;
  std::string status;
  uint32_t statusflags = 0;
  std::vector<std::string> options;
  uint32_t firmwarerev = 0;
  uint32_t minserverrev = 0;

  bool operator==(const CoreDiscoveryProperty&) const = default;
};

}  // namespace vorlix
