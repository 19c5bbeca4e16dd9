// One scope record: up to four channels of samples with their settings.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace vorlix {

class CoreScopeWave {
 public:
  // Sample limits of one record per sample format (4194208 bytes of samples).
  static constexpr uint64_t kMaxSamplesInt16 = 2097104;
  static constexpr uint64_t kMaxSamplesInt32 = 1048552;
  static constexpr uint64_t kMaxSamplesOld = 2097140;
  // Bytes before the samples of each record kind.
  static constexpr uint64_t kOldHeaderBytes = 24;
  static constexpr uint64_t kHeaderBytes = 88;
  static constexpr uint64_t kExtendedHeaderBytes = 376;

  uint64_t timestamp = 0;
  uint64_t startTimestamp = 0;
  uint64_t triggertimestamp = 0;
  double dt;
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
  uint64_t totalsamples = 0;
  uint8_t datatransfermode = 0;
  uint8_t blockmarker = 0;
  uint8_t flags = 0;
  uint8_t sampleformat = 0;
  uint32_t sampleCount = 0;
  std::vector<int16_t> dataInt16;
  std::vector<int32_t> dataInt32;
  std::vector<float> dataFloat;
  const int16_t* viewInt16 = nullptr;
  const int32_t* viewInt32 = nullptr;
  const float* viewFloat = nullptr;
  double timeBase = 0.0;

  CoreScopeWave();
  explicit CoreScopeWave(double timeBase);

  // Builds a wave from the record of an event of value type 4, 35 or 36 that
  // starts at `record` and has `recordBytes` valid bytes. With `copy` the samples
  // are copied, otherwise the views point into the record. A record whose header
  // or samples do not fit into `recordBytes` is refused with QZAPIException.
  CoreScopeWave(uint32_t valueType, const uint8_t* record, uint64_t recordBytes, double timeBase, bool copy);

  // dt / timeBase, truncated toward zero.
  int64_t dtTicks() const;
};

}  // namespace vorlix
