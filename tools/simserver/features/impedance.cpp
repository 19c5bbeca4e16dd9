// The impedance analyser of LornIA and TamberLI devices with option IA: the
// nodes that the impedance module reads and writes around a compensation
// (terminal mode, input and demodulator selection, automatic ranging,
// compensation sources, compensation delays of Lorn devices). They hold what is
// written and change nothing else.
// "system/properties/maxfreq" and, for Lorn devices, "system/boardrevisions/0"
// come from other features; --node sets their start values.
#include "simserver/features/feature.h"

namespace vorlix::simserver {

namespace {

class ImpedanceNodes : public Feature {
 public:
  void addNodes(SimNodeTree& tree, const DeviceSpec& device) override {
    if (!device.hasOption("IA") || (device.type != "LornIA" && device.type != "TamberLI")) return;
    const std::string imps = "/" + device.serial + "/imps/0";
    for (const char* name : {"/enable", "/mode", "/auto/inputrange", "/auto/bw", "/calib/internal/enable",
                             "/calib/user/enable", "/voltage/inputselect", "/current/inputselect", "/voltage/invert",
                             "/current/invert", "/current/demodselect", "/output/demod", "/output/select"}) {
      tree.add(imps + name, integerNode(0));
    }
    tree.add(imps + "/voltage/demodselect", integerNode(1));
    const std::string system = "/" + device.serial + "/system";
    tree.add(system + "/impedance/filter", integerNode(0));
    tree.add(system + "/impedance/application", integerNode(1));
    if (device.type.rfind("Lorn", 0) == 0) {
      tree.add(system + "/compdelay/delays/0", realNode(0.0));
      tree.add(system + "/compdelay/delays/1", realNode(0.0));
    }
  }
};

}  // namespace

FeatureInfo impedanceFeature() {
  return {"impedance", {}, [](SimServer&) -> std::unique_ptr<Feature> { return std::make_unique<ImpedanceNodes>(); },
          "LornIA and TamberLI with option IA: the impedance unit imps/0"};
}

}  // namespace vorlix::simserver
