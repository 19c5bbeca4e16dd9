// FFTW plans with the buffers they were made on, for four forward transforms:
// complex-to-complex and real-to-complex, in double and in single precision. A
// wrapper plans lazily (FFTW_ESTIMATE) and again only when the length changes;
// the buffers are resized only while planning, so a plan always points to the
// storage it was made on. FFTW's transforms are unnormalised: scaling is the
// caller's.
//
// Also the power-of-two lengths of the scope's transforms.
//
// Threads: plan creation and destruction of one precision are serialised by a
// process-wide planner mutex of that precision (FFTW's planner is not thread
// safe); execute takes no lock, and each wrapper with its buffers is used by one
// thread at a time.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

// FFTW's plan handles, without fftw3.h.
struct fftw_plan_s;
struct fftwf_plan_s;

namespace vorlix {

namespace detail {
// fftw_alloc_real, fftw_alloc_complex and fftw_free; null on failure.
void* fftwAllocReal(size_t n) noexcept;
void* fftwAllocComplex(size_t n) noexcept;
void fftwFree(void* p) noexcept;
}  // namespace detail

// Storage with FFTW's alignment, for doubles and complex doubles.
template <class T>
class FftwAllocator {
 public:
  using value_type = T;
  FftwAllocator() noexcept = default;
  template <class U>
  FftwAllocator(const FftwAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    static_assert(std::is_same_v<T, double> || std::is_same_v<T, std::complex<double>>);
    void* p = std::is_same_v<T, double> ? detail::fftwAllocReal(n) : detail::fftwAllocComplex(n);
    if (p == nullptr && n != 0) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { detail::fftwFree(p); }
  template <class U>
  bool operator==(const FftwAllocator<U>&) const noexcept {
    return true;
  }
};

template <class Plan>
class FftwPlan {
 public:
  FftwPlan() = default;
  FftwPlan(const FftwPlan&) = delete;
  FftwPlan& operator=(const FftwPlan&) = delete;
  // Destroys the plan under the planner mutex.
  virtual ~FftwPlan();

  // Makes sure a plan of length n exists: the same length keeps plan and
  // buffers; another one destroys the plan and makes a new one. Length 0 (or a
  // plan FFTW refuses) leaves no plan. Throws std::bad_alloc, or the mutex's
  // std::system_error.
  void prepare(uint64_t n);
  // Runs the plan once on the buffers; nothing without a plan. No lock.
  void execute();
  // The length of the current plan; 0 when there is none.
  uint64_t length() const noexcept { return length_; }

  // The planner mutex of this precision.
  static std::mutex& plannerMutex();

 protected:
  // Sizes the buffers for n and returns a plan on them (null when FFTW gives none).
  virtual Plan makePlan(uint64_t n) = 0;
  // Destroys the plan; for the derived destructors that free buffers first.
  void destroyPlan() noexcept;

 private:
  uint64_t length_ = 0;
  Plan plan_ = nullptr;
};

extern template class FftwPlan<fftw_plan_s*>;
extern template class FftwPlan<fftwf_plan_s*>;

class ComplexToComplexDoubleFft : public FftwPlan<fftw_plan_s*> {
 public:
  ~ComplexToComplexDoubleFft() override { release(); }
  void setComplexInput(uint64_t i, double re, double im) noexcept { input[i] = {re, im}; }
  // Frees the buffers (output first) and destroys the plan; the wrapper can be
  // prepared again afterwards.
  void release() noexcept;

  std::vector<std::complex<double>, FftwAllocator<std::complex<double>>> input;
  // n bins: bin k is k times the bin spacing for k < n/2, k - n times it from n/2.
  std::vector<std::complex<double>, FftwAllocator<std::complex<double>>> output;

 protected:
  fftw_plan_s* makePlan(uint64_t n) override;
};

class RealToComplexDoubleFft : public FftwPlan<fftw_plan_s*> {
 public:
  ~RealToComplexDoubleFft() override { release(); }
  void setRealInput(uint64_t i, double value) noexcept { input[i] = value; }
  void release() noexcept;

  std::vector<double, FftwAllocator<double>> input;
  // n/2 + 1 bins from 0 to the Nyquist frequency.
  std::vector<std::complex<double>, FftwAllocator<std::complex<double>>> output;

 protected:
  fftw_plan_s* makePlan(uint64_t n) override;
};

class ComplexToComplexFloatFft : public FftwPlan<fftwf_plan_s*> {
 public:
  ~ComplexToComplexFloatFft() override { destroyPlan(); }
  void setComplexInput(uint64_t i, float re, float im) noexcept { input[i] = {re, im}; }
  // The modulus of bin i.
  float outputMagnitude(uint64_t i) const noexcept { return std::abs(output[i]); }

  std::vector<std::complex<float>> input;
  std::vector<std::complex<float>> output;

 protected:
  fftwf_plan_s* makePlan(uint64_t n) override;
};

class RealToComplexFloatFft : public FftwPlan<fftwf_plan_s*> {
 public:
  ~RealToComplexFloatFft() override { destroyPlan(); }
  void setRealInput(uint64_t i, float value) noexcept { input[i] = value; }
  // The one-sided amplitude: the modulus of bin 0, twice the modulus above (the
  // Nyquist bin included).
  float outputMagnitude(uint64_t i) const noexcept { return (i == 0 ? 1.0f : 2.0f) * std::abs(output[i]); }

  std::vector<float> input;
  std::vector<std::complex<float>> output;

 protected:
  fftwf_plan_s* makePlan(uint64_t n) override;
};

// The largest transform length of the scope.
inline constexpr uint64_t kMaxFftLength = uint64_t{1} << 24;

// The largest power of two not above n, at most 2^24; 0 for 0.
uint64_t fftLengthPow2(uint64_t n) noexcept;
// Half of the largest power of two not above n, at most 2^23; 0 for n <= 1.
uint64_t halfFftLengthPow2(uint64_t n) noexcept;

}  // namespace vorlix
