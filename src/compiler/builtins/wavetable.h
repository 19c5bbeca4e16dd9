// The program's waveforms: registered by the compile driver and the waveform
// functions, indexed, aligned and allocated in wave memory after scheduling. A
// stand-in so far (see frame/stand_in.h): it holds no waveforms. Shared between
// the compile driver and the Compiler; used by the compiling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compiler/frame/stand_in.h"

namespace vorlix::compiler {

class CancelCallback;
struct DeviceConstants;

// One waveform, shared by the wavetable, the evaluator's values and the scheduling
// nodes. So far only the fields the instruction builders touch.
struct Waveform {
  bool used = false;                 // marked for load: a play, table or load refers to it
  uint16_t channels = 0;             // number of channels
  std::vector<uint8_t> marker_bits;  // per channel: the marker bits it uses (bits 0 and 1)
  int32_t index = -1;                // wave index, -1 until one is assigned
  int32_t play_config = 0;           // packed play word, written while index is -1
};

class Wavetable {
 public:
  using MessageCallback = std::function<void(const std::string& text, int line)>;

  Wavetable(const DeviceConstants& constants, uint32_t baseAddress, uint64_t cacheSize, std::string cacheFolder);

  void setMessageCallback(MessageCallback callback);
  void setCancelCallback(std::weak_ptr<CancelCallback> callback);

  // The operations of the wavetable stage; each may throw WavetableException.
  void setUsedWaveforms(const std::vector<std::shared_ptr<Waveform>>& waveforms);
  void assignWaveIndexImplicit();
  void alignWaveformSizes();
  void assignWaveformAllocationSizes();
  void allocate(bool fifo, bool directWaveIndexing);

  int32_t currentLine = 0;  // line of the node being evaluated

  static thread_local StandInHook standIn;

 private:
  MessageCallback messageCallback_;
  std::weak_ptr<CancelCallback> cancelCallback_;
};

}  // namespace vorlix::compiler
