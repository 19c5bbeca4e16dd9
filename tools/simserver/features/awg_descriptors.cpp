// What a precompensation advisor reads of a device's AWGs: the waveform
// descriptor list of each AWG core (a vector whose bytes are a JSON text), a few
// waves per core, and a sample clock that can be written, so that tests can
// change the rate the device reports.
#include "simserver/features/feature.h"

namespace vorlix::simserver {

namespace {

constexpr int kCores = 5;
constexpr int kWavesPerCore = 4;
// The element type of a text vector.
constexpr uint32_t kAsciiz = 6;

class AwgDescriptors : public Feature {
 public:
  void addNodes(SimNodeTree& tree, const DeviceSpec& device) override {
    const std::string base = "/" + device.serial;
    if (SimNode* clock = tree.find(base + "/system/clocks/sampleclock/freq")) clock->readOnly = false;
    for (int core = 0; core < kCores; ++core) {
      const std::string waveform = base + "/awgs/" + std::to_string(core) + "/waveform";
      SimNode descriptors;
      descriptors.kind = NodeKind::vector;
      descriptors.elementType = kAsciiz;
      descriptors.bytes = R"({"waveforms":[]})";
      tree.add(waveform + "/descriptors", descriptors);
      for (int w = 0; w < kWavesPerCore; ++w) {
        if (tree.find(waveform + "/waves/" + std::to_string(w)) != nullptr) continue;
        SimNode wave;
        wave.kind = NodeKind::vector;
        tree.add(waveform + "/waves/" + std::to_string(w), wave);
      }
    }
  }
};

}  // namespace

FeatureInfo awgDescriptorsFeature() {
  return {"awg descriptors", {},
          [](SimServer&) -> std::unique_ptr<Feature> { return std::make_unique<AwgDescriptors>(); }};
}

}  // namespace vorlix::simserver
