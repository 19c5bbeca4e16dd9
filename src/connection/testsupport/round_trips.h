// Round trips for the benchmarks: requests answered by an acknowledgement and a
// value, timed on a plain socket (the raw baseline) in slices that alternate with
// the same requests made through the library, on the same server.
#pragma once

#include <sched.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vorlix::testing {

// A Get of the path, and a synchronous double set of the path, as whole frames.
std::vector<uint8_t> getFrame(const std::string& path, uint16_t reference);
std::vector<uint8_t> syncSetDoubleFrame(const std::string& path, uint16_t reference, double value);

// Keeps the calling thread on one CPU (the first it may use) while it lives; a
// process started meanwhile inherits that. A round trip on loopback costs about
// 10 us, and waking a thread on another, idle CPU costs tens of microseconds more
// on a virtual machine, depending on which CPUs the scheduler happens to pick:
// that noise swamped the comparison. On one CPU both the raw client and the
// library hand over to the server the same way.
class OnOneCpu {
 public:
  OnOneCpu();
  ~OnOneCpu();
  OnOneCpu(const OnOneCpu&) = delete;
  OnOneCpu& operator=(const OnOneCpu&) = delete;

 private:
  cpu_set_t saved_;
};

struct RoundTripFigures {
  double seconds = 0;     // through the library
  double rawSeconds = 0;  // on the plain socket
  int64_t count = 0;      // round trips of each
  double microseconds() const { return seconds / static_cast<double>(count) * 1e6; }
  double rawMicroseconds() const { return rawSeconds / static_cast<double>(count) * 1e6; }
};

// `slices` times: `perSlice` raw round trips of frame(reference), then `perSlice`
// calls of operation(i). Adds to the figures.
void alternateRoundTrips(uint16_t port, const std::function<std::vector<uint8_t>(uint16_t)>& frame,
                         const std::function<void(int)>& operation, int slices, int perSlice,
                         RoundTripFigures& figures);

}  // namespace vorlix::testing
