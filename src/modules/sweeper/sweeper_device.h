// SweeperDevice: the general sweeper's record of one device of its sweep. The
// device-list reaction makes the records and fills serial, family, time base and
// frequency resolution; the sweep's preparation and loop fill the rest.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/device_type.h"

namespace vorlix {

struct SweeperDevice {
  // The time base of a device whose own is not known yet: 1 / 210 MHz.
  static constexpr double kDefaultTimeBase = 1.0 / 210e6;
  // 2^-48: the oscillator frequency step is twice the clock times this.
  static constexpr double kFrequencyStep = 1.0 / 281474976710656.0;

  std::string serial;
  DeviceFamily family = DeviceFamily::Tamber;
  bool isTamber = false;
  // Seconds per timestamp tick.
  double timeBase = kDefaultTimeBase;
  // Smallest oscillator frequency step in Hz.
  double frequencyResolution = 2.0 / kDefaultTimeBase * kFrequencyStep;
  // The swept node of this device, and whether its new value has been seen.
  std::string gridPath;
  bool frequencyConfirmed = false;
  uint64_t confirmTimestamp = 0;
  uint64_t autoSuppressHoldoff = 0;
};

}  // namespace vorlix
