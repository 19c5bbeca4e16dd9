#include "modules/framework/read_hand_over.h"

#include <algorithm>
#include <utility>

#include "foundation/logger.h"
#include "foundation/qz_exception.h"

namespace vorlix {
namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting reader looks whether the module thread has ended.
constexpr std::chrono::milliseconds kAliveCheck{50};

}  // namespace

void handOverForRead(const ReadHandshake& handshake, CoreNodeTree& tree, CoreNodeTree& transfer,
                     ReaderTree readerTree, std::chrono::milliseconds timeout,
                     const std::function<bool()>& isRunning, const std::string& moduleText,
                     const std::function<void()>& serveHere) {
  std::unique_lock<std::mutex> lock(handshake.mutex);
  const bool lent = readerTree == ReaderTree::kLent;
  if (lent) std::swap(tree, transfer);
  // A loop that ended may have left done set to release its readers: only a
  // served request is cleared.
  handshake.done = false;
  handshake.requested = true;
  const auto served = [&] { return handshake.done.load() && !handshake.requested.load(); };
  const Clock::time_point deadline = Clock::now() + timeout;
  bool waited = false;
  while (!served() && isRunning()) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      // Withdrawn under the lock: results handed over later would reach no
      // reader and be lost. The caller keeps its own tree.
      handshake.requested = false;
      if (lent) {
        std::swap(tree, transfer);
        transfer.clear();
      }
      VORLIX_THROW(QZAPIException("Timeout during read."));
    }
    waited = true;
    handshake.condition.wait_until(lock, std::min(deadline, now + kAliveCheck));
  }
  if (!served()) {
    if (waited) VORLIX_LOG(warning) << "Thread exited during transfer lock of " << moduleText << ".";
    // No module thread serves it any more: served here, from what the module holds.
    lock.unlock();
    try {
      serveHere();
    } catch (...) {
      lock.lock();
      handshake.requested = false;
      if (lent) {
        std::swap(tree, transfer);
        transfer.clear();
      }
      throw;
    }
    lock.lock();
  }
  handshake.requested = false;
  handshake.done = false;
  std::swap(tree, transfer);
}

}  // namespace vorlix
