// Demodulator time constants: a device realises none shorter than its
// "system/properties/mintimeconstant", so a shorter request is raised to it (a
// synchronous set answers with the value applied).
#include <algorithm>

#include "simserver/features/feature.h"
#include "simserver/sim_server.h"

namespace vorlix::simserver {

namespace {

class TimeConstantLimit : public Feature {
 public:
  explicit TimeConstantLimit(SimServer& server) : server_(server) {}

  void checkSet(SetRequest& set) override {
    if (set.node.kind != NodeKind::real || !pathEndsWith(set.path, "/timeconstant") ||
        set.path.find("/demods/") == std::string::npos) {
      return;
    }
    const SimNode* shortest = server_.tree().find("/" + serialOfPath(set.path) + "/system/properties/mintimeconstant");
    if (shortest != nullptr) set.value = std::max(set.number(), shortest->real);
  }

 private:
  SimServer& server_;
};

}  // namespace

FeatureInfo timeConstantLimitFeature() {
  return {"timeConstantLimit", {}, [](SimServer& server) -> std::unique_ptr<Feature> {
            return std::make_unique<TimeConstantLimit>(server);
          }};
}

}  // namespace vorlix::simserver
