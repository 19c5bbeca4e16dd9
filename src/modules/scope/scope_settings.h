// ScopeSettings: the scope module's settings, one field per module parameter,
// written by the parameter bindings and read live by the scope processors.
//
// Threads: owned by ScopeModule; written and read on the module thread only.
#pragma once

#include <cstdint>

namespace vorlix {

struct ScopeSettings {
  uint64_t historyLength = 100;      // "historylength"
  bool clearHistory = false;         // "clearhistory"
  int64_t records = 0;               // "records" (read-only)
  bool recordsChanged = false;
  int64_t error = 0;                 // "error" (read-only)
  bool errorChanged = false;
  double externalScaling = 1.0;      // "externalscaling"
  int32_t mode = 1;                  // "mode": 0, 2 pass-through, 1 moving average, 3 FFT
  bool lastReplace = false;          // "lastreplace"
  int64_t averagerWeight = 10;       // "averager/weight"
  bool averagerRestart = false;      // "averager/restart"
  int32_t resamplingMode = 0;        // "averager/resamplingmode": 0 linear, 1 PCHIP
  int32_t fftWindow = 0;             // "fft/window"
  bool fftPower = false;             // "fft/power"
  bool fftSpectralDensity = false;   // "fft/spectraldensity"
};

}  // namespace vorlix
