/*
 * Feeds hand-made finished frames through a GridAssembler and checks the grids, chunk headers and
 * progress counters that come out. The Assembly helper owns the queues and the grid state the
 * assembler refers to: a test changes the settings, subscribes signals, then pushes frames one at
 * a time and reads rows back by result path. Settings have to be in place before a frame is made,
 * because its column count is taken from them. Grid state carries over from push to push, so
 * table-driven tests build a new helper for each case. The spectrum tests fill in the transform by
 * hand instead of running the FFT worker, and the last test covers the filter response cache
 * alone.
 */
#include "modules/daq/grid_assembler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <complex>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/chunk_name_generator.h"
#include "foundation/demodulator_filter.h"
#include "foundation/qz_exception.h"
#include "foundation/testsupport/log_messages.h"
#include "modules/daq/signal_selection.h"
#include "nodedata/qz_data.h"

namespace vorlix {
namespace {

using ::vorlix::testing::LogMessages;

constexpr char kDemod[] = "/dev1/demods/0/sample";
// A power of two, so that tick conversions are exact.
constexpr double kTimeBase = 1.0 / 1048576;
// Column timestamps are this far apart: a frame at 1000 has columns at 1000, 1010, 1020 and 1030.
constexpr uint64_t kTicksPerColumn = 10;

// A grid assembler over its own queues, subscriptions built by signal text and
// frames made of constant or per-column values.
class Assembly {
 public:
  // Four columns keep expected rows short, and a delay of 0 makes a grid start at its trigger
  // timestamp unless a test sets another delay.
  Assembly()
      : queues_(std::make_shared<detail::MetaDataQueues>()),
        assembler_(queues_, GridAssemblyState{results_, accumulators_, currentRow_, completion_, triggersInGrid_,
                                              rowFraction_, completedGrids_, dataTimestamp_}) {
    assembler_.settings().columns = 4;
    assembler_.settings().delay = 0.0;
  }

  GridAssemblySettings& settings() { return assembler_.settings(); }
  GridAssembler& assembler() { return assembler_; }
  CoreNodeTree& results() { return results_; }
  uint64_t currentRow() const { return currentRow_; }
  uint64_t triggersInGrid() const { return triggersInGrid_; }
  double rowFraction() const { return rowFraction_; }
  uint64_t completedGrids() const { return completedGrids_; }
  detail::MetaDataQueues& queues() { return *queues_; }

  // Can be called again between pushes to add a signal. A frame's value columns follow the signal
  // texts in sorted order, not the order of these calls, so the values given to `frame` have to be
  // sorted the same way.
  void subscribe(const std::string& path, const std::string& signal, bool internal = false) {
    SubscriptionRecord& record = subscriptions_[path];
    record.path = path;
    record.addSignal(signal, internal).second.detail = parseSignal(path, signal);
    record.refresh();
  }

  // A frame whose node values are given per value column and per grid column;
  // a shorter column list leaves the rest NaN.
  std::shared_ptr<detail::TriggerMetaData> frame(uint64_t timestamp, const std::vector<std::vector<double>>& values,
                                                 uint64_t word = 0, const std::string& path = kDemod,
                                                 double delayColumns = 0.0) {
    auto made = std::make_shared<detail::TriggerMetaData>(detail::TriggerEntry{timestamp, word}, kTicksPerColumn,
                                                          delayColumns);
    const uint64_t columns = assembler_.settings().columns;
    auto node = made->nodeMetaData(path, values.size(), columns);
    for (uint64_t j = 0; j < columns; ++j) node->columnTimestamps[j] = timestamp + j * kTicksPerColumn;
    for (size_t k = 0; k < values.size(); ++k) {
      // Values beyond the grid's column count are ignored.
      for (size_t j = 0; j < values[k].size() && j < columns; ++j) node->valueColumns[k][j] = values[k][j];
    }
    return made;
  }

  // A frame whose one value column holds `value` in every grid column.
  std::shared_ptr<detail::TriggerMetaData> constant(uint64_t timestamp, double value, uint64_t word = 0) {
    return frame(timestamp, {std::vector<double>(assembler_.settings().columns, value)}, word);
  }

  // Queues one frame and assembles everything waiting, including frames a test put on the queue
  // itself. The return value tells whether the acquisition is complete.
  bool push(std::shared_ptr<detail::TriggerMetaData> frame) {
    queues_->pushDone(std::move(frame));
    GridAssemblyInput input;
    input.timeBase = kTimeBase;
    // Advances by 1000 with each push, as if new data had arrived in between.
    input.lastDataTimestamp = ++lastData_ * 1000;
    input.names = &names_;
    input.subscriptions = &subscriptions_;
    return assembler_.assembleGrids(input);
  }

  // Throws for an unknown path, so a missing result fails the test with its name. The cast relies
  // on result nodes holding CoreDouble samples.
  qzData<CoreDouble>& result(const std::string& path) {
    auto found = results_.find(path);
    if (found == results_.end()) throw std::runtime_error("no result " + path);
    return static_cast<qzData<CoreDouble>&>(*found->second);
  }

  // The values of one row of the last grid of a result.
  std::vector<double> row(const std::string& path, uint64_t r) {
    const auto& samples = result(path).chunks().back()->samples;
    // The width comes from the stored samples, not the settings, so it also holds for spectra: 7
    // samples in 1 row give 7 columns. `r` has to be below the row count.
    const uint64_t columns = samples.size() / result(path).chunks().back()->header->gridrows;
    std::vector<double> values;
    for (uint64_t j = 0; j < columns; ++j) values.push_back(samples[r * columns + j].value);
    return values;
  }

  // Public so that a test can add a signal without its selection, which `subscribe` would set.
  std::unordered_map<std::string, SubscriptionRecord> subscriptions_;

 private:
  CoreNodeTree results_;
  std::map<std::string, GridAccumulator> accumulators_;
  uint64_t currentRow_ = 0;
  // Starts true, as after a restart, so that the first frame opens a grid.
  bool completion_ = true;
  std::atomic<uint64_t> triggersInGrid_{0};
  std::atomic<double> rowFraction_{0.0};
  std::atomic<uint64_t> completedGrids_{0};
  std::atomic<uint64_t> dataTimestamp_{0};
  std::shared_ptr<detail::MetaDataQueues> queues_;
  // Has to stay below the state and the queues: members are initialized in the order of
  // declaration, and the constructor hands both to the assembler.
  GridAssembler assembler_;
  ChunkNameGenerator names_;
  uint64_t lastData_ = 0;
};

const std::string kRAvg = std::string(kDemod) + ".r.avg";

std::vector<double> filled(size_t n, double v) { return std::vector<double>(n, v); }

// Grid-wise, row 0 takes frames 1 and 4, mean 2.5, and row 2 takes frames 3 and 6, mean 4.5.
// Row-wise, row 0 takes frames 1, 2 and 3, mean 2, before row 1 starts.
TEST(GridAssembler, RepetitionsAverageRowsGridWiseOrRowWise) {
  struct Case {
    const char* name;
    uint64_t rows;
    uint64_t repetitions;
    bool rowRepetition;
    std::vector<double> rowMeans;
  };
  // Frame i (from 1) holds the value i everywhere.
  const Case cases[] = {
      {"grid-wise: rows 0,1,2 then 0,1,2 again", 3, 2, false, {2.5, 3.5, 4.5}},
      {"row-wise: row 0 takes frames 1-3, row 1 frames 4-6", 2, 3, true, {2.0, 5.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Assembly a;
    a.settings().rows = c.rows;
    a.settings().repetitions = c.repetitions;
    a.settings().rowRepetition = c.rowRepetition;
    a.subscribe(kDemod, "r.avg");
    const uint64_t frames = c.rows * c.repetitions;
    for (uint64_t i = 1; i <= frames; ++i) {
      const bool complete = a.push(a.constant(1000 * i, static_cast<double>(i)));
      // One grid is asked for, so the frame that fills the last repetition of the last row, and no
      // earlier one, completes the acquisition.
      EXPECT_EQ(i == frames, complete) << "frame " << i;
      // Both cases have six frames, so the trigger count is checked after the third, while the
      // grid is still open.
      if (i == frames / 2) {
        EXPECT_EQ(frames / 2, a.triggersInGrid());
      }
    }
    auto& node = a.result(kRAvg);
    ASSERT_EQ(1u, node.chunkCount());
    EXPECT_TRUE(node.getLastChunkHeader()->isFinished());
    for (uint64_t r = 0; r < c.rows; ++r) EXPECT_EQ(filled(4, c.rowMeans[r]), a.row(kRAvg, r)) << "row " << r;
    EXPECT_EQ(1u, a.completedGrids());
    // The trigger count belongs to the open grid and falls back to 0 once that grid is finished.
    EXPECT_EQ(0u, a.triggersInGrid());
  }
}

TEST(GridAssembler, AGridStaysOpenUntilItsLastRepetition) {
  Assembly a;
  a.settings().rows = 3;
  a.settings().repetitions = 2;
  a.subscribe(kDemod, "r.avg");
  // Five of the 3 × 2 = 6 frames needed: rows 0 and 1 have both repetitions, row 2 has one.
  for (uint64_t i = 1; i <= 5; ++i) EXPECT_FALSE(a.push(a.constant(1000 * i, 1.0)));
  auto header = a.result(kRAvg).getLastChunkHeader();
  EXPECT_FALSE(header->isFinished());
  EXPECT_EQ(0u, a.completedGrids());
  // Row 2 has one value only: a grid-wise row shows its partial mean at once.
  EXPECT_EQ(filled(4, 1.0), a.row(kRAvg, 2));
}

TEST(GridAssembler, SelectionDecidesWhatACellShows) {
  struct Case {
    const char* signal;
    double expected;
  };
  // Two repetitions of one cell with the values 3 and 5.
  const Case cases[] = {{"r", 5.0}, {"r.avg", 4.0}, {"r.std", std::sqrt(2.0)}, {"r.pwr.avg", 17.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    Assembly a;
    a.settings().repetitions = 2;
    a.subscribe(kDemod, c.signal);
    a.push(a.constant(1000, 3.0));
    EXPECT_TRUE(a.push(a.constant(2000, 5.0)));
    EXPECT_DOUBLE_EQ(c.expected, a.row(std::string(kDemod) + "." + c.signal, 0)[0]);
  }
}

// Both frames carry the same ramp, so a difference between the rows comes from the direction
// alone: bidirectional grids reverse the second row.
TEST(GridAssembler, DirectionPlacesColumns) {
  struct Case {
    int32_t direction;
    std::vector<double> row0;
    std::vector<double> row1;
  };
  const std::vector<double> ramp{0, 1, 2, 3};
  const std::vector<double> reversed{3, 2, 1, 0};
  const Case cases[] = {{kGridForward, ramp, ramp}, {kGridReverse, reversed, reversed},
                        {kGridBidirectional, ramp, reversed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direction);
    Assembly a;
    a.settings().rows = 2;
    a.settings().direction = c.direction;
    a.subscribe(kDemod, "r");
    a.push(a.frame(1000, {ramp}));
    a.push(a.frame(2000, {ramp}));
    EXPECT_EQ(c.row0, a.row(std::string(kDemod) + ".r", 0));
    EXPECT_EQ(c.row1, a.row(std::string(kDemod) + ".r", 1));
    // A reversed cell keeps the timestamp of the column it came from.
    const auto& samples = a.result(std::string(kDemod) + ".r").chunks().back()->samples;
    // The first cell of a forward row comes from column 0 at 1000, that of a reversed row from
    // column 3 at 1000 + 3 × 10 = 1030.
    EXPECT_EQ(c.row0.front() == 0 ? 1000u : 1030u, samples[0].timestamp);
  }
}

// Each new row enters at the top and pushes the earlier ones down by one, so the final grid reads
// 3, 2, 1 from top to bottom.
TEST(GridAssembler, WaterfallPutsTheNewestRowOnTop) {
  Assembly a;
  a.settings().rows = 3;
  a.settings().waterfall = true;
  a.settings().rowRepetition = true;
  a.subscribe(kDemod, "r");
  const std::string path = std::string(kDemod) + ".r";
  a.push(a.constant(1000, 1.0));
  a.push(a.constant(2000, 2.0));
  EXPECT_EQ(filled(4, 2.0), a.row(path, 0));
  EXPECT_EQ(filled(4, 1.0), a.row(path, 1));
  // A row that no frame has reached yet holds NaN, not 0.
  EXPECT_TRUE(std::isnan(a.row(path, 2)[0]));
  EXPECT_TRUE(a.push(a.constant(3000, 3.0)));
  EXPECT_EQ(filled(4, 3.0), a.row(path, 0));
  EXPECT_EQ(filled(4, 2.0), a.row(path, 1));
  EXPECT_EQ(filled(4, 1.0), a.row(path, 2));
  // The active row stays 0 in a waterfall, since that is where the newest data is.
  EXPECT_EQ(0u, a.result(path).getLastChunkHeader()->activerow);
}

TEST(GridAssembler, AwgControlTakesTheRowFromTheTriggerWord) {
  struct Case {
    uint64_t rows;
    uint64_t word;
    uint64_t row;
  };
  // The row number starts at bit 18 of the trigger word and wraps at the row count: 5 stays 5 with
  // eight rows and becomes 5 mod 4 = 1 with four. Set bits below it, or bit 32, do not change the
  // expected row.
  const Case cases[] = {{8, 5u << 18, 5}, {4, 5u << 18, 1}, {8, (5u << 18) | 0x3FFFFu, 5},
                        {8, (uint64_t{1} << 32) | (2u << 18), 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "rows " << c.rows << " word " << c.word);
    Assembly a;
    a.settings().rows = c.rows;
    a.settings().awgControl = true;
    a.subscribe(kDemod, "r");
    a.push(a.constant(1000, 7.0, c.word));
    const std::string path = std::string(kDemod) + ".r";
    for (uint64_t r = 0; r < c.rows; ++r) {
      // The other rows have to remain NaN, which shows that the frame was written once and in the
      // right place.
      EXPECT_EQ(r == c.row, !std::isnan(a.row(path, r)[0])) << "row " << r;
    }
    EXPECT_EQ(c.row, a.result(path).getLastChunkHeader()->activerow);
  }
}

TEST(GridAssembler, HistoryLengthAndOverwriteBoundTheGrids) {
  struct Case {
    const char* name;
    uint64_t historyLength;
    bool overwrite;
    uint64_t chunks;
  };
  const Case cases[] = {{"history 3", 3, false, 3}, {"history 0 keeps all", 0, false, 5},
                        {"history 1 keeps all", 1, false, 5}, {"overwrite", 100000, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Assembly a;
    // Without endless the first grid would complete the acquisition, and later frames would stay
    // queued.
    a.settings().endless = true;
    a.settings().historyLength = c.historyLength;
    a.settings().overwrite = c.overwrite;
    a.subscribe(kDemod, "r");
    for (uint64_t i = 1; i <= 5; ++i) EXPECT_FALSE(a.push(a.constant(1000 * i, static_cast<double>(i))));
    auto& node = a.result(std::string(kDemod) + ".r");
    EXPECT_EQ(c.chunks, node.chunkCount());
    // The newest grid is the last chunk, the oldest kept one the first.
    EXPECT_EQ(5.0, a.row(std::string(kDemod) + ".r", 0)[0]);
    // Grid i holds the value i. With 3 of 5 grids kept, the oldest is 6 − 3 = 3; with all 5 it is
    // 1, and with overwrite the single chunk holds 5.
    EXPECT_EQ(static_cast<double>(6 - c.chunks), node.chunks().front()->samples[0].value);
  }
}

TEST(GridAssembler, ChunkHeaderDescribesTheGrid) {
  Assembly a;
  a.settings().rows = 2;
  // Twenty ticks before the trigger, which is two columns of 10 ticks and matches the −2 columns
  // given to the first frame.
  a.settings().delay = -20 * kTimeBase;
  a.settings().gridMode = 2;
  a.settings().spectrumEnable = false;
  // Two grids are asked for, so finishing the first one does not yet complete the acquisition.
  a.settings().count = 2;
  a.subscribe(kDemod, "r");
  a.subscribe(kDemod, "x");
  const std::string path = std::string(kDemod) + ".r";
  // The first value list belongs to r and the second to x, following the sorted signal texts.
  a.push(a.frame(5000, {filled(4, 1.0), filled(4, 2.0)}, 0, kDemod, -2.0));
  auto header = a.result(path).getLastChunkHeader();
  // The grid starts at the trigger plus the delay: 5000 − 20 = 4980.
  EXPECT_EQ(4980u, header->createdtimestamp);
  EXPECT_FALSE(header->isFinished());
  EXPECT_EQ(0u, header->triggernumber);
  EXPECT_EQ(2u, header->gridrows);
  EXPECT_EQ(4u, header->gridcols);
  EXPECT_EQ(2u, header->gridmode);
  EXPECT_EQ(1u, header->gridoperation);
  EXPECT_EQ(1u, header->gridrepetitions);
  // Column spacing and offset are in seconds: 10 and −20 ticks times the time base.
  EXPECT_DOUBLE_EQ(10 * kTimeBase, header->gridcoldelta);
  EXPECT_DOUBLE_EQ(-20 * kTimeBase, header->gridcoloffset);
  EXPECT_EQ(1.0, header->gridrowdelta);
  EXPECT_EQ(0u, header->flags & kDaqFlagFrequencyDomain);
  EXPECT_NE(0u, header->flags & kDaqFlagOverlapped);
  EXPECT_NE(0u, header->flags & kDaqFlagOnGrid);
  EXPECT_NE(0u, header->flags & kDaqFlagRowComplete);
  EXPECT_EQ(0.0, header->center);
  // A time-domain grid has no noise bandwidth, and the header says so with NaN instead of 0.
  EXPECT_TRUE(std::isnan(header->nenbw));
  EXPECT_FALSE(header->name.empty());
  // Both signals of the node became results; their values come from their own columns.
  EXPECT_EQ(filled(4, 1.0), a.row(path, 0));
  EXPECT_EQ(filled(4, 2.0), a.row(std::string(kDemod) + ".x", 0));

  // The second row finishes the first grid. This frame has no delay of its own, yet the changed
  // timestamp below is 6000 − 20 = 5980, so the module's delay setting decides.
  EXPECT_FALSE(a.push(a.frame(6000, {filled(4, 1.0), filled(4, 2.0)})));
  // The header taken after the first frame shows the finish, so the open grid's header is updated
  // in place.
  EXPECT_TRUE(header->isFinished());
  EXPECT_EQ(5980u, header->changedtimestamp);
  // Opens the second grid, whose trigger number continues from the first at 1.
  a.push(a.frame(7000, {filled(4, 1.0), filled(4, 2.0)}));
  EXPECT_EQ(1u, a.result(path).getLastChunkHeader()->triggernumber);
  EXPECT_TRUE(a.push(a.frame(8000, {filled(4, 1.0), filled(4, 2.0)})));
  EXPECT_EQ(2u, a.result(path).chunkCount());
}

TEST(GridAssembler, ASignalSubscribedLaterJoinsWithAlignedChunks) {
  Assembly a;
  a.settings().endless = true;
  a.subscribe(kDemod, "x");
  a.push(a.frame(1000, {filled(4, 1.0)}));
  a.push(a.frame(2000, {filled(4, 1.0)}));
  a.subscribe(kDemod, "y");
  // Adding y widens the frame to two value columns, x first and y second.
  a.push(a.frame(3000, {filled(4, 1.0), filled(4, 2.0)}));
  EXPECT_EQ(3u, a.result(std::string(kDemod) + ".x").chunkCount());
  // y receives data for the third grid only, but its node gets as many chunks as x, so that the
  // same chunk index means the same grid in both.
  EXPECT_EQ(3u, a.result(std::string(kDemod) + ".y").chunkCount());
  EXPECT_EQ(2.0, a.row(std::string(kDemod) + ".y", 0)[0]);
}

TEST(GridAssembler, InternalSignalsAreNotResults) {
  Assembly a;
  a.subscribe(kDemod, "r");
  a.subscribe(kDemod, "frequency", true);
  // "frequency" sorts before "r", so the values of 1 are the internal signal's.
  a.push(a.frame(1000, {filled(4, 1.0), filled(4, 2.0)}));
  EXPECT_EQ(1u, a.results().size());
  // The internal signal still takes its value column: r is the second.
  EXPECT_EQ(filled(4, 2.0), a.row(std::string(kDemod) + ".r", 0));
}

TEST(GridAssembler, AFrameOfAnUnsubscribedNodeIsDroppedAndTheRestWait) {
  Assembly a;
  a.settings().endless = true;
  a.subscribe(kDemod, "r");
  // Goes on the queue ahead of two good frames, so the assembler meets it first.
  a.queues().pushDone(a.frame(1000, {filled(4, 1.0)}, 0, "/dev1/demods/1/sample"));
  a.queues().pushDone(a.constant(2000, 2.0));
  EXPECT_FALSE(a.push(a.constant(3000, 3.0)));
  EXPECT_TRUE(a.results().empty());
  // Of the three queued frames the first was dropped; the two good ones are still waiting, and no
  // result was made.
  EXPECT_EQ(2u, a.queues().doneSize());
}

TEST(GridAssembler, ASignalWithoutSelectionThrows) {
  Assembly a;
  // Goes past `subscribe` to leave the selection unset.
  a.subscriptions_[kDemod].addSignal("r", false);
  a.subscriptions_[kDemod].refresh();
  try {
    a.push(a.constant(1000, 1.0));
    FAIL() << "no exception";
  } catch (const QZException& e) {
    EXPECT_STREQ("Signal info missing - check subscription.", e.what());
  }
}

TEST(GridAssembler, APreviewFrameShowsItsRowWithoutCountingIt) {
  Assembly a;
  // Two rows keep the grid open after the real frame, so its effect on the current row can be
  // seen.
  a.settings().rows = 2;
  a.subscribe(kDemod, "r.avg");
  auto preview = a.frame(1000, {{1.0, 1.0}});
  preview->nodes().at(kDemod)->setPreview(true);
  // Two of the four columns have data; this count drives the row fraction checked below.
  preview->nodes().at(kDemod)->setPointCount(2);
  a.push(preview);
  const std::string path = std::string(kDemod) + ".r.avg";
  EXPECT_EQ(1.0, a.row(path, 0)[0]);
  EXPECT_NE(0u, a.result(path).getLastChunkHeader()->flags & kDaqFlagPreview);
  EXPECT_EQ(0u, a.currentRow());
  EXPECT_EQ(0u, a.triggersInGrid());
  EXPECT_DOUBLE_EQ(0.5, a.rowFraction());  // 2 of 4 columns
  // The real frame then fills row 0 alone: the preview left no value behind.
  a.push(a.constant(2000, 3.0));
  // Had the preview been added to the average, the first two columns would show (1 + 3) / 2 = 2.
  EXPECT_EQ(filled(4, 3.0), a.row(path, 0));
  EXPECT_EQ(1u, a.currentRow());
  EXPECT_EQ(0.0, a.rowFraction());
}

// Spectra: a hand-made transform of 8 points with one bin set.
class SpectrumRows : public ::testing::Test {
 protected:
  // Overwrites the fields of a queued job as if the worker had finished it. `bin` has to lie
  // within the spectrum: below 8 for the complex kind, below 5 for the others.
  std::shared_ptr<detail::TriggerMetaData> spectrumFrame(const std::string& name, int32_t kind, uint64_t stride,
                                                         uint64_t bin, std::complex<double> value,
                                                         double timeConstant = NAN) {
    auto made = std::make_shared<detail::TriggerMetaData>(detail::TriggerEntry{1000, 0}, kTicksPerColumn, 0.0);
    auto node = made->nodeMetaData(kDemod, 2, 8);
    node->addFft(name, kTimeBase, kTicksPerColumn, 0, 1, kind, 1,
                 timeConstant, 4, 1e5);
    // The frame holds a single job, so the first entry is the one just added.
    detail::FftMetaData& job = node->ffts.begin()->second;
    job.fftLength = 8;
    job.columnStride = stride;
    job.scale = 0.25;
    job.nenbw = 1.5;
    // A complex transform of 8 points has 8 bins, a one-sided one 8 / 2 + 1 = 5.
    const uint64_t bins = kind == detail::kFftKindComplex ? 8 : 5;
    // The complex kind has one column group less than bins because the Nyquist bin is left out: 7
    // or 5 columns, times the stride.
    job.columns = (kind == detail::kFftKindComplex ? 7 : 5) * stride;
    job.spectrum.assign(bins, {0.0, 0.0});
    job.spectrum[bin] = value;
    return made;
  }

  // Frequency of column j of a result.
  static double frequencyOf(const ChunkHeader& header, uint64_t j) {
    return header.gridcoloffset + static_cast<double>(j) * header.gridcoldelta;
  }

  // Column with the largest magnitude, −1 if there are just zeros and NaNs. On equal magnitudes
  // the first column wins, which matters when a stride spreads a bin over several columns.
  static int64_t peakColumn(const std::vector<CoreDouble>& samples) {
    int64_t best = -1;
    for (size_t j = 0; j < samples.size(); ++j) {
      if (!std::isnan(samples[j].value) && samples[j].value != 0.0 &&
          (best < 0 || std::abs(samples[j].value) > std::abs(samples[best].value))) {
        best = static_cast<int64_t>(j);
      }
    }
    return best;
  }

  Assembly a;
  // One over the length of the transform in seconds: 8 points × 10 ticks at 1048576 ticks per
  // second give 1048576 / 80 = 13107.2 Hz.
  const double binWidth = 1.0 / (8 * kTicksPerColumn * kTimeBase);  // 12.5 kHz
};

// A bin of 8 times the scale 0.25 gives 2, and one-sided spectra double it to 4 except at DC. In
// the two-sided case, bins above the middle are negative frequencies: bin 7 is 7 − 8 = −1, bin 5
// is −3. The phase derivative also multiplies by the bin's frequency in hertz, 2 × 13107.2.
TEST_F(SpectrumRows, BinsLandOnTheColumnOfTheirFrequency) {
  struct Case {
    const char* signal;
    int32_t kind;
    uint64_t stride;
    uint64_t bin;
    double frequency;  // of the bin, in bin widths
    double value;      // expected magnitude
  };
  const Case cases[] = {
      {"xiy.fft.abs", detail::kFftKindComplex, 1, 2, 2, 2.0},   // positive frequency, two-sided
      {"xiy.fft.abs", detail::kFftKindComplex, 1, 7, -1, 2.0},  // negative frequency
      {"xiy.fft.abs", detail::kFftKindComplex, 2, 5, -3, 2.0},  // preview stride
      {"x.fft.abs", detail::kFftKindReal, 1, 0, 0, 2.0},        // DC is not doubled
      {"x.fft.abs", detail::kFftKindReal, 1, 3, 3, 4.0},        // one-sided bins are doubled
      {"x.fft.abs", detail::kFftKindReal, 2, 3, 3, 4.0},
      {"df.fft.abs", detail::kFftKindPhaseDerivative, 1, 2, 2, 4.0 * 2 / (8 * kTicksPerColumn * kTimeBase)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.signal << " bin " << c.bin << " stride " << c.stride);
    Assembly fresh;
    fresh.subscribe(kDemod, c.signal);
    // The job's name is the signal text up to its first dot, "xiy" for "xiy.fft.abs"; under
    // another name the assembler would not find it.
    fresh.push(spectrumFrame(std::string(c.signal).substr(0, std::string(c.signal).find('.')), c.kind, c.stride, c.bin, {8.0, 0.0}));
    auto& node = fresh.result(std::string(kDemod) + "." + c.signal);
    auto header = node.getLastChunkHeader();
    const auto& samples = node.chunks().back()->samples;
    const int64_t peak = peakColumn(samples);
    // Stops here when no bin was written, since −1 would otherwise be used as an index.
    ASSERT_GE(peak, 0);
    // Checks the bin against the header's own axis, so a wrong offset and a wrong column fail
    // alike.
    EXPECT_NEAR(c.frequency * binWidth, frequencyOf(*header, static_cast<uint64_t>(peak)), 1e-6);
    EXPECT_DOUBLE_EQ(c.value, samples[static_cast<size_t>(peak)].value);
    // A stride of 2 puts two columns on each bin width, so the spacing halves.
    EXPECT_DOUBLE_EQ(binWidth / static_cast<double>(c.stride), header->gridcoldelta);
    EXPECT_NE(0u, header->flags & kDaqFlagFrequencyDomain);
    EXPECT_EQ(100000.0, header->center);
    EXPECT_EQ(1.5, header->nenbw);
    EXPECT_EQ(1u, header->moduleflags & 3u);  // the Hann window
    // The grid has one row, so its width is the number of samples: 7 or 5 times the stride, not
    // the 4 columns of the settings.
    EXPECT_EQ(samples.size(), header->gridcols);
  }
}

TEST_F(SpectrumRows, TwoSidedRowsLeaveOutTheNyquistBin) {
  a.subscribe(kDemod, "xiy.fft.abs");
  // Bin 4 of 8 is the Nyquist bin and the one bin set here. The seven columns run from −3 to 3 bin
  // widths, so its value must not show up anywhere.
  a.push(spectrumFrame("xiy", detail::kFftKindComplex, 1, 4, {8.0, 0.0}));
  const auto& samples = a.result(std::string(kDemod) + ".xiy.fft.abs").chunks().back()->samples;
  ASSERT_EQ(7u, samples.size());
  for (const CoreDouble& s : samples) EXPECT_EQ(0.0, s.value);
}

TEST_F(SpectrumRows, SelectorsAndAbsoluteAxis) {
  struct Case {
    const char* signal;
    double expected;
  };
  const std::complex<double> value(6.0, 8.0);  // times the scale 0.25: 1.5 + 2i, doubled: 3 + 4i
  const Case cases[] = {{"x.fft.real", 3.0}, {"x.fft.imag", 4.0}, {"x.fft.abs", 5.0},
                        {"x.fft.phase", std::atan2(4.0, 3.0)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    Assembly fresh;
    fresh.settings().fftAbsolute = true;
    fresh.subscribe(kDemod, c.signal);
    fresh.push(spectrumFrame("x", detail::kFftKindReal, 1, 1, value));
    auto& node = fresh.result(std::string(kDemod) + "." + c.signal);
    // One-sided rows start at DC, so bin 1 is column 1.
    EXPECT_DOUBLE_EQ(c.expected, node.chunks().back()->samples[1].value);
    // On the absolute axis column 0 sits at the demodulator's frequency of 100 kHz instead of 0.
    EXPECT_DOUBLE_EQ(1e5, node.getLastChunkHeader()->gridcoloffset);
  }
}

TEST_F(SpectrumRows, FilterRowsShowTheDemodulatorResponse) {
  const double tc = 1e-5;
  a.subscribe(kDemod, "xiy.fft.abs.filter");
  a.push(spectrumFrame("xiy", detail::kFftKindComplex, 1, 2, {8.0, 0.0}, tc));
  auto& node = a.result(std::string(kDemod) + ".xiy.fft.abs.filter");
  const auto& samples = node.chunks().back()->samples;
  auto header = node.getLastChunkHeader();
  FilterResponseTable table;
  // Reference values from a table of the test's own, with the filter order 4 that `spectrumFrame`
  // sets and the transform's 8 bins.
  table.update(tc, 4, binWidth, 8);
  for (uint64_t j = 0; j < 7; ++j) {
    const double f = frequencyOf(*header, j);
    // The response is the same on both sides of DC: column 0 lies at −3 bin widths and is compared
    // with gain 3. Rounding absorbs the small error of the division.
    EXPECT_NEAR(table.gain(static_cast<uint64_t>(std::llround(std::abs(f) / binWidth))), samples[j].value, 1e-12)
        << "column " << j;
  }
  // Column 3 is the middle of the seven, where the filter passes everything.
  EXPECT_DOUBLE_EQ(1.0, samples[3].value);  // DC
  EXPECT_DOUBLE_EQ(DemodulatorFilter(4).timeConstantToBandwidthNEBW(tc), header->bandwidth);
}

TEST_F(SpectrumRows, AMissingJobIsLoggedAndSkipped) {
  LogMessages log;
  a.subscribe(kDemod, "y.fft.abs");
  // The frame has a job for x, while the subscribed signal needs one for y.
  a.push(spectrumFrame("x", detail::kFftKindReal, 1, 1, {1.0, 0.0}));
  EXPECT_TRUE(log.contains("error", "No fft result found for frequency domain signal"));
  // The result node is there, but without a transform it gets no chunk.
  EXPECT_TRUE(a.results().begin()->second->chunkCount() == 0);
}

TEST(FilterResponseCache, KeepsOneTablePerFilterUntilTheBinWidthChanges) {
  FilterResponseCache cache;
  // A later insert into the map leaves this reference valid; a change of the bin width drops the
  // table behind it, so it is not used after that.
  const FilterResponseTable& first = cache.table(1e-3, 4, 10.0, 16);
  cache.table(1e-3, 4, 10.0, 16);
  // The second call asked for the same filter and found its table up to date, so nothing was
  // computed again.
  EXPECT_EQ(1u, first.computations());
  cache.table(2e-3, 4, 10.0, 16);
  cache.table(1e-3, 3, 10.0, 16);
  // A different time constant and a different order each add a table to the first one.
  EXPECT_EQ(3u, cache.size());
  cache.table(1e-3, 4, 20.0, 16);
  // The new bin width drops all three tables, and the one asked for is built anew.
  EXPECT_EQ(1u, cache.size());
}

}  // namespace
}  // namespace vorlix
