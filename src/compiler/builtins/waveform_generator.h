// The waveform functions of the language. A stand-in so far: it holds its
// wavetable and cancel callback only. One per Compiler, used by its thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace vorlix::compiler {

class CancelCallback;
class Wavetable;

class WaveformGenerator {
 public:
  using Warning = std::function<void(const std::string&)>;

  WaveformGenerator(std::shared_ptr<Wavetable> wavetable, Warning warning);

  void setCancelCallback(std::weak_ptr<CancelCallback> callback);
  const std::weak_ptr<CancelCallback>& cancelCallback() const noexcept { return cancelCallback_; }

 private:
  std::shared_ptr<Wavetable> wavetable_;
  Warning warning_;
  std::weak_ptr<CancelCallback> cancelCallback_;
};

}  // namespace vorlix::compiler
