// The auxiliary-input samples of a device as a stream: with --auxin-rate HZ a
// subscribed "/devN/auxins/0/sample" streams samples HZ apart in device time, each
// reading 0.25 and -0.5 (what a get of the node reads). Without the option the
// node only answers gets.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "connection/binmsg/state_engine.h"
#include "simserver/features/feature.h"
#include "simserver/sim_server.h"

namespace vorlix::simserver {

namespace {

constexpr const char* kRateOption = "--auxin-rate";
constexpr uint16_t kAuxInSampleType = 5;
constexpr size_t kSampleBytes = 24;
constexpr double kValues[2] = {0.25, -0.5};
// Bounds a frame to 24,576 bytes of samples; a longer backlog is split over several frames.
constexpr uint32_t kMaxSamplesPerFrame = 1024;

// The lower bound also keeps the division by the rate in AuxInputStreams away from zero.
bool parseRate(const std::string& text, double& rate) { return parseReal(text, rate) && rate >= 1 && rate <= 1e6; }

// Holds one session's subscribed streams, each with the timestamp of its next sample. tick()
// compares that with the device clock and emits whatever has fallen due, so the rate does not
// depend on how often tick() is called.
class AuxInputSession : public FeatureSession {
 public:
  AuxInputSession(SimServer& server, uint64_t spacing) : server_(server), spacing_(spacing) {}

  bool subscribe(const std::string& path, const SimNode& node) override {
    if (node.kind != NodeKind::auxinSample) return false;
    // The stream starts at the current time, so it carries no samples from before the
    // subscription.
    streams_.push_back({path, server_.nowTicks()});
    return true;
  }

  void unsubscribe(const std::string& path) override {
    std::erase_if(streams_, [&](const Stream& stream) { return stream.path == path; });
  }

  void tick(std::vector<OutFrame>& out) override {
    const uint64_t now = server_.nowTicks();
    for (Stream& stream : streams_) {
      while (stream.next <= now) {
        // The + 1 counts the sample due at stream.next itself. With spacing 100, next 1000 and now
        // 1250 this gives 3 samples, at 1000, 1100 and 1200. The cap is applied in 64 bits, before
        // the cast can cut off a long backlog.
        const auto count =
            static_cast<uint32_t>(std::min<uint64_t>((now - stream.next) / spacing_ + 1, kMaxSamplesPerFrame));
        auto payload = valueHeader(kAuxInSampleType, count, stream.path);
        const size_t offset = payload.size();
        payload.resize(offset + size_t{count} * kSampleBytes);
        for (uint32_t i = 0; i < count; ++i) {
          uint8_t* at = payload.data() + offset + size_t{i} * kSampleBytes;
          const uint64_t timestamp = stream.next + uint64_t{i} * spacing_;
          // Copied bytewise, as the path in front of the samples may leave them unaligned.
          std::memcpy(at, &timestamp, 8);
          std::memcpy(at + 8, &kValues[0], 8);
          std::memcpy(at + 16, &kValues[1], 8);
        }
        out.push_back({MessageType::Value, 0, std::move(payload)});
        // Advances by whole spacings rather than to now, so timestamps stay evenly spaced when
        // ticks come late.
        stream.next += uint64_t{count} * spacing_;
      }
    }
  }

 private:
  struct Stream {
    std::string path;
    uint64_t next;  // timestamp of the next sample
  };

  SimServer& server_;
  uint64_t spacing_;
  std::vector<Stream> streams_;
};

class AuxInputStreams : public Feature {
 public:
  explicit AuxInputStreams(SimServer& server) : server_(server) {
    double rate = 0;
    if (const std::string* text = lastFeatureArgument(server.options(), kRateOption); text && parseRate(*text, rate)) {
      // A clockbase of 60,000,000 and a rate of 1000 give 60,000 ticks. The minimum of 1 matters
      // for rates above the clockbase, where rounding could give 0, the value that means no
      // streams.
      spacing_ = std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(server.options().clockbase / rate)));
    }
  }

  std::unique_ptr<FeatureSession> openSession(uint64_t /*session*/) override {
    // This also ensures that tick() never divides by a zero spacing.
    if (spacing_ == 0) return nullptr;
    return std::make_unique<AuxInputSession>(server_, spacing_);
  }

 private:
  SimServer& server_;
  uint64_t spacing_ = 0;  // device ticks between samples; 0: no streams
};

}  // namespace

FeatureInfo auxInputStreamsFeature() {
  return {"aux input streams",
          {{kRateOption, "HZ", "subscribed auxiliary-input samples stream at HZ samples per second (default: no stream)",
            [](SimServerOptions& options, const std::string& argument, bool first) {
              double rate = 0;
              return parseRate(argument, rate) && storeFeatureArgument(options, kRateOption, argument, first);
            }}},
          [](SimServer& server) -> std::unique_ptr<Feature> { return std::make_unique<AuxInputStreams>(server); }};
}

}  // namespace vorlix::simserver
