// The AWG sequencer generation an instrument type carries: the target the
// sequencer compiler and the AWG device classes work with. One table serves the
// AWG module (which reads the type from the device) and the compile driver
// (which is given it). Pure functions; any thread.
#pragma once

#include <cstdint>

#include "foundation/device_type.h"

namespace vorlix {
namespace detail {

// Which sequencer of a device that has two the AWG module aims at (its
// "sequencertype" parameter). Other values are passed on unchecked.
enum class AwgSequencerType : uint32_t {
  automatic = 0,
  qa = 1,
  sg = 2,
};

}  // namespace detail

// The AWG target of a type code: 1 Vesk lock-in, 2 Pralo, 4 Vesk quantum
// analyzer, 8 Dorvan quantum analyzer, 16 Dorvan signal generator, 32 the
// signal-generator part of DorvanQC; 0 for a type without an AWG target. The
// sequencer type matters only for DorvanQC (qa 8, sg 32, anything else 0).
uint32_t awgTargetOfType(DeviceTypeCode code, detail::AwgSequencerType sequencerType) noexcept;

}  // namespace vorlix
