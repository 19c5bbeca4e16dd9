// The compensation data moves and the impedance stream against the simulated data
// server on loopback: the user compensation read in many vector blocks through the
// binary protocol, the upload, and the loads the simulated analyser measures.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connection/testsupport/sim_server_process.h"
#include "foundation/node_path.h"
#include "foundation/testsupport/log_capture.h"
#include "modules/impedance/freq_limits_min_range.h"
#include "modules/impedance/user_compensation.h"
#include "nodedata/core_node_tree.h"
#include "nodedata/core_samples.h"
#include "nodedata/qz_data.h"
#include "session/client_session.h"
#include "session/testsupport/session_fixture.h"
#include "simserver/sim_server.h"
#include "simserver/start_options.h"

namespace vorlix {
namespace {

class ImpedanceSimTest : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& arguments) {
    simserver::SimServerOptions options;
    bool help = false;
    ASSERT_EQ(simserver::parseStartOptions(arguments, options, help), "");
    server_ = testing::startSimServer(options);
    session_ = std::make_unique<ClientSession>("127.0.0.1", server_->port(), QZ_API_LEVEL_6);
    session_->connect();
  }

  UserCompensationContext context() {
    return UserCompensationContext{
        *session_,
        "dev1",
        mutex_,
        [this] { return std::make_pair(directory_.path(), filename_); },
        [this](int32_t severity, const std::string& text) { messages_.emplace_back(severity, text); },
        [this] { messages_.clear(); },
        stop_,
    };
  }

  // The bytes the server holds in a vector node.
  std::string serverBytes(const std::string& path) {
    std::lock_guard<std::mutex> lock(server_->tree().mutex());
    const simserver::SimNode* node = server_->tree().find(path);
    return node == nullptr ? std::string() : node->bytes;
  }

  // Impedance samples polled for a while.
  std::vector<CoreImpedanceSample> samples(const std::string& path) {
    std::vector<CoreImpedanceSample> got;
    for (int attempt = 0; attempt < 100 && got.size() < 5; ++attempt) {
      const CoreNodeTree tree = session_->poll(0.05, 10, 0);
      const auto found = tree.find(path);
      if (found == tree.end()) continue;
      const auto* node = dynamic_cast<const qzData<CoreImpedanceSample>*>(found->second.get());
      if (node == nullptr) continue;
      for (const auto& chunk : node->chunks()) got.insert(got.end(), chunk->samples.begin(), chunk->samples.end());
    }
    return got;
  }

  std::unique_ptr<simserver::SimServer> server_;
  std::unique_ptr<ClientSession> session_;
  testing::TemporaryDirectory directory_;
  std::string filename_ = "a/b&c";
  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  std::vector<std::pair<int32_t, std::string>> messages_;
};

TEST_F(ImpedanceSimTest, SavesTheUserCompensationReadInManyBlocks) {
  start({"--device", "dev1:LornIA:IA", "--vector-block-bytes", "1024"});
  std::vector<uint8_t> content(10000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
  session_->setVector(NodePath("/dev1/system/impedance/calib/user/data"), content.data(), QZ_VECTOR_ELEMENT_TYPE_UINT8,
                      content.size());
  session_->setInt(NodePath("/dev1/system/impedance/calib/user/valid"), 1);

  ASSERT_TRUE(saveUserCompensation(context())) << (messages_.empty() ? "" : messages_.back().second);
  const std::string written = testsupport::readFile(directory_.path() + "/ab&amp;c.cal");
  EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.end()), content);
}

TEST_F(ImpedanceSimTest, LoadReachesTheUserNodeAndStoresIt) {
  start({"--device", "dev1:LornIA:IA"});
  const std::string text =
      testsupport::readFile(VORLIX_SOURCE_DIR "/src/modules/impedance/testdata/one_trace.cal");
  filename_ = "mine";
  std::ofstream(directory_.path() + "/mine.cal", std::ios::binary) << text;
  // The file belongs to another device; user compensation moves between devices.
  ASSERT_TRUE(loadUserCompensation(context())) << (messages_.empty() ? "" : messages_.back().second);
  EXPECT_FALSE(serverBytes("/dev1/raw/impedance/calib/user/binarydata").empty());
  EXPECT_TRUE(serverBytes("/dev1/raw/impedance/calib/internal/binarydata").empty());
  EXPECT_EQ(session_->getInt(NodePath("/dev1/system/impedance/calib/internal/store")), 1);
}

TEST_F(ImpedanceSimTest, TheAnalyserMeasuresTheLoadsAttachedOneAfterTheOther) {
  start({"--device", "dev1:LornIA:IA", "--imp-loads", "0,open,1000:1e-9"});
  const std::string sample = "/dev1/imps/0/sample";
  session_->setDouble(NodePath("/dev1/oscs/0/freq"), 1000.0);
  session_->subscribe(NodePath(sample));
  const auto enable = NodePath("/dev1/sigouts/0/enables/0");
  // Switched on once: the short, a few milliohm at most.
  session_->setInt(enable, 1);
  session_->sync();
  auto got = samples(sample);
  ASSERT_FALSE(got.empty());
  EXPECT_LT(std::abs(got.back().realz), 0.01);
  EXPECT_DOUBLE_EQ(got.back().frequency, 1000.0);
  // A write of 0 attaches nothing; the next 1 attaches the open.
  session_->setInt(enable, 0);
  session_->setInt(enable, 1);
  session_->sync();
  got = samples(sample);
  ASSERT_FALSE(got.empty());
  EXPECT_GT(std::hypot(got.back().realz, got.back().imagz), 1e6);
  // Then 1 kOhm with 1 nF in parallel: at 1 kHz the capacitance barely shows.
  session_->setInt(enable, 1);
  session_->sync();
  got = samples(sample);
  ASSERT_FALSE(got.empty());
  EXPECT_NEAR(got.back().realz, 1000.0, 2.0);
  EXPECT_LT(got.back().imagz, 0.0);
}

TEST_F(ImpedanceSimTest, TheOpenLimitsHoldDuringTheGuardOnly) {
  start({"--device", "dev1:LornIA:IA"});
  const NodePath raw("/dev1/raw/impedance/calib/freqlimit4T/2/freq");
  const double own = session_->getDouble(NodePath("/dev1/system/impedance/freqlimit4T/2/freq"));
  {
    SetOpenFreqLimits guard("dev1", *session_);
    EXPECT_EQ(session_->getDouble(raw), 2000.0);
    EXPECT_EQ(guard.saved4T()[2].second, own);
  }
  EXPECT_EQ(session_->getDouble(raw), own);
}

TEST(ImpedanceSimOptions, RefusesMalformedLoadsAndBlockSizes) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--imp-loads", "1k"}, {"--imp-loads", "10:"}, {"--imp-loads", "-5"},
        {"--imp-loads", "open,,1"}, {"--vector-block-bytes", "0"}, {"--vector-block-bytes", "70000"}}) {
    simserver::SimServerOptions options;
    bool help = false;
    EXPECT_NE(simserver::parseStartOptions(arguments, options, help), "") << arguments[1];
  }
}

}  // namespace
}  // namespace vorlix
