// The scope module through the session facade, against the simulated data server
// on loopback sending whole scope records (or, for a DorvanQA2, scope vectors).
#include "modules/scope/scope_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "connection/testsupport/sim_server_process.h"
#include "foundation/testsupport/log_messages.h"
#include "modules/factory/module_kinds.h"
#include "modules/framework/testsupport/test_module.h"
#include "nodedata/chunk_header.h"
#include "nodedata/qz_data.h"
#include "session/api_session.h"
#include "session/testsupport/sim_facade.h"

namespace vorlix {
namespace {

using testsupport::failureText;
using testsupport::waitFor;

// The default path of the helpers below. The third case of the broken-shot test spells this path
// out in its expected message, so the two have to change together.
constexpr const char* kWave = "/dev1/scopes/0/wave";

// Gives a test its own server, session and module, and helpers that drive the module purely
// through the facade. Parameters are set between start() and run(), so the first shot already
// meets them.
class ScopeModuleTest : public ::testing::Test {
 protected:
  // Overwrites server_, facade_ and handle_. A test that calls it in a loop therefore clears the
  // old module first, while its session still exists.
  void start(const simserver::ScopeStreamOptions& scope, const std::string& device = "dev1") {
    installModuleKinds();
    simserver::SimServerOptions options;
    options.devices = {device};
    options.scope = scope;
    server_ = vorlix::testing::startSimServer(options);
    facade_ = testsupport::openBinaryFacade(server_->port());
    handle_ = facade_->modCreate("scopeModule");
  }
  // The 3 in recordChannels yields records of two channels. The tests rely on that when they
  // expect 2 × 3000 values or 2 × 1024 bins in one buffer.
  static simserver::ScopeStreamOptions records(uint8_t format, uint32_t blocks, uint32_t length, uint32_t fault = 0) {
    simserver::ScopeStreamOptions scope;
    scope.records = true;
    scope.recordFormat = format;
    scope.recordBlocks = blocks;
    scope.recordLength = length;
    scope.recordChannels = 3;
    scope.recordFault = fault;
    return scope;
  }
  // A handle of 0 stands for "no module". Tests that clear the module themselves set it to 0 so
  // that it is not cleared a second time here, and facade_ is null when start() failed before
  // opening it.
  void TearDown() override {
    if (facade_ && handle_ != 0) facade_->modClear(handle_);
  }
  void run(const std::string& path = kWave) {
    facade_->modExecute(handle_);
    facade_->modSubscribe(handle_, path);
  }
  // Runs the module in mode 0 on three shots of one block of 10 samples; true
  // once it counts three records.
  bool recordThreeShots(int64_t lastReplace = 0) {
    simserver::ScopeStreamOptions scope = records(0, 1, 10);
    scope.shots = 3;
    start(scope);
    facade_->modSetInt(handle_, "mode", 0);
    facade_->modSetInt(handle_, "lastreplace", lastReplace);
    run();
    // Waiting for the count rather than reading at once leaves the history untouched, because a
    // read would already take finished records out of it.
    return waitFor([&] { return facade_->modGetInt(handle_, "records") == 3; });
  }
  // The chunks of the wave in one read; 0 when the read has no node for it.
  uint64_t readChunks() {
    CoreNodeTree tree;
    facade_->modRead(handle_, tree);
    const auto node = tree.find(kWave);
    return node == tree.end() ? 0 : node->second->chunkCount();
  }
  // The records read until one arrives (or the wait ends).
  std::vector<CoreScopeWave> readRecords(const std::string& path = kWave) {
    std::vector<CoreScopeWave> found;
    // The read is repeated because one that comes too early finds no node or just a copy of the
    // record in progress, which the finished flag filters out. After a timeout the result is
    // empty, so callers assert its size before they index it.
    waitFor([&] {
      CoreNodeTree tree;
      facade_->modRead(handle_, tree);
      const auto node = tree.find(path);
      if (node == tree.end()) return false;
      // The cast to a reference throws if the node holds another sample type, which fails the test
      // instead of reading wrong data.
      for (const auto& chunk : dynamic_cast<const qzData<CoreScopeWave>&>(*node->second).chunks()) {
        if (chunk->header->isFinished()) {
          // Headers are kept beside the samples because the grid size is stored there and not in
          // the wave. The list is not cleared between calls, so tests look at its last element.
          headers_.push_back(*chunk->header);
          found.insert(found.end(), chunk->samples.begin(), chunk->samples.end());
        }
      }
      return !found.empty();
    });
    return found;
  }

  // Members are destroyed in reverse order: the session goes before the server it talks to, and
  // the temporary home goes last.
  testsupport::TemporaryHome home_;
  std::unique_ptr<simserver::SimServer> server_;
  std::unique_ptr<ApiSession> facade_;
  uint64_t handle_ = 0;
  std::vector<ChunkHeader> headers_;
};

// Format 4 is sent interleaved, yet the finished record reports format 0 with one channel's 3000
// values after the other's.
TEST_F(ScopeModuleTest, InterleavedBlocksGiveAChannelMajorRecord) {
  start(records(4, 3, 3000));
  facade_->modSetInt(handle_, "mode", 0);
  run();
  const std::vector<CoreScopeWave> found = readRecords();
  ASSERT_EQ(found.size(), 1u);
  const CoreScopeWave& r = found[0];
  EXPECT_EQ(r.sampleformat, 0);
  EXPECT_EQ(r.channelCount, 2u);
  EXPECT_EQ(r.totalsamples, 3000u);
  ASSERT_EQ(r.dataInt16.size(), 6000u);
  // The indexes cover both ends of the record and the step from 999 to 1000, a third of the way
  // through a record sent in three blocks. The second channel starts at index 3000 and counts from
  // 8000, so index 3999 holds 8999.
  for (uint64_t k : {0u, 1u, 999u, 1000u, 2999u}) {
    EXPECT_EQ(r.dataInt16[k], static_cast<int16_t>(k));
    EXPECT_EQ(r.dataInt16[3000 + k], static_cast<int16_t>(8000 + k));
  }
  // The record count is published at the start of the module's next turn, which
  // may come after the read that returned the record.
  EXPECT_TRUE(waitFor([&] { return facade_->modGetInt(handle_, "records") == 1; }));
}

// A broken shot has to leave its message, no finished record, a record count of 0 and a module
// that has not finished.
TEST_F(ScopeModuleTest, BrokenShotsAreDroppedAndTheModuleRunsOn) {
  struct Case {
    uint32_t fault;
    const char* message;  // "[severity] text" prefix
  };
  for (const Case& c : {Case{1, "[warning] Inconsistent segment assembly detected, ignoring segment."},
                        Case{2, "[warning] Detected non-matching sequence in continuation scope block."},
                        Case{3, "[error] Scope event of /dev1/scopes/0/wave refused"},
                        Case{4, "[error] Scope block of 4 channels in a shot of 2 channels"}}) {
    SCOPED_TRACE(c.fault);
    // The log is captured before the server and module start, so a message from the very first
    // shot is not missed.
    testing::LogMessages log;
    start(records(0, 3, 300, c.fault));
    facade_->modSetInt(handle_, "mode", 0);
    // The flag serves as a probe: its return to 0 shows how far a shot got, which is checked for
    // fault 1 below.
    facade_->modSetInt(handle_, "averager/restart", 1);
    run();
    ASSERT_TRUE(waitFor([&] { return !log.startingWith(c.message).empty(); }));
    // Only a shot that reached its last block resets the restart flag.
    if (c.fault == 1) {
      EXPECT_TRUE(waitFor([&] { return facade_->modGetInt(handle_, "averager/restart") == 0; }));
    }
    // The read may still return an unfinished record, so a node for the path is allowed and just
    // the finished flag is checked.
    CoreNodeTree tree;
    facade_->modRead(handle_, tree);
    if (const auto node = tree.find(kWave); node != tree.end()) {
      for (const auto& chunk : dynamic_cast<const qzData<CoreScopeWave>&>(*node->second).chunks()) {
        EXPECT_FALSE(chunk->header->isFinished());
      }
    }
    EXPECT_EQ(facade_->modGetInt(handle_, "records"), 0);
    EXPECT_FALSE(facade_->modFinished(handle_));
    facade_->modClear(handle_);
    handle_ = 0;
  }
}

// Each good value differs from the initial 1, 0 and 0 of the accepted fields, so falling back to
// the default instead of the previous value would show. The window codes have gaps: 5, 7 and 15
// are refused although 18 is accepted.
TEST_F(ScopeModuleTest, OutOfRangeSettingsKeepThePreviousValue) {
  start(records(0, 1, 10));
  struct Case {
    const char* path;
    int64_t good;
    std::vector<int64_t> refused;
  };
  for (const Case& c : {Case{"mode", 3, {7, -1, 4}}, Case{"averager/resamplingmode", 1, {2, -1}},
                        Case{"fft/window", 18, {5, 7, 15, 19, -1}}}) {
    facade_->modSetInt(handle_, c.path, c.good);
    for (int64_t value : c.refused) {
      facade_->modSetInt(handle_, c.path, value);
      EXPECT_EQ(facade_->modGetInt(handle_, c.path), c.good) << c.path << " " << value;
    }
  }
}

// Of the 3000 samples the transform uses 2048, which gives 1024 bins. A period of 32 samples fits
// 2048 / 32 = 64 times, a whole number, so the peak falls exactly on bin 64. The second channel's
// spectrum starts at index 1024, and the expected peaks are 0.125 and 0.25.
TEST_F(ScopeModuleTest, SpectrumOfEachChannelPeaksAtItsSine) {
  simserver::ScopeStreamOptions scope = records(2, 1, 3000);
  scope.sinePeriod = 32;
  start(scope);
  facade_->modSetInt(handle_, "mode", 3);
  facade_->modSetInt(handle_, "fft/window", 0);
  run();
  const std::vector<CoreScopeWave> found = readRecords();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(headers_.back().gridcols, 1024u);
  const CoreScopeWave& s = found[0];
  ASSERT_EQ(s.dataFloat.size(), 2048u);
  for (uint64_t c = 0; c < 2; ++c) {
    const auto first = s.dataFloat.begin() + static_cast<std::ptrdiff_t>(1024 * c);
    const auto peak = std::max_element(first, first + 1024);
    EXPECT_EQ(peak - first, 64);
    EXPECT_NEAR(*peak, (c + 1) / 8.0, 1e-3);
  }
}

// Two segments of 4 samples give 8 samples per trace. The mode stays at its initial 1, so traces
// and not spectra come out: the real parts of both segments first, then the imaginary parts.
// Values from 1000 on belong to the second segment.
TEST_F(ScopeModuleTest, DorvanVectorsBecomeRealAndImaginaryTraces) {
  simserver::ScopeStreamOptions scope;
  scope.recordSegments = 2;
  scope.recordLength = 4;
  start(scope, "dev4:DorvanQA2");
  const std::string path = "/dev4/scopes/0/wave";
  run(path);
  const std::vector<CoreScopeWave> found = readRecords(path);
  ASSERT_EQ(found.size(), 1u);
  const CoreScopeWave& r = found[0];
  EXPECT_EQ(r.totalsamples, 8u);
  EXPECT_EQ(headers_.back().gridrows, 2u);
  EXPECT_EQ(headers_.back().gridcols, 4u);
  const std::vector<float> values(r.dataFloat.begin(), r.dataFloat.end());
  EXPECT_EQ(values, (std::vector<float>{0, 1, 2, 3, 1000, 1001, 1002, 1003,  //
                                        -1, -2, -3, -4, -1001, -1002, -1003, -1004}));
}

// Once the module is finished, one read hands over the three records together and leaves nothing
// behind, so the next read has no node for the path.
TEST_F(ScopeModuleTest, ReadOfAFinishedModuleTakesTheWholeHistory) {
  ASSERT_TRUE(recordThreeShots());
  facade_->modFinish(handle_);
  CoreNodeTree tree;
  facade_->modRead(handle_, tree);
  ASSERT_EQ(tree.count(kWave), 1u);
  EXPECT_EQ(tree.at(kWave)->chunkCount(), 3u);
  CoreNodeTree again;
  facade_->modRead(handle_, again);
  EXPECT_EQ(again.count(kWave), 0u);
}

// With "lastreplace" the last finished record stays in the history, because later data may
// overwrite it. The first read returns 3 records in both cases, the second returns 0 or 1.
TEST_F(ScopeModuleTest, ReadsOfARunningModuleTakeFinishedRecordsOnceUnlessTheLastIsReplaceable) {
  struct Case {
    int64_t lastReplace;
    uint64_t secondRead;  // records of the path in the read after the first
  };
  for (const Case& c : {Case{0, 0}, Case{1, 1}}) {
    SCOPED_TRACE(c.lastReplace);
    ASSERT_TRUE(recordThreeShots(c.lastReplace));
    EXPECT_EQ(readChunks(), 3u);
    EXPECT_EQ(readChunks(), c.secondRead);
    facade_->modClear(handle_);
    handle_ = 0;
  }
}

}  // namespace
}  // namespace vorlix
