/*
 * Turns raw scope records of an old, a regular and an extended layout into a CoreScopeWave. The
 * decoding constructor starts from the defaults, checks the header size, reads fields at fixed
 * offsets, derives channel count and start time, and checks the sample size before touching
 * samples. These are then copied into the vector of their format or merely pointed at by the
 * matching view.
 */
#include "nodedata/core_scope_wave.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "foundation/logger.h"
#include "foundation/qz_exception.h"
#include "nodedata/qz_event.h"

namespace vorlix {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class V>
V load(const uint8_t* at) {
  V value;
  std::memcpy(&value, at, sizeof(V));
  return value;
}

[[noreturn]] void refuseRecord(uint32_t valueType, uint64_t needed, uint64_t available) {
  VORLIX_THROW(QZAPIException("Scope record of value type " + std::to_string(valueType) + " needs " +
                              std::to_string(needed) + " bytes, but the event holds only " +
                              std::to_string(available) + "."));
}

// Copies or views `n` samples of type S that follow the header.
template <class S>
void takeSamples(const uint8_t* samples, uint64_t n, bool copy, CoreScopeWave::Samples<S>& data,
                 const S*& view) {
  if (copy) {
    data.resize(n);
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (n != 0) std::memcpy(data.data(), samples, n * sizeof(S));
  } else {
    // The header sizes 24, 88 and 376 are multiples of 8, so the samples are aligned for S
    // whenever the record start is.
    view = reinterpret_cast<const S*>(samples);
  }
}

}  // namespace

CoreScopeWaveHeader::CoreScopeWaveHeader() : dt(kNaN) {
  channelscaling.fill(std::numeric_limits<float>::quiet_NaN());
  channeloffset.fill(kNaN);
}

CoreScopeWave::CoreScopeWave(double base) : CoreScopeWave() { timeBase = base; }

CoreScopeWave::CoreScopeWave(uint32_t valueType, const uint8_t* r, uint64_t recordBytes, double base, bool copy)
    : CoreScopeWave() {
  if (valueType == QZ_VALUE_TYPE_SCOPE_WAVE_OLD) {
    if (recordBytes < kOldHeaderBytes) refuseRecord(valueType, kOldHeaderBytes, recordBytes);
    // The base argument is not used for this layout. With a time base of 0, dtTicks() returns 0,
    // and the timestamps keep their default 0.
    timeBase = 0.0;
    dt = load<double>(r);
    channelinput[0] = static_cast<uint8_t>(load<uint32_t>(r + 8));
    triggerinput = static_cast<uint8_t>(load<uint32_t>(r + 12));
    const uint32_t bwlimit = load<uint32_t>(r + 16);
    channelbwlimit[0] = static_cast<uint8_t>(bwlimit);
    // Tests the full 32-bit word, while channelbwlimit keeps its low byte: 0xFFFF gives a limit of
    // 255 and flags 1.
    flags = bwlimit == 0xFFFF ? 1 : 0;
    channelCount = 1;
    channelenable[0] = 1;
    channeloffset[0] = 0.0;
    blockmarker = 1;
    segmentCount = 1;
    uint64_t n = load<uint32_t>(r + 20);
    if (n > kMaxSamplesOld) {
      VORLIX_LOG(error) << "Bad sample count " << n << " in scope event (v1), truncating to the max event size.";
      n = kMaxSamplesOld;
    }
    // Checked after the cut, so an excessive count is refused only if the truncated samples do not
    // fit either. 100 samples need 24 + 200 = 224 bytes.
    if (kOldHeaderBytes + n * sizeof(int16_t) > recordBytes) {
      refuseRecord(valueType, kOldHeaderBytes + n * sizeof(int16_t), recordBytes);
    }
    totalsamples = sampleCount = static_cast<uint32_t>(n);
    takeSamples(r + kOldHeaderBytes, n, copy, dataInt16, viewInt16);
    return;
  }

  const bool extended = valueType == QZ_VALUE_TYPE_SCOPE_WAVE_EX;
  const uint64_t headerBytes = extended ? kExtendedHeaderBytes : kHeaderBytes;
  if (recordBytes < headerBytes) refuseRecord(valueType, headerBytes, recordBytes);
  timestamp = load<uint64_t>(r);
  triggertimestamp = load<uint64_t>(r + 8);
  dt = load<double>(r + 16);
  for (int c = 0; c < 4; ++c) {
    channelenable[c] = r[24 + c];
    channelinput[c] = r[28 + c];
    channelbwlimit[c] = r[36 + c];
    channelmath[c] = r[40 + c];
    channelscaling[c] = load<float>(r + 44 + 4 * c);
  }
  triggerenable = r[32];
  triggerinput = r[33];
  sequencenumber = load<uint32_t>(r + 60);
  segmentnumber = load<uint32_t>(r + 64);
  blocknumber = load<uint32_t>(r + 68);
  totalsamples = load<uint64_t>(r + 72);
  datatransfermode = r[80];
  blockmarker = r[81];
  flags = r[82];
  sampleformat = r[83];
  sampleCount = load<uint32_t>(r + 84);
  // The offsets take bytes 88 to 119 and the segment count 120 to 123; the remaining bytes up to
  // 376 are skipped.
  if (extended) {
    for (int c = 0; c < 4; ++c) channeloffset[c] = load<double>(r + 88 + 8 * c);
    segmentCount = load<uint32_t>(r + 120);
  } else {
    channeloffset.fill(0.0);
    segmentCount = 0;
  }
  // Must precede the next line, as dtTicks() divides by timeBase. With dt 0.5, base 0.25, 100
  // samples and timestamp 1000, the start is 1000 - 2 × 100 = 800.
  timeBase = base;
  startTimestamp = timestamp - static_cast<uint64_t>(dtTicks()) * sampleCount;

  channelCount = 0;
  for (uint8_t enabled : channelenable) channelCount += enabled != 0 ? 1 : 0;
  // Without this, a record that carries samples but flags no channel would yield none.
  if (channelCount == 0 && sampleCount != 0) channelCount = 1;

  const uint8_t format = sampleformat & 0x3;
  uint64_t limit = format == 1 || format == 2 ? kMaxSamplesInt32 : kMaxSamplesInt16;
  if (format == 3) {
    VORLIX_LOG(error) << "Unknown sample format " << static_cast<unsigned>(sampleformat) << ", assuming Int16 = 0.";
  }
  uint64_t n = static_cast<uint64_t>(channelCount) * sampleCount;
  // The limit covers all channels together: four int16 channels reach it at 524276 samples each.
  if (n > limit) {
    VORLIX_LOG(warning) << "Bad sample count " << n << " in scope event, truncating to the max event size.";
    n = limit;
  }
  const uint64_t sampleBytes = format == 0 ? 2 : 4;
  const uint8_t* samples = r + headerBytes;
  // Format 3 has no known sample size and reads no samples, so it skips the check and yields a
  // wave with header fields only.
  if (format != 3 && headerBytes + n * sampleBytes > recordBytes) {
    refuseRecord(valueType, headerBytes + n * sampleBytes, recordBytes);
  }
  switch (format) {
    case 0:
      takeSamples(samples, n, copy, dataInt16, viewInt16);
      break;
    case 1:
      takeSamples(samples, n, copy, dataInt32, viewInt32);
      break;
    case 2:
      takeSamples(samples, n, copy, dataFloat, viewFloat);
      break;
    default:
      VORLIX_LOG(error) << "Unknown sampleFormat " << static_cast<unsigned>(sampleformat)
                        << ", data was not processed.";
      break;
  }
}

CoreScopeWave CoreScopeWave::copyHeader(const CoreScopeWave& other) {
  CoreScopeWave wave;
  // Assigning through the base class copies the settings alone; the new wave's vectors stay empty
  // and its views null.
  static_cast<CoreScopeWaveHeader&>(wave) = other;
  return wave;
}

void CoreScopeWave::clearData(const CoreScopeWave& other) {
  // Going through the base class avoids copying samples that would be dropped at once.
  static_cast<CoreScopeWaveHeader&>(*this) = other;
  dataInt16.clear();
  dataInt32.clear();
  dataFloat.clear();
  viewInt16 = nullptr;
  viewInt32 = nullptr;
  viewFloat = nullptr;
}

// Can differ from channelCount, which is 1 for a record with samples but no enabled channel.
uint32_t CoreScopeWave::enabledChannelCount(uint32_t n) const noexcept {
  uint32_t enabled = 0;
  for (uint32_t c = 0; c < n && c < channelenable.size(); ++c) enabled += channelenable[c] != 0 ? 1 : 0;
  return enabled;
}

// Counts used elements, not spare capacity; samples reached through a view add nothing.
uint64_t CoreScopeWave::sizeInBytes() const noexcept {
  return sizeof(CoreScopeWave) + dataInt16.size() * sizeof(int16_t) + dataInt32.size() * sizeof(int32_t) +
         dataFloat.size() * sizeof(float);
}

uint64_t CoreScopeWave::samplesPerSegment() const noexcept {
  // Integer division drops a remainder: 10 samples in 3 segments give 3.
  return segmentCount == 0 ? totalsamples : totalsamples / segmentCount;
}

int64_t CoreScopeWave::dtTicks() const {
  const double ticks = dt / timeBase;
  // Converting a double outside the int64_t range is undefined, and 9.2e18 lies just below 2^63.
  // The finiteness test catches a zero timeBase and a NaN dt.
  if (!std::isfinite(ticks) || std::fabs(ticks) >= 9.2e18) return 0;
  return static_cast<int64_t>(ticks);
}

}  // namespace vorlix
