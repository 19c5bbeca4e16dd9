/*
 * Names and compares kernels and translates between the schema's types and the broker's own.
 * Interfaces go out with a lookup; the descriptor that comes back is copied into plain strings and
 * numbers, with its protocol checked on the way.
 */
#include "connection/broker/orchestrator.h"

#include "foundation/qz_exception.h"

namespace vorlix {

namespace detail {

std::string orchestratorDeviceId(const DeviceSerial& serial) { return "dev" + std::to_string(serial.number()); }

std::string KernelIdentifier::toString() const {
  return isOrchestratorKernel() ? std::string("orchestrator kernel") : orchestratorDeviceId(*device_);
}

bool KernelIdentifier::operator==(const KernelIdentifier& other) const {
  // The serials may only be dereferenced when both sides have one, so the orchestrator's kernel is
  // settled first; it equals only itself.
  if (isOrchestratorKernel() || other.isOrchestratorKernel()) {
    return isOrchestratorKernel() == other.isOrchestratorKernel();
  }
  return *device_ == *other.device_;
}

}  // namespace detail

vorlix_capnp::DeviceInterface toCapnp(DeviceInterface interface) {
  switch (interface) {
    case DeviceInterface::none:
      return vorlix_capnp::DeviceInterface::NONE;
    case DeviceInterface::USB:
      return vorlix_capnp::DeviceInterface::USB;
    case DeviceInterface::GbE1:
      return vorlix_capnp::DeviceInterface::IP;
    case DeviceInterface::PCIe:
      return vorlix_capnp::DeviceInterface::PCIE;
    // Other interfaces are sent as UNKNOWN rather than refused.
    default:
      return vorlix_capnp::DeviceInterface::UNKNOWN;
  }
}

ClientWireProtocol fromCapnp(vorlix_capnp::ClientWireProtocol protocol) {
  switch (protocol) {
    case vorlix_capnp::ClientWireProtocol::BINMSG:
      return ClientWireProtocol::binmsg;
    case vorlix_capnp::ClientWireProtocol::CAPNP:
      return ClientWireProtocol::capnp;
  }
  // A Cap'n Proto enum can carry a number the schema does not list, such as 7, and then no case
  // matches.
  VORLIX_THROW(QZException("Unknown client wire protocol"));
}

KernelDescriptor fromCapnp(vorlix_capnp::KernelDescriptor::Reader descriptor) {
  return KernelDescriptor{descriptor.getHost().cStr(), descriptor.getPort(), fromCapnp(descriptor.getProtocol()),
                          descriptor.getSessionProtocolVersion()};
}

}  // namespace vorlix
