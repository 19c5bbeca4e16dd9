// AWG device properties: what an instrument type and sequencer type mean to the
// compile driver and the upload (generation, node-path templates with $device$
// and $index$, largest accepted image, load address, sample format). Pure
// functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "compiler/frame/awg_compiler_config.h"
#include "foundation/awg_target.h"
#include "foundation/device_type.h"

namespace vorlix {
namespace detail {

struct AwgDeviceProps {
  compiler::AwgDeviceType awgDeviceType;
  std::string elfDataNode;
  std::string elfProgressNode;
  std::string enableNode;
  uint32_t maxElfSize;
  uint32_t baseAddress;
  compiler::SampleFormat sampleFormat;
  bool directWavePlay;
  std::string revisionNode;
};

// The properties of a device of the type and sequencer type. QZException 0x801F
// with unsupportedDeviceMessage's text when it has no AWG target.
AwgDeviceProps makeAwgDeviceProps(const DeviceType& deviceType, const AwgSequencerType& sequencerType);

}  // namespace detail

// The properties of one AWG generation; options matter to Pralo only ("ME"
// raises the largest image). QZException 0x801F for any other value.
detail::AwgDeviceProps awgDevicePropsFor(compiler::AwgDeviceType type, const DeviceOptions& options);

// The generation of a type code (0 when it has none).
compiler::AwgDeviceType awgDeviceTypeOf(DeviceTypeCode code, detail::AwgSequencerType sequencerType);

// "Unsupported device or sequencer type (<type>, sequencer: auto|QA|SG|unknown)."
std::string unsupportedDeviceMessage(DeviceTypeCode code, detail::AwgSequencerType sequencerType);

}  // namespace vorlix
