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

  CoreAdvisorWave() : doubleColumns_{{"grid", {}}, {"x", {}}, {"y", {}}} {}

  const DoubleColumns& signals() const noexcept { return doubleColumns_; }

 private:
  std::vector<double> dummyDouble_;
  std::vector<uint64_t> dummyInteger_;

 public:
  uint64_t timestamp = 0;
  uint64_t samplecount = 0;
  uint8_t flags = 0;
  uint8_t sampleformat = 0;

 private:
  DoubleColumns doubleColumns_;
};

}  // namespace vorlix
