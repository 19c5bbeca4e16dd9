// DemodInfo: what a module keeps per demodulator of a device whose samples it
// subscribed: whether it subscribed the demodulator's side nodes (filter order,
// time constant and, for the data acquisition module, rate), and the filter
// order and time constant last read from the device.
//
// Threads: kept and read on the owning module's thread.
#pragma once

#include <cstdint>
#include <limits>

namespace vorlix {

struct DemodInfo {
  bool subscribed = false;
  int64_t order = 1;
  double timeConstant = std::numeric_limits<double>::quiet_NaN();
};

}  // namespace vorlix
