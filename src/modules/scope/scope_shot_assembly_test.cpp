/*
 * Drives the assembly with synthetic two-channel blocks and checks which calls reach the
 * processor, in what order, and what the finished record holds. A journaling processor, owned by
 * the assembly but still reachable through a raw pointer, notes the calls and copies the record
 * when it is processed. Sample values encode their channel and index, so a misplaced sample shows
 * in the comparison. Loops reuse one assembly: they clear the journal for each case, but the last
 * header carries over and can cause a reset in the next one.
 */
#include "modules/scope/scope_shot_assembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/testsupport/log_messages.h"
#include "modules/scope/scope_processor.h"
#include "foundation/chunk_name_generator.h"
#include "foundation/time_tracker.h"

namespace vorlix::detail {
namespace {

// Journals the calls of the assembly and keeps the last record it processed.
class JournalProcessor : public PassThroughScopeProcessor {
 public:
  using PassThroughScopeProcessor::PassThroughScopeProcessor;
  // Only journaled, not forwarded to the base class.
  void reset() override { calls.push_back("reset"); }
  std::shared_ptr<ScopeChunk> newRecord(const CoreScopeWave& header) override {
    calls.push_back("new");
    return PassThroughScopeProcessor::newRecord(header);
  }
  void updateRecord(ScopeChunk& record) override {
    calls.push_back("update");
    PassThroughScopeProcessor::updateRecord(record);
  }
  void processRecord(ScopeChunk& record) override {
    calls.push_back("process");
    // Copied before the base class gets the mutable record, and because the assembly releases its
    // record right after this call.
    processed = record.samples.back();
    PassThroughScopeProcessor::processRecord(record);
  }

  std::vector<std::string> calls;
  CoreScopeWave processed;
};

class ScopeShotAssemblyTest : public ::testing::Test {
 protected:
  ScopeShotAssemblyTest() {
    auto p = std::make_unique<JournalProcessor>(settings, history, std::make_shared<ChunkNameGenerator>(),
                                                SharedMaker<TimeTracker>::make());
    // Taken before the move, which empties p; the pointer stays valid as long as the assembly
    // holds the processor.
    journal = p.get();
    assembly = std::make_unique<ScopeShotAssembly>(std::move(p));
  }

  // Block `number` of a shot of `total` samples per channel in two channels:
  // channel c's sample k is 100 × c + k; `count` samples from `first` on.
  static CoreScopeWave block(uint32_t number, uint64_t first, uint32_t count, uint64_t total, bool last,
                             uint8_t format = 0, uint32_t sequence = 7) {
    CoreScopeWave w(1.0);
    w.dt = 1.0;
    w.channelenable = {1, 1, 0, 0};
    w.channelCount = 2;
    w.sequencenumber = sequence;
    w.blocknumber = number;
    w.totalsamples = total;
    w.sampleCount = count;
    w.blockmarker = last ? 1 : 0;
    w.sampleformat = format;
    // Grows with the samples sent, so the final block of a five-sample shot (first 4, count 1)
    // gives 1005 and shows that the last block's timestamp wins.
    w.timestamp = 1000 + first + count;
    const bool interleaved = (format & 4) != 0;
    for (uint64_t j = 0; j < 2 * uint64_t{count}; ++j) {
      // With first 2 and count 2, value j = 1 is channel 0's sample 3 (3) when channel-major, but
      // channel 1's sample 2 (102) when interleaved. A count of 0 never enters the loop, so j /
      // count cannot divide by zero.
      const uint64_t c = interleaved ? j % 2 : j / count;
      const uint64_t k = first + (interleaved ? j / 2 : j % count);
      const auto v = static_cast<int16_t>(100 * c + k);
      // Formats 1 and 5 get no values here; the helper fills int16 and float blocks only.
      if ((format & 3) == 0) w.dataInt16.push_back(v);
      if ((format & 3) == 2) w.dataFloat.push_back(v);
    }
    return w;
  }

  // Declared before the assembly, so the settings and history are destroyed after it and its
  // processor.
  ScopeSettings settings;
  std::shared_ptr<ScopeHistory> history = std::make_shared<ScopeHistory>(true);
  JournalProcessor* journal;
  std::unique_ptr<ScopeShotAssembly> assembly;
};

TEST_F(ScopeShotAssemblyTest, BlocksOfEveryLayoutEndChannelMajor) {
  for (uint8_t format : {0, 4, 2, 6}) {
    SCOPED_TRACE(static_cast<int>(format));
    journal->calls.clear();
    EXPECT_FALSE(assembly->addWave(block(0, 0, 2, 5, false, format), false));
    EXPECT_FALSE(assembly->addWave(block(1, 2, 2, 5, false, format), false));
    EXPECT_TRUE(assembly->addWave(block(2, 4, 1, 5, true, format), false));
    // Another sample format than the shot before resets the processor first.
    std::vector<std::string> calls = {"new", "update", "update", "process"};
    // Format 0 comes first, with no earlier header to differ from. Each later format differs from
    // the one before it, even 4 after 0, and only block 0 sees the difference because the stored
    // header is then replaced.
    if (format != 0) calls.insert(calls.begin(), "reset");
    EXPECT_EQ(journal->calls, calls);
    const CoreScopeWave& r = journal->processed;
    EXPECT_EQ(r.sampleformat, format & 3);
    EXPECT_EQ(r.sampleCount, 5u);
    EXPECT_EQ(r.timestamp, 1005u);
    const std::vector<float> expected = {0, 1, 2, 3, 4, 100, 101, 102, 103, 104};
    if ((format & 3) == 0) {
      EXPECT_EQ(std::vector<float>(r.dataInt16.begin(), r.dataInt16.end()), expected);
    } else {
      EXPECT_EQ(std::vector<float>(r.dataFloat.begin(), r.dataFloat.end()), expected);
    }
  }
}

TEST_F(ScopeShotAssemblyTest, BrokenShotsAreDroppedAndLogged) {
  struct Case {
    const char* name;
    std::vector<CoreScopeWave> blocks;
    bool ended;  // the last addWave reports a shot end
    const char* message;
  };
  // The cases share one assembly, so their order matters: the last one needs the shot before it to
  // have ended, leaving no open record for its continuation block. The sequence case reports no
  // shot end although its second block carries the end marker, because the record is dropped
  // before the marker is looked at.
  const std::vector<Case> cases = {
      {"missing middle block",
       {block(0, 0, 2, 5, false), block(2, 4, 1, 5, true)},
       true,
       "[warning] Inconsistent segment assembly detected, ignoring segment."},
      {"other sequence",
       {block(0, 0, 2, 5, false), block(1, 2, 3, 5, true, 0, 8)},
       false,
       "[warning] Detected non-matching sequence in continuation scope block. Lost data? Skip until next segment."},
      {"too many samples",
       {block(0, 0, 2, 3, false), block(1, 2, 2, 3, true)},
       true,
       "[error] Actual number of samples in scope blocks exceeds 'totalSamples'. Invalidating scope shot."},
      {"continuation without start", {block(1, 2, 3, 5, true)}, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogMessages log;
    journal->calls.clear();
    bool ended = false;
    for (const CoreScopeWave& b : c.blocks) ended = assembly->addWave(b, false);
    EXPECT_EQ(ended, c.ended);
    // Only "process" is counted, since a changed totalsamples between cases, such as 5 to 3, also
    // journals a reset.
    EXPECT_EQ(std::count(journal->calls.begin(), journal->calls.end(), "process"), 0);
    if (c.message != nullptr) {
      EXPECT_EQ(log.count(c.message), 1u);
    }
  }
}

TEST_F(ScopeShotAssemblyTest, UntrustedHeadersNeverReachTheBuffers) {
  testing::LogMessages log;
  // Claims more values than it holds: the shot is invalid.
  CoreScopeWave shortBlock = block(1, 2, 3, 5, true);
  // Leaves 4 values where the header claims 2 × 3 = 6.
  shortBlock.dataInt16.resize(4);
  assembly->addWave(block(0, 0, 2, 5, false), false);
  EXPECT_TRUE(assembly->addWave(shortBlock, false));
  // Another channel count than its shot's.
  CoreScopeWave oneChannel = block(1, 2, 3, 5, true);
  oneChannel.channelCount = 1;
  assembly->addWave(block(0, 0, 2, 5, false), false);
  EXPECT_TRUE(assembly->addWave(oneChannel, false));
  EXPECT_EQ(std::count(journal->calls.begin(), journal->calls.end(), "process"), 0);
  // Both shots stop at 2 of 5 samples, as their second block is not counted.
  EXPECT_EQ(log.count("[warning] Inconsistent segment assembly detected, ignoring segment."), 2u);

  // Shots whose size cannot be right are refused before anything is allocated.
  const std::vector<std::pair<uint32_t, uint64_t>> sizes = {{0, 5}, {5, 5}, {2, uint64_t{1} << 62}, {4, 1u << 25}};
  for (auto [channels, total] : sizes) {
    CoreScopeWave start = block(0, 0, 0, total, false);
    start.channelCount = channels;
    journal->calls.clear();
    EXPECT_FALSE(assembly->addWave(start, false));
    // A reset appears only where totalsamples differs from the previous header; the channel count
    // is not part of that comparison. No "new" may appear, as the refusal comes before a record is
    // requested.
    EXPECT_TRUE(journal->calls.empty() || journal->calls == std::vector<std::string>{"reset"});
  }
  EXPECT_EQ(log.startingWith("[error] Scope shot of").size(), 4u);

  CoreScopeWave unknown = block(0, 0, 2, 2, true);
  // Channel count and size are valid here, so the refusal comes from the format check.
  unknown.sampleformat = 3;
  EXPECT_FALSE(assembly->addWave(unknown, false));
  EXPECT_TRUE(log.contains("error", "Unknown scope sample format 3"));
}

TEST_F(ScopeShotAssemblyTest, ChangedShotSettingsResetTheProcessor) {
  assembly->addWave(block(0, 0, 5, 5, true), false);
  assembly->addWave(block(0, 0, 5, 5, true), false);
  CoreScopeWave other = block(0, 0, 5, 5, true);
  // This is what triggers the reset. The buffer is resized to 3 × 5 = 15 values so that the block
  // is still copied and the shot processed.
  other.channelenable = {1, 1, 1, 0};
  other.channelCount = 3;
  other.dataInt16.resize(15);
  assembly->addWave(other, false);
  EXPECT_EQ(journal->calls,
            (std::vector<std::string>{"new", "process", "new", "process", "reset", "new", "process"}));
}

TEST_F(ScopeShotAssemblyTest, WholeShotsAreProcessedAtOnce) {
  CoreScopeWave whole = block(0, 0, 5, 5, true);
  whole.blocknumber = 3;  // not read for whole shots
  EXPECT_TRUE(assembly->addWave(whole, true));
  // No "update" appears, because a whole shot bypasses block assembly.
  EXPECT_EQ(journal->calls, (std::vector<std::string>{"new", "process"}));
  EXPECT_EQ(journal->processed.dataInt16, whole.dataInt16);
}

}  // namespace
}  // namespace vorlix::detail
