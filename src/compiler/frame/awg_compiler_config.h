// AWGCompilerConfig: the options of one compilation, filled by the caller (the
// compile entry or the AWG module) and read by the compile driver and every
// compiler stage. The caller keeps it alive for the whole compilation.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "compiler/frame/device_constants.h"

namespace vorlix::compiler {

// Raw sample encoding of the waves of a generation.
enum class SampleFormat : int32_t {
  fiorel = 0,     // device types 1 and 4
  brastow16 = 1,  // device types 2, 16 and 32
  ondrel = 2,     // device type 8
};

struct AWGCompilerConfig {
  AwgDeviceType deviceType = AwgDeviceType::VeskLI;
  SampleFormat sampleFormat = SampleFormat::fiorel;
  double sampleRate = std::numeric_limits<double>::quiet_NaN();  // NaN: not given
  uint32_t baseAddress = 0;        // program load address and wave memory start
  uint32_t maxElfSize = 0;         // largest image the instrument accepts (0: not known); bounds a waveform
  uint16_t waveChannels = 2;       // channel limit of the play built-ins
  uint16_t auxWaveChannels = 4;    // channel limit of the auxiliary play built-ins
  bool directWavePlay = false;     // play from wave memory; with fifoPlay: FIFO allocation
  bool fifoPlay = false;           // FIFO play mode
  uint64_t groupedCores = 1;       // cores one program drives
  uint64_t awgIndex = 0;           // index of the sequencer on the device
  uint64_t coreIndex = 0;          // index of this core in its group; below groupedCores
  std::vector<std::string> deviceOptions;
  uint64_t optimizerFlags = 255;   // optimiser pass mask
  uint32_t dumpFlags = 0;          // debug listings on standard output
  uint64_t maxUnrollIterations = 0x20000;
  bool sourceComments = false;     // source line as comment on the first instruction of a line
  bool timingAnalysis = false;
  bool compressSections = false;
  uint64_t waveCacheSize = 0;
  std::string waveCacheDirectory;
};

}  // namespace vorlix::compiler
