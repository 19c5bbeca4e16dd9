// One scope record: up to four channels of samples with their settings.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "nodedata/aligned_allocator.h"

namespace vorlix {

// The settings part of a scope record, everything but the samples.
struct CoreScopeWaveHeader {
  uint64_t timestamp = 0;
  // timestamp - dtTicks × sampleCount (wrapping).
  uint64_t startTimestamp = 0;
  uint64_t triggertimestamp = 0;
  // Seconds between two samples.
  double dt;
  // Channels whose samples the wave holds.
  uint32_t channelCount = 0;
  std::array<uint8_t, 4> channelenable{};
  std::array<uint8_t, 4> channelinput{};
  uint8_t triggerenable = 0;
  uint8_t triggerinput = 0;
  std::array<uint8_t, 4> channelbwlimit{};
  std::array<uint8_t, 4> channelmath{};
  std::array<float, 4> channelscaling;
  std::array<double, 4> channeloffset;
  uint32_t sequencenumber = 0;
  uint32_t segmentnumber = 0;
  uint32_t segmentCount = 1;
  uint32_t blocknumber = 0;
  // Samples of the whole record per channel.
  uint64_t totalsamples = 0;
  uint8_t datatransfermode = 0;
  uint8_t blockmarker = 0;
  // Bit 3: a channel's length is totalsamples rather than sampleCount.
  uint8_t flags = 0;
  // Bits 0-1: 0 int16, 1 int32, 2 float, 3 undefined; bit 2: channels interleaved.
  uint8_t sampleformat = 0;
  // Samples carried by this record.
  uint32_t sampleCount = 0;
  // Seconds per timestamp tick.
  double timeBase = 0.0;

  // Every field 0 except dt, channelscaling and channeloffset NaN and segmentCount 1.
  CoreScopeWaveHeader();
};

class CoreScopeWave : public CoreScopeWaveHeader {
 public:
  template <class S>
  using Samples = std::vector<S, AlignedAllocator<S, 16>>;

  // Sample limits of one record per sample format (4194208 bytes of samples).
  static constexpr uint64_t kMaxSamplesInt16 = 2097104;
  static constexpr uint64_t kMaxSamplesInt32 = 1048552;
  // Limit of an old record: its samples fill the rest of the data area.
  static constexpr uint64_t kMaxSamplesOld = 2097140;
  // Bytes before the samples of each record kind.
  static constexpr uint64_t kOldHeaderBytes = 24;
  static constexpr uint64_t kHeaderBytes = 88;
  static constexpr uint64_t kExtendedHeaderBytes = 376;

  // The samples in the format of sampleformat bits 0-1, channelCount ×
  // sampleCount of them; at most one vector or one view is used. Views point into
  // an event's data area and are valid only while it is unchanged.
  Samples<int16_t> dataInt16;
  Samples<int32_t> dataInt32;
  Samples<float> dataFloat;
  const int16_t* viewInt16 = nullptr;
  const int32_t* viewInt32 = nullptr;
  const float* viewFloat = nullptr;

  CoreScopeWave() = default;
  explicit CoreScopeWave(double timeBase);

  // Builds a wave from the record of an event of value type 4, 35 or 36 that
  // starts at `record` and has `recordBytes` valid bytes. With `copy` the samples
  // are copied, otherwise the views point into the record. A record whose header
  // or samples do not fit into `recordBytes` is refused with QZAPIException.
  CoreScopeWave(uint32_t valueType, const uint8_t* record, uint64_t recordBytes, double timeBase, bool copy);

  // Copies header, time base and views; the samples into new storage.
  CoreScopeWave(const CoreScopeWave&) = default;
  CoreScopeWave& operator=(const CoreScopeWave&) = default;
  // Takes over the sample storage; the source is left with empty vectors.
  CoreScopeWave(CoreScopeWave&&) noexcept = default;
  CoreScopeWave& operator=(CoreScopeWave&&) noexcept = default;

  // A wave with the other wave's header and time base, without samples or views.
  static CoreScopeWave copyHeader(const CoreScopeWave& other);
  // Takes the other wave's header and time base and empties this wave's sample
  // vectors (their storage stays for reuse); views become null.
  void clearData(const CoreScopeWave& other);

  // Non-zero channelenable entries among the first n channels (at most 4).
  uint32_t enabledChannelCount(uint32_t n) const noexcept;
  bool usesTotalSamples() const noexcept { return (flags & 0x8) != 0; }
  uint8_t sampleFormat() const noexcept { return sampleformat & 0x3; }
  bool sampleFormatBit2() const noexcept { return (sampleformat & 0x4) != 0; }
  bool sampleFormatBit2Clear() const noexcept { return !sampleFormatBit2(); }
  // The wave object plus the bytes of its samples.
  uint64_t sizeInBytes() const noexcept;
  // dt / timeBase, truncated toward zero (0 when the quotient is no finite
  // 64-bit number).
  int64_t dtTicks() const;
  // totalsamples / segmentCount; a record without segment count is one segment.
  uint64_t samplesPerSegment() const noexcept;
};

}  // namespace vorlix
