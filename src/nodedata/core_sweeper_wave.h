// Result of one sweep: one row per sweep point, one named column per signal and
// statistic.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vorlix {

struct SweepPointStatistics;
struct SweepPointInfo;

class CoreSweeperWave {
 public:
  using DoubleColumns = std::map<std::string, std::vector<double>>;
  using IntegerColumns = std::map<std::string, std::vector<uint64_t>>;

  struct Header {
    uint64_t samplecount = 0;
    uint8_t flags = 0;
    // Column layout: 0 one value, 1 demodulator, 2 impedance, 3 x and y.
    uint8_t sampleformat = 0;
    uint8_t sweepmode = 0;
    uint8_t bandwidthmode = 0;
    uint64_t timestamp = 0;
  };

  CoreSweeperWave() = default;
  // A wave of `samplecount` points with the columns of the statistics' kind:
  // double columns of NaN, integer columns of 0. A holder without a kind throws
  // std::bad_variant_access.
  CoreSweeperWave(const SweepPointStatistics& statistics, uint64_t samplecount, uint8_t flags, uint8_t sweepmode,
                  uint8_t bandwidthmode);

  const Header& header() const noexcept { return header_; }
  uint64_t sampleCount() const noexcept { return header_.samplecount; }
  uint64_t timestamp() const noexcept { return header_.timestamp; }
  void setTimestamp(uint64_t timestamp) noexcept { header_.timestamp = timestamp; }

  // The column of that name. An unknown name is logged ("Signal '<name>' not
  // found.") and answered with the wave's dummy column, sized to samplecount.
  std::vector<double>& getDoubleSignal(const std::string& name);
  const std::vector<double>& getDoubleSignal(const std::string& name) const;
  std::vector<uint64_t>& getIntegerSignal(const std::string& name);
  const std::vector<uint64_t>& getIntegerSignal(const std::string& name) const;
  const DoubleColumns& signals() const noexcept { return doubleColumns_; }
  const IntegerColumns& integerSignals() const noexcept { return integerColumns_; }

  // Writes sweep point `index` from its statistics; columns the wave lacks are
  // logged and skipped, an index beyond the columns throws std::out_of_range.
  void writePoint(uint64_t timestamp, double grid, const SweepPointStatistics& statistics,
                  const SweepPointInfo& info, uint64_t index);
  // Unwraps a phase column in place; NaN entries are kept and skipped.
  void unwrapSignal(const std::string& name);

 private:
  void createColumns();
  void writeDouble(const std::string& name, uint64_t index, double value);
  void writeInteger(const std::string& name, uint64_t index, uint64_t value);

  mutable std::vector<double> dummyDouble_;
  mutable std::vector<uint64_t> dummyInteger_;
  Header header_;
  DoubleColumns doubleColumns_;
  IntegerColumns integerColumns_;
};

}  // namespace vorlix
