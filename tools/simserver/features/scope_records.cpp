// Whole scope records: with --scope-records, a subscribed /devN/scopes/0/wave sends
// each shot as value frames of value type 36 (extended scope records), segment by
// segment and block by block, shaped by the --scope-... options; a fault option
// breaks one middle block of every segment. A DorvanQA2 device's scope node sends
// value-type-71 vectors instead (complex int32 samples behind a version 0.2 extra
// header), and its result vector node /devN/qas/0/result/data/0/wave takes vector
// writes and pushes them to its subscribers.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <numbers>
#include <set>

#include "connection/binmsg/binmsg_payload.h"
#include "simserver/features/feature.h"
#include "simserver/sim_server.h"

namespace vorlix::simserver {

namespace {

// Builds whole scope shots as value frames for subscribed wave nodes. ScopeRecords notes the
// serials of DorvanQA2 devices while nodes are added; a ScopeRecordsSession looks them up on
// subscribe to choose the form for a path, and tick then calls buildDorvanVector for a single
// vector frame or buildRecordShot for one frame per block. Both write their headers at fixed byte
// offsets through put, into buffers sized beforehand. The option handlers at the end keep the
// shape values within set ranges.
constexpr uint16_t kRecordType = 36;
constexpr uint16_t kDorvanScopeType = 71;
constexpr size_t kRecordHeaderBytes = 376;
constexpr uint32_t kDorvanHeaderBytes = 64;
constexpr uint32_t kElementUint32 = 2;

// Copies the value in the byte order of the host. It never grows the buffer, so out must already
// hold at + sizeof(T) bytes. The callers name T where the width matters, since it decides how many
// bytes are overwritten.
template <class T>
void put(std::vector<uint8_t>& out, size_t at, T value) {
  std::memcpy(out.data() + at, &value, sizeof(T));
}

// Sample k of channel c (its index among all four) as a fraction of full scale,
// or the counting pattern.
double sampleValue(const ScopeStreamOptions& o, uint32_t c, uint64_t k) {
  // The pattern repeats after 8000 samples and gives each channel its own band: sample 8001 of
  // channel 2 is 16001. The highest value, 31999 on channel 3, still fits an int16_t.
  if (o.sinePeriod == 0) return static_cast<double>(8000 * c + k % 8000);
  return (c + 1) / 8.0 * std::sin(2 * std::numbers::pi * static_cast<double>(k) / o.sinePeriod);
}

// Turns a value from sampleValue into the sample type. Counting values are stored as they are;
// sine values are fractions, kept for float and scaled to full range for integers. With period 4,
// sample 1 of channel 1 is 0.25, which becomes 8192 as int16_t.
template <class S>
S encoded(const ScopeStreamOptions& o, double v) {
  if (o.sinePeriod == 0) return static_cast<S>(v);
  if constexpr (std::is_same_v<S, float>) {
    return static_cast<float>(v);
  } else {
    const double full = std::is_same_v<S, int16_t> ? 32768.0 : 2147483648.0;
    const double scaled = std::round(v * full);
    // Clamped before the cast, because converting a double outside the range of S is undefined; a
    // full-scale 1.0 would give 32768, one more than an int16_t holds.
    return static_cast<S>(std::clamp(scaled, static_cast<double>(std::numeric_limits<S>::min()),
                                     static_cast<double>(std::numeric_limits<S>::max())));
  }
}

template <class S>
void appendSamples(std::vector<uint8_t>& out, const ScopeStreamOptions& o, const std::vector<uint32_t>& channels,
                   uint64_t first, uint64_t count, bool interleaved) {
  const size_t at = out.size();
  // Grown before the pointer is taken, since resize may move the buffer. The old size is where the
  // samples start, so a record header already in out stays in place.
  out.resize(at + channels.size() * count * sizeof(S));
  auto* to = out.data() + at;
  for (size_t ci = 0; ci < channels.size(); ++ci) {
    for (uint64_t j = 0; j < count; ++j) {
      // Samples are numbered from the start of the segment, not of the block, so the pattern runs
      // on across block borders and starts again with each segment.
      const S v = encoded<S>(o, sampleValue(o, channels[ci], first + j));
      // With two channels and three samples each, the first sample of the second channel lands at
      // index 1 when interleaved and at index 3 when the channels follow one another.
      const uint64_t index = interleaved ? j * channels.size() + ci : ci * count + j;
      std::memcpy(to + index * sizeof(S), &v, sizeof(S));
    }
  }
}

// The value frames of one shot of extended records.
std::vector<std::vector<uint8_t>> buildRecordShot(const std::string& path, const ScopeStreamOptions& o,
                                                  uint32_t sequence, uint64_t now) {
  std::vector<uint32_t> channels;
  for (uint32_t c = 0; c < 4; ++c) {
    // Bit c of the mask enables channel c: mask 5 gives channels 0 and 2.
    if ((o.recordChannels >> c) & 1u) channels.push_back(c);
  }
  const uint32_t blocks = std::max<uint32_t>(o.recordBlocks, 1);
  const uint32_t middle = blocks / 2;
  const double dt = 1.0 / o.clock;
  const uint8_t format = o.recordFormat;
  std::vector<std::vector<uint8_t>> frames;
  for (uint32_t s = 0; s < std::max<uint32_t>(o.recordSegments, 1); ++s) {
    for (uint32_t b = 0; b < blocks; ++b) {
      // Only a block with neighbours on both sides can be faulty, so with one or two blocks the
      // fault option changes nothing. Of four blocks it is the one with index 2.
      const bool faulty = blocks >= 3 && b == middle;
      // The later blocks keep their own index and sample range, so the loss shows as a gap in the
      // block numbers.
      if (faulty && o.recordFault == 1) continue;
      // Taking both borders from the same formula leaves no gap or overlap when the length does
      // not divide evenly: 1000 samples in 3 blocks start at 0, 333 and 666 and hold 333, 333 and
      // 334. The product is formed in 64 bits.
      const uint64_t first = uint64_t{o.recordLength} * b / blocks;
      const uint64_t count = uint64_t{o.recordLength} * (b + 1) / blocks - first;
      std::vector<uint32_t> blockChannels = channels;
      // The list feeds both the enable flags and the samples, so this record is consistent in
      // itself and differs only from the other blocks of the segment.
      if (faulty && o.recordFault == 4) blockChannels = {0, 1, 2, 3};
      std::vector<uint8_t> record(kRecordHeaderBytes, 0);
      // The time just after the last sample of the block, at one tick per sample; the field at
      // offset 8 holds the time of its first. With length 1000 in two blocks, the second block of
      // segment 1 runs from now + 1500 to now + 2000.
      const uint64_t timestamp = now + static_cast<uint64_t>(s) * o.recordLength + first + count;
      put<uint64_t>(record, 0, timestamp);
      put<uint64_t>(record, 8, timestamp - count);
      put<double>(record, 16, dt);
      for (uint32_t c : blockChannels) record[24 + c] = 1;
      for (uint32_t c = 0; c < 4; ++c) {
        record[28 + c] = static_cast<uint8_t>(c);
        put<float>(record, 44 + 4 * c, std::numeric_limits<float>::quiet_NaN());
        put<double>(record, 88 + 8 * c, 0.0);
      }
      put<uint32_t>(record, 60, faulty && o.recordFault == 2 ? sequence + 1000 : sequence);
      put<uint32_t>(record, 64, s);
      put<uint32_t>(record, 68, b);
      put<uint64_t>(record, 72, o.recordLength);
      // Set on the last block of each segment only.
      record[81] = b + 1 == blocks ? 1 : 0;
      record[83] = format;
      // For fault 3 the header claims one sample per channel more than is appended below.
      put<uint32_t>(record, 84, static_cast<uint32_t>(count + (faulty && o.recordFault == 3 ? 1 : 0)));
      put<uint32_t>(record, 120, o.recordSegments);
      const bool interleaved = (format & 4) != 0;
      // The low two bits choose the sample type and bit 2 the layout: format 5 is interleaved
      // int32_t.
      switch (format & 3) {
        case 0:
          appendSamples<int16_t>(record, o, blockChannels, first, count, interleaved);
          break;
        case 1:
          appendSamples<int32_t>(record, o, blockChannels, first, count, interleaved);
          break;
        default:
          appendSamples<float>(record, o, blockChannels, first, count, interleaved);
          break;
      }
      std::vector<uint8_t> payload = valueHeader(kRecordType, 1, path);
      payload.insert(payload.end(), record.begin(), record.end());
      frames.push_back(std::move(payload));
    }
  }
  return frames;
}

// One scope vector of a DorvanQA2: segments × length complex samples, segment s
// sample k being (1000 s + k, -(1000 s + k) - 1).
std::vector<uint8_t> buildDorvanVector(const std::string& path, const ScopeStreamOptions& o, uint64_t now) {
  const uint32_t segments = std::max<uint32_t>(o.recordSegments, 1);
  std::vector<uint8_t> data(kDorvanHeaderBytes, 0);
  put<uint64_t>(data, 0, now);
  put<uint32_t>(data, 8, 2);  // dt in ticks of 4 GHz
  put<uint32_t>(data, 12, 0x10000);
  put<double>(data, 16, 1.0);
  put<uint64_t>(data, 32, now);
  put<uint32_t>(data, 48, segments);
  put<uint32_t>(data, 52, segments);
  for (uint32_t s = 0; s < segments; ++s) {
    for (uint32_t k = 0; k < o.recordLength; ++k) {
      const auto re = static_cast<int32_t>(1000 * s + k);
      for (const int32_t v : {re, -re - 1}) {
        const size_t at = data.size();
        // put needs the room to exist, and the position is kept as an index because resize may
        // move the data.
        data.resize(at + 4);
        put<int32_t>(data, at, v);
      }
    }
  }
  std::vector<uint8_t> payload = valueHeader(kDorvanScopeType, 1, path);
  appendU64(payload, now);
  appendU16(payload, static_cast<uint16_t>(32 + data.size()));
  // The low half gives the extra header's length in 4-byte words, the high half its version: 64
  // bytes and version 2 make 0x20010.
  const uint32_t extraHeaderWord = (kDorvanHeaderBytes / 4) | (2u << 16);
  for (const uint32_t word : {1u, 0u, kElementUint32, static_cast<uint32_t>(data.size()), 0u, 0u, 0u,
                              extraHeaderWord}) {
    appendU32(payload, word);
  }
  payload.insert(payload.end(), data.begin(), data.end());
  return payload;
}

class ScopeRecordsSession : public FeatureSession {
 public:
  ScopeRecordsSession(SimServer& server, const std::set<std::string>& dorvanDevices)
      : server_(server), dorvanDevices_(dorvanDevices) {}

  bool subscribe(const std::string& path, const SimNode& node) override {
    if (node.kind != NodeKind::scopeWave) return false;
    // The serial is the first part of the path: in "/dev1/scopes/0/wave" the second slash is at 5,
    // so four characters from index 1 give "dev1". A DorvanQA2 path is taken even without
    // --scope-records; others are declined then.
    const bool dorvan = dorvanDevices_.count(path.substr(1, path.find('/', 1) - 1)) != 0;
    if (!dorvan && !server_.options().scope.records) return false;
    // The values follow the order of the fields in State, so reordering those means changing this
    // line too.
    states_[path] = {std::chrono::steady_clock::now(), 0, server_.options().scope.firstSequence, dorvan};
    return true;
  }

  void unsubscribe(const std::string& path) override { states_.erase(path); }

  void tick(std::vector<OutFrame>& out) override {
    const ScopeStreamOptions& o = server_.options().scope;
    const auto now = std::chrono::steady_clock::now();
    for (auto& [path, state] : states_) {
      if (now < state.next || (o.shots != 0 && state.shotsSent >= o.shots)) continue;
      state.next = now + o.interval;
      if (state.dorvan) {
        out.push_back({MessageType::Value, 0, buildDorvanVector(path, o, server_.nowTicks())});
      } else {
        for (auto& payload : buildRecordShot(path, o, state.sequence, server_.nowTicks())) {
          out.push_back({MessageType::Value, 0, std::move(payload)});
        }
      }
      ++state.shotsSent;
      // Advanced once per shot, so all segments and blocks of one record shot share a sequence.
      ++state.sequence;
    }
  }

 private:
  struct State {
    std::chrono::steady_clock::time_point next;
    uint32_t shotsSent = 0;
    uint32_t sequence = 1;
    bool dorvan = false;
  };
  SimServer& server_;
  // Refers to the set inside the ScopeRecords that opened the session, which must therefore
  // outlive it.
  const std::set<std::string>& dorvanDevices_;
  std::map<std::string, State> states_;
};

class ScopeRecords : public Feature {
 public:
  explicit ScopeRecords(SimServer& server) : server_(server) {}

  void addNodes(SimNodeTree& tree, const DeviceSpec& device) override {
    if (device.type != "DorvanQA2") return;
    // Written before any session exists; read-only afterwards.
    dorvanDevices_.insert(device.serial);
    SimNode result;
    result.kind = NodeKind::vector;
    tree.add("/" + device.serial + "/qas/0/result/data/0/wave", result);
  }

  std::unique_ptr<FeatureSession> openSession(uint64_t /*session*/) override {
    return std::make_unique<ScopeRecordsSession>(server_, dorvanDevices_);
  }

 private:
  SimServer& server_;
  std::set<std::string> dorvanDevices_;
};

bool storeNumber(const std::string& argument, uint64_t limit, uint64_t& value) {
  return parseUnsigned(argument, limit, value);
}

// Stores a number only if it lies within minimum and maximum; otherwise the field keeps its value.
// The maximum must fit Field, as the cast does not check it.
template <class Field>
bool setField(Field& field, const std::string& argument, uint64_t minimum, uint64_t maximum) {
  uint64_t value = 0;
  if (!storeNumber(argument, maximum, value) || value < minimum) return false;
  field = static_cast<Field>(value);
  return true;
}

}  // namespace

FeatureInfo scopeRecordsFeature() {
  return {"scope records",
          {{"--scope-records", nullptr, "a subscribed scope wave sends whole value-type-36 records",
            [](SimServerOptions& options, const std::string&, bool) { return options.scope.records = true; }},
           {"--scope-length", "N", "record samples per channel and segment (default 1000)",
            [](SimServerOptions& options, const std::string& argument, bool) {
              return setField(options.scope.recordLength, argument, 1, 1u << 20);
            }},
           {"--scope-segments", "N", "record segments (default 1)",
            [](SimServerOptions& options, const std::string& argument, bool) {
              return setField(options.scope.recordSegments, argument, 1, 1024);
            }},
           {"--scope-blocks", "N", "record blocks per segment (default 1)",
            [](SimServerOptions& options, const std::string& argument, bool) {
              return setField(options.scope.recordBlocks, argument, 1, 64);
            }},
           {"--scope-format", "F", "record sampleformat: 0 to 2, 4 to 6 interleaved (default 0)",
            [](SimServerOptions& options, const std::string& argument, bool) {
              // The range lets 3 through although it names no sample type, so it is refused
              // separately. That test reads the value just stored and has to come after setField.
              return setField(options.scope.recordFormat, argument, 0, 6) && options.scope.recordFormat != 3;
            }},
           {"--scope-channels", "MASK", "record channel enable mask, 1 to 15 (default 1)",
            [](SimServerOptions& options, const std::string& argument, bool) {
              return setField(options.scope.recordChannels, argument, 1, 15);
            }},
           {"--scope-sine-period", "N",
            "record channel c is a sine of (c+1)/8 full scale with this period in samples (default 0: counting)",
            [](SimServerOptions& options, const std::string& argument, bool) {
              return setField(options.scope.sinePeriod, argument, 0, 1u << 20);
            }},
           {"--scope-fault", "N",
            "a middle block of each segment: 1 left out, 2 another sequence, 3 one sample short, 4 four channels",
            [](SimServerOptions& options, const std::string& argument, bool) {
              // 0 is accepted as well and leaves all blocks intact.
              return setField(options.scope.recordFault, argument, 0, 4);
            }}},
          [](SimServer& server) -> std::unique_ptr<Feature> { return std::make_unique<ScopeRecords>(server); },
          "DorvanQA2: the quantum analyzer result wave qas/0/result/data/0/wave"};
}

}  // namespace vorlix::simserver
