// The range test the general sweeper makes at every grid point: whether a value b
// is a thousand times a reference a or more (or a is too small to divide by).
#pragma once

namespace vorlix {

// True when a < 2e-7, when b / a is NaN, -1 or below, or 1000 or above; false
// otherwise (also for any quotient between -1 and 1000). A NaN a gives a NaN
// quotient and so true. Pure; any thread may call it.
bool exceedsThousandfold(double a, double b) noexcept;

}  // namespace vorlix
