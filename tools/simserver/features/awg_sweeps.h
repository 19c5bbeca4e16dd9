// The AWG sweep of a simulated instrument (awg_sweeps.cpp) as its demodulator
// samples show it: the AWG's trigger 1 (bit 10 of a sample's trigger field) and,
// while it steps through points itself, its point counter in bits 18 to 31.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorlix::simserver {

class SimServer;

// When a device's AWG sweep raises its trigger, in device ticks.
struct AwgSweepSchedule {
  uint64_t pointTicks = 0;  // length of one point; the trigger is high in its first quarter
  // Counter mode: the AWG steps through `points` points from `start` on by itself.
  uint64_t start = 0;
  uint64_t points = 0;
  // Value mode: each value the AWG applied starts one point at these ticks.
  std::vector<uint64_t> valuePoints;

  // The trigger field bits at `timestamp`: 0 outside the first quarter of a point.
  uint32_t bitsAt(uint64_t timestamp) const noexcept;
};

// The schedule of the AWG sweep of the device that holds `path` (empty when it
// runs none). Any thread.
AwgSweepSchedule awgSweepSchedule(const SimServer& server, const std::string& path);

}  // namespace vorlix::simserver
