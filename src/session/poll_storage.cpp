#include "session/poll_storage.h"

#include <algorithm>
#include <cmath>

#include "nodedata/qz_node.h"
#include "nodedata/stream_storage.h"

namespace vorlix {
namespace {

// Room beyond the expected count, for a stream faster than the last. Room that is
// never filled is never touched and so takes no resident memory; filling beyond
// it would copy everything into storage twice the size.
constexpr double kHeadroom = 2;
// Storage that holds more than this many times the expected count (after a burst,
// such as a backlog drained) is let go.
constexpr double kMaxOversize = 8;

uint64_t expectedSamples(const QzNode& holder, double samplesPerSecond, double remainingSeconds) {
  const double expected = kHeadroom * samplesPerSecond * std::max(remainingSeconds, 0.0);
  // Bounded by what reserveStreamedSamples grants anyway.
  return streamedSampleCount(holder) + static_cast<uint64_t>(std::min(expected, 1e12));
}

}  // namespace

bool PollStorage::prepare(const std::string& key, QzNode& holder, double remainingSeconds) {
  const auto found = previous_.find(key);
  if (found == previous_.end()) return false;
  const Stream stream = std::move(found->second);
  previous_.erase(found);
  const uint64_t wanted = expectedSamples(holder, stream.samplesPerSecond, remainingSeconds);
  // Only the session holds the node when the caller has let go of it. Its storage
  // is taken even when it is a little small: growing memory already touched once
  // costs less than touching a fresh region of the full size.
  bool adopted = false;
  if (stream.node.use_count() == 1) {
    // The caller may have let go on another thread (a module's reader). Taking and
    // dropping a reference is an acquiring update of the count, after which all it
    // did with the node is visible here; the count read above is not.
    std::shared_ptr<const void>(stream.node).reset();
    adopted = adoptStreamedStorage(holder, *stream.node,
                                   static_cast<uint64_t>(kMaxOversize * static_cast<double>(wanted)) + 1);
  }
  if (!adopted) reserveStreamedSamples(holder, wanted);
  return true;
}

void PollStorage::sizeFromFirstSamples(QzNode& holder, double remainingSeconds) {
  const double rate = streamedSampleRate(holder);
  if (rate > 0) reserveStreamedSamples(holder, expectedSamples(holder, rate, remainingSeconds));
}

void PollStorage::handedOut(const CoreNodeTree& tree, double seconds) {
  previous_.clear();
  if (!(seconds > 0)) return;
  for (const auto& [key, node] : tree) {
    const uint64_t samples = streamedSampleCount(*node);
    if (samples != 0) previous_.emplace(key, Stream{node, static_cast<double>(samples) / seconds});
  }
}

}  // namespace vorlix
