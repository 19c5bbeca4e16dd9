#include "modules/framework/read_hand_over.h"

#include <utility>

#include "foundation/logger.h"
#include "foundation/qz_exception.h"

namespace vorlix {

void handOverForRead(const ReadHandshake& handshake, CoreNodeTree& tree, CoreNodeTree& transfer,
                     ReaderTree readerTree, std::chrono::milliseconds timeout,
                     const std::function<bool()>& isRunning, const std::string& moduleText) {
  std::unique_lock<std::mutex> lock(handshake.mutex);
  if (!isRunning()) return;
  const bool lent = readerTree == ReaderTree::kLent;
  if (lent) std::swap(tree, transfer);
  handshake.requested = true;
  const bool served =
      handshake.condition.wait_for(lock, timeout, [&] { return handshake.done.load() || !isRunning(); });
  if (!isRunning()) {
    VORLIX_LOG(warning) << "Thread exited during transfer lock of " << moduleText << ".";
  } else if (!served) {
    // Withdrawn under the lock: results handed over later would reach no reader
    // and be lost. The caller keeps its own tree.
    handshake.requested = false;
    if (lent) {
      std::swap(tree, transfer);
      transfer.clear();
    }
    VORLIX_THROW(QZAPIException("Timeout during read."));
  }
  handshake.done = false;
  std::swap(tree, transfer);
}

}  // namespace vorlix
