/*
 * Turns an instrument type and sequencer choice into the record that the compile and upload work
 * from. The type code and sequencer first become a generation number, and a zero there ends the
 * lookup with an exception. Otherwise one switch picks the limits, sample format and node paths,
 * built by one of two helpers for the two path layouts. Paths keep their $device$ and $index$
 * placeholders, so one record serves every device and core of the generation. No state is kept
 * between calls.
 */
#include "awg/awg_device_props.h"

#include "foundation/qz_exception.h"

namespace vorlix {

namespace {

constexpr uint32_t kOptionError = 0x801F;

// Here $index$ numbers a core under awgs, so the three paths are fixed and only the limits, the
// format and the revision node vary by caller.
detail::AwgDeviceProps awgCoreProps(compiler::AwgDeviceType type, uint32_t maxElfSize, uint32_t baseAddress,
                                    compiler::SampleFormat format, bool directWavePlay,
                                    const std::string& revisionNode) {
  return {type,       "/$device$/awgs/$index$/elf/data", "/$device$/awgs/$index$/elf/progress",
          "/$device$/awgs/$index$/enable", maxElfSize, baseAddress, format, directWavePlay, revisionNode};
}

// The channel text carries the $index$ placeholder itself: "sgchannels/$index$/awg" gives
// "/$device$/sgchannels/$index$/awg/elf/data". The load address is 0 for this whole layout.
detail::AwgDeviceProps channelProps(compiler::AwgDeviceType type, const std::string& channel,
                                    compiler::SampleFormat format, bool directWavePlay) {
  return {type,
          "/$device$/" + channel + "/elf/data",
          "/$device$/" + channel + "/elf/progress",
          "/$device$/" + channel + "/enable",
          0x80000000u,
          0,
          format,
          directWavePlay,
          "/$device$/system/fpgarevision"};
}

}  // namespace

detail::AwgDeviceProps awgDevicePropsFor(compiler::AwgDeviceType type, const DeviceOptions& options) {
  using compiler::AwgDeviceType;
  using compiler::SampleFormat;
  switch (type) {
    case AwgDeviceType::VeskLI:
    case AwgDeviceType::VeskQA:
      return awgCoreProps(type, 0x10000000u, 0xD0000000u, SampleFormat::fiorel, false,
                          "/$device$/system/fpgarevision");
    case AwgDeviceType::Pralo:
      return awgCoreProps(type, options.set.count(DeviceOption::ME) != 0 ? 0x80000000u : 0x10000000u,
                          0x80000000u, SampleFormat::brastow16, true, "/$device$/system/slaverevision");
    case AwgDeviceType::DorvanQA:
      return channelProps(type, "qachannels/$index$/generator", SampleFormat::ondrel, false);
    case AwgDeviceType::DorvanSG:
    case AwgDeviceType::DorvanQC:
      return channelProps(type, "sgchannels/$index$/awg", SampleFormat::brastow16, true);
  }
  // The switch has no default, so 0 and numbers outside the listed generations end up here.
  throw QZException("Unsupported AWG device type " + std::to_string(static_cast<uint32_t>(type)), kOptionError);
}

compiler::AwgDeviceType awgDeviceTypeOf(DeviceTypeCode code, detail::AwgSequencerType sequencerType) {
  return static_cast<compiler::AwgDeviceType>(awgTargetOfType(code, sequencerType));
}

std::string unsupportedDeviceMessage(DeviceTypeCode code, detail::AwgSequencerType sequencerType) {
  // Stays "unknown" for a value outside the enumerators, such as a cast 7.
  std::string word = "unknown";
  switch (sequencerType) {
    case detail::AwgSequencerType::automatic:
      word = "auto";
      break;
    case detail::AwgSequencerType::qa:
      word = "QA";
      break;
    case detail::AwgSequencerType::sg:
      word = "SG";
      break;
  }
  return "Unsupported device or sequencer type (" + toString(code) + ", sequencer: " + word + ").";
}

namespace detail {

AwgDeviceProps makeAwgDeviceProps(const DeviceType& deviceType, const AwgSequencerType& sequencerType) {
  const compiler::AwgDeviceType type = awgDeviceTypeOf(deviceType.getType(), sequencerType);
  // Checked before awgDevicePropsFor, whose own error would give just the number 0 instead of the
  // type and sequencer names.
  if (static_cast<uint32_t>(type) == 0) {
    throw QZException(unsupportedDeviceMessage(deviceType.getType(), sequencerType), kOptionError);
  }
  return awgDevicePropsFor(type, deviceType.getOptions());
}

}  // namespace detail
}  // namespace vorlix
