/*
 * Turns a stream of demodulator samples into scaled spectra, short previews first and full-length
 * ones after. The caller goes round a fixed cycle: append fills the ring and tracks the sample
 * spacing, transformDue picks the length, doFFT windows and transforms the ring, and writeResult
 * copies the bins out with their axis. The steps pass data through members, so each relies on the
 * one before: doFFT uses the length transformDue stored, and writeResult uses the scale and bin
 * width doFFT stored.
 */
#include "modules/zoom_fft/binary_fft.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/demodulator_filter.h"
#include "foundation/qz_exception.h"
#include "nodedata/core_spectrum_wave.h"
#include "nodedata/qz_event.h"
#include "session/qz_event_records.h"

namespace vorlix::detail {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// Header flag bits of a spectrum.
constexpr uint8_t kFlagAbsolute = 4;
constexpr uint8_t kFlagComplete = 8;

}  // namespace

// The exponent is capped at 63 because shifting a 64-bit value by 64 or more is undefined. Bit 10
// gives a ring of 1024 samples.
BinaryFFT::BinaryFFT(uint64_t bit, uint64_t mode, bool absolute, double overlap, uint64_t demodIndex,
                     double timeConstant, int64_t filterOrder, double timeBase, int32_t window)
    : bit_(bit),
      mode_(mode),
      absolute_(absolute),
      overlap_(overlap),
      demodIndex_(demodIndex),
      timeConstant_(timeConstant),
      filterOrder_(filterOrder),
      timeBase_(timeBase),
      window_(window),
      fullLength_(uint64_t{1} << std::min<uint64_t>(bit, 63)) {}

BinaryFFT::~BinaryFFT() {
  complexFft_.release();
  realFft_.release();
}

// A zero lastTimestamp_ stands for "no previous sample", so it is cleared together with
// spacingKnown_; otherwise append would measure the spacing across the break.
void BinaryFFT::restart() {
  lastTimestamp_ = 0;
  spacingKnown_ = false;
  writePosition_ = 0;
  newSamples_ = 0;
  samples_.clear();
  currentBit_ = kFirstBit;
  complete_ = false;
  freshData_ = false;
}

void BinaryFFT::append(const QZEvent& event, uint64_t validBytes) {
  // The division drops a record that is only partly valid: 15 records and 5 bytes count as 15.
  const uint64_t count = std::min<uint64_t>(event.count, validBytes / sizeof(QZDemodSample));
  if (count == 0 || event.value == nullptr) return;
  const auto* bytes = static_cast<const uint8_t*>(event.value);
  auto sampleAt = [bytes](uint64_t i) {
    QZDemodSample sample;
    std::memcpy(&sample, bytes + i * sizeof(QZDemodSample), sizeof sample);
    return sample;
  };
  const QZDemodSample first = sampleAt(0);
  const QZDemodSample last = sampleAt(count - 1);

  // The spacing is the distance to the previous event's last sample when there is one, otherwise
  // that of the first two samples. A zero difference leaves it unknown, and the next event
  // measures again.
  if (!spacingKnown_) {
    bool measured = false;
    if (lastTimestamp_ != 0) {
      sampleSpacing_ = first.timeStamp - lastTimestamp_;
      measured = true;
    } else if (count >= 2) {
      sampleSpacing_ = sampleAt(1).timeStamp - first.timeStamp;
      measured = true;
    }
    if (measured) spacingKnown_ = sampleSpacing_ != 0;
  } else if (count * sampleSpacing_ != last.timeStamp - lastTimestamp_) {
    // With 40 samples at spacing 128000 the last stamp must lie 5120000 after the previous one;
    // three missing samples make it 5504000. The loop below still stores this event.
    restart();  // samples were lost or the rate changed
  }

  // The ring grows geometrically while it fills (an exact reserve per event would
  // copy it once per event) and is overwritten in place once full.
  const uint64_t capacity = fullLength_;
  for (uint64_t i = 0; i < count; ++i) {
    const QZDemodSample sample = sampleAt(i);
    const std::complex<double> value = mode_ == 3 ? std::complex<double>(sample.frequency, 0.0)
                                                  : std::complex<double>(sample.x, sample.y);
    if (samples_.size() < capacity) {
      samples_.push_back(value);
    } else {
      // Once the ring is full, writePosition_ marks the oldest entry, which is where ringIndex
      // starts counting.
      samples_[writePosition_] = value;
      if (++writePosition_ == capacity) writePosition_ = 0;
    }
  }
  newSamples_ += count;
  lastTimestamp_ = last.timeStamp;
  // An unknown spacing holds back full-length transforms; previews do not look at this flag.
  freshData_ = spacingKnown_;
  lastFrequency_ = last.frequency;
}

bool BinaryFFT::transformDue() {
  const uint64_t length = uint64_t{1} << std::min<uint64_t>(currentBit_, 63);
  // One call moves on by at most one preview length, so a true result needs its doFFT before the
  // next call. newSamples_ is not reset here, so samples used by previews also count towards the
  // first full transform.
  if (currentBit_ < bit_) {
    complete_ = false;
    if (samples_.size() < length) return false;
    fftLength_ = length;
    ++currentBit_;
    return true;
  }
  fftLength_ = length;
  // Bit 10 with overlap 0.5 waits for 512 new samples. At 100 per event that is the sixth event,
  // and the reset below also forgets the 88 surplus ones.
  const bool due = freshData_ && samples_.size() >= length &&
                   static_cast<double>(newSamples_) >= (1.0 - overlap_) * static_cast<double>(fullLength_);
  if (due) newSamples_ = 0;
  complete_ = due;
  return due;
}

void BinaryFFT::doFFT() {
  const uint64_t n = fftLength_;
  // For 16 points, spacing 128000 and a time base of 1/210e6 s, the rate is 1640.625 samples/s and
  // a bin is about 102.54 Hz wide.
  binWidth_ = 1.0 / (static_cast<double>(n) * timeBase_ * static_cast<double>(sampleSpacing_));
  if (mode_ > 4) VORLIX_THROW(QZAPIException("Illegal mode setting for zoom FFT."));
  const std::unique_ptr<FftWindow> window = makeFftWindow(static_cast<FftWindowType>(window_), n);
  // The transform's sum grows with n and with the window's mean, so dividing by both makes a tone
  // on a bin read its own amplitude.
  scale_ = (1.0 / window->coherentGain()) / static_cast<double>(n);
  nenbw_ = window->nenbw();

  switch (mode_) {
    case 0:
      complexFft_.prepare(n);
      for (uint64_t k = 0; k < n; ++k) {
        const double w = window->coefficient(k);
        const std::complex<double> s = samples_[ringIndex(k)];
        complexFft_.setComplexInput(k, w * s.real(), w * s.imag());
      }
      complexFft_.execute();
      break;
    case 1:
      realFft_.prepare(n);
      for (uint64_t k = 0; k < n; ++k) realFft_.setRealInput(k, window->coefficient(k) * std::abs(samples_[ringIndex(k)]));
      realFft_.execute();
      break;
    case 2:
    case 4: {
      realFft_.prepare(n);
      // Unwrapped phase with its linear trend removed, so that a frequency offset
      // does not leak over the whole spectrum.
      double previous = std::arg(samples_[ringIndex(0)]);
      double offset = 0.0;
      for (uint64_t k = 0; k < n; ++k) {
        const double phi = std::arg(samples_[ringIndex(k)]);
        const double d = phi - previous;
        // A step from 3.0 to -3.0 rad is -6.0, below -pi, so 2 pi is added from here on and the
        // phase continues at about 3.28.
        if (d < -M_PI) {
          offset += kTwoPi;
        } else if (d > M_PI) {
          offset -= kTwoPi;
        }
        realFft_.setRealInput(k, phi + offset);
        previous = phi;
      }
      // The line through both end points is taken before windowing, since the window would change
      // the ends and so the slope. After a true transformDue n is at least 16, so n - 1 is not
      // zero.
      const double first = realFft_.input[0];
      const double slope = (realFft_.input[n - 1] - first) / static_cast<double>(n - 1);
      for (uint64_t k = 0; k < n; ++k) {
        realFft_.input[k] = (realFft_.input[k] - static_cast<double>(k) * slope - first) * window->coefficient(k);
      }
      realFft_.execute();
      break;
    }
    case 3:
      realFft_.prepare(n);
      for (uint64_t k = 0; k < n; ++k) realFft_.setRealInput(k, window->coefficient(k) * samples_[ringIndex(k)].real());
      realFft_.execute();
      break;
  }
  freshData_ = false;
}

void BinaryFFT::writeResult(CoreSpectrumWave& wave) {
  const double centre = absolute_ ? lastFrequency_ : 0.0;
  const double rate = sampleSpacing_ == 0 ? 0.0 : 1.0 / (static_cast<double>(sampleSpacing_) * timeBase_);
  const uint64_t n = fftLength_;
  const bool complex = mode_ == 0;
  // For n = 16 the complex spectrum has 15 columns, bins -7 to 7, and a real one has 9, bins 0 to
  // 8.
  const uint64_t count = complex ? (n == 0 ? 0 : n - 1) : n / 2 + 1;
  const uint64_t half = complex ? n / 2 : n / 2 + 1;
  const auto& bins = complex ? complexFft_.output : realFft_.output;
  wave.setSampleCount(count);
  std::vector<double>& grid = wave.getSignal("grid");
  std::vector<double>& filter = wave.getSignal("filter");
  std::vector<double>& x = wave.getSignal("x");
  std::vector<double>& y = wave.getSignal("y");
  std::vector<double>& r = wave.getSignal("r");
  filterTable_.update(timeConstant_, static_cast<uint64_t>(filterOrder_), binWidth_, half);

  uint64_t column = 0;
  if (complex) {
    // Negative frequencies first; the Nyquist bin n/2 is left out.
    for (uint64_t i = 0; half + 1 + i < n; ++i, ++column) {
      const std::complex<double> bin = bins[half + 1 + i];
      x[column] = scale_ * bin.real();
      y[column] = scale_ * bin.imag();
      r[column] = std::hypot(x[column], y[column]);
      grid[column] = (static_cast<double>(i) - static_cast<double>(half) + 1.0) * binWidth_ + centre;
      // The table holds gains for frequencies from 0 up, so a negative bin takes the gain of its
      // mirror: with half = 8, i = 0 is bin -7 and reads entry 7.
      filter[column] = filterTable_.gain(half - i - 1);
    }
  }
  for (uint64_t j = 0; j < half && column < count; ++j, ++column) {
    const double f = static_cast<double>(j) * binWidth_;
    // A real signal splits a tone equally between positive and negative frequency. As only the
    // positive side is written, its bins are doubled, while the mean in bin 0 has no twin.
    double factor = (complex || j == 0) ? 1.0 : 2.0;
    if (mode_ == 4) factor = j > 0 ? 2.0 * f : f;  // the phase derivative over 2 pi
    const std::complex<double> bin = bins[j];
    x[column] = scale_ * bin.real() * factor;
    y[column] = scale_ * bin.imag() * factor;
    r[column] = std::hypot(x[column], y[column]);
    grid[column] = f + centre;
    filter[column] = filterTable_.gain(j);
  }

  wave.flags = static_cast<uint8_t>((complete_ ? kFlagComplete : 0) | (absolute_ ? kFlagAbsolute : 0));
  wave.sampleformat = 1;
  wave.spectrummode = static_cast<uint8_t>(mode_);
  wave.window = static_cast<uint8_t>(window_);
  wave.bandwidth = DemodulatorFilter(filterOrder_).timeConstantToBandwidthNEBW(timeConstant_);
  wave.rate = rate;
  wave.center = lastFrequency_;
  wave.resolution = binWidth_;
  // Attenuation in dB at the highest bin written: a gain of 0.1 there gives 20.
  wave.aliasingreject = half == 0 ? 0.0 : -20.0 * std::log10(filterTable_.gain(half - 1));
  wave.nenbw = nenbw_;
  wave.overlap = overlap_;
  wave.timestamp = lastTimestamp_;
}

}  // namespace vorlix::detail
