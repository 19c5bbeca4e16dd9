#include "compiler/builtins/wavetable.h"

namespace vorlix::compiler {

thread_local StandInHook Wavetable::standIn;

Wavetable::Wavetable(const DeviceConstants& /*constants*/, uint32_t /*baseAddress*/, uint64_t /*cacheSize*/,
                     std::string /*cacheFolder*/) {}

void Wavetable::setMessageCallback(MessageCallback callback) { messageCallback_ = std::move(callback); }

void Wavetable::setCancelCallback(std::weak_ptr<CancelCallback> callback) { cancelCallback_ = std::move(callback); }

void Wavetable::setUsedWaveforms(const std::vector<std::shared_ptr<Waveform>>& /*waveforms*/) {
  callStandInHook(standIn, "setUsedWaveforms");
}

void Wavetable::assignWaveIndexImplicit() { callStandInHook(standIn, "assignWaveIndexImplicit"); }

void Wavetable::alignWaveformSizes() { callStandInHook(standIn, "alignWaveformSizes"); }

void Wavetable::assignWaveformAllocationSizes() { callStandInHook(standIn, "assignWaveformAllocationSizes"); }

void Wavetable::allocate(bool /*fifo*/, bool /*directWaveIndexing*/) { callStandInHook(standIn, "allocate"); }

}  // namespace vorlix::compiler
