// The PID controllers of a device with option PID (pids/0 to pids/3) and its PLL
// (plls/0): the settings a PID advisor reads and writes, and the error stream of
// each controller. While "pids/M/stream/error" is subscribed it streams timestamped
// doubles at "pids/M/stream/rate" from a model of the controlled loop, restarted
// whenever the controller's p or i changes: the samples are mean + spread and
// mean - spread in turn, so equal gains give equal samples and any even number of
// them has exactly that mean and spread. Mean and spread grow with the gains'
// relative distance from the optimum "--pid-optimum P,I" (1,1000 unless given).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "simserver/features/feature.h"
#include "simserver/sim_server.h"

namespace vorlix::simserver {

namespace {

constexpr int kPidCount = 4;
constexpr const char* kOptimumOption = "--pid-optimum";
constexpr const char* kErrorSuffix = "/stream/error";
// Value type of timestamped doubles: 16 bytes a sample, the timestamp first.
constexpr uint16_t kTimestampedDouble = 32;
constexpr uint32_t kMostSamplesPerFrame = 65536;
// How the error grows with the distance d from the optimum: mean a·d, spread b + c·d.
constexpr double kMeanPerDistance = 0.1;
constexpr double kSpreadAtOptimum = 0.01;
constexpr double kSpreadPerDistance = 0.1;

struct Optimum {
  double p = 1.0;
  double i = 1000.0;
};

// "P,I", two finite numbers.
bool parseOptimum(const std::string& text, Optimum& optimum) {
  const size_t comma = text.find(',');
  if (comma == std::string::npos) return false;
  const auto number = [](const std::string& part, double& value) {
    if (part.empty()) return false;
    char* end = nullptr;
    value = std::strtod(part.c_str(), &end);
    return end == part.c_str() + part.size() && std::isfinite(value);
  };
  return number(text.substr(0, comma), optimum.p) && number(text.substr(comma + 1), optimum.i);
}

// A gain's distance from its optimum, relative to the optimum (absolute for 0).
double relativeDistance(double value, double optimum) {
  const double scale = optimum == 0.0 ? 1.0 : std::abs(optimum);
  return (value - optimum) / scale;
}

class PidStreamSession : public FeatureSession {
 public:
  PidStreamSession(SimServer& server, Optimum optimum) : server_(server), optimum_(optimum) {}

  bool subscribe(const std::string& path, const SimNode& /*node*/) override {
    if (!pathEndsWith(path, kErrorSuffix) || path.find("/pids/") == std::string::npos) return false;
    Stream stream;
    stream.path = path;
    stream.base = path.substr(0, path.size() - std::string(kErrorSuffix).size());
    stream.next = static_cast<double>(server_.nowTicks());
    streams_.push_back(std::move(stream));
    return true;
  }

  void unsubscribe(const std::string& path) override {
    std::erase_if(streams_, [&](const Stream& stream) { return stream.path == path; });
  }

  void tick(std::vector<OutFrame>& out) override {
    SimNodeTree& tree = server_.tree();
    const double now = static_cast<double>(server_.nowTicks());
    for (Stream& stream : streams_) {
      const SimNode* rate = tree.find(stream.base + "/stream/rate");
      const SimNode* p = tree.find(stream.base + "/p");
      const SimNode* i = tree.find(stream.base + "/i");
      if (!rate || !p || !i || !(rate->real > 0.0)) {
        stream.next = now;
        continue;
      }
      if (!stream.started || p->real != stream.p || i->real != stream.i) {
        stream.p = p->real;
        stream.i = i->real;
        stream.index = 0;
        stream.started = true;
      }
      const double distance =
          std::hypot(relativeDistance(stream.p, optimum_.p), relativeDistance(stream.i, optimum_.i));
      const double mean = kMeanPerDistance * distance;
      const double spread = kSpreadAtOptimum + kSpreadPerDistance * distance;
      const double spacing = tree.clockbase() / rate->real;
      while (stream.next <= now) {
        const auto due = static_cast<uint64_t>((now - stream.next) / spacing) + 1;
        const auto count = static_cast<uint32_t>(std::min<uint64_t>(due, kMostSamplesPerFrame));
        auto payload = valueHeader(kTimestampedDouble, count, stream.path);
        size_t at = payload.size();
        payload.resize(at + size_t{count} * 16);
        for (uint32_t k = 0; k < count; ++k, at += 16) {
          const auto timestamp = static_cast<uint64_t>(stream.next);
          const double value = stream.index++ % 2 == 0 ? mean + spread : mean - spread;
          std::memcpy(payload.data() + at, &timestamp, 8);
          std::memcpy(payload.data() + at + 8, &value, 8);
          stream.next += spacing;
        }
        out.push_back({MessageType::Value, 0, std::move(payload)});
      }
    }
  }

 private:
  struct Stream {
    std::string path;
    std::string base;  // "/devN/pids/M"
    double next = 0;   // device time of the next sample, in ticks
    bool started = false;
    double p = 0;
    double i = 0;
    uint64_t index = 0;  // samples since the gains last changed
  };

  SimServer& server_;
  const Optimum optimum_;
  std::vector<Stream> streams_;
};

class PidControllers : public Feature {
 public:
  explicit PidControllers(SimServer& server) : server_(server) {
    if (const std::string* text = lastFeatureArgument(server.options(), kOptimumOption)) {
      parseOptimum(*text, optimum_);
    }
  }

  void addNodes(SimNodeTree& tree, const DeviceSpec& device) override {
    if (!device.hasOption("PID")) return;
    const std::string base = "/" + device.serial;
    for (int m = 0; m < kPidCount; ++m) {
      const std::string pid = base + "/pids/" + std::to_string(m);
      tree.add(pid + "/p", realNode(1.0));
      tree.add(pid + "/i", realNode(1000.0));
      tree.add(pid + "/d", realNode(0.0));
      tree.add(pid + "/rate", realNode(14.0625e6 / 8));
      tree.add(pid + "/dlimittimeconstant", realNode(0.0));
      for (const char* name : {"/input", "/output", "/inputchannel", "/outputchannel"}) {
        tree.add(pid + name, integerNode(0));
      }
      tree.add(pid + "/demod/order", integerNode(4));
      tree.add(pid + "/demod/timeconstant", realNode(1e-4));
      tree.add(pid + "/demod/harmonic", integerNode(1));
      tree.add(pid + "/center", realNode(0.0));
      tree.add(pid + "/range", realNode(1.0));
      tree.add(pid + "/limitlower", realNode(-1.0));
      tree.add(pid + "/limitupper", realNode(1.0));
      tree.add(pid + "/stream/rate", realNode(0.0));
      tree.add(pid + kErrorSuffix, realNode(0.0, true));
    }
    const std::string pll = base + "/plls/0";
    tree.add(pll + "/autotimeconstant", integerNode(0));
    tree.add(pll + "/autopid", integerNode(0));
    for (const char* name : {"/p", "/i", "/d"}) tree.add(pll + name, realNode(0.0));
    tree.add(pll + "/timeconstant", realNode(1e-4));
    tree.add(pll + "/order", integerNode(4));
    tree.add(pll + "/harmonic", integerNode(1));
  }

  std::unique_ptr<FeatureSession> openSession(uint64_t /*session*/) override {
    return std::make_unique<PidStreamSession>(server_, optimum_);
  }

 private:
  SimServer& server_;
  Optimum optimum_;
};

}  // namespace

FeatureInfo pidControllersFeature() {
  return {"PID controllers",
          {{kOptimumOption, "P,I",
            "the gains at which a PID error stream is smallest; its mean and spread grow with the gains' relative "
            "distance from them (default 1,1000)",
            [](SimServerOptions& options, const std::string& argument, bool first) {
              Optimum optimum;
              return parseOptimum(argument, optimum) && storeFeatureArgument(options, kOptimumOption, argument, first);
            }}},
          [](SimServer& server) -> std::unique_ptr<Feature> { return std::make_unique<PidControllers>(server); },
          "option PID: PID controllers under pids/"};
}

}  // namespace vorlix::simserver
