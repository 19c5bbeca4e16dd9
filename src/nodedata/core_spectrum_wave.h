// One spectrum of the zoom FFT module: named double columns of `samplecount` rows.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vorlix {

class CoreSpectrumWave {
 public:
  using DoubleColumns = std::map<std::string, std::vector<double>>;
  using IntegerColumns = std::map<std::string, std::vector<uint64_t>>;

  CoreSpectrumWave() = default;
  // A spectrum of `n` rows; type 1 (the only one) has the columns "grid",
  // "filter", "x", "y" and "r" of NaN. Any other type throws QZAPIException.
  CoreSpectrumWave(uint8_t type, uint64_t n);

  // Cuts or extends every column to `n` rows (new entries NaN).
  void setSampleCount(uint64_t n);

  // The column of that name, or (logged) the dummy column sized to samplecount.
  std::vector<double>& getSignal(const std::string& name);
  const std::vector<double>& getSignal(const std::string& name) const;
  const DoubleColumns& signals() const noexcept { return doubleColumns_; }
  const IntegerColumns& integerSignals() const noexcept { return integerColumns_; }

 private:
  mutable std::vector<double> dummyDouble_;
  mutable std::vector<uint64_t> dummyInteger_;

 public:
  uint64_t timestamp = 0;
  uint64_t samplecount = 0;
  uint8_t flags = 0;
  uint8_t sampleformat = 0;
  uint8_t spectrummode = 0;
  uint8_t window = 0;
  double bandwidth = 0.0;
  double rate = 0.0;
  double center = 0.0;
  double resolution = 0.0;
  double aliasingreject = 0.0;
  double nenbw = 0.0;
  double overlap = 0.0;

 private:
  DoubleColumns doubleColumns_;
  IntegerColumns integerColumns_;
};

}  // namespace vorlix
