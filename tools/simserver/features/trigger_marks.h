// Trigger marks on the demodulator streams (--trigger-every N,BITS): every N-th
// sample of a stream carries BITS in its trigger field, all others 0. A sample
// is marked when its timestamp divided by the stream's spacing is a multiple of
// N, so marks need no state and follow the device clock.
#pragma once

#include <cstdint>

namespace vorlix::simserver {

struct SimServerOptions;

struct TriggerMarks {
  uint64_t every = 0;  // 0: no marks
  uint32_t bits = 0;

  // The trigger field of the sample at `timestamp` of a stream `spacing` ticks apart.
  uint32_t fieldAt(uint64_t timestamp, uint64_t spacing) const noexcept {
    if (every == 0 || spacing == 0) return 0;
    return (timestamp / spacing) % every == 0 ? bits : 0;
  }
};

// The marks the server's options ask for.
TriggerMarks triggerMarks(const SimServerOptions& options);

}  // namespace vorlix::simserver
