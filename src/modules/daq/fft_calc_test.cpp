/*
 * Checks the frame queues, the job lengths, the transform and the grid accumulators on small
 * inputs whose results can be worked out by hand. Frames are told apart by their trigger
 * timestamp. The transform tests call RawFFT directly and look at raw, unscaled bins, so a
 * constant or a pure tone gives the point count times its amplitude. The worker is driven by
 * calling run() from the test itself, one turn at a time, with no loop thread involved.
 */
#include "modules/daq/fft_calc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "foundation/exception_carrier.h"
#include "foundation/qz_exception.h"
#include "foundation/testsupport/log_messages.h"

namespace vorlix::detail {
namespace {

using ::vorlix::testing::LogMessages;

std::shared_ptr<TriggerMetaData> frameAt(uint64_t timestamp) {
  return std::make_shared<TriggerMetaData>(TriggerEntry{timestamp, 0}, 10, 0.0);
}

TEST(MetaDataQueues, ProcessingQueueKeepsTheNewestFramesUpToTheLimit) {
  struct Case {
    uint64_t held;
    uint64_t limit;
    size_t left;
    uint64_t oldestLeft;
  };
  // In the third case frames 0 to 6 wait and the limit is 5: frames 0, 1 and 2 go, leaving 3 to 6
  // and the new 99. A limit of 0 counts as 1, so just the new frame is left.
  const Case cases[] = {{3, 5, 4, 0}, {5, 5, 5, 1}, {7, 5, 5, 3}, {2, 0, 1, 99}, {0, 1, 1, 99}};
  LogMessages log;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.held << " held, limit " << c.limit);
    MetaDataQueues queues;
    // The high limit keeps the filling itself from dropping frames.
    for (uint64_t i = 0; i < c.held; ++i) queues.pushProcessing(frameAt(i), 1000);
    queues.pushProcessing(frameAt(99), c.limit);
    EXPECT_EQ(c.left, queues.processingSize());
    EXPECT_EQ(c.oldestLeft, queues.popProcessing()->trigger().timestamp);
  }
  // Three of the cases dropped frames; the warning came once within its interval.
  EXPECT_EQ(1u, log.count("[warning] Too many triggers accumulated on processing queue. Excessive triggers dropped."));
}

TEST(MetaDataQueues, FramesPassInOrderAndClearEmptiesBoth) {
  MetaDataQueues queues;
  // An empty queue answers with null instead of waiting.
  EXPECT_EQ(nullptr, queues.popProcessing());
  EXPECT_EQ(nullptr, queues.popDone());
  queues.pushDone(frameAt(1));
  queues.pushDone(frameAt(2));
  EXPECT_EQ(1u, queues.popDone()->trigger().timestamp);
  queues.pushProcessing(frameAt(3), 5);
  queues.clear();
  EXPECT_EQ(0u, queues.processingSize());
  EXPECT_EQ(0u, queues.doneSize());
}

TEST(FftJob, LengthsAndStrides) {
  struct Case {
    uint64_t columns;
    bool preview;
    uint64_t points;
    int32_t kind;
    uint64_t fftLength;
    uint64_t spectrumColumns;
    uint64_t stride;
  };
  // Lengths round down to a power of two: 1000 columns give 512, hence 257 real or 511 complex
  // columns. A preview of 300 points transforms 256 of them but keeps the 513 columns of the full
  // 1024, at stride 4. With 0 or 1 points the length is 1.
  const Case cases[] = {
      {1024, false, 0, kFftKindReal, 1024, 513, 1},
      {1024, false, 0, kFftKindComplex, 1024, 1023, 1},
      {1000, false, 0, kFftKindReal, 512, 257, 1},
      {1000, false, 0, kFftKindComplex, 512, 511, 1},
      {1024, true, 300, kFftKindPhase, 256, 513, 4},
      {1024, true, 1, kFftKindReal, 1, 513, 1024},
      {1024, true, 0, kFftKindReal, 1, 513, 1024},
      {1, false, 0, kFftKindReal, 1, 1, 1},
  };
  // One engine serves all the cases, so changes of length between jobs are covered as well.
  RawFFT engine;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.columns << " columns, kind " << c.kind << ", preview " << c.preview);
    NodeTrigMetaData node(2, c.columns);
    for (auto& column : node.valueColumns) std::fill(column.begin(), column.end(), 1.0);
    node.setPreview(c.preview);
    node.setPointCount(c.points);
    node.addFft("s", 1e-9, 10, 0, 1, c.kind, hannWindow, 0.0, 0, 0.0);
    FftMetaData& job = node.ffts.at("s");
    computeFftJob(engine, node, job);
    EXPECT_EQ(c.fftLength, job.fftLength);
    EXPECT_EQ(c.spectrumColumns, job.columns);
    EXPECT_EQ(c.stride, job.columnStride);
    // The bins follow the transform length, not the grid width: the 256-point preview has 129 bins
    // for its 513 columns.
    EXPECT_EQ(c.kind == kFftKindComplex ? c.fftLength : c.fftLength / 2 + 1, job.spectrum.size());
  }
}

TEST(FftJob, SourceIndexOutOfRangeSkipsTheTransform) {
  LogMessages log;
  RawFFT engine;
  NodeTrigMetaData node(1, 64);
  node.addFft("s", 1e-9, 10, 0, 1, kFftKindReal, hannWindow, 0.0, 0, 0.0);  // imag index 1 is missing
  FftMetaData& job = node.ffts.at("s");
  computeFftJob(engine, node, job);
  // The length is set before the index check, so it is there although nothing was transformed.
  EXPECT_EQ(64u, job.fftLength);
  EXPECT_TRUE(job.spectrum.empty());
  // A Hann transform of 64 points would have set 2/64, so 1.0 shows that compute did not run.
  EXPECT_EQ(1.0, job.scale);
  EXPECT_TRUE(log.contains("error", "Source signal index out of bounds. Skipped FFT calculation."));
}

TEST(RawFFT, HannScaleAndNoiseBandwidth) {
  RawFFT engine;
  // Zeros are enough here, because scale and bandwidth depend on the window alone.
  std::vector<double> source(256, 0.0);
  std::vector<std::complex<double>> spectrum;
  double scale = 0.0;
  double nenbw = 0.0;
  engine.compute(256, source, source, false, false, hannWindow, spectrum, scale, nenbw);
  // A mean of exactly 0.5 needs the periodic Hann form; the symmetric one averages about 0.498
  // over 256 points and would miss the tolerance.
  EXPECT_NEAR(2.0 / 256, scale, 1e-12);
  EXPECT_NEAR(1.5, nenbw, 1e-12);
}

TEST(RawFFT, RealAndComplexToneLandInTheirBin) {
  const uint64_t n = 64;
  std::vector<double> re(n), im(n);
  for (uint64_t i = 0; i < n; ++i) {
    re[i] = std::cos(2 * M_PI * 5 * static_cast<double>(i) / n);
    im[i] = std::sin(2 * M_PI * 5 * static_cast<double>(i) / n);
  }
  RawFFT engine;
  std::vector<std::complex<double>> spectrum;
  double scale = 0.0, nenbw = 0.0;
  engine.compute(n, re, im, true, false, rectangularWindow, spectrum, scale, nenbw);
  ASSERT_EQ(n, spectrum.size());
  // Sixty-four unit phasors add up in phase in bin 5.
  EXPECT_NEAR(64.0, std::abs(spectrum[5]), 1e-9);
  EXPECT_NEAR(0.0, std::abs(spectrum[n - 5]), 1e-9);  // one-sided: no negative image
  engine.compute(n, re, im, false, false, rectangularWindow, spectrum, scale, nenbw);
  ASSERT_EQ(n / 2 + 1, spectrum.size());
  // A real cosine shares its 64 between bins 5 and -5, so the one-sided spectrum shows half.
  EXPECT_NEAR(32.0, std::abs(spectrum[5]), 1e-9);
}

TEST(RawFFT, WrappedPhaseRampIsUnwrappedAndDetrendedToZero) {
  // A phase growing by 0.7 rad per point, wrapped into (-pi, pi].
  const uint64_t n = 128;
  std::vector<double> phase(n);
  // The step of 0.7 is well below pi, so a jump beyond pi can come only from the wrapping, and
  // unwrapping restores the straight line.
  for (uint64_t i = 0; i < n; ++i) phase[i] = std::remainder(0.7 * static_cast<double>(i) - 3.0, 2 * M_PI);
  RawFFT engine;
  std::vector<std::complex<double>> spectrum;
  double scale = 0.0, nenbw = 0.0;
  engine.compute(n, phase, phase, false, true, hannWindow, spectrum, scale, nenbw);
  ASSERT_EQ(n / 2 + 1, spectrum.size());
  // Subtracting the line from first to last point leaves zeros, and so does the window.
  for (const auto& bin : spectrum) EXPECT_NEAR(0.0, std::abs(bin), 1e-9);
  // Without unwrapping the jumps would show up as broadband content.
  engine.compute(n, phase, phase, false, false, hannWindow, spectrum, scale, nenbw);
  double largest = 0.0;
  for (const auto& bin : spectrum) largest = std::max(largest, std::abs(bin));
  EXPECT_GT(largest, 1.0);
}

TEST(RawFFT, UnknownWindowThrows) {
  RawFFT engine;
  std::vector<double> source(8, 0.0);
  std::vector<std::complex<double>> spectrum;
  double scale = 0.0, nenbw = 0.0;
  // 7 is outside FftWindowType, and the integer parameter lets it reach the window lookup.
  EXPECT_THROW(engine.compute(8, source, source, false, false, 7, spectrum, scale, nenbw), QZAPIException);
}

TEST(FFTCalc, TurnMovesOneFrameFromProcessingToDone) {
  threading::ExceptionCarrier carrier(16);
  auto queues = std::make_shared<MetaDataQueues>();
  auto worker = FFTCalc::make(carrier, queues);
  auto frame = frameAt(7);
  auto node = frame->nodeMetaData("/dev1/demods/0/sample", 1, 16);
  std::fill(node->valueColumns[0].begin(), node->valueColumns[0].end(), 2.0);
  // Source and imaginary index are both 0, so the node's single value column passes the range
  // check.
  node->addFft("r", 1e-9, 10, 0, 0, kFftKindReal, rectangularWindow, 0.0, 0, 0.0);
  queues->pushProcessing(frame, 5);
  queues->pushProcessing(frameAt(8), 5);

  worker->run();
  auto done = queues->popDone();
  // The same object comes back: the spectrum is stored in the frame and no copy is made.
  ASSERT_EQ(frame, done);
  const FftMetaData& job = done->nodes().at("/dev1/demods/0/sample")->ffts.at("r");
  ASSERT_EQ(9u, job.spectrum.size());
  // The zero-frequency bin is the plain sum, 16 points of 2.0, as the scale is not applied.
  EXPECT_NEAR(32.0, job.spectrum[0].real(), 1e-12);
  // One turn takes one frame, so frame 8 still waits.
  EXPECT_EQ(1u, queues->processingSize());
}

TEST(GridAccumulator, KeepsItsSizesAndClearsOnANewGrid) {
  std::map<std::string, GridAccumulator> accumulators;
  GridAccumulator& first = gridAccumulatorFor(accumulators, "/a", 2, 3, false);
  EXPECT_EQ(6u, first.cells);
  first.cellTimestamps[4] = 9;
  first.cellStatistics[4].add(1.0);
  GridAccumulator& again = gridAccumulatorFor(accumulators, "/a", 5, 5, false);
  // The request for 5 x 5 returns the existing 2 x 3 accumulator with its contents.
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(6u, again.cells);
  EXPECT_EQ(9u, again.cellTimestamps[4]);
  gridAccumulatorFor(accumulators, "/a", 5, 5, true);
  // Read through the first reference, which shows that the cells were cleared in place.
  EXPECT_EQ(0u, first.cellTimestamps[4]);
  EXPECT_EQ(0u, first.cellStatistics[4].count());
  EXPECT_EQ(1u, gridAccumulatorFor(accumulators, "/b", 1, 1, false).cells);
}

}  // namespace
}  // namespace vorlix::detail
