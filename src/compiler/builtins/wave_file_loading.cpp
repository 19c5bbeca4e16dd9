#include "compiler/builtins/wave_file_loading.h"

namespace vorlix::compiler {

thread_local StandInHook waveFileStandIn;

void loadWaveformFile(CachedParser& /*parser*/, Waveform& /*waveform*/, AwgDeviceType /*deviceType*/) {
  callStandInHook(waveFileStandIn, "loadWaveformFile");
}

}  // namespace vorlix::compiler
