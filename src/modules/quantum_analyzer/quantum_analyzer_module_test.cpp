// The quantum analyzer module through the session facade, against the simulated
// data server on loopback: result vectors written to a DorvanQA2's result node
// are pushed to the module's subscription.
#include "modules/quantum_analyzer/quantum_analyzer_module.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "connection/testsupport/sim_server_process.h"
#include "foundation/vector_element_type.h"
#include "modules/factory/module_kinds.h"
#include "modules/framework/testsupport/test_module.h"
#include "nodedata/chunk_header.h"
#include "nodedata/qz_data.h"
#include "session/api_session.h"
#include "session/testsupport/sim_facade.h"

namespace vorlix {
namespace {

using testsupport::waitFor;
using Values = std::vector<std::complex<double>>;

// The same string serves as the node written, the subscription and the key looked up in the tree
// modRead fills, so it has to match the module's key for the path exactly; that key is lower case.
constexpr const char* kResult = "/dev4/qas/0/result/data/0/wave";

class QuantumAnalyzerModuleTest : public ::testing::Test {
 protected:
  // Order matters here: the kinds must be installed before modCreate can look one up by name, and
  // the server must be up before its port is known.
  void SetUp() override {
    installModuleKinds();
    simserver::SimServerOptions options;
    options.devices = {"dev4:DorvanQA2"};
    server_ = vorlix::testing::startSimServer(options);
    facade_ = testsupport::openBinaryFacade(server_->port());
    handle_ = facade_->modCreate("quantumAnalyzerModule");
    facade_->modExecute(handle_);
    facade_->modSubscribe(handle_, kResult);
  }
  void TearDown() override {
    // A SetUp that fails before modCreate leaves handle_ at 0 or facade_ null, and then there is
    // no module to clear.
    if (facade_ && handle_ != 0) facade_->modClear(handle_);
  }
  void write(const Values& values) {
    facade_->setVector(kResult, values.data(), QZ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, values.size());
  }
  // Reads (and keeps) until the history holds `entries` entries.
  const qzData<CoreVectorData>& readUntil(size_t entries) {
    // The result of waitFor is not looked at: after a timeout the caller gets whatever was kept,
    // so the tests check the entries themselves.
    waitFor([&] {
      CoreNodeTree tree;
      facade_->modRead(handle_, tree);
      const auto node = tree.find(kResult);
      if (node == tree.end()) return false;
      // A read takes the finished entries and copies the current one.
      const auto& data = dynamic_cast<const qzData<CoreVectorData>&>(*node->second);
      // The unfinished last entry is only a copy, and the next read delivers it again, perhaps
      // with more samples or finished. Dropping the old copy first keeps one element per entry:
      // two reads of a single current entry leave kept_ at size 1.
      if (!kept_.empty() && !kept_.back()->header->isFinished()) kept_.pop_back();
      for (const auto& chunk : data.chunks()) kept_.push_back(chunk);
      return kept_.size() >= entries;
    });
    // Each call builds a new view, so a reference returned earlier is dead after the next call;
    // the chunks themselves live on in kept_.
    view_ = std::make_shared<qzData<CoreVectorData>>(true);
    for (const auto& chunk : kept_) view_->chunks().push_back(chunk);
    return *view_;
  }
  static Values valuesOf(const CoreVectorData& v) {
    const auto span = v.asComplexSpan();
    return {span.begin(), span.end()};
  }

  testsupport::TemporaryHome home_;
  std::unique_ptr<simserver::SimServer> server_;
  std::unique_ptr<ApiSession> facade_;
  uint64_t handle_ = 0;
  std::vector<std::shared_ptr<qzDataChunk<CoreVectorData>>> kept_;
  std::shared_ptr<qzData<CoreVectorData>> view_;
};

void expectNear(const Values& got, const Values& expected) {
  // A failed ASSERT leaves only this helper, which is enough to keep the loop from indexing past
  // the shorter vector.
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].real(), expected[i].real(), 1e-12) << i;
    EXPECT_NEAR(got[i].imag(), expected[i].imag(), 1e-12) << i;
  }
}

TEST_F(QuantumAnalyzerModuleTest, TransformsFollowTheParameters) {
  facade_->modSetDouble(handle_, "rotation", 90);
  write({{1, 0}, {2, 0}});
  const auto& first = readUntil(1);
  ASSERT_FALSE(first.chunks().empty());
  expectNear(valuesOf(first.chunks().back()->samples.back()), {{0, 1}, {0, 2}});

  // Each changed parameter transforms the newest vector again, into the same entry.
  struct Case {
    const char* path;
    double value;
    Values expected;
  };
  // The settings add up from case to case, beginning with rotation 90. For the first value (1, 0):
  // scalingq 2 gives (0, 2), rotation 0 gives (1, 0), shifti 1 gives (2, 0), shiftq -1 gives (2,
  // -1) and, scaled by 2, (2, -2), and scalingi 0.5 gives (1, -2).
  for (const Case& c : {Case{"scalingq", 2, {{0, 2}, {0, 4}}}, Case{"rotation", 0, {{1, 0}, {2, 0}}},
                        Case{"shifti", 1, {{2, 0}, {3, 0}}}, Case{"shiftq", -1, {{2, -2}, {3, -2}}},
                        Case{"scalingi", 0.5, {{1, -2}, {1.5, -2}}}}) {
    SCOPED_TRACE(c.path);
    facade_->modSetDouble(handle_, c.path, c.value);
    Values got;
    // The parameter takes effect on the module thread, so early reads may still end with the
    // previous transform; the newest sample is compared until it fits.
    waitFor([&] {
      const auto& now = readUntil(1);
      got = valuesOf(now.chunks().back()->samples.back());
      return got.size() == 2 && std::abs(got[0] - c.expected[0]) < 1e-9 && std::abs(got[1] - c.expected[1]) < 1e-9;
    });
    expectNear(got, c.expected);
  }
  // Five parameter changes and many reads later there is still one entry, since only a new raw
  // vector opens another.
  EXPECT_EQ(kept_.size(), 1u);
}

TEST_F(QuantumAnalyzerModuleTest, EveryNewVectorStartsAnEntryOfItsOwn) {
  write({{1, 0}});
  readUntil(1);
  write({{2, 0}});
  const auto& two = readUntil(2);
  ASSERT_EQ(two.chunks().size(), 2u);
  const ChunkHeader& a = *two.chunks()[0]->header;
  const ChunkHeader& b = *two.chunks()[1]->header;
  // The arrival of the second vector is what finishes the first entry.
  EXPECT_TRUE(a.isFinished());
  EXPECT_NE(a.createdtimestamp, b.createdtimestamp);
  EXPECT_NE(a.name, b.name);
  EXPECT_FALSE(a.name.empty());
}

TEST_F(QuantumAnalyzerModuleTest, HistoryLengthBoundsTheEntries) {
  facade_->modSetInt(handle_, "historylength", 10);
  const std::shared_ptr<CoreModule> module = facade_->module(handle_);
  uint64_t seen = 0;
  for (int i = 1; i <= 11; ++i) {
    const uint64_t before = seen;
    write({{static_cast<double>(i), 0}});
    // The module's data time stamp moves once it took the vector, so the server
    // never folds two writes into one push.
    ASSERT_TRUE(waitFor([&] {
      // timestampChanged writes the current data time stamp to seen; comparing it with before
      // shows that this vector was taken.
      module->timestampChanged(seen);
      return seen != before;
    }));
  }
  CoreNodeTree tree;
  facade_->modRead(handle_, tree);
  ASSERT_EQ(tree.count(kResult), 1u);
  const auto& data = dynamic_cast<const qzData<CoreVectorData>&>(*tree.at(kResult));
  // Eleven vectors went in without a read between them, which would have taken finished entries
  // out. The bound of 10 drops the oldest, so value 1 is gone and the entries run from 2 to 11.
  ASSERT_EQ(data.chunkCount(), 10u);
  expectNear(valuesOf(data.chunks().front()->samples.back()), {{2, 0}});
  expectNear(valuesOf(data.chunks().back()->samples.back()), {{11, 0}});
}

TEST_F(QuantumAnalyzerModuleTest, OtherElementTypesStayAsWritten) {
  facade_->modSetDouble(handle_, "rotation", 90);
  const std::vector<std::complex<float>> values = {{1, 0}, {2, 0}};
  facade_->setVector(kResult, values.data(), QZ_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT, values.size());
  const auto& got = readUntil(1);
  const CoreVectorData& v = got.chunks().back()->samples.back();
  EXPECT_EQ(v.elementType(), QZ_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT);
  // Two complex floats of 8 bytes each; a conversion to complex double would give 32.
  ASSERT_EQ(v.data()->size(), 16u);
  std::complex<float> first;
  // The samples are held as bytes, so the value is copied out rather than read through a cast
  // pointer.
  std::memcpy(&first, v.data()->data(), sizeof first);
  // A rotation by 90 degrees would have given (0, 1).
  EXPECT_EQ(first, std::complex<float>(1, 0));
}

}  // namespace
}  // namespace vorlix
