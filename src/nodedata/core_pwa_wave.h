// One pulse-width (phase) analysis record with its bins.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace vorlix {

struct CorePwaBin {
  double binphase = 0.0;
  double x = 0.0;
  double y = 0.0;
  uint32_t countbin = 0;
  double reserved0 = std::numeric_limits<double>::quiet_NaN();
  double reserved1 = std::numeric_limits<double>::quiet_NaN();
};

class CorePwaWave {
 public:
  static constexpr uint64_t kHeaderBytes = 48;
  static constexpr uint64_t kBinBytes = 32;

  uint64_t timestamp = 0;
  uint64_t samplecount = 0;
  double frequency = 0.0;
  uint32_t inputselect = 0;
  uint32_t oscselect = 0;
  uint32_t harmonic = 1;
  uint8_t type = 0;
  uint8_t mode = 0;
  uint8_t overflow = 0;
  uint8_t commensurable = 0;
  std::vector<CorePwaBin> bins;

  CorePwaWave() = default;
  // Builds the wave from a value type 8 record of `recordBytes` valid bytes; a
  // record whose header or bins do not fit is refused with QZAPIException.
  CorePwaWave(const uint8_t* record, uint64_t recordBytes);
};

}  // namespace vorlix
