/*
 * Decodes a raw pulse-width record in two checked steps: the header must fit before the bin count
 * is read, and all bins must fit before storage is allocated for them.
 */
#include "nodedata/core_pwa_wave.h"

#include <cstring>
#include <string>

#include "foundation/qz_exception.h"

namespace vorlix {
namespace {

// Copying the bytes works at any alignment; the value is taken in the host's byte order.
template <class V>
V load(const uint8_t* at) {
  V value;
  std::memcpy(&value, at, sizeof(V));
  return value;
}

}  // namespace

CorePwaWave::CorePwaWave(const uint8_t* r, uint64_t recordBytes) {
  if (recordBytes < kHeaderBytes) {
    VORLIX_THROW(QZAPIException("Pulse-width record needs " + std::to_string(kHeaderBytes) +
                                " bytes of header, but the event holds only " + std::to_string(recordBytes) + "."));
  }
  const uint32_t binCount = load<uint32_t>(r + 28);
  // Widened to 64 bits because a 32-bit product would wrap from 134217728 bins on. Three bins need
  // 48 + 3 × 32 = 144 bytes.
  const uint64_t needed = kHeaderBytes + uint64_t{binCount} * kBinBytes;
  if (needed > recordBytes) {
    VORLIX_THROW(QZAPIException("Pulse-width record with " + std::to_string(binCount) + " bins needs " +
                                std::to_string(needed) + " bytes, but the event holds only " +
                                std::to_string(recordBytes) + "."));
  }
  timestamp = load<uint64_t>(r);
  samplecount = load<uint64_t>(r + 8);
  inputselect = load<uint32_t>(r + 16);
  oscselect = load<uint32_t>(r + 20);
  harmonic = load<uint32_t>(r + 24);
  frequency = load<double>(r + 32);
  type = r[40];
  mode = r[41];
  overflow = r[42];
  commensurable = r[43];
  bins.resize(binCount);
  // Bytes 28 to 31 of a bin are skipped, and reserved0 and reserved1 stay NaN.
  const uint8_t* bin = r + kHeaderBytes;
  for (CorePwaBin& b : bins) {
    b.binphase = load<double>(bin);
    b.x = load<double>(bin + 8);
    b.y = load<double>(bin + 16);
    b.countbin = load<uint32_t>(bin + 24);
    bin += kBinBytes;
  }
}

}  // namespace vorlix
