/*
 * Turns a device's type, looked up through the session, into its numeric code and AWG target; only
 * the target uses the sequencer type.
 */
#include "session/awg_device_family.h"

#include "session/device_type_lookup.h"

namespace vorlix {

std::pair<uint32_t, uint32_t> awgDeviceFamilyFromType(const std::string& device, ClientSession& session,
                                                      detail::AwgSequencerType sequencerType) {
  const DeviceTypeCode code = getDeviceType(session, device).getType();
  return {static_cast<uint32_t>(code), awgTargetOfType(code, sequencerType)};
}

}  // namespace vorlix
