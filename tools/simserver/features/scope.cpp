// The scope of a device: a subscribed scope wave node streams shots while the scope
// is enabled, as `SimServerOptions::scope` describes them (see scope_stream.h);
// --scope-shots sets how many each subscription sends, whole records too.
#include <chrono>
#include <limits>
#include <map>

#include "simserver/features/feature.h"
#include "simserver/scope_stream.h"
#include "simserver/sim_server.h"

namespace vorlix::simserver {

namespace {

// Sends scope shots to the subscribers of a device's wave node. Scope adds that node and its
// enable switch to a device, and the sessions it opens do the streaming: subscribe gives a path
// its own State, tick turns a State that is due into frames, and unsubscribe drops it. Pace,
// numbering and the shot limit are thus kept per path, while the options are read from the server
// on every tick.
class ScopeSession : public FeatureSession {
 public:
  explicit ScopeSession(SimServer& server) : server_(server) {}

  bool subscribe(const std::string& path, const SimNode& node) override {
    if (node.kind != NodeKind::scopeWave) return false;
    State state;
    state.next = std::chrono::steady_clock::now();
    state.sequence = server_.options().scope.firstSequence;
    state.frameCounter = server_.options().scope.firstFrameNumber;
    // Subscribing again to the same path replaces its State, so the shot count and the numbering
    // start over.
    states_[path] = state;
    return true;
  }

  void unsubscribe(const std::string& path) override { states_.erase(path); }

  void tick(std::vector<OutFrame>& out) override {
    const ScopeStreamOptions& options = server_.options().scope;
    for (auto& [path, state] : states_) {
      // The switch is the sibling of the wave node: "/dev1/scopes/0/wave" loses its last four
      // characters and becomes "/dev1/scopes/0/enable". A missing or zero switch skips the path
      // without touching its State, so the shots left are still sent once it is on.
      const SimNode* enable = server_.tree().find(path.substr(0, path.size() - std::string("wave").size()) + "enable");
      if (!enable || enable->integer == 0) continue;
      const auto now = std::chrono::steady_clock::now();
      if (now < state.next || (options.shots != 0 && state.shotsSent >= options.shots)) continue;
      // Counted from now and not from the old due time, so a late tick delays the next shot
      // instead of sending several to catch up.
      state.next = now + options.interval;
      for (auto& payload : buildScopeShot(path, options, state.sequence, server_.nowTicks(), state.frameCounter)) {
        out.push_back({MessageType::Value, 0, std::move(payload)});
      }
      ++state.shotsSent;
      // With at most one frame in total the counter advances by packet and is kept to 24 bits:
      // 0xFFFFFF plus 1 gives 0. Otherwise the sequence moves on by one per shot.
      if (options.totalFrames <= 1) {
        state.frameCounter = (state.frameCounter + options.framesPerPacket) & 0xFFFFFFu;
      } else {
        ++state.sequence;
      }
    }
  }

 private:
  struct State {
    std::chrono::steady_clock::time_point next;
    uint32_t shotsSent = 0;
    uint32_t sequence = 1;
    uint32_t frameCounter = 0;
  };
  SimServer& server_;
  std::map<std::string, State> states_;
};

class Scope : public Feature {
 public:
  explicit Scope(SimServer& server) : server_(server) {}

  void addNodes(SimNodeTree& tree, const DeviceSpec& device) override {
    SimNode wave;
    wave.kind = NodeKind::scopeWave;
    wave.readOnly = true;
    tree.add("/" + device.serial + "/scopes/0/wave", wave);
    tree.add("/" + device.serial + "/scopes/0/enable", integerNode(1));
  }

  std::unique_ptr<FeatureSession> openSession(uint64_t /*session*/) override {
    return std::make_unique<ScopeSession>(server_);
  }

 private:
  SimServer& server_;
};

}  // namespace

FeatureInfo scopeFeature() {
  return {"scope",
          {{"--scope-shots", "N", "shots each subscription of a scope wave sends (0: without end; default 1)",
            [](SimServerOptions& options, const std::string& argument, bool) {
              uint64_t shots = 0;
              // The bound is the largest uint32_t, so the cast below loses nothing.
              if (!parseUnsigned(argument, std::numeric_limits<uint32_t>::max(), shots)) return false;
              options.scope.shots = static_cast<uint32_t>(shots);
              return true;
            }}},
          [](SimServer& server) -> std::unique_ptr<Feature> { return std::make_unique<Scope>(server); }};
}

}  // namespace vorlix::simserver
