// The impedance analyser of a Lorn device with the IA option (type LornIA or
// option IA): the nodes an impedance compensation reads and writes (inputs and
// ranges, frequency limits, compensation switches and data), and the stream of
// "/devN/imps/0/sample" at 1 kSa/s. Its impedance is the attached load, a
// resistance R with a capacitance C in parallel, at the frequency of
// "/devN/oscs/0/freq", plus a small error of the current range in
// "/devN/currins/0/range". --imp-loads lists the loads the user attaches one after
// the other: entry k is attached at the k-th write of 1 to
// "/devN/sigouts/0/enables/0" (the compensation switches the drive on once per
// step); before the first such write, and after the last entry, the last one
// attached (an open at first) stays.
//
// --vector-block-bytes sets the data bytes of the blocks in which vector nodes
// are pushed (the user compensation data among them).
#include <cmath>
#include <complex>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "simserver/features/feature.h"
#include "simserver/sim_server.h"

namespace vorlix::simserver {

namespace {

constexpr const char* kOptionLoads = "--imp-loads";
constexpr double kSampleRate = 1000.0;
constexpr uint32_t kImpedanceSampleType = 68;
constexpr size_t kSampleBytes = 80;
constexpr uint32_t kMaxSamplesPerFrame = 256;

// A load: R (ohm) with C (F) in parallel; an open is a very large R.
struct Load {
  double r = 1e10;
  double c = 1e-13;
};
const Load kOpen{};

// "open", "R" or "R:C" (R >= 0, C >= 0, finite).
std::optional<Load> parseLoad(const std::string& text) {
  if (text == "open") return kOpen;
  const size_t colon = text.find(':');
  double r = 0;
  if (!parseReal(text.substr(0, colon), r) || r < 0) return std::nullopt;
  double c = 0;
  if (colon != std::string::npos && (!parseReal(text.substr(colon + 1), c) || c < 0)) return std::nullopt;
  return Load{r, c};
}

std::optional<std::vector<Load>> parseLoads(const std::string& list) {
  std::vector<Load> loads;
  size_t start = 0;
  while (true) {
    const size_t comma = list.find(',', start);
    const auto load = parseLoad(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!load) return std::nullopt;
    loads.push_back(*load);
    if (comma == std::string::npos) return loads;
    start = comma + 1;
  }
}

// The measured impedance of a load at a frequency in a current range: the load
// with a relative error and a series offset that grow as the range gets smaller.
std::complex<double> measured(const Load& load, double frequency, double currentRange) {
  const std::complex<double> z =
      load.r / std::complex<double>(1.0, 2 * M_PI * frequency * load.r * load.c);
  const double decades = currentRange > 0 ? -std::log10(currentRange) : 0.0;
  return z * std::complex<double>(1.0 + 1e-4 * decades, 1e-5 * decades) + std::complex<double>(1e-3 * decades, 0);
}

bool isImpedanceDevice(const DeviceSpec& device) {
  return device.type.rfind("Lorn", 0) == 0 && (device.type == "LornIA" || device.hasOption("IA"));
}

// Adds a node unless another feature made it already.
void addIfMissing(SimNodeTree& tree, const std::string& path, SimNode node) {
  if (tree.find(path) == nullptr) tree.add(path, std::move(node));
}

SimNode vectorNode() {
  SimNode node;
  node.kind = NodeKind::vector;
  node.elementType = 0;
  return node;
}

// The instrument's own frequency limits (range, frequency), larger ranges first.
const std::pair<double, double> kLimits4T[] = {{0.01, 1e7}, {1e-3, 1e6}, {1e-4, 1e5}, {1e-5, 1e4},
                                               {1e-6, 1000}, {0, 0},     {0, 0},      {0, 0}};
const std::pair<double, double> kLimits2T[] = {{0.01, 5e6}, {1e-3, 5e5}, {1e-4, 5e4}, {1e-5, 5000},
                                               {1e-6, 500},  {0, 0},     {0, 0},      {0, 0}};

class ImpedanceLoads;

class ImpedanceSession : public FeatureSession {
 public:
  ImpedanceSession(SimServer& server, ImpedanceLoads& loads) : server_(server), loads_(loads) {}

  bool subscribe(const std::string& path, const SimNode& /*node*/) override {
    if (!pathEndsWith(path, "/imps/0/sample")) return false;
    streams_[path] = server_.nowTicks();
    return true;
  }
  void unsubscribe(const std::string& path) override { streams_.erase(path); }
  void tick(std::vector<OutFrame>& out) override;

 private:
  SimServer& server_;
  ImpedanceLoads& loads_;
  std::map<std::string, uint64_t> streams_;  // path, timestamp of the next sample
};

class ImpedanceLoads : public Feature {
 public:
  explicit ImpedanceLoads(SimServer& server) : server_(server) {
    if (const std::string* list = lastFeatureArgument(server.options(), kOptionLoads)) {
      if (auto parsed = parseLoads(*list)) loads_ = std::move(*parsed);
    }
  }

  void addNodes(SimNodeTree& tree, const DeviceSpec& device) override {
    if (!isImpedanceDevice(device)) return;
    const std::string base = "/" + device.serial;
    for (int i = 0; i < 8; ++i) {
      const std::string index = "/" + std::to_string(i) + "/";
      // Paths in the tree are lower case.
      for (const char* kind : {"4t", "2t"}) {
        const auto& limit = std::string(kind) == "4t" ? kLimits4T[i] : kLimits2T[i];
        const std::string system = base + "/system/impedance/freqlimit" + kind + index;
        addIfMissing(tree, system + "freq", realNode(limit.second, true));
        addIfMissing(tree, system + "range", realNode(limit.first, true));
        const std::string raw = base + "/raw/impedance/calib/freqlimit" + kind + index;
        addIfMissing(tree, raw + "freq", realNode(limit.second));
        addIfMissing(tree, raw + "range", realNode(limit.first));
      }
      addIfMissing(tree, base + "/sigouts/0/amplitudes/" + std::to_string(i), realNode(0.3));
      addIfMissing(tree, base + "/sigouts/0/enables/" + std::to_string(i), integerNode(0));
    }
    const std::string imps = base + "/imps/0";
    for (const auto& [name, value] :
         std::vector<std::pair<const char*, int64_t>>{{"/enable", 0},
                                                      {"/mode", 0},
                                                      {"/auto/inputrange", 1},
                                                      {"/auto/bw", 1},
                                                      {"/calib/internal/enable", 1},
                                                      {"/calib/user/enable", 0},
                                                      {"/voltage/invert", 0},
                                                      {"/current/invert", 0},
                                                      {"/voltage/inputselect", 0},
                                                      {"/current/inputselect", 0},
                                                      {"/voltage/demodselect", 2},
                                                      {"/current/demodselect", 0},
                                                      {"/output/demod", 0},
                                                      {"/output/select", 0}}) {
      addIfMissing(tree, imps + name, integerNode(value));
    }
    SimNode sample = realNode(0, true);
    sample.description = "Impedance sample stream.";
    addIfMissing(tree, imps + "/sample", sample);

    addIfMissing(tree, base + "/currins/0/range", realNode(0.01));
    addIfMissing(tree, base + "/sigins/0/range", realNode(1.0));
    addIfMissing(tree, base + "/sigins/0/on", integerNode(1));
    addIfMissing(tree, base + "/sigins/0/autorange", integerNode(0));
    addIfMissing(tree, base + "/sigouts/0/range", realNode(1.0));

    const std::string system = base + "/system";
    addIfMissing(tree, system + "/boardrevisions/0", textNode("1.0"));
    addIfMissing(tree, system + "/compdelay/delays/0", realNode(1e-9));
    addIfMissing(tree, system + "/compdelay/delays/1", realNode(2e-9));
    addIfMissing(tree, system + "/impedance/filter", integerNode(1));
    addIfMissing(tree, system + "/impedance/application", integerNode(0));
    addIfMissing(tree, system + "/impedance/calib/cablelength", integerNode(1));
    addIfMissing(tree, system + "/impedance/calib/user/valid", integerNode(0));
    addIfMissing(tree, system + "/impedance/calib/user/data", vectorNode());
    addIfMissing(tree, system + "/impedance/calib/internal/store", integerNode(0));
    addIfMissing(tree, base + "/raw/impedance/calib/internal/binarydata", vectorNode());
    addIfMissing(tree, base + "/raw/impedance/calib/user/binarydata", vectorNode());
  }

  void afterSet(const SetRequest& set) override {
    if (!pathEndsWith(set.path, "/sigouts/0/enables/0") || set.number() != 1.0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    ++switchedOn_[serialOfPath(set.path)];
  }

  std::unique_ptr<FeatureSession> openSession(uint64_t /*session*/) override {
    return std::make_unique<ImpedanceSession>(server_, *this);
  }

  // The load attached to a device now.
  Load attached(const std::string& serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = switchedOn_.find(serial);
    if (loads_.empty() || found == switchedOn_.end()) return kOpen;
    return loads_[std::min<size_t>(found->second, loads_.size()) - 1];
  }

 private:
  SimServer& server_;
  std::vector<Load> loads_;
  std::mutex mutex_;
  std::map<std::string, size_t> switchedOn_;  // writes of 1 to the drive switch, by device
};

void ImpedanceSession::tick(std::vector<OutFrame>& out) {
  SimNodeTree& tree = server_.tree();
  const uint64_t now = server_.nowTicks();
  const auto spacing = static_cast<uint64_t>(std::llround(tree.clockbase() / kSampleRate));
  for (auto& [path, next] : streams_) {
    if (next > now) continue;
    const std::string serial = serialOfPath(path);
    const std::string base = "/" + serial;
    auto value = [&](const std::string& node, double otherwise) {
      const SimNode* found = tree.find(base + node);
      if (found == nullptr) return otherwise;
      return found->kind == NodeKind::integer ? static_cast<double>(found->integer) : found->real;
    };
    const double frequency = value("/oscs/0/freq", 0.0);
    const double currentRange = value("/currins/0/range", 0.01);
    const double voltageRange = value("/sigins/0/range", 1.0);
    const double drive = value("/sigouts/0/amplitudes/0", 0.0);
    const std::complex<double> z = measured(loads_.attached(serial), frequency, currentRange);
    const double realz = z.real();
    const double imagz = z.imag();
    const double phase = std::arg(z);
    const double bias = 0;
    const uint32_t zero = 0;

    const auto count = static_cast<uint32_t>(std::min<uint64_t>((now - next) / spacing + 1, kMaxSamplesPerFrame));
    auto payload = valueHeader(kImpedanceSampleType, count, path);
    const size_t offset = payload.size();
    payload.resize(offset + size_t{count} * kSampleBytes);
    uint8_t* at = payload.data() + offset;
    for (uint32_t i = 0; i < count; ++i, at += kSampleBytes) {
      const uint64_t timestamp = next + uint64_t{i} * spacing;
      std::memcpy(at, &timestamp, 8);
      std::memcpy(at + 8, &realz, 8);
      std::memcpy(at + 16, &imagz, 8);
      std::memcpy(at + 24, &frequency, 8);
      std::memcpy(at + 32, &phase, 8);
      std::memcpy(at + 40, &zero, 4);
      std::memcpy(at + 44, &zero, 4);
      std::memcpy(at + 48, &currentRange, 8);
      std::memcpy(at + 56, &voltageRange, 8);
      std::memcpy(at + 64, &drive, 8);
      std::memcpy(at + 72, &bias, 8);
    }
    out.push_back({MessageType::Value, 0, std::move(payload)});
    next += uint64_t{count} * spacing;
  }
}

}  // namespace

FeatureInfo impedanceLoadsFeature() {
  return {"impedance loads",
          {
              {kOptionLoads, "LIST",
               "impedance loads attached one per drive switch-on: R or R:C (ohm, F, in parallel) or open, "
               "comma-separated",
               [](SimServerOptions& options, const std::string& argument, bool first) {
                 return parseLoads(argument).has_value() &&
                        storeFeatureArgument(options, kOptionLoads, argument, first);
               }},
              {"--vector-block-bytes", "N", "data bytes in one pushed vector block (4 to 65500)",
               [](SimServerOptions& options, const std::string& argument, bool) {
                 uint64_t value = 0;
                 if (!parseUnsigned(argument, 65500, value) || value < 4) return false;
                 options.vectorBlockBytes = static_cast<uint32_t>(value);
                 return true;
               }},
          },
          [](SimServer& server) -> std::unique_ptr<Feature> { return std::make_unique<ImpedanceLoads>(server); },
          "LornIA, or a Lorn type with option IA: impedance streams of the loads of --imp-loads"};
}

}  // namespace vorlix::simserver
