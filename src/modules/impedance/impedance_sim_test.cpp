// The compensation data moves and the impedance stream against the simulated data
// server on loopback: the user compensation read in many vector blocks through the
// binary protocol, the upload, and the loads the simulated analyser measures.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "connection/testsupport/sim_server_process.h"
#include "foundation/node_path.h"
#include "foundation/testsupport/log_capture.h"
#include "modules/impedance/freq_limits_min_range.h"
#include "modules/impedance/user_compensation.h"
#include "nodedata/core_node_tree.h"
#include "nodedata/core_samples.h"
#include "nodedata/qz_data.h"
#include "nodedata/qz_event.h"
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

const char* const kDataPath = "/dev1/system/impedance/calib/user/data";

// A bad block in the device data read costs that save only. The device's 10000
// bytes come in ten blocks of 1024 bytes, so the N-th value frame of the node is
// block N - 11 of the second read. Nothing of that transfer waits for the next
// read, which writes the exact bytes the device holds.
struct BadBlock {
  const char* name;
  std::vector<std::string> fault;
};

void PrintTo(const BadBlock& c, std::ostream* os) { *os << c.name; }

class ImpedanceSimBadBlockTest : public ImpedanceSimTest, public ::testing::WithParamInterface<BadBlock> {};

TEST_P(ImpedanceSimBadBlockTest, FailsThatSaveOnly) {
  std::vector<std::string> arguments = {"--device", "dev1:LornIA:IA", "--vector-block-bytes", "1024"};
  arguments.insert(arguments.end(), GetParam().fault.begin(), GetParam().fault.end());
  start(arguments);
  std::vector<uint8_t> content(10000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
  session_->setVector(NodePath(kDataPath), content.data(), QZ_VECTOR_ELEMENT_TYPE_UINT8, content.size());
  session_->setInt(NodePath("/dev1/system/impedance/calib/user/valid"), 1);

  filename_ = "first";
  ASSERT_TRUE(saveUserCompensation(context())) << (messages_.empty() ? "" : messages_.back().second);
  filename_ = "second";
  EXPECT_FALSE(saveUserCompensation(context()));
  EXPECT_EQ(messages_, (std::vector<std::pair<int32_t, std::string>>{
                           {2, "Cannot read compensation data. Failed to save compensation data."}}));
  auto event = std::make_unique<QZEvent>();
  EXPECT_EQ(session_->pollValue(*event, 0).check, PolledValue::none) << "left behind: " << event->path;
  for (const char* name : {"third", "fourth"}) {
    filename_ = name;
    ASSERT_TRUE(saveUserCompensation(context())) << name << ": " << (messages_.empty() ? "" : messages_.back().second);
    // Compared whole: ten thousand bytes would flood the report.
    EXPECT_TRUE(testsupport::readFile(directory_.path() + "/" + name + ".cal") == serverBytes(kDataPath)) << name;
  }
  EXPECT_FALSE(boost::filesystem::exists(directory_.path() + "/second.cal"));
}

std::vector<std::string> fault(const char* option, const std::string& rest) {
  return {option, std::string(kDataPath) + ":" + rest};
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ImpedanceSimBadBlockTest,
    ::testing::Values(BadBlock{"wrongTypeMiddle", fault("--wrong-type-frame", "13:32")},
                      BadBlock{"wrongTypeFirst", fault("--wrong-type-frame", "11:32")},
                      BadBlock{"wrongTypeLast", fault("--wrong-type-frame", "20:32")},
                      // A stray first block of another vector amid the transfer.
                      BadBlock{"strayFirstBlock", fault("--wrong-type-frame", "13:67")},
                      BadBlock{"undecodableShort", fault("--undecodable-vector-block", "13:short")},
                      BadBlock{"undecodableTruncated", fault("--undecodable-vector-block", "13:truncated")},
                      BadBlock{"undecodableElementType", fault("--undecodable-vector-block", "13:elementtype")}),
    [](const auto& info) { return std::string(info.param.name); });

// A read that waits in vain for the rest of a transfer fails by time-out; the next
// save of the same session writes the device's bytes.
TEST_F(ImpedanceSimTest, ASaveAfterATimedOutReadWritesTheDeviceBytes) {
  // One block of 1000 bytes; the second read gets the first block of a vector
  // twice as long whose second block never comes.
  start({"--device", "dev1:LornIA:IA", "--vector-block-bytes", "1024", "--wrong-type-frame",
         std::string(kDataPath) + ":2:67"});
  std::vector<uint8_t> content(1000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 3);
  session_->setVector(NodePath(kDataPath), content.data(), QZ_VECTOR_ELEMENT_TYPE_UINT8, content.size());
  session_->setInt(NodePath("/dev1/system/impedance/calib/user/valid"), 1);
  filename_ = "first";
  ASSERT_TRUE(saveUserCompensation(context()));
  filename_ = "second";
  UserCompensationContext shortWait = context();
  shortWait.pollTimeoutMs = 20;
  EXPECT_FALSE(saveUserCompensation(shortWait));
  filename_ = "third";
  ASSERT_TRUE(saveUserCompensation(context())) << (messages_.empty() ? "" : messages_.back().second);
  EXPECT_EQ(testsupport::readFile(directory_.path() + "/third.cal"), serverBytes(kDataPath));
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
