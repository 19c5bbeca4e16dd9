// Result of one sweep: one row per sweep point, one named column per signal.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vorlix {

class CoreSweeperWave {
 public:
  using DoubleColumns = std::map<std::string, std::vector<double>>;
  using IntegerColumns = std::map<std::string, std::vector<uint64_t>>;

  CoreSweeperWave() = default;

  uint64_t timestamp() const noexcept { return timestamp_; }
  void setTimestamp(uint64_t timestamp) noexcept { timestamp_ = timestamp; }
  uint64_t sampleCount() const noexcept { return samplecount_; }

  const DoubleColumns& signals() const noexcept { return doubleColumns_; }
  const IntegerColumns& integerSignals() const noexcept { return integerColumns_; }

 private:
  std::vector<double> dummyDouble_;
  std::vector<uint64_t> dummyInteger_;
  uint64_t samplecount_ = 0;
  uint8_t flags_ = 0;
  uint8_t sampleformat_ = 0;
  uint8_t sweepmode_ = 0;
  uint8_t bandwidthmode_ = 0;
  uint64_t timestamp_ = 0;
  DoubleColumns doubleColumns_;
  IntegerColumns integerColumns_;
};

}  // namespace vorlix
