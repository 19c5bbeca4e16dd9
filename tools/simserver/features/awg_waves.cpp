// The waveform memory of a device's arbitrary waveform generator: vector nodes that
// take vector writes block by block and send their value back in blocks.
#include "simserver/features/feature.h"

namespace vorlix::simserver {

namespace {

constexpr int kWaves = 2;

class AwgWaves : public Feature {
 public:
  void addNodes(SimNodeTree& tree, const DeviceSpec& device) override {
    for (int w = 0; w < kWaves; ++w) {
      SimNode wave;
      wave.kind = NodeKind::vector;
      tree.add("/" + device.serial + "/awgs/0/waveform/waves/" + std::to_string(w), wave);
    }
  }
};

}  // namespace

FeatureInfo awgWavesFeature() {
  return {"awg waves", {}, [](SimServer&) -> std::unique_ptr<Feature> { return std::make_unique<AwgWaves>(); }};
}

}  // namespace vorlix::simserver
