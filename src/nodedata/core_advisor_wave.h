// One result curve of an advisor module: a grid and the curves computed on it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vorlix {

class CoreAdvisorWave {
 public:
  using DoubleColumns = std::map<std::string, std::vector<double>>;

  // Empty columns "grid", "x" and "y".
  CoreAdvisorWave();
  // The columns "grid", "x" and "y" from the three vectors, which must have the
  // same length (else QZAPIException); samplecount is that length.
  CoreAdvisorWave(uint8_t type, uint8_t flags, const std::vector<double>& grid, const std::vector<double>& x,
                  const std::vector<double>& y);

  // The column of that name, or (logged) the dummy column sized to samplecount.
  std::vector<double>& getSignal(const std::string& name);
  const std::vector<double>& getSignal(const std::string& name) const;
  const DoubleColumns& signals() const noexcept { return doubleColumns_; }

 private:
  mutable std::vector<double> dummyDouble_;
  mutable std::vector<uint64_t> dummyInteger_;

 public:
  uint64_t timestamp = 0;
  uint64_t samplecount = 0;
  uint8_t flags = 0;
  uint8_t sampleformat = 0;

 private:
  DoubleColumns doubleColumns_;
};

}  // namespace vorlix
