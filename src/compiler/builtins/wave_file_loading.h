// Reading the samples of a file waveform (a text wave file registered with
// Wavetable::addWaveformFile) through the waveform cache. A stand-in until the
// wave-file loading is built: it reads nothing and leaves the waveform as it is.
// Used by the compiling thread.
#pragma once

#include <cstdint>

#include "compiler/frame/stand_in.h"

namespace vorlix::compiler {

class CachedParser;
struct Waveform;
enum class AwgDeviceType : uint32_t;

// Fills the waveform's samples, markers, channels and length from its file.
// Throws CsvException for a file it cannot read. The stand-in calls
// waveFileStandIn ("loadWaveformFile") and nothing else.
void loadWaveformFile(CachedParser& parser, Waveform& waveform, AwgDeviceType deviceType);

extern thread_local StandInHook waveFileStandIn;

}  // namespace vorlix::compiler
