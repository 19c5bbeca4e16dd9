/*
 * Pins down how a Signal keeps its samples, per-sample markers, channel marker bits and length in
 * step. Samples are interleaved by channel, and length counts complete frames once samples are
 * present: samples divided by channels, rounded down. The constructors and append are checked for
 * that relation, materialize for the data it fills in, and the merge for how it combines the bits
 * of two signals.
 */
#include "compiler/builtins/signal.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vorlix::compiler {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Signal, ConstructorsLeaveTheStatedState) {
  struct Case {
    const char* name;
    Signal signal;
    size_t samples;
    Bytes markers;
    Bytes channelMarkerBits;
    uint16_t channels;
    bool placeholder;
    uint64_t length;
  };
  // The signals without samples state their length (32, 5 and 7). For the others it follows from
  // the data: 6 samples of 2 channels give 3, and 3 samples give 1. Without channels there is
  // nothing to divide by, and 0 is expected.
  const Case cases[] = {
      {"samples of two channels", Signal({1, 2, 3, 4, 5, 6}, 2), 6, Bytes(6, 0), {0, 0}, 2, false, 3},
      {"an incomplete frame is not counted", Signal({1, 2, 3}, 2), 3, Bytes(3, 0), {0, 0}, 2, false, 1},
      {"placeholder", Signal::placeholder(32, {1, 3}), 0, {}, {1, 3}, 2, true, 32},
      {"empty, one channel", Signal(uint64_t{5}), 0, {}, {0}, 1, false, 5},
      {"empty, given marker bits", Signal(7, Bytes{2, 0, 1}), 0, {}, {2, 0, 1}, 3, false, 7},
      {"samples with markers", Signal({0.5, -0.5, 1, 0}, {1, 2, 3, 0}, {3, 2}), 4, {1, 2, 3, 0}, {3, 2}, 2, false, 2},
      {"no channels", Signal({0.5}, {0}, {}), 1, {0}, {}, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.signal.samples.size(), c.samples);
    EXPECT_EQ(c.signal.markers, c.markers);
    EXPECT_EQ(c.signal.channelMarkerBits, c.channelMarkerBits);
    EXPECT_EQ(c.signal.channels, c.channels);
    EXPECT_EQ(c.signal.isPlaceholder, c.placeholder);
    EXPECT_EQ(c.signal.length, c.length);
  }
  // The empty signals reserve room for what will be appended.
  EXPECT_GE(Signal(7, Bytes{0, 0}).samples.capacity(), 14U);
}

TEST(Signal, AppendFillsTheChannelsOfAFrameInOrder) {
  Signal signal(10, Bytes{0, 0});
  EXPECT_EQ(signal.length, 10U);  // until the first append
  const uint8_t markers[] = {1, 2, 1, 0};
  for (const uint8_t marker : markers) {
    signal.append(0.25, marker);
  }
  // Samples land in channels 0, 1, 0, 1 and each marker is ORed into its channel's bits: 1 | 1 = 1
  // and 2 | 0 = 2. The fifth sample is channel 0's again: 1 | 3 = 3.
  EXPECT_EQ(signal.channelMarkerBits, (Bytes{1, 2}));
  EXPECT_EQ(signal.length, 2U);
  EXPECT_EQ(signal.markers, (Bytes{1, 2, 1, 0}));
  signal.append(-1.0, 3);
  EXPECT_EQ(signal.channelMarkerBits, (Bytes{3, 2}));
  EXPECT_EQ(signal.length, 2U);  // the third frame is not complete
}

TEST(Signal, AppendToASignalWithoutChannelsIsRefused) {
  for (Signal signal : {Signal(), Signal(4, Bytes{}), Signal({}, {}, {})}) {
    EXPECT_THROW(signal.append(0.5, 1), std::logic_error);
    EXPECT_TRUE(signal.samples.empty());
  }
}

TEST(Signal, MaterializeGivesAPlaceholderZeroSamples) {
  Signal placeholder = Signal::placeholder(4, {0});
  placeholder.materialize();
  EXPECT_EQ(placeholder.samples, std::vector<double>(4, 0.0));
  EXPECT_EQ(placeholder.markers, Bytes(4, 0));
  // The flag outlives the filling, so it does not tell whether samples exist.
  EXPECT_TRUE(placeholder.isPlaceholder);

  Signal data({0.5, 0.25}, 1);
  data.length = 4;  // not a placeholder: nothing is added
  data.materialize();
  EXPECT_EQ(data.samples, (std::vector<double>{0.5, 0.25}));
}

TEST(Signal, MergeChannelMarkerBits) {
  Signal signal({0, 0}, {0, 0}, {1, 0});
  signal.mergeChannelMarkerBits(Signal({0, 0}, {0, 0}, {2, 2}));
  EXPECT_EQ(signal.channelMarkerBits, (Bytes{3, 2}));
  // Over this signal's entries only; the other must have as many.
  signal.mergeChannelMarkerBits(Signal({0, 0, 0}, {0, 0, 0}, {0, 1, 3}));
  // The entries are ORed pairwise: {3, 2} with {0, 1} gives {3, 3}, and the third entry is
  // ignored.
  EXPECT_EQ(signal.channelMarkerBits, (Bytes{3, 3}));
  EXPECT_THROW(signal.mergeChannelMarkerBits(Signal({0}, {0}, {1})), std::out_of_range);
}

}  // namespace
}  // namespace vorlix::compiler
