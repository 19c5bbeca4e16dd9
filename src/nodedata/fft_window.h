// FFT windows: the functions a spectrum multiplies its input by, each with the
// two fixed figures its scaling needs, the coherent gain (the mean of the
// continuous window: amplitudes are divided by it) and the noise-equivalent
// bandwidth in bins (NENBW). makeFftWindow builds one by type and length;
// FftWindowCache keeps the last few an engine used.
//
// All windows are the symmetric form with x = i / (N - 1); the gains and NENBWs
// are the constants of the continuous windows, not recomputed from N samples.
// A window of one sample has the step 1/0, so its single coefficient is NaN
// (except the rectangular window's).
//
// Threads: windows are immutable after construction and may be shared between
// threads. A cache has no lock and belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace vorlix {

enum FftWindowType : int32_t {
  rectangularWindow = 0,
  hannWindow = 1,
  hammingWindow = 2,
  blackmanHarrisWindow = 3,
  flatTopWindow = 4,
  exponentialWindow = 16,
  cosineWindow = 17,
  cosineSquareWindow = 18,
};

// Whether the value names a window type.
bool isFftWindowType(int32_t value) noexcept;

class FftWindow {
 public:
  virtual ~FftWindow() = default;
  // The value at sample index i; i below size() (not checked).
  virtual double coefficient(uint64_t i) const = 0;
  virtual double coherentGain() const = 0;
  // Noise-equivalent bandwidth in FFT bins.
  virtual double nenbw() const = 0;
  virtual uint64_t size() const = 0;
  virtual FftWindowType type() const = 0;
};

// All ones; stores nothing, so any length costs the same.
class RectangularWindow final : public FftWindow {
 public:
  explicit RectangularWindow(uint64_t n) noexcept : n_(n) {}
  double coefficient(uint64_t) const override { return 1.0; }
  double coherentGain() const override { return 1.0; }
  double nenbw() const override { return 1.0; }
  uint64_t size() const override { return n_; }
  FftWindowType type() const override { return rectangularWindow; }

 private:
  uint64_t n_;
};

// The windows that compute their N coefficients once, in the constructor.
class BasicFftWindow : public FftWindow {
 public:
  double coefficient(uint64_t i) const override { return coefficients_[i]; }
  uint64_t size() const override { return coefficients_.size(); }

 protected:
  // step = 1 / (N - 1), coefficients N zeros for the derived class to fill.
  explicit BasicFftWindow(uint64_t n);

  double step_;
  std::vector<double> coefficients_;
};

class HannWindow final : public BasicFftWindow {
 public:
  explicit HannWindow(uint64_t n);
  double coherentGain() const override { return 0.5; }
  double nenbw() const override { return 1.5; }
  FftWindowType type() const override { return hannWindow; }
};

class HammingWindow final : public BasicFftWindow {
 public:
  explicit HammingWindow(uint64_t n);
  double coherentGain() const override { return 0.54; }
  double nenbw() const override { return 1.36282579; }
  FftWindowType type() const override { return hammingWindow; }
};

// Four terms.
class BlackmanHarrisWindow final : public BasicFftWindow {
 public:
  explicit BlackmanHarrisWindow(uint64_t n);
  double coherentGain() const override { return 0.35875; }
  double nenbw() const override { return 2.00435295; }
  FftWindowType type() const override { return blackmanHarrisWindow; }
};

// Five terms.
class FlatTopWindow final : public BasicFftWindow {
 public:
  explicit FlatTopWindow(uint64_t n);
  double coherentGain() const override { return 0.21557895; }
  double nenbw() const override { return 3.77024645; }
  FftWindowType type() const override { return flatTopWindow; }
};

// Ring-down: exp(x), rising from 1 to e.
class ExponentialWindow final : public BasicFftWindow {
 public:
  explicit ExponentialWindow(uint64_t n);
  double coherentGain() const override { return 1.71828183; }
  double nenbw() const override { return 1.08197671; }
  FftWindowType type() const override { return exponentialWindow; }
};

// Ring-down: cos(pi x / 2), falling from 1 to 0.
class CosineWindow final : public BasicFftWindow {
 public:
  explicit CosineWindow(uint64_t n);
  double coherentGain() const override { return 0.63661977; }
  double nenbw() const override { return 1.23370055; }
  FftWindowType type() const override { return cosineWindow; }
};

// Ring-down: cos^2(pi x / 2).
class CosineSquareWindow final : public BasicFftWindow {
 public:
  explicit CosineSquareWindow(uint64_t n);
  double coherentGain() const override { return 0.5; }
  double nenbw() const override { return 1.5; }
  FftWindowType type() const override { return cosineSquareWindow; }
};

// A new window of the type and length. QZAPIException "Unknown FFT window
// function." for a value that is no window type.
std::unique_ptr<FftWindow> makeFftWindow(FftWindowType type, uint64_t n);

// The windows one engine uses, at most kCapacity; when full, the window inserted
// first goes (use does not renew an entry). A caller holding an evicted window
// keeps it alive.
class FftWindowCache {
 public:
  static constexpr size_t kCapacity = 10;

  // The window of the type and length, built on first use. Throws what
  // makeFftWindow throws (an eviction made for it stays made).
  std::shared_ptr<const FftWindow> get(FftWindowType type, uint64_t n);
  size_t size() const noexcept { return windows_.size(); }

 private:
  using Key = std::pair<int32_t, uint64_t>;
  std::map<Key, std::shared_ptr<const FftWindow>> windows_;
  std::deque<Key> insertionOrder_;
};

}  // namespace vorlix
