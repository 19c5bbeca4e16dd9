#include "modules/common/exceeds_thousandfold.h"

#include <cmath>

namespace vorlix {

bool exceedsThousandfold(double a, double b) noexcept {
  if (a < 2e-7) {
    return true;
  }
  // The outcomes of truncating the quotient to an unsigned count, written out:
  // a negative count of -1 or below or a NaN wraps to a huge one, a count of 0
  // counts as 1.
  const double quotient = b / a;
  return std::isnan(quotient) || quotient <= -1.0 || quotient >= 1000.0;
}

}  // namespace vorlix
