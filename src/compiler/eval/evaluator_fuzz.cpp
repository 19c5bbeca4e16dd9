// Fuzzes the whole compilation of arbitrary source text through the stand-in
// stages after evaluation: every problem of a program must end as messages and a
// CompilerException, never as a crash. Unrolling is kept short so that nested
// loops stay quick.
//
// Input: one byte choosing the device type (each has its own constants and
// predefined names), then the source text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "compiler/builtins/signal.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/compiler.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/device_constants.h"

namespace {

using namespace vorlix::compiler;

constexpr AwgDeviceType kDeviceTypes[] = {AwgDeviceType::VeskLI,   AwgDeviceType::Pralo,    AwgDeviceType::VeskQA,
                                          AwgDeviceType::DorvanQA, AwgDeviceType::DorvanSG, AwgDeviceType::DorvanQC};

struct Device {
  AWGCompilerConfig config;
  DeviceConstants constants;
};

const Device& device(uint8_t choice) {
  static const std::vector<Device> devices = [] {
    std::vector<Device> made;
    for (const AwgDeviceType type : kDeviceTypes) {
      AWGCompilerConfig config;
      config.deviceType = type;
      config.sampleFormat = type == AwgDeviceType::VeskLI || type == AwgDeviceType::VeskQA ? SampleFormat::fiorel
                            : type == AwgDeviceType::DorvanQA                                ? SampleFormat::ondrel
                                                                                             : SampleFormat::brastow16;
      config.maxUnrollIterations = 8;
      made.push_back({config, getDeviceConstants(type)});
    }
    return made;
  }();
  return devices[choice % devices.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Device& chosen = device(data[0]);
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto wavetable = std::make_shared<Wavetable>(chosen.constants, 0, 0, "");
  wavetable->addWaveformData("w4", Signal({0.1, 0.2, 0.3, 0.4}, 1), "w4.bin", 1);
  wavetable->addWaveformData("w2", Signal({1.0, -1.0}, 1), "w2.bin", 1);
  Compiler compiler(chosen.config, chosen.constants, wavetable);
  try {
    compiler.compile(text);
  } catch (const CompilerException&) {
    if (compiler.getMessages().empty()) __builtin_trap();  // a failed compilation always says why
  }
  return 0;
}
