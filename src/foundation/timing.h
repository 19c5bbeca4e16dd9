// Sleeping and the system timer resolution.
#pragma once

#include <cstdint>

namespace vorlix {

// Sleeps the calling thread; a signal may end the sleep early. 0 or less returns at once.
void sleepMilliseconds(int64_t milliseconds);

// Smallest timer period in milliseconds; 0 when the resolution is not adjustable.
// Linux timers are already precise, so this is always 0 here.
uint32_t timerResolution();
// Raise and restore the system timer resolution around a binary-protocol
// connection; nothing happens while timerResolution() is 0.
void beginTimerResolution();
void endTimerResolution();

}  // namespace vorlix
