// The DeviceType of a device as it reports itself through its feature nodes,
// with warnings for types and options this library does not know.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "foundation/device_type.h"

namespace vorlix {

class ClientSession;

// Reads "/<device>/features/devtype" and "/<device>/features/options"; an empty
// device id gives the unknown type without any read.
DeviceType getDeviceType(ClientSession& session, const std::string& device);

// Writes at most one log line: debug for an empty type, a warning for an unknown
// type or for option codes that the type's option set lacks (a known code
// reported twice is none of them).
void checkDeviceTypeAndOptions(const DeviceType& type, const std::string& device, const std::string& typeText,
                               const std::vector<std::string>& optionCodes);

// The reported codes, sorted and each once, that the option set lacks, joined by ", ".
std::string unrecognizedOptions(std::vector<std::string> optionCodes, const DeviceOptions& options);

// A device's type, read only when first asked for.
class LazyDeviceType {
 public:
  LazyDeviceType(ClientSession* session, std::string device) : state_(Request{session, std::move(device)}) {}
  explicit LazyDeviceType(DeviceType type) : state_(std::move(type)) {}

  // Reads the type on the first call; a failed read is tried again by the next.
  const DeviceType& get();

 private:
  struct Request {
    ClientSession* session;
    std::string device;
  };
  std::variant<Request, DeviceType> state_;
};

}  // namespace vorlix
