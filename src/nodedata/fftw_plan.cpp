/*
 * Implements the plan life cycle shared by both precisions, the buffer sizing and planning of the
 * four transforms, and the power-of-two length helpers. prepare() takes the planner lock and calls
 * the derived makePlan(), which sizes the buffers before planning on them; execute() then runs
 * that plan. A nonzero length_ means that a plan exists, and the other methods rely on this.
 */
#include "nodedata/fftw_plan.h"

#include <fftw3.h>

namespace vorlix {

namespace detail {
void* fftwAllocReal(size_t n) noexcept { return fftw_alloc_real(n); }
void* fftwAllocComplex(size_t n) noexcept { return fftw_alloc_complex(n); }
void fftwFree(void* p) noexcept { fftw_free(p); }
}  // namespace detail

namespace {

// The overloads let the template pick the FFTW function of its precision from the handle type.
void destroy(fftw_plan plan) { fftw_destroy_plan(plan); }
void destroy(fftwf_plan plan) { fftwf_destroy_plan(plan); }
void run(fftw_plan plan) { fftw_execute(plan); }
void run(fftwf_plan plan) { fftwf_execute(plan); }

// FFTW takes plan lengths as int.
int fftwLength(uint64_t n) {
  // Called before the buffers are resized, so an excessive length leaves them as they were.
  if (n > static_cast<uint64_t>(INT32_MAX)) throw std::bad_alloc();
  return static_cast<int>(n);
}

}  // namespace

template <class Plan>
std::mutex& FftwPlan<Plan>::plannerMutex() {
  // Each instantiation has its own static, so the two precisions don't block each other.
  static std::mutex mutex;
  return mutex;
}

template <class Plan>
FftwPlan<Plan>::~FftwPlan() {
  destroyPlan();
}

template <class Plan>
void FftwPlan<Plan>::destroyPlan() noexcept {
  std::lock_guard<std::mutex> lock(plannerMutex());
  if (length_ != 0) destroy(plan_);
  plan_ = nullptr;
  length_ = 0;
}

template <class Plan>
void FftwPlan<Plan>::prepare(uint64_t n) {
  if (n == length_) return;
  std::lock_guard<std::mutex> lock(plannerMutex());
  // Repeats the body of destroyPlan() because that would lock the same non-recursive mutex again.
  // Clearing the state first means that an exception from makePlan() leaves no plan rather than a
  // dangling one.
  if (length_ != 0) {
    destroy(plan_);
    plan_ = nullptr;
    length_ = 0;
  }
  if (n == 0) return;  // FFTW plans nothing useful for no samples
  plan_ = makePlan(n);
  // After a refused plan the length stays 0, so the next prepare() with this n tries again.
  if (plan_ != nullptr) length_ = n;
}

template <class Plan>
void FftwPlan<Plan>::execute() {
  if (length_ != 0) run(plan_);
}

template class FftwPlan<fftw_plan_s*>;
template class FftwPlan<fftwf_plan_s*>;

fftw_plan ComplexToComplexDoubleFft::makePlan(uint64_t n) {
  const int length = fftwLength(n);
  input.resize(n);
  output.resize(n);
  return fftw_plan_dft_1d(length, reinterpret_cast<fftw_complex*>(input.data()),
                          reinterpret_cast<fftw_complex*>(output.data()), FFTW_FORWARD, FFTW_ESTIMATE);
}

void ComplexToComplexDoubleFft::release() noexcept {
  // The plan points into the buffers, so it goes before them. Swapping with an empty vector frees
  // the storage, which clear() would keep.
  destroyPlan();
  decltype(output)().swap(output);
  decltype(input)().swap(input);
}

fftw_plan RealToComplexDoubleFft::makePlan(uint64_t n) {
  const int length = fftwLength(n);
  input.resize(n);
  // The spectrum of real input is conjugate-symmetric, so FFTW writes only the first half: 5 bins
  // for n = 8, 4 for n = 7.
  output.resize(n / 2 + 1);
  return fftw_plan_dft_r2c_1d(length, input.data(), reinterpret_cast<fftw_complex*>(output.data()), FFTW_ESTIMATE);
}

void RealToComplexDoubleFft::release() noexcept {
  destroyPlan();
  decltype(output)().swap(output);
  decltype(input)().swap(input);
}

fftwf_plan ComplexToComplexFloatFft::makePlan(uint64_t n) {
  const int length = fftwLength(n);
  input.resize(n);
  output.resize(n);
  return fftwf_plan_dft_1d(length, reinterpret_cast<fftwf_complex*>(input.data()),
                           reinterpret_cast<fftwf_complex*>(output.data()), FFTW_FORWARD, FFTW_ESTIMATE);
}

fftwf_plan RealToComplexFloatFft::makePlan(uint64_t n) {
  const int length = fftwLength(n);
  input.resize(n);
  output.resize(n / 2 + 1);
  return fftwf_plan_dft_r2c_1d(length, input.data(), reinterpret_cast<fftwf_complex*>(output.data()), FFTW_ESTIMATE);
}

uint64_t fftLengthPow2(uint64_t n) noexcept {
  // For n = 1000 the halving stops at 512; for 0 it runs until the shift yields 0.
  uint64_t r = kMaxFftLength;
  while (r > n) r >>= 1;
  return r;
}

uint64_t halfFftLengthPow2(uint64_t n) noexcept {
  uint64_t b = kMaxFftLength;
  while (true) {
    const uint64_t r = b >> 1;
    // For n = 1000, b stops at 512 and 256 is returned. With n = 0, b reaches 0 and the test
    // holds, so the loop ends.
    if (n >= b) return r;
    b = r;
  }
}

}  // namespace vorlix
