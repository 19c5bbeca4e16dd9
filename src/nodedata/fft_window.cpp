/*
 * Fills the coefficient tables of the stored windows, builds a window by type, and keeps recently
 * built ones in a bounded cache. The base constructor must run first, since it sets the step and
 * the zeroed table that each derived constructor then overwrites in place. The cache asks the
 * factory only on a miss and hands out shared pointers, so its own eviction never ends a window
 * that a caller still holds.
 */
#include "nodedata/fft_window.h"

#include <cmath>

#include "foundation/qz_exception.h"

namespace vorlix {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kFourPi = 12.566370614359172;
constexpr double kSixPi = 18.84955592153876;
constexpr double kEightPi = 25.132741228718345;
constexpr double kHalfPi = 1.5707963267948966;

}  // namespace

// The type values form two separate ranges; 5 to 15 name no window.
bool isFftWindowType(int32_t value) noexcept { return (value >= 0 && value <= 4) || (value >= 16 && value <= 18); }

// For n = 0 the unsigned n - 1 wraps to a huge value, which does no harm because the table is
// empty and no loop runs.
BasicFftWindow::BasicFftWindow(uint64_t n) : step_(1.0 / static_cast<double>(n - 1)), coefficients_(n, 0.0) {}

// Each cosine argument is i * c * step, in that order, for c the multiple of pi.
HannWindow::HannWindow(uint64_t n) : BasicFftWindow(n) {
  for (uint64_t i = 0; i < n; ++i) {
    // For n = 5 the step is 0.25: i = 1 gives cos(pi/2), so 0.5, and i = 2 gives cos(pi), so 1.
    coefficients_[i] = (1.0 - std::cos(static_cast<double>(i) * kTwoPi * step_)) * 0.5;
  }
}

HammingWindow::HammingWindow(uint64_t n) : BasicFftWindow(n) {
  constexpr double a0 = 0.54;
  constexpr double a1 = 1.0 - a0;
  for (uint64_t i = 0; i < n; ++i) {
    coefficients_[i] = a0 - a1 * std::cos(static_cast<double>(i) * kTwoPi * step_);
  }
}

BlackmanHarrisWindow::BlackmanHarrisWindow(uint64_t n) : BasicFftWindow(n) {
  for (uint64_t i = 0; i < n; ++i) {
    const double k = static_cast<double>(i);
    // At the ends every cosine is 1 and the terms sum to 0.00006; at the centre the signs
    // alternate and they add up to 1.
    coefficients_[i] = 0.35875 - 0.48829 * std::cos(k * kTwoPi * step_) + 0.14128 * std::cos(k * kFourPi * step_) -
                       0.01168 * std::cos(k * kSixPi * step_);
  }
}

FlatTopWindow::FlatTopWindow(uint64_t n) : BasicFftWindow(n) {
  for (uint64_t i = 0; i < n; ++i) {
    const double k = static_cast<double>(i);
    // The end coefficients are slightly negative, about -0.00042, so code using this window can't
    // assume values of at least 0.
    coefficients_[i] = 0.21557895 - 0.41663158 * std::cos(k * kTwoPi * step_) +
                       0.277263158 * std::cos(k * kFourPi * step_) - 0.083578947 * std::cos(k * kSixPi * step_) +
                       0.006947368 * std::cos(k * kEightPi * step_);
  }
}

ExponentialWindow::ExponentialWindow(uint64_t n) : BasicFftWindow(n) {
  for (uint64_t i = 0; i < n; ++i) coefficients_[i] = std::exp(static_cast<double>(i) * step_);
}

CosineWindow::CosineWindow(uint64_t n) : BasicFftWindow(n) {
  for (uint64_t i = 0; i < n; ++i) coefficients_[i] = std::cos(static_cast<double>(i) * kHalfPi * step_);
}

CosineSquareWindow::CosineSquareWindow(uint64_t n) : BasicFftWindow(n) {
  for (uint64_t i = 0; i < n; ++i) {
    const double c = std::cos(static_cast<double>(i) * kHalfPi * step_);
    coefficients_[i] = c * c;
  }
}

std::unique_ptr<FftWindow> makeFftWindow(FftWindowType type, uint64_t n) {
  switch (type) {
    case rectangularWindow:
      return std::make_unique<RectangularWindow>(n);
    case hannWindow:
      return std::make_unique<HannWindow>(n);
    case hammingWindow:
      return std::make_unique<HammingWindow>(n);
    case blackmanHarrisWindow:
      return std::make_unique<BlackmanHarrisWindow>(n);
    case flatTopWindow:
      return std::make_unique<FlatTopWindow>(n);
    case exponentialWindow:
      return std::make_unique<ExponentialWindow>(n);
    case cosineWindow:
      return std::make_unique<CosineWindow>(n);
    case cosineSquareWindow:
      return std::make_unique<CosineSquareWindow>(n);
  }
  // Reached by a value cast to the enum that matches no case.
  VORLIX_THROW(QZAPIException("Unknown FFT window function."));
}

std::shared_ptr<const FftWindow> FftWindowCache::get(FftWindowType type, uint64_t n) {
  const Key key{static_cast<int32_t>(type), n};
  if (const auto found = windows_.find(key); found != windows_.end()) return found->second;
  // Evicting before the insertion keeps the map within kCapacity at all times.
  if (windows_.size() >= kCapacity) {
    windows_.erase(insertionOrder_.front());
    insertionOrder_.pop_front();
  }
  std::shared_ptr<const FftWindow> window = makeFftWindow(type, n);
  windows_.emplace(key, window);
  // Only a miss gets here, so each key stands in the queue once and the queue matches the map's
  // keys.
  insertionOrder_.push_back(key);
  return window;
}

}  // namespace vorlix
