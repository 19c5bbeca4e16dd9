// The reader's side of the result hand-over, against a small stand-in for a
// module thread that serves a raised request under the handshake's mutex, and
// the serving step the reader runs itself when no module thread serves.
#include "modules/framework/read_hand_over.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "foundation/qz_exception.h"
#include "foundation/testsupport/log_messages.h"
#include "nodedata/qz_data.h"

namespace vorlix {
namespace {

using namespace std::chrono_literals;

class ReadHandOverTest : public ::testing::TestWithParam<ReaderTree> {
 protected:
  ReadHandOverTest() { mine_["/mine"] = std::make_shared<qzData<CoreDouble>>(true); }
  ~ReadHandOverTest() override {
    if (thread_.joinable()) thread_.join();
  }

  // Module thread turns until a read is requested; then `answer` runs under the
  // mutex and the reader is woken.
  void onRequest(std::function<void()> answer) {
    thread_ = std::thread([this, answer = std::move(answer)] {
      while (true) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (requested_) {
            answer();
            break;
          }
        }
        std::this_thread::yield();
      }
      condition_.notify_all();
    });
  }
  // The module's serving step: records what the reader lent, puts the results
  // in and reports the read done.
  void serve() {
    lentSeen_ = transfer_.count("/mine") != 0;
    transfer_["/result"] = std::make_shared<qzData<CoreDouble>>(true);
    requested_ = false;
    done_ = true;
  }
  void serveOnce() {
    onRequest([this] { serve(); });
  }
  // The module thread's teardown while a reader waits: it releases the reader
  // without serving.
  void endDuringTheRead() {
    onRequest([this] {
      running_ = false;
      done_ = true;
    });
  }
  // A module thread that ends by a failure: no teardown, no word to the reader.
  void endSilentlyDuringTheRead() {
    thread_ = std::thread([this] {
      while (!requested_.load()) std::this_thread::yield();
      running_ = false;
    });
  }
  void read(CoreNodeTree& tree, std::chrono::milliseconds timeout) {
    handOverForRead({mutex_, condition_, requested_, done_}, tree, transfer_, GetParam(), timeout,
                    [this] { return running_.load(); }, "test module", [this] {
                      ++servedByTheReader_;
                      serve();
                    });
  }

  std::mutex mutex_;
  std::condition_variable condition_;
  std::atomic<bool> requested_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> running_{true};
  CoreNodeTree transfer_;
  CoreNodeTree mine_;
  bool lentSeen_ = false;
  int servedByTheReader_ = 0;
  std::thread thread_;
};

TEST_P(ReadHandOverTest, ServedReadTakesTheResultsOver) {
  serveOnce();
  CoreNodeTree tree = mine_;
  read(tree, 60s);
  EXPECT_EQ(1u, tree.count("/result"));
  EXPECT_EQ(GetParam() == ReaderTree::kLent, lentSeen_);
  EXPECT_FALSE(done_.load());
}

// The request is withdrawn: a module turn after the time-out hands nothing to
// a reader that left, and the caller keeps its tree.
TEST_P(ReadHandOverTest, TimedOutReadWithdrawsAndKeepsTheCallersTree) {
  transfer_["/kept"] = std::make_shared<qzData<CoreDouble>>(true);
  CoreNodeTree tree = mine_;
  try {
    read(tree, 0ms);
    FAIL() << "no time-out";
  } catch (const QZAPIException& error) {
    EXPECT_STREQ("Timeout during read.", error.what());
  }
  EXPECT_FALSE(requested_.load());
  EXPECT_EQ(1u, tree.count("/mine"));
  EXPECT_EQ(0u, tree.count("/kept"));
  EXPECT_EQ(0u, transfer_.count("/mine"));
}

// Without a module thread the reader serves itself, from what the module holds,
// and a done left set by the loop's teardown does not count as served.
TEST_P(ReadHandOverTest, StoppedModuleIsServedByTheReader) {
  running_ = false;
  done_ = true;
  CoreNodeTree tree = mine_;
  read(tree, 60s);
  EXPECT_EQ(servedByTheReader_, 1);
  EXPECT_EQ(1u, tree.count("/result"));
  EXPECT_EQ(GetParam() == ReaderTree::kLent, lentSeen_);
  EXPECT_FALSE(requested_.load());
  EXPECT_FALSE(done_.load());
}

TEST_P(ReadHandOverTest, ThreadEndingDuringTheReadIsLoggedAndTheReaderServes) {
  vorlix::testing::LogMessages log;
  endDuringTheRead();
  CoreNodeTree tree = mine_;
  read(tree, 60s);
  EXPECT_TRUE(log.contains("warning", "Thread exited during transfer lock of test module."));
  EXPECT_EQ(servedByTheReader_, 1);
  EXPECT_EQ(1u, tree.count("/result"));
}

// A thread that ends by a failure wakes nobody: the reader notices it long
// before its time-out (which here is far longer than the test) and serves.
TEST_P(ReadHandOverTest, ThreadEndingWithoutAWordIsNoticed) {
  endSilentlyDuringTheRead();
  CoreNodeTree tree = mine_;
  read(tree, 3600s);
  EXPECT_EQ(servedByTheReader_, 1);
  EXPECT_EQ(1u, tree.count("/result"));
}

// A failure of the reader's own serving reaches the caller, with its tree.
TEST_P(ReadHandOverTest, FailedServingByTheReaderKeepsTheCallersTree) {
  running_ = false;
  CoreNodeTree tree = mine_;
  EXPECT_THROW(handOverForRead({mutex_, condition_, requested_, done_}, tree, transfer_, GetParam(), 60s,
                               [] { return false; }, "test module",
                               [] { VORLIX_THROW(QZAPIException("serving failed")); }),
               QZAPIException);
  EXPECT_EQ(1u, tree.count("/mine"));
  EXPECT_FALSE(requested_.load());
}

INSTANTIATE_TEST_SUITE_P(ReaderTrees, ReadHandOverTest, ::testing::Values(ReaderTree::kLent, ReaderTree::kReplaced),
                         [](const auto& info) { return info.param == ReaderTree::kLent ? "Lent" : "Replaced"; });

}  // namespace
}  // namespace vorlix
