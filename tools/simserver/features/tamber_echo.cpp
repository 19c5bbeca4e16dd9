// The older Tamber server's echo: a value written to "/devN/status/echowrite" comes
// back in the read-only "/devN/status/echoread", which clients use to learn that the
// device has taken everything written before.
#include "simserver/features/feature.h"

#include "simserver/sim_server.h"

namespace vorlix::simserver {

namespace {

class TamberEcho : public Feature {
 public:
  explicit TamberEcho(SimServer& server) : server_(server), options_(server.options()) {}

  void addNodes(SimNodeTree& tree, const DeviceSpec& device) override {
    if (!options_.tamber) return;
    tree.add("/" + device.serial + "/status/echowrite", integerNode(0));
    tree.add("/" + device.serial + "/status/echoread", integerNode(0, true));
  }

  void afterSet(const SetRequest& set) override {
    if (!options_.tamber || options_.faults.silentEcho || set.node.kind != NodeKind::integer ||
        !pathEndsWith(set.path, "/status/echowrite")) {
      return;
    }
    // Called with the tree locked, by the session that holds it.
    if (SimNode* echo = server_.tree().find(set.path.substr(0, set.path.size() - 5) + "read")) {
      echo->integer = set.node.integer;
      ++echo->changeCount;
    }
  }

 private:
  SimServer& server_;
  const SimServerOptions& options_;
};

}  // namespace

FeatureInfo tamberEchoFeature() {
  return {"tamber echo", {},
          [](SimServer& server) -> std::unique_ptr<Feature> { return std::make_unique<TamberEcho>(server); }};
}

}  // namespace vorlix::simserver
