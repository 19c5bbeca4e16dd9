// The nodes that saving and loading device settings touch beyond the basics, for
// devices of the Lorn family: the automatic functions that a load switches off
// first (signal output autorange, external references, and by option the PID and
// PLL controllers and the impedance analyser), and a few user-data nodes of
// every value kind a settings file holds (byte, text and double vectors, a wide
// integer). Vector nodes keep the element type of their last write.
#include "simserver/features/feature.h"

namespace vorlix::simserver {

namespace {

constexpr int kExtRefs = 2;
constexpr int kSignalOutputs = 2;

class DeviceSettingsNodes : public Feature {
 public:
  void addNodes(SimNodeTree& tree, const DeviceSpec& device) override {
    if (device.type.rfind("Lorn", 0) != 0) return;
    const std::string base = "/" + device.serial;
    for (int i = 0; i < kSignalOutputs; ++i) tree.add(base + "/sigouts/" + std::to_string(i) + "/autorange", integerNode(0));
    for (int i = 0; i < kExtRefs; ++i) {
      const std::string extref = base + "/extrefs/" + std::to_string(i);
      tree.add(extref + "/demodselect", integerNode(0));
      tree.add(extref + "/enable", integerNode(0));
    }
    if (device.hasOption("PID")) {
      tree.add(base + "/pids/0/enable", integerNode(0));
      tree.add(base + "/pids/0/p", realNode(1.0));
      for (const char* name : {"/autobw", "/autocoeff", "/enable"}) tree.add(base + "/plls/0" + name, integerNode(0));
    }
    if (device.hasOption("IA")) tree.add(base + "/imps/0/enable", integerNode(0));

    const std::string user = base + "/system/userdata";
    for (const char* name : {"/bytes", "/label", "/values"}) {
      SimNode vector;
      vector.kind = NodeKind::vector;
      tree.add(user + name, vector);
    }
    tree.add(user + "/widecount", integerNode(0));
  }
};

}  // namespace

FeatureInfo deviceSettingsFeature() {
  return {"device settings", {}, [](SimServer&) -> std::unique_ptr<Feature> {
            return std::make_unique<DeviceSettingsNodes>();
          },
          "Lorn types: signal output autorange, external references, user data; with PID a PID and a PLL, with IA imps/0/enable"};
}

}  // namespace vorlix::simserver
