// detail::BinaryFFT: the spectrum engine of one demodulator of the zoom FFT
// module. It keeps the latest 2^bit demodulator samples in a ring, restarts when
// the sample stream is interrupted (a timestamp gap or a rate change), grows the
// transform length from 16 points up to 2^bit so that a coarse spectrum comes
// quickly (previews), then makes one full transform each time (1 - overlap) *
// 2^bit new samples have arrived. It transforms one of five source quantities
// (mode 0 complex x + iy, 1 amplitude, 2 phase, 3 frequency, 4 phase derivative)
// through a fresh window and an FFTW plan, and writes the scaled spectrum, its
// frequency axis and the demodulator filter's response into a CoreSpectrumWave.
//
// Threads: belongs to its module's thread; takes no lock (its plans are made
// under the double-precision planner mutex).
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "nodedata/fft_window.h"
#include "nodedata/fftw_plan.h"
#include "nodedata/filter_response_table.h"

namespace vorlix {

class CoreSpectrumWave;
struct QZEvent;

namespace detail {

class BinaryFFT {
 public:
  // The length of the first preview is 2^kFirstBit.
  static constexpr uint64_t kFirstBit = 4;

  BinaryFFT(uint64_t bit, uint64_t mode, bool absolute, double overlap, uint64_t demodIndex, double timeConstant,
            int64_t filterOrder, double timeBase, int32_t window);
  ~BinaryFFT();
  BinaryFFT(const BinaryFFT&) = delete;
  BinaryFFT& operator=(const BinaryFFT&) = delete;

  // Appends the demodulator samples (value type 3) of an event, of which
  // `validBytes` bytes of data are valid; restarts first when the samples do not
  // follow the last ones at the measured spacing (the event's samples then start
  // the new stream).
  void append(const QZEvent& event, uint64_t validBytes);
  // Decides whether a transform is due and of which length; call after append.
  bool transformDue();
  // Performs the due transform. QZAPIException "Illegal mode setting for zoom
  // FFT." for a mode above 4, "Unknown FFT window function." for a window type
  // that is none.
  void doFFT();
  // Writes the last transform with its axis, filter response and header into
  // the wave (its sample count is set).
  void writeResult(CoreSpectrumWave& wave);
  // Forgets the stream: the next samples start previews again at 16 points.
  void restart();

  // The demodulator filter, changed by the module when the device reports new
  // values (followed by restart).
  void setTimeConstant(double timeConstant) noexcept { timeConstant_ = timeConstant; }
  void setFilterOrder(int64_t order) noexcept { filterOrder_ = order; }

  uint64_t demodIndex() const noexcept { return demodIndex_; }
  uint64_t fftLength() const noexcept { return fftLength_; }
  // The last decision made a full-length transform due.
  bool complete() const noexcept { return complete_; }
  uint64_t lastTimestamp() const noexcept { return lastTimestamp_; }
  double binWidth() const noexcept { return binWidth_; }

 private:
  // The ring entry taken as input k: oldest first once the ring is full.
  size_t ringIndex(uint64_t k) const noexcept {
    const uint64_t at = writePosition_ + k;
    return static_cast<size_t>(at < samples_.size() ? at : at - samples_.size());
  }

  ComplexToComplexDoubleFft complexFft_;
  RealToComplexDoubleFft realFft_;
  const uint64_t bit_;
  const uint64_t mode_;
  const bool absolute_;
  const double overlap_;
  const uint64_t demodIndex_;
  double timeConstant_;
  int64_t filterOrder_;
  const double timeBase_;
  const int32_t window_;
  const uint64_t fullLength_;
  uint64_t writePosition_ = 0;
  double binWidth_ = 0.0;
  uint64_t sampleSpacing_ = 0;
  bool spacingKnown_ = false;
  double scale_ = 1.0;
  double nenbw_ = 1.0;
  uint64_t newSamples_ = 0;
  uint64_t currentBit_ = kFirstBit;
  uint64_t fftLength_ = 0;
  bool complete_ = false;
  bool freshData_ = false;
  FilterResponseTable filterTable_;
  std::vector<std::complex<double>> samples_;
  uint64_t lastTimestamp_ = 0;
  double lastFrequency_ = 0.0;
};

}  // namespace detail
}  // namespace vorlix
