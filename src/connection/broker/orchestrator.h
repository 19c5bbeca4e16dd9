// The orchestrator protocol as the broker sees it: which data server (kernel) is
// meant, where it listens, and the conversions between the schema's types and ours.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/device_interface.h"
#include "foundation/device_serial.h"
#include "foundation/text_utils.h"
#include "vorlix/orchestrator/orchestrator.capnp.h"

namespace vorlix {

// Where a data server listens and which wire protocol it speaks.
struct KernelDescriptor {
  std::string host;
  uint16_t port = 0;
  ClientWireProtocol protocol = ClientWireProtocol::binmsg;
  uint16_t sessionProtocolVersion = 0;  // carried, not used
};

namespace detail {

// The data server that the orchestrator itself runs, or the one of a device.
class KernelIdentifier {
 public:
  static KernelIdentifier orchestratorKernel() { return KernelIdentifier(std::nullopt); }
  static KernelIdentifier device(DeviceSerial serial) { return KernelIdentifier(std::move(serial)); }

  bool isOrchestratorKernel() const { return !device_.has_value(); }
  const DeviceSerial& serial() const { return *device_; }
  // "orchestrator kernel", or the device as the orchestrator names it ("dev2345").
  std::string toString() const;

  bool operator==(const KernelIdentifier& other) const;

 private:
  explicit KernelIdentifier(std::optional<DeviceSerial> device) : device_(std::move(device)) {}
  std::optional<DeviceSerial> device_;
};

// The device id the orchestrator knows a device by: "dev" and the serial number.
std::string orchestratorDeviceId(const DeviceSerial& serial);

}  // namespace detail

vorlix_capnp::DeviceInterface toCapnp(DeviceInterface interface);
// Throws QZException "Unknown client wire protocol" for a value outside the enumeration.
ClientWireProtocol fromCapnp(vorlix_capnp::ClientWireProtocol protocol);
KernelDescriptor fromCapnp(vorlix_capnp::KernelDescriptor::Reader descriptor);

}  // namespace vorlix
