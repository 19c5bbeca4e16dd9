// The AWG cores of instruments with the option "AWG": per core an ELF data node
// (a vector taken in blocks), an ELF progress node (percent, read-only) and an
// enable node (an integer; a write pushes it to its subscribers as a timestamped
// integer), under the node branch of the instrument's generation. Pralo
// instruments add their channel grouping and slave revision. The group nodes of
// synchronised instruments are the multi-device sync feature's; a device's FIFO
// play node is made by a start value ("--node /dev1/raw/system/awg/fifoplay=1").
//
// --elf-progress MODE scripts what the progress node reports once an image is
// complete: "done" (100 at once, the default), "ramp:STEP" (up by STEP percent at
// every read) or "stall:P" (stays at P).
//
// Every write the server takes is recorded (awg_cores.h).
#include "simserver/features/awg_cores.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "simserver/features/feature.h"
#include "simserver/features/feature_registry.h"
#include "simserver/sim_server.h"

namespace vorlix::simserver {

namespace {

constexpr const char* kProgressOption = "--elf-progress";

struct CoreBranch {
  std::string prefix;  // below the device: "awgs/", "qachannels/", ...
  std::string suffix;  // between the index and "elf/...": "/", "/generator/", "/awg/"
  int count;
};

std::vector<CoreBranch> branchesOf(const std::string& type) {
  auto is = [&type](const char* prefix) { return type.rfind(prefix, 0) == 0; };
  if (type == "Pralo8") return {{"awgs/", "/", 4}};
  if (type == "Pralo4") return {{"awgs/", "/", 2}};
  if (type == "DorvanQC") return {{"qachannels/", "/generator/", 1}, {"sgchannels/", "/awg/", 6}};
  if (is("DorvanQA")) return {{"qachannels/", "/generator/", 4}};
  if (is("DorvanSG")) return {{"sgchannels/", "/awg/", 8}};
  if (is("Vesk")) return {{"awgs/", "/", 2}};
  return {};
}

struct ProgressScript {
  enum Mode { done, ramp, stall } mode = done;
  double value = 100;
};

bool parseProgress(const std::string& text, ProgressScript& script) {
  const auto colon = text.find(':');
  const std::string mode = text.substr(0, colon);
  if (mode == "done" && colon == std::string::npos) {
    script = {};
    return true;
  }
  if (colon == std::string::npos || (mode != "ramp" && mode != "stall")) return false;
  double value = 0;
  if (!parseReal(text.substr(colon + 1), value) || value < 0 || value > 100) return false;
  script.value = value;
  script.mode = mode == "ramp" ? ProgressScript::ramp : ProgressScript::stall;
  return true;
}

class AwgCores : public Feature {
 public:
  explicit AwgCores(SimServer& server) : server_(server) {
    if (const std::string* text = lastFeatureArgument(server.options(), kProgressOption)) {
      parseProgress(*text, script_);
    }
  }

  void addNodes(SimNodeTree& tree, const DeviceSpec& device) override {
    if (!device.hasOption("AWG")) return;
    const std::string base = "/" + device.serial + "/";
    for (const CoreBranch& branch : branchesOf(device.type)) {
      for (int i = 0; i < branch.count; ++i) {
        const std::string core = base + branch.prefix + std::to_string(i) + branch.suffix;
        SimNode data;
        data.kind = NodeKind::vector;
        data.elementType = 2;
        tree.add(core + "elf/data", data);
        tree.add(core + "elf/progress", realNode(0, true));
        tree.add(core + "enable", integerNode(0));
      }
    }
    if (device.type.rfind("Pralo", 0) == 0) {
      tree.add(base + "system/awg/channelgrouping", integerNode(0));
      tree.add(base + "system/slaverevision", integerNode(70000, true));
    }
  }

  void checkSet(SetRequest& set) override {
    if (set.node.kind == NodeKind::vector) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++blocks_[set.path];
    }
  }

  void afterSet(const SetRequest& set) override {
    AwgWrite write{set.path, {}, 0};
    if (set.node.kind == NodeKind::vector) {
      write.value = set.node.bytes;
    } else if (const auto* integer = std::get_if<int64_t>(&set.value)) {
      write.value = std::to_string(*integer);
    } else if (const auto* real = std::get_if<double>(&set.value)) {
      write.value = std::to_string(*real);
    } else if (const auto* text = std::get_if<std::string>(&set.value)) {
      write.value = *text;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (set.node.kind == NodeKind::vector) write.blocks = std::exchange(blocks_[set.path], 0);
      writes_.push_back(std::move(write));
    }
    if (set.node.kind == NodeKind::vector && pathEndsWith(set.path, "/elf/data")) {
      // Called with the tree locked.
      const std::string progress = set.path.substr(0, set.path.size() - 4) + "progress";
      if (SimNode* node = server_.tree().find(progress)) {
        node->real = script_.mode == ProgressScript::done ? 100.0 : script_.mode == ProgressScript::stall ? script_.value : 0.0;
        ++node->changeCount;
        std::lock_guard<std::mutex> lock(mutex_);
        if (script_.mode == ProgressScript::ramp) ramping_[progress] = true;
      }
    }
  }

  void beforeAccess(SimNodeTree& tree, const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = ramping_.find(path);
    if (found == ramping_.end() || !found->second) return;
    if (SimNode* node = tree.find(path)) {
      node->real = std::min(100.0, node->real + script_.value);
      found->second = node->real < 100.0;
    }
  }

  std::vector<AwgWrite> writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }

 private:
  SimServer& server_;
  ProgressScript script_;
  mutable std::mutex mutex_;
  std::vector<AwgWrite> writes_;
  std::map<std::string, uint64_t> blocks_;
  std::map<std::string, bool> ramping_;
  // Last: it goes first, before anything the registry may still ask for.
  FeatureRegistry<AwgCores>::Entry registered_{server_, *this};
};

}  // namespace

std::vector<AwgWrite> awgWrites(const SimServer& server) {
  return FeatureRegistry<AwgCores>::ask(server, std::vector<AwgWrite>{},
                                        [](AwgCores& feature) { return feature.writes(); });
}

FeatureInfo awgCoresFeature() {
  return {"awg cores",
          {{kProgressOption, "MODE",
            "what an AWG core's ELF progress reports after an upload: done (default), ramp:STEP or stall:P",
            [](SimServerOptions& options, const std::string& argument, bool first) {
              ProgressScript script;
              return parseProgress(argument, script) && storeFeatureArgument(options, kProgressOption, argument, first);
            }}},
          [](SimServer& server) -> std::unique_ptr<Feature> { return std::make_unique<AwgCores>(server); },
          "option AWG: AWG cores with ELF upload (Vesk types 2 under awgs/, Pralo4 2 and Pralo8 4 under awgs/, DorvanQA types 4 qachannels generators, DorvanSG types 8 sgchannels, DorvanQC 1 qachannel and 6 sgchannels)"};
}

}  // namespace vorlix::simserver
