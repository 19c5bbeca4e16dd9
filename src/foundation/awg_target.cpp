/*
 * Looks up the AWG target in a single stateless switch; the sequencer type is consulted for just
 * one device type.
 */
#include "foundation/awg_target.h"

namespace vorlix {

uint32_t awgTargetOfType(DeviceTypeCode code, detail::AwgSequencerType sequencerType) noexcept {
  switch (code) {
    case DeviceTypeCode::Vesk:
    case DeviceTypeCode::VeskLI:
    case DeviceTypeCode::VeskAWG:
    case DeviceTypeCode::VeskIA:
      return 1;
    case DeviceTypeCode::VeskQA:
      return 4;
    case DeviceTypeCode::Pralo4:
    case DeviceTypeCode::Pralo8:
      return 2;
    case DeviceTypeCode::DorvanQA2:
    case DeviceTypeCode::DorvanQA4:
      return 8;
    case DeviceTypeCode::DorvanSG4:
    case DeviceTypeCode::DorvanSG8:
      return 16;
    case DeviceTypeCode::DorvanQC:
      if (sequencerType == detail::AwgSequencerType::qa) return 8;
      if (sequencerType == detail::AwgSequencerType::sg) return 32;
      // The automatic setting ends here too, so a caller must name qa or sg to get a target for
      // this type.
      return 0;
    default:
      return 0;
  }
}

}  // namespace vorlix
