#include "session/poll_storage.h"

#include <algorithm>
#include <cmath>

#include "nodedata/large_storage.h"
#include "nodedata/qz_node.h"
#include "nodedata/stream_storage.h"

namespace vorlix {
namespace {

// Room reserved beyond the expected count: for a stream that comes faster than
// it did (a poll loop's later polls fill warm memory and run faster than its
// first), for a burst, and for the poll's own end, which comes a little after its
// recording time. Room never filled is never touched and takes no memory.
constexpr double kHeadroom = 4;
// Storage taken over from the last poll is kept while it has room for this many
// times the expected count; smaller storage is replaced before it fills.
constexpr double kKeptHeadroom = 1.5;
// A holder's rate is judged once it has filled for this long and holds this
// much; before that it grows by doubling, which costs little while it holds
// little.
constexpr double kMinRateSeconds = 0.002;
constexpr uint64_t kMinRateBytes = uint64_t{1} << 20;
// A holder's first event shows the stream's rate by its timestamps only when it
// holds at least this many samples.
constexpr uint64_t kMinSamplesForRate = 64;
// Storage that has held more than this many times the expected count (after a
// burst, such as a backlog drained) is let go, unless it is small anyway.
constexpr double kMaxOversize = 8;

// What a stream at the rate brings in the time, times the factor.
uint64_t samplesIn(double factor, double samplesPerSecond, double seconds) {
  const double expected = factor * samplesPerSecond * std::max(seconds, 0.0);
  // Bounded by what reserveStreamedSamples grants anyway.
  return static_cast<uint64_t>(std::min(expected, 1e12));
}

// A holder has one chunk.
uint64_t capacityOf(const QzNode& holder) { return streamedSampleCount(holder) + streamedRoom(holder); }

}  // namespace

// New storage has touched only what moved into it.
void PollStorage::grow(QzNode& holder, uint64_t samples, Filling& state) {
  const uint64_t before = capacityOf(holder);
  // The storage may move: nothing may fault the old one in once it is gone.
  state.prefault.stop();
  reserveStreamedSamples(holder, samples);
  if (capacityOf(holder) != before) state.touchedSamples = 0;
  follow(holder, state);
}

void PollStorage::follow(QzNode& holder, Filling& state) {
  const StreamedStorage storage = streamedStorage(holder);
  if (prefaulter_ == nullptr || storage.capacityBytes < kLargeStorageBytes) {
    state.prefault.stop();
  } else if (storage.data != state.prefault.data()) {
    state.prefault.stop();
    state.prefault = prefaulter_->prefault(storage.data, storage.capacityBytes, storage.filledBytes);
  } else {
    state.prefault.advance(storage.filledBytes);
  }
}

void PollStorage::filled(const std::string& key, QzNode& holder) {
  Filling& state = filling(key, holder, pollStart_);
  if (state.sampleBytes != 0) follow(holder, state);
}

void PollStorage::endFilling() noexcept {
  for (auto& [key, state] : filling_) state.prefault.stop();
}

void PollStorage::startPoll(double nowSeconds) {
  pollStart_ = nowSeconds;
  filling_.clear();
}

PollStorage::Filling& PollStorage::filling(const std::string& key, const QzNode& holder, double since) {
  auto found = filling_.find(key);
  if (found == filling_.end()) {
    Filling state;
    state.sampleBytes = streamedSampleBytes(holder);
    state.since = since;
    state.samplesBefore = streamedSampleCount(holder);
    found = filling_.emplace(key, std::move(state)).first;
  }
  return found->second;
}

bool PollStorage::prepare(const std::string& key, QzNode& holder, double nowSeconds, double remainingSeconds) {
  Filling& state = filling(key, holder, nowSeconds);
  const auto found = previous_.find(key);
  if (found == previous_.end()) return false;
  const Stream stream = std::move(found->second);
  previous_.erase(found);
  const uint64_t held = streamedSampleCount(holder);
  // Only the session holds the node when the caller has let go of it.
  if (stream.node.use_count() == 1) {
    // The caller may have let go on another thread (a module's reader). Taking and
    // dropping a reference is an acquiring update of the count, after which all it
    // did with the node is visible here; the count read above is not.
    std::shared_ptr<const void>(stream.node).reset();
    const uint64_t usual = samplesIn(1, stream.samplesPerSecond, remainingSeconds);
    const bool burstLeftOver = stream.touchedSamples * state.sampleBytes > alwaysKeptBytes_ &&
                               static_cast<double>(stream.touchedSamples) > kMaxOversize * static_cast<double>(usual);
    if (!burstLeftOver && adoptStreamedStorage(holder, *stream.node)) {
      state.touchedSamples = stream.touchedSamples;
    }
  }
  if (capacityOf(holder) < held + samplesIn(kKeptHeadroom, stream.samplesPerSecond, remainingSeconds)) {
    // The stream has outgrown its storage: what that storage touched is let go.
    grow(holder, held + samplesIn(kHeadroom, stream.samplesPerSecond, remainingSeconds), state);
  }
  return true;
}

void PollStorage::sizeFromFirstSamples(QzNode& holder, double remainingSeconds) {
  // The timestamps of a few samples say little about a stream; a stream that
  // sends few at a time grows cheaply by doubling.
  if (streamedSampleCount(holder) < kMinSamplesForRate) return;
  const double rate = streamedSampleRate(holder);
  if (rate > 0) {
    reserveStreamedSamples(holder, streamedSampleCount(holder) + samplesIn(kHeadroom, rate, remainingSeconds));
  }
}

void PollStorage::makeRoom(const std::string& key, QzNode& holder, uint64_t incoming, double nowSeconds,
                           double remainingSeconds) {
  Filling& state = filling(key, holder, pollStart_);
  if (state.sampleBytes == 0) return;
  const uint64_t room = streamedRoom(holder);
  const uint64_t held = streamedSampleCount(holder);
  const double seconds = nowSeconds - state.since;
  const bool rateKnown = seconds >= kMinRateSeconds && held > state.samplesBefore &&
                         (held - state.samplesBefore) * state.sampleBytes >= kMinRateBytes;
  const double rate = rateKnown ? static_cast<double>(held - state.samplesBefore) / seconds : 0;
  if (room >= incoming) {
    if (!rateKnown) return;
    // When the rest of the poll will not fit at the rate so far, the storage grows
    // now, while it holds little: grown when full, it would copy all it holds
    // into fresh memory at once. Grown storage has room for several times what
    // the rate brings, so it grows again only when the rate rises that much.
    if (room - incoming >= samplesIn(kKeptHeadroom, rate, remainingSeconds)) return;
  }
  uint64_t wanted = std::max(held + incoming, 2 * (held + room));
  if (rateKnown) wanted = std::max(wanted, held + incoming + samplesIn(kHeadroom, rate, remainingSeconds));
  grow(holder, wanted, state);
}

void PollStorage::handedOut(const CoreNodeTree& tree, double seconds) {
  previous_.clear();
  if (seconds > 0) {
    for (const auto& [key, node] : tree) {
      const uint64_t samples = streamedSampleCount(*node);
      if (samples == 0) continue;
      const auto state = filling_.find(key);
      const uint64_t touched = std::max(samples, state == filling_.end() ? 0 : state->second.touchedSamples);
      previous_.emplace(key, Stream{node, static_cast<double>(samples) / seconds, touched});
    }
  }
  filling_.clear();
}

}  // namespace vorlix
