#include "foundation/timing.h"

#include <time.h>

namespace vorlix {

void sleepMilliseconds(int64_t milliseconds) {
  if (milliseconds <= 0) return;
  timespec duration{};
  duration.tv_sec = static_cast<time_t>(milliseconds / 1000);
  duration.tv_nsec = static_cast<long>((milliseconds % 1000) * 1000000);
  // An interrupted sleep ends early, like an alertable wait.
  nanosleep(&duration, nullptr);
}

uint32_t timerResolution() { return 0; }

void beginTimerResolution() {
  if (timerResolution() == 0) return;
}

void endTimerResolution() {
  if (timerResolution() == 0) return;
}

}  // namespace vorlix
