#include "compiler/builtins/waveform_generator.h"

namespace vorlix::compiler {

WaveformGenerator::WaveformGenerator(std::shared_ptr<Wavetable> wavetable, Warning warning)
    : wavetable_(std::move(wavetable)), warning_(std::move(warning)) {}

void WaveformGenerator::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  cancelCallback_ = std::move(callback);
}

}  // namespace vorlix::compiler
