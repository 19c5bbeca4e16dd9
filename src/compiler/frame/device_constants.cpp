/*
 * Supplies the limits of each device type and the size arithmetic built on them. The constants are
 * layered: veskConstants() gives a full set, newerConstants() changes part of it, and
 * getDeviceConstants() adds what is special to one device. A value changed in a lower layer
 * therefore reaches every device that does not override it.
 */
#include "compiler/frame/device_constants.h"

#include <algorithm>

#include "foundation/qz_exception.h"

namespace vorlix::compiler {
namespace {

// The two generations of the older instruments (lock-in and quantum analyzer).
DeviceConstants veskConstants(AwgDeviceType type) {
  // Designated initializers must follow the order in which the struct declares its fields.
  return DeviceConstants{
      .deviceType = type,
      .fifoPlayModeRequired = false,
      .minBitstreamRevision = 38322,
      .waveMemorySize = 131072,
      .cacheGranularity = 32,
      .wavePageSize = 4096,
      .pagesPerWaveform = 4,
      .pagesPerWaveformFifo = 2,
      .reservedCountA = 16,
      .waveformAlignment = 64,
      .registerCount = 16,
      .userRegisterCount = 1024,
      .clockPeriodPs = 4444,
      .waitOverheadCycles = 6,
      .minPlayLength = 16,
      .waveformGranularity = 8,
      .minDigTriggerWaveformLength = 0,
      .minIndexedWaveformLength = 16,
      .bitsPerSample = 16,
      .counterCount = 0,
      .instructionMemorySize = 1024,
      .maxWaveforms = 16000,
      .userRegReadSelect = 0,
      .sampleClock = 1.8e9,
      .tableIndexBits = 0,
      .oscPhaseResetValue = 0,
      .directWaveIndexing = false,
      .oscillatorCount = 0,
      .schedulePlayFlag = false,
  };
}

// What the newer generations share; each then changes its own fields.
DeviceConstants newerConstants(AwgDeviceType type) {
  // Fields not assigned below, such as registerCount, keep the older value.
  DeviceConstants c = veskConstants(type);
  c.cacheGranularity = 64;
  c.clockPeriodPs = 3333;
  c.minPlayLength = 32;
  c.waveformGranularity = 16;
  c.minDigTriggerWaveformLength = 128;
  c.minIndexedWaveformLength = 32;
  c.counterCount = 2;
  c.instructionMemorySize = 16384;
  c.userRegReadSelect = 1165;
  c.sampleClock = 2.0e9;
  c.tableIndexBits = 10;
  c.directWaveIndexing = true;
  return c;
}

}  // namespace

std::string awgDeviceTypeName(AwgDeviceType type) {
  switch (type) {
    case AwgDeviceType::VeskLI:
      return "VeskLI";
    case AwgDeviceType::Pralo:
      return "Pralo";
    case AwgDeviceType::VeskQA:
      return "VeskQA";
    case AwgDeviceType::DorvanQA:
      return "DorvanQA";
    case AwgDeviceType::DorvanSG:
      return "DorvanSG";
    case AwgDeviceType::DorvanQC:
      return "DorvanQC (SG)";
  }
  // Reached only by a value outside the enumerators, which gets an empty name, whereas
  // getDeviceConstants() throws for it.
  return {};
}

DeviceConstants getDeviceConstants(AwgDeviceType type) {
  switch (type) {
    case AwgDeviceType::VeskLI:
    case AwgDeviceType::VeskQA:
      return veskConstants(type);
    case AwgDeviceType::Pralo: {
      DeviceConstants c = newerConstants(type);
      c.fifoPlayModeRequired = true;
      c.minBitstreamRevision = 68463;
      c.waveMemorySize = 1048576;
      c.sampleClock = 2.4e9;
      c.oscPhaseResetValue = 5;
      return c;
    }
    case AwgDeviceType::DorvanQA: {
      DeviceConstants c = newerConstants(type);
      c.minBitstreamRevision = 68491;
      c.waveMemorySize = 1048576;
      c.oscillatorCount = 1;
      return c;
    }
    case AwgDeviceType::DorvanSG:
    case AwgDeviceType::DorvanQC: {
      DeviceConstants c = newerConstants(type);
      c.minBitstreamRevision = 68466;
      c.waveMemorySize = 393216;
      c.pagesPerWaveform = 104;
      // Returns to 16 after newerConstants() raised it to 32.
      c.minIndexedWaveformLength = 16;
      c.instructionMemorySize = 32768;
      c.tableIndexBits = 12;
      c.oscPhaseResetValue = 3;
      c.oscillatorCount = 8;
      c.schedulePlayFlag = true;
      return c;
    }
  }
  VORLIX_THROW(QZAWGCompilerException("Instantiated compiler for unsupported device type"));
}

uint64_t waveformSizeBytes(uint32_t channels, uint64_t length, uint64_t minLength, const DeviceConstants& constants) {
  // Leaves before minLength could give an empty waveform a size.
  if (length == 0) {
    return 0;
  }
  const uint64_t granularity = constants.waveformGranularity;
  // Rounds up to the granularity and then applies the minimum. With granularity 16 and minLength
  // 32, a length of 17 gives 32 and 33 gives 48; two channels of 48 samples at 16 bits take 192
  // bytes. The granularity must not be zero.
  const uint64_t rounded = std::max((length + granularity - 1) / granularity * granularity, minLength);
  // Adding 7 rounds a partly used byte up.
  return (rounded * channels * constants.bitsPerSample + 7) / 8;
}

uint64_t maxWaveformBytes(const DeviceConstants& constants, uint32_t baseAddress, uint64_t imageLimit) {
  if (constants.deviceType == AwgDeviceType::DorvanSG || constants.deviceType == AwgDeviceType::DorvanQC) {
    return constants.waveMemorySize;
  }
  // Computed in 64 bits, as the full 4 GiB at base address 0 would not fit in 32.
  const uint64_t addressSpace = (uint64_t{1} << 32) - baseAddress;
  // An image limit of 0 means no limit.
  if (imageLimit == 0) {
    return addressSpace;
  }
  // The inner minimum keeps the unsigned subtraction from wrapping: an image limit below the
  // overhead leaves 0 bytes.
  return std::min(addressSpace, imageLimit - std::min(imageLimit, kLeastImageOverheadBytes));
}

}  // namespace vorlix::compiler
