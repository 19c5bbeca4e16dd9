#include "compiler/builtins/wavetable.h"

#include "compiler/builtins/signal.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/error_messages.h"

namespace vorlix::compiler {
namespace {

void copySignal(Waveform& waveform, const Signal& signal) {
  waveform.samples = signal.samples;
  waveform.markers = signal.markers;
  waveform.marker_bits = signal.channelMarkerBits;
  waveform.channels = signal.channels;
  waveform.isPlaceholder = signal.isPlaceholder;
  waveform.length = signal.length;
}

}  // namespace

thread_local StandInHook Wavetable::standIn;

void Waveform::materialize() {
  if (isPlaceholder) {
    const size_t count = static_cast<size_t>(channels) * length;
    if (samples.size() < count) samples.resize(count, 0.0);
    if (markers.size() < count) markers.resize(count, 0);
  }
}

Wavetable::Wavetable(const DeviceConstants& /*constants*/, uint32_t /*baseAddress*/, uint64_t /*cacheSize*/,
                     std::string /*cacheFolder*/) {}

void Wavetable::setMessageCallback(MessageCallback callback) { messageCallback_ = std::move(callback); }

void Wavetable::setCancelCallback(std::weak_ptr<CancelCallback> callback) { cancelCallback_ = std::move(callback); }

std::shared_ptr<Waveform> Wavetable::getWaveform(const std::string& name) const {
  const auto found = nameIndex_.find(name);
  return found == nameIndex_.end() ? nullptr : waveforms_[found->second];
}

bool Wavetable::exists(const std::string& name) const { return nameIndex_.count(name) != 0; }

uint64_t Wavetable::getLength(const std::string& name) const {
  const std::shared_ptr<Waveform> waveform = getWaveform(name);
  if (!waveform) {
    throw WavetableException(ErrorMessages::format(225, name));
  }
  if (!waveform->initialised()) {
    throw WavetableException(ErrorMessages::format(226));
  }
  return waveform->length;
}

std::string Wavetable::makeName(const std::string& text) {
  return "__" + text + "_" + std::to_string(currentLine) + "_" + std::to_string(nameCounter_++);
}

std::shared_ptr<Waveform> Wavetable::registerWaveform(std::shared_ptr<Waveform> waveform) {
  nameIndex_.emplace(waveform->name, waveforms_.size());
  waveforms_.push_back(waveform);
  return waveform;
}

std::shared_ptr<Waveform> Wavetable::newWaveform(const std::string& name) {
  auto waveform = std::make_shared<Waveform>();
  waveform->name = makeName(name);
  return registerWaveform(std::move(waveform));
}

std::shared_ptr<Waveform> Wavetable::addWaveform(const std::shared_ptr<Waveform>& source) {
  auto copy = std::make_shared<Waveform>(*source);
  copy->name = makeName(source->name);
  copy->useCount = 1;
  copy->modified = false;
  copy->play_config = 0;
  return registerWaveform(std::move(copy));
}

std::shared_ptr<Waveform> Wavetable::addGenerated(const Signal& signal, const std::string& functionName,
                                                  const std::vector<Value>& arguments) {
  auto waveform = std::make_shared<Waveform>();
  waveform->name = makeName(functionName);
  copySignal(*waveform, signal);
  waveform->functionName = functionName;
  waveform->arguments = arguments;
  waveform->line = currentLine;
  return registerWaveform(std::move(waveform));
}

std::shared_ptr<Waveform> Wavetable::addWaveformData(const std::string& name, const Signal& signal) {
  auto waveform = std::make_shared<Waveform>();
  waveform->name = name;
  waveform->kind = 1;
  copySignal(*waveform, signal);
  return registerWaveform(std::move(waveform));
}

void Wavetable::setUsedWaveforms(const std::vector<std::shared_ptr<Waveform>>& /*waveforms*/) {
  callStandInHook(standIn, "setUsedWaveforms");
}

void Wavetable::assignWaveIndexImplicit() { callStandInHook(standIn, "assignWaveIndexImplicit"); }

void Wavetable::alignWaveformSizes() { callStandInHook(standIn, "alignWaveformSizes"); }

void Wavetable::assignWaveformAllocationSizes() { callStandInHook(standIn, "assignWaveformAllocationSizes"); }

void Wavetable::allocate(bool /*fifo*/, bool /*directWaveIndexing*/) { callStandInHook(standIn, "allocate"); }

}  // namespace vorlix::compiler
