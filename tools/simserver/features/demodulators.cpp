// The demodulators of a device: their settings, and the sample stream of each enabled
// demodulator at its rate: a tone x + iy = A e^(i 2 pi f t) of the device time t
// (1e-3 at 0.5 Hz unless --demod-tone says otherwise), reporting its oscillator's
// frequency times the demodulator's harmonic; the trigger field carries the
// --trigger-every marks and the trigger of the device's AWG sweep. In flood mode a
// stream goes as fast as the socket takes it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "connection/binmsg/state_engine.h"
#include "simserver/features/awg_sweeps.h"
#include "simserver/features/feature.h"
#include "simserver/features/trigger_marks.h"
#include "simserver/sim_server.h"

namespace vorlix::simserver {

namespace {

constexpr int kDemodulators = 8;
constexpr int kOscillators = 2;
constexpr double kMaxRate = 14.0625e6;
// Flood mode: frames made at subscription for each stream.
constexpr size_t kFramesAhead = 8;

// Device ticks between two samples of a demodulator streaming at `rate`.
uint64_t sampleSpacing(double clockbase, double rate) {
  return static_cast<uint64_t>(std::max(1.0, std::llround(clockbase / rate) * 1.0));
}

// A value frame payload of `count` demodulator samples from `first` on, `spacing`
// ticks apart, of the tone; `frequency` is the oscillator frequency they report.
std::vector<uint8_t> samplesPayload(const std::string& path, uint32_t count, uint64_t first, uint64_t spacing,
                                    double frequency, double clockbase, const SimServerOptions::DemodTone& tone,
                                    const TriggerMarks& marks = {}, const AwgSweepSchedule& awg = {}) {
  auto payload = valueHeader(3, count, path);
  const size_t offset = payload.size();
  payload.resize(offset + size_t{count} * 64);
  uint8_t* at = payload.data() + offset;
  const uint32_t zero = 0;
  const double aux = 0;
  for (uint32_t i = 0; i < count; ++i, at += 64) {
    const uint64_t timestamp = first + uint64_t{i} * spacing;
    // The phase from the fraction of whole turns, so that it stays exact for
    // late timestamps.
    const double turns = tone.frequency * (static_cast<double>(timestamp) / clockbase);
    const double angle = 2 * M_PI * (turns - std::floor(turns));
    const double x = tone.amplitude * std::cos(angle);
    const double y = tone.amplitude * std::sin(angle);
    const double phase = angle > M_PI ? angle - 2 * M_PI : angle;
    std::memcpy(at, &timestamp, 8);
    std::memcpy(at + 8, &x, 8);
    std::memcpy(at + 16, &y, 8);
    std::memcpy(at + 24, &frequency, 8);
    std::memcpy(at + 32, &phase, 8);
    std::memcpy(at + 40, &zero, 4);
    const uint32_t trigger = marks.fieldAt(timestamp, spacing) | awg.bitsAt(timestamp);
    std::memcpy(at + 44, &trigger, 4);
    std::memcpy(at + 48, &aux, 8);
    std::memcpy(at + 56, &aux, 8);
  }
  return payload;
}

// What a demodulator sample node streams: whether its demodulator is enabled, the
// spacing of its samples and its oscillator's frequency. Called with the tree locked.
struct Settings {
  bool enabled = false;
  uint64_t spacing = 1;
  double frequency = 0;
};
Settings settingsOf(SimNodeTree& tree, const std::string& samplePath) {
  // "/devN/demods/K/sample": the demodulator's settings lie beside it.
  const std::string base = samplePath.substr(0, samplePath.size() - std::string("sample").size());
  const SimNode* enable = tree.find(base + "enable");
  const SimNode* rate = tree.find(base + "rate");
  const SimNode* oscSelect = tree.find(base + "oscselect");
  const SimNode* harmonic = tree.find(base + "harmonic");
  Settings settings;
  if (!enable || enable->integer == 0 || !rate || rate->real <= 0) return settings;
  const size_t deviceEnd = samplePath.find('/', 1);
  const SimNode* osc = tree.find(samplePath.substr(0, deviceEnd) + "/oscs/" +
                                 std::to_string(oscSelect ? oscSelect->integer : 0) + "/freq");
  settings.enabled = true;
  settings.spacing = sampleSpacing(tree.clockbase(), rate->real);
  settings.frequency = (osc ? osc->real : 0.0) * static_cast<double>(harmonic ? harmonic->integer : 1);
  return settings;
}

class DemodSession : public FeatureSession {
 public:
  explicit DemodSession(SimServer& server)
      : server_(server), options_(server.options()), marks_(triggerMarks(server.options())) {}

  bool subscribe(const std::string& path, const SimNode& node) override {
    if (node.kind != NodeKind::demodSample) return false;
    if (options_.flood) {
      startFlood(path);
    } else {
      streams_.push_back({path, server_.nowTicks(), 0});
    }
    return true;
  }

  void unsubscribe(const std::string& path) override {
    std::erase_if(streams_, [&](const Stream& stream) { return stream.path == path; });
    floods_.erase(path);
  }

  void tick(std::vector<OutFrame>& out) override {
    const uint64_t now = server_.nowTicks();
    const uint32_t maxSamples = std::max<uint32_t>(1, options_.maxSamplesPerFrame);
    SimNodeTree& tree = server_.tree();
    for (Stream& stream : streams_) {
      const Settings settings = settingsOf(tree, stream.path);
      if (!settings.enabled) {
        stream.next = now;
        continue;
      }
      if (stream.next > now) continue;
      const uint64_t spacing = settings.spacing;
      const AwgSweepSchedule awg = awgSweepSchedule(server_, stream.path);
      while (stream.next <= now) {
        const uint64_t available = (now - stream.next) / spacing + 1;
        const auto count = static_cast<uint32_t>(std::min<uint64_t>(available, maxSamples));
        out.push_back({MessageType::Value, 0,
                       samplesPayload(stream.path, count, stream.next, spacing, settings.frequency, tree.clockbase(),
                                      options_.demodTone, marks_, awg)});
        stream.next += uint64_t{count} * spacing;
        if (const uint64_t every = options_.faults.skipSampleEvery; every > 0) {
          stream.sentSinceSkip += count;
          if (stream.sentSinceSkip >= every) {
            stream.next += spacing;  // this sample is never sent
            stream.sentSinceSkip = 0;
          }
        }
      }
    }
  }

  bool hasBulk() const override { return !floods_.empty(); }

  // Every frame made ahead for every enabled stream, timestamps rewritten in place to
  // go on without gaps.
  void fillBulk(std::vector<std::span<const uint8_t>>& batch) override {
    {
      std::lock_guard<std::mutex> lock(server_.tree().mutex());
      for (auto& [path, flood] : floods_) {
        const Settings settings = settingsOf(server_.tree(), path);
        flood.enabled = settings.enabled;
        if (settings.enabled) flood.spacing = settings.spacing;
      }
    }
    for (size_t k = 0; k < kFramesAhead; ++k) {
      for (auto& [path, flood] : floods_) {
        if (!flood.enabled) continue;
        std::vector<uint8_t>& frame = flood.frames[k];
        uint64_t timestamp = flood.nextTimestamp;
        for (size_t at = flood.samplesOffset; at + 64 <= frame.size(); at += 64) {
          std::memcpy(frame.data() + at, &timestamp, 8);
          timestamp += flood.spacing;
        }
        flood.nextTimestamp = timestamp;
        batch.emplace_back(frame.data(), frame.size());
      }
    }
  }

 private:
  struct Stream {
    std::string path;
    uint64_t next;  // timestamp of the next sample
    uint64_t sentSinceSkip;
  };
  struct Flood {
    std::vector<std::vector<uint8_t>> frames;  // whole frames, header included
    size_t samplesOffset = 0;                  // of the first sample in a frame
    uint64_t nextTimestamp = 0;
    uint64_t spacing = 1;
    bool enabled = false;
  };

  // Called with the tree locked.
  void startFlood(const std::string& path) {
    const Settings settings = settingsOf(server_.tree(), path);
    const uint32_t samples = std::max<uint32_t>(1, options_.maxSamplesPerFrame);
    Flood flood;
    flood.spacing = settings.spacing;
    flood.nextTimestamp = server_.nowTicks();
    uint64_t first = flood.nextTimestamp;
    for (size_t i = 0; i < kFramesAhead; ++i) {
      std::vector<uint8_t> payload =
          samplesPayload(path, samples, first, flood.spacing, settings.frequency, server_.tree().clockbase(),
                         options_.demodTone);
      const auto header = writeFrameHeader(toWire(MessageType::Value), 0, payload.size());
      payload.insert(payload.begin(), header.begin(), header.end());
      flood.frames.push_back(std::move(payload));
      first += uint64_t{samples} * flood.spacing;
    }
    flood.samplesOffset = SimServer::floodFrameBytes(path, 0);
    floods_[path] = std::move(flood);
  }

  SimServer& server_;
  const SimServerOptions& options_;
  const TriggerMarks marks_;
  std::vector<Stream> streams_;  // in the order of subscription
  std::map<std::string, Flood> floods_;
};

class Demodulators : public Feature {
 public:
  explicit Demodulators(SimServer& server) : server_(server) {}

  void addNodes(SimNodeTree& tree, const DeviceSpec& device) override {
    for (int d = 0; d < kDemodulators; ++d) {
      const std::string demod = "/" + device.serial + "/demods/" + std::to_string(d);
      tree.add(demod + "/adcselect", integerNode(0));
      tree.add(demod + "/enable", integerNode(d == 0 ? 1 : 0));
      tree.add(demod + "/frequency", realNode(100e3, true));
      tree.add(demod + "/harmonic", integerNode(1));
      tree.add(demod + "/oscselect", integerNode(d % kOscillators));
      tree.add(demod + "/order", integerNode(4));
      tree.add(demod + "/phaseshift", realNode(0));
      tree.add(demod + "/rate", realNode(1674.107));
      tree.add(demod + "/sinc", integerNode(0));
      tree.add(demod + "/timeconstant", realNode(0.0081));
      tree.add(demod + "/trigger", integerNode(0));
      SimNode sample;
      sample.kind = NodeKind::demodSample;
      sample.readOnly = true;
      tree.add(demod + "/sample", sample);
      tree.describe(demod + "/rate",
                    "Output sample rate of the demodulator: how many samples per second it streams to the client. "
                    "Keep it several times above the filter bandwidth so that the stream is free of aliasing.",
                    "1/s");
      tree.describe(demod + "/sample", "The demodulator's sample stream, one sample per period of its output rate.",
                    "None");
    }
  }

  // The device takes rates between 0.1/s and its highest rate.
  void checkSet(SetRequest& set) override {
    if (set.node.kind == NodeKind::real && pathEndsWith(set.path, "/rate") &&
        set.path.find("/demods/") != std::string::npos) {
      set.value = std::clamp(set.number(), 0.1, kMaxRate);
    }
  }

  std::unique_ptr<FeatureSession> openSession(uint64_t /*session*/) override {
    return std::make_unique<DemodSession>(server_);
  }

 private:
  SimServer& server_;
};

}  // namespace

FeatureInfo demodulatorsFeature() {
  return {"demodulators",
          {
              {"--samples-per-frame", "N", "largest number of demodulator samples in one value frame (1 to 65000)",
               [](SimServerOptions& options, const std::string& argument, bool) {
                 uint64_t value = 0;
                 if (!parseUnsigned(argument, 65000, value) || value == 0) return false;
                 options.maxSamplesPerFrame = static_cast<uint32_t>(value);
                 return true;
               }},
              {"--skip-sample-every", "N", "leave out one demodulator sample each time N were sent (0: never)",
               [](SimServerOptions& options, const std::string& argument, bool) {
                 return parseUnsigned(argument, 1ull << 40, options.faults.skipSampleEvery);
               }},
              {"--demod-tone", "AMPLITUDE,HZ",
               "enabled demodulators stream x + iy = AMPLITUDE * e^(i 2 pi HZ t), t the timestamp in seconds "
               "(HZ may be negative; default 1e-3,0.5)",
               [](SimServerOptions& options, const std::string& argument, bool) {
                 const size_t comma = argument.find(',');
                 if (comma == std::string::npos) return false;
                 double a = 0;
                 double f = 0;
                 if (!parseReal(argument.substr(0, comma), a) || !parseReal(argument.substr(comma + 1), f)) {
                   return false;
                 }
                 options.demodTone = {a, f};
                 return true;
               }},
              {"--flood", nullptr,
               "subscribed demodulator samples stream as fast as the socket takes them, from frames made ahead of "
               "time (only the timestamps are rewritten)",
               [](SimServerOptions& options, const std::string&, bool) {
                 options.flood = true;
                 return true;
               }},
          },
          [](SimServer& server) -> std::unique_ptr<Feature> { return std::make_unique<Demodulators>(server); }};
}

}  // namespace vorlix::simserver
