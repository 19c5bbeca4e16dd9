/*
 * Checks the spectrum engine against signals whose spectra can be worked out by hand. A synthetic
 * stream produces evenly stamped events, and a helper runs each one through append, transformDue,
 * doFFT and writeResult. The tests then compare the moment, length and contents of the resulting
 * waves with closed-form values. Most tones lie exactly on a bin, so that their peaks can be
 * compared with the amplitudes put in. The stream remembers its position between events, so the
 * number and size of the events decide which transform a test sees.
 */
#include "modules/zoom_fft/binary_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/qz_exception.h"
#include "nodedata/core_spectrum_wave.h"
#include "nodedata/qz_event.h"
#include "session/qz_event_records.h"

namespace vorlix::detail {
namespace {

constexpr double kTimeBase = 1.0 / 210e6;
// Divided into the 210e6 ticks per second of kTimeBase, this gives kRate. It is an integer because
// the engine compares timestamp differences exactly.
constexpr uint64_t kSpacing = 128000;  // 1640.625 samples/s
constexpr double kRate = 1.0 / (kSpacing * kTimeBase);

// A demodulator sample stream: each event holds `count` samples following the
// last one, values from a function of the sample's index in the stream.
class Stream {
 public:
  using Signal = std::function<QZDemodSample(uint64_t index)>;

  explicit Stream(Signal signal) : signal_(std::move(signal)), event_(std::make_unique<QZEvent>()) {}

  // Fills the event with the next `count` samples; `skip` samples are left out first.
  const QZEvent& next(uint32_t count, uint64_t skip = 0) {
    // Skipping advances the index without producing samples, so both the timestamps and the signal
    // jump, just as when samples are lost on the way.
    index_ += skip;
    event_->valueType = QZ_VALUE_TYPE_DEMOD_SAMPLE;
    event_->count = count;
    event_->value = event_->data;
    for (uint32_t i = 0; i < count; ++i, ++index_) {
      QZDemodSample sample = signal_(index_);
      // The stamp replaces whatever the signal function set. The offset of 1000 keeps the first
      // stamp away from 0, which the engine takes to mean that it has seen no sample yet.
      sample.timeStamp = 1000 + index_ * kSpacing;
      std::memcpy(event_->data + i * sizeof sample, &sample, sizeof sample);
    }
    // The same event object is refilled on each call, so the returned reference shows new contents
    // after the next one.
    return *event_;
  }
  // Describes the latest event, so it has to be read after next().
  uint64_t bytes() const { return uint64_t{event_->count} * sizeof(QZDemodSample); }

 private:
  Signal signal_;
  std::unique_ptr<QZEvent> event_;
  uint64_t index_ = 0;
};

// x + iy = amplitude * e^(i 2 pi bin k / n): a tone on a bin of an n-point transform.
Stream::Signal tone(double amplitude, double bin, uint64_t n, double frequency = 1e5) {
  // Captures by value, because the returned function is called long after the parameters of tone
  // are gone.
  return [=](uint64_t k) {
    const double angle = 2 * M_PI * bin * static_cast<double>(k) / static_cast<double>(n);
    QZDemodSample s{};
    s.x = amplitude * std::cos(angle);
    s.y = amplitude * std::sin(angle);
    s.frequency = frequency;
    return s;
  };
}

// The default of 16 points equals the first preview length, so an engine built from it makes no
// previews and its first transform is already a complete one.
struct Options {
  uint64_t bit = 4;
  uint64_t mode = 0;
  bool absolute = false;
  double overlap = 0.0;
  double timeConstant = 0.01;
  int64_t order = 3;
  int32_t window = 0;
};

std::unique_ptr<BinaryFFT> makeEngine(const Options& o) {
  return std::make_unique<BinaryFFT>(o.bit, o.mode, o.absolute, o.overlap, 0, o.timeConstant, o.order, kTimeBase,
                                     o.window);
}

// One due transform written into a wave; false when none was due.
bool feed(BinaryFFT& engine, Stream& stream, uint32_t count, CoreSpectrumWave& wave, uint64_t skip = 0) {
  const QZEvent& event = stream.next(count, skip);
  // transformDue is asked once per event, so an event yields at most one spectrum even when it
  // holds enough samples for several preview lengths.
  engine.append(event, stream.bytes());
  if (!engine.transformDue()) return false;
  engine.doFFT();
  engine.writeResult(wave);
  return true;
}

size_t peakColumn(const CoreSpectrumWave& wave) {
  const std::vector<double>& r = wave.getSignal("r");
  // With equal maxima the first column wins.
  return static_cast<size_t>(std::max_element(r.begin(), r.end()) - r.begin());
}

TEST(BinaryFFTTest, PreviewsThenFullTransformsAtTheOverlap) {
  auto engine = makeEngine({.bit = 10, .overlap = 0.5});
  Stream stream(tone(1.0, 5, 1024));
  struct Due {
    int event;
    uint64_t length;
    bool complete;
  };
  std::vector<Due> seen;
  CoreSpectrumWave wave(1, 0);
  for (int event = 1; event <= 24; ++event) {
    if (feed(*engine, stream, 100, wave)) seen.push_back({event, engine->fftLength(), engine->complete()});
  }
  // The previews need 16 to 512 samples and come one per event, as 100 samples arrive each time.
  // The ring reaches 1024 only at event 11 with 1100 samples. From then on 512 new samples are
  // needed, which takes six events of 100, hence 17 and 23.
  const std::vector<Due> expected = {{1, 16, false},    {2, 32, false},    {3, 64, false},
                                     {4, 128, false},   {5, 256, false},   {6, 512, false},
                                     {11, 1024, true},  {17, 1024, true},  {23, 1024, true}};
  ASSERT_EQ(expected.size(), seen.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(expected[i].event, seen[i].event) << i;
    EXPECT_EQ(expected[i].length, seen[i].length) << i;
    EXPECT_EQ(expected[i].complete, seen[i].complete) << i;
  }
}

TEST(BinaryFFTTest, AGapOrARestartStartsPreviewsAgain) {
  auto engine = makeEngine({.bit = 6});
  Stream stream(tone(1.0, 5, 64));
  CoreSpectrumWave wave(1, 0);
  // Events 1 and 2 give the previews of 16 and 32 points and event 3 the first full transform.
  // With no overlap 64 new samples are then needed, so every second event is due. Stopping at
  // event 7 ends on a full one; after event 6 complete() would be false.
  for (int i = 0; i < 7; ++i) feed(*engine, stream, 40, wave);
  ASSERT_EQ(64u, engine->fftLength());
  ASSERT_TRUE(engine->complete());

  // A gap: the event's samples start the new stream, whose first preview is 16 points.
  ASSERT_TRUE(feed(*engine, stream, 40, wave, 3));
  EXPECT_EQ(16u, engine->fftLength());
  EXPECT_FALSE(engine->complete());
  EXPECT_EQ(15u, wave.samplecount);
  EXPECT_EQ(0, wave.flags & 8);
  // Steady again: the previews go on from there.
  ASSERT_TRUE(feed(*engine, stream, 40, wave));
  EXPECT_EQ(32u, engine->fftLength());

  engine->restart();
  // 10 samples are short of the first 16-point preview; the next event brings the total to 20.
  EXPECT_FALSE(feed(*engine, stream, 10, wave));
  ASSERT_TRUE(feed(*engine, stream, 10, wave));
  EXPECT_EQ(16u, engine->fftLength());
}

// Every mode on a signal whose spectrum is known: where the peak lies and how
// large it is, with the axis and the filter column.
TEST(BinaryFFTTest, SpectraOfKnownSignals) {
  const uint64_t n = 16;
  const double bw = kRate / n;
  struct Case {
    const char* what;
    uint64_t mode;
    Stream::Signal signal;
    size_t columns;
    double peakGrid;
    double peak;
  };
  // The vector turns at a rate that is on no bin, yet its length is constant, so amplitude mode
  // must show 0.3 at 0 Hz alone.
  const auto constantAmplitude = [](uint64_t k) {
    QZDemodSample s{};
    s.x = 0.3 * std::cos(0.7 * static_cast<double>(k));  // turning, amplitude 0.3
    s.y = 0.3 * std::sin(0.7 * static_cast<double>(k));
    return s;
  };
  // The mean of 500 lies in bin 0 and the swing of 20 in bin 2, so the highest peak is the mean.
  const auto frequencyLine = [n](uint64_t k) {
    QZDemodSample s{};
    s.x = 1.0;
    s.frequency = 500.0 + 20.0 * std::cos(2 * M_PI * 2 * static_cast<double>(k) / static_cast<double>(n));
    return s;
  };
  const Case cases[] = {
      {"complex, positive bin", 0, tone(0.25, 3, n), 15, 3 * bw, 0.25},
      {"complex, negative bin", 0, tone(0.5, -5, n), 15, -5 * bw, 0.5},
      {"amplitude", 1, constantAmplitude, 9, 0.0, 0.3},
      {"frequency", 3, frequencyLine, 9, 0.0, 500.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto engine = makeEngine({.mode = c.mode});
    Stream stream(c.signal);
    CoreSpectrumWave wave(1, 0);
    ASSERT_TRUE(feed(*engine, stream, n, wave));
    EXPECT_TRUE(engine->complete());
    // Complex mode gives n - 1 = 15 columns and the real modes n / 2 + 1 = 9.
    ASSERT_EQ(c.columns, wave.samplecount);
    const std::vector<double>& grid = wave.getSignal("grid");
    EXPECT_DOUBLE_EQ(c.mode == 0 ? -7 * bw : 0.0, grid.front());
    EXPECT_DOUBLE_EQ(c.mode == 0 ? 7 * bw : 8 * bw, grid.back());
    const size_t peak = peakColumn(wave);
    EXPECT_NEAR(c.peakGrid, grid[peak], 1e-9);
    EXPECT_NEAR(c.peak, wave.getSignal("r")[peak], 1e-12 * c.peak);
    // The filter column is the response at each frequency, 1 at 0 Hz.
    const size_t zero = c.mode == 0 ? 7 : 0;
    EXPECT_EQ(1.0, wave.getSignal("filter")[zero]);
    const double w = 2 * M_PI * 3 * bw * 0.01;
    // Three equal first-order stages have the gain (1 + w^2)^(-3/2). Bin 3 is about 307.6 Hz, so
    // with 0.01 s w is about 19.3 and the gain about 1.4e-4.
    EXPECT_NEAR(std::pow(1 + w * w, -1.5), wave.getSignal("filter")[zero + 3], 1e-12);
    if (c.mode == 0) EXPECT_EQ(wave.getSignal("filter")[zero - 3], wave.getSignal("filter")[zero + 3]);
  }

  // The frequency spectrum has its modulation one-sided: twice half the swing.
  auto engine = makeEngine({.mode = 3});
  Stream stream(frequencyLine);
  CoreSpectrumWave wave(1, 0);
  ASSERT_TRUE(feed(*engine, stream, n, wave));
  // The cosine leaves 10 in bin 2 of the two-sided spectrum, which the one-sided output doubles to
  // 20.
  EXPECT_NEAR(20.0, wave.getSignal("r")[2], 1e-9);
}

TEST(BinaryFFTTest, PhaseModesRemoveTheTrend) {
  const uint64_t n = 64;
  // A frequency offset (a phase ramp that wraps) with a small phase modulation on bin 4.
  const auto signal = [n](uint64_t k) {
    const double t = static_cast<double>(k) / static_cast<double>(n);
    const double phase = 2 * M_PI * 9.3 * t + 0.01 * std::sin(2 * M_PI * 4 * t);
    QZDemodSample s{};
    s.x = std::cos(phase);
    s.y = std::sin(phase);
    return s;
  };
  for (uint64_t mode : {2, 4}) {
    SCOPED_TRACE(mode);
    auto engine = makeEngine({.bit = 6, .mode = mode, .window = 1});
    Stream stream(signal);
    CoreSpectrumWave wave(1, 0);
    while (!engine->complete()) feed(*engine, stream, n, wave);
    // In the real modes the column number is the bin number. Without the trend removal the ramp,
    // far larger than the 0.01 rad modulation, would decide the peak.
    EXPECT_EQ(4u, peakColumn(wave));  // the ramp is gone, the modulation stays
    if (mode == 4) {
      // Exactly zero, because this mode multiplies bin 0 by its frequency of 0.
      EXPECT_EQ(0.0, wave.getSignal("r")[0]);
      // The derivative's spectrum: the phase's scaled by the frequency.
      EXPECT_GT(wave.getSignal("r")[4], 0.0);
    }
  }
}

TEST(BinaryFFTTest, HeaderAndAbsoluteAxis) {
  for (bool absolute : {false, true}) {
    SCOPED_TRACE(absolute);
    auto engine = makeEngine({.absolute = absolute, .overlap = 0.25, .window = 1});
    Stream stream(tone(1.0, 2, 16, 1e6));
    CoreSpectrumWave wave(1, 0);
    ASSERT_TRUE(feed(*engine, stream, 16, wave));
    const double bw = kRate / 16;
    // The complete bit is 8 and the absolute bit adds 4. Complete is set in both runs, as 16
    // points is the full length here.
    EXPECT_EQ(absolute ? 8 + 4 : 8, wave.flags);
    EXPECT_EQ(1, wave.sampleformat);
    EXPECT_EQ(0, wave.spectrummode);
    EXPECT_EQ(1, wave.window);
    EXPECT_DOUBLE_EQ(kRate, wave.rate);
    EXPECT_DOUBLE_EQ(bw, wave.resolution);
    // The header carries the demodulator frequency in both runs; only the grid depends on the
    // absolute option.
    EXPECT_EQ(1e6, wave.center);
    EXPECT_EQ(1.5, wave.nenbw);
    EXPECT_EQ(0.25, wave.overlap);
    // The stamp is that of the newest sample, index 15, not of the first one in the transform.
    EXPECT_EQ(1000 + 15 * kSpacing, wave.timestamp);
    EXPECT_NEAR(0.589048622548086 / (2 * M_PI * 0.01), wave.bandwidth, 1e-9);
    // The rejection is taken at bin 7, the highest one in a 16-point complex spectrum.
    const double w = 2 * M_PI * 7 * bw * 0.01;
    EXPECT_NEAR(-20 * std::log10(std::pow(1 + w * w, -1.5)), wave.aliasingreject, 1e-9);
    EXPECT_DOUBLE_EQ((absolute ? 1e6 : 0.0) - 7 * bw, wave.getSignal("grid").front());
    // Hann: the tone keeps its amplitude after the coherent gain.
    EXPECT_NEAR(1.0, wave.getSignal("r")[7 + 2], 0.1);
  }
}

TEST(BinaryFFTTest, DegenerateStreams) {
  CoreSpectrumWave wave(1, 0);
  {
    SCOPED_TRACE("bit 3: the first preview length exceeds the ring");
    auto engine = makeEngine({.bit = 3});
    Stream stream(tone(1.0, 1, 8));
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(feed(*engine, stream, 8, wave));
  }
  {
    SCOPED_TRACE("equal timestamps: no spacing, rate 0, infinite resolution");
    // Bit 6 matters: a zero spacing blocks full-length transforms, while the 16-point preview asks
    // only for enough samples.
    auto engine = makeEngine({.bit = 6});
    auto event = std::make_unique<QZEvent>();
    event->valueType = QZ_VALUE_TYPE_DEMOD_SAMPLE;
    event->count = 16;
    event->value = event->data;
    for (int i = 0; i < 16; ++i) {
      QZDemodSample s{};
      s.timeStamp = 5000;
      s.x = 1;
      std::memcpy(event->data + i * sizeof s, &s, sizeof s);
    }
    engine->append(*event, 16 * sizeof(QZDemodSample));
    ASSERT_TRUE(engine->transformDue());
    engine->doFFT();
    engine->writeResult(wave);
    // The rate has a guard for zero spacing and gives 0, whereas the bin width divides by it and
    // becomes infinite.
    EXPECT_EQ(0.0, wave.rate);
    EXPECT_TRUE(std::isinf(wave.resolution));
  }
  {
    SCOPED_TRACE("a byte count shorter than the event: only whole samples are read");
    auto engine = makeEngine({.bit = 4});
    Stream stream(tone(1.0, 1, 16));
    engine->append(stream.next(16), 15 * sizeof(QZDemodSample) + 5);
    EXPECT_FALSE(engine->transformDue());  // 15 samples held, 16 needed
  }
}

TEST(BinaryFFTTest, IllegalModeAndWindowThrowAtTheTransform) {
  struct Case {
    uint64_t mode;
    int32_t window;
    const char* message;
  };
  // The mode is checked before the window is built, so the window case needs a legal mode to get
  // as far as its own message.
  const Case cases[] = {{5, 0, "Illegal mode setting for zoom FFT."}, {0, 7, "Unknown FFT window function."}};
  for (const Case& c : cases) {
    auto engine = makeEngine({.mode = c.mode, .window = c.window});
    Stream stream(tone(1.0, 1, 16));
    const QZEvent& event = stream.next(16);
    engine->append(event, stream.bytes());  // samples are still collected
    // Neither append nor transformDue looks at whether the mode or window is legal, so the
    // exception can only come from doFFT.
    ASSERT_TRUE(engine->transformDue());
    try {
      engine->doFFT();
      ADD_FAILURE() << "no exception";
    } catch (const QZAPIException& error) {
      EXPECT_STREQ(c.message, error.what());
    }
  }
}

}  // namespace
}  // namespace vorlix::detail
