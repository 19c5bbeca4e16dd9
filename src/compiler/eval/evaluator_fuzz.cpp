// Fuzzes the whole compilation of arbitrary source text through the stand-in
// stages after evaluation: every problem of a program must end as messages and a
// CompilerException, never as a crash. Unrolling is kept short so that nested
// loops stay quick.
#include <cstddef>
#include <cstdint>
#include <string>

#include "compiler/builtins/signal.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/compiler.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/device_constants.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlix::compiler;
  static const AWGCompilerConfig config = [] {
    AWGCompilerConfig fuzzed;
    fuzzed.maxUnrollIterations = 8;
    return fuzzed;
  }();
  static const DeviceConstants constants = getDeviceConstants(config.deviceType);
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto wavetable = std::make_shared<Wavetable>(constants, 0, 0, "");
  wavetable->addWaveformData("w4", Signal({0.1, 0.2, 0.3, 0.4}, 1), "w4.bin", 1);
  Compiler compiler(config, constants, wavetable);
  try {
    compiler.compile(text);
  } catch (const CompilerException&) {
    if (compiler.getMessages().empty()) __builtin_trap();  // a failed compilation always says why
  }
  return 0;
}
