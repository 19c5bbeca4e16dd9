// Storage for the node data that ClientSession::poll collects, so that what a
// poll costs does not depend on how fast its streams come or how their storage
// grows.
//
// - Room is reserved from what a stream actually brings, with generous headroom:
//   when its holder starts, from the rate of the previous poll of its path, or of
//   the rate its first samples' timestamps show; when a holder runs out of room
//   during the poll, from the rate its samples have come at since it started.
//   Each estimate is times the recording time left. Room never filled is never
//   touched and takes no memory, so storage rarely grows by copying, and if it
//   does, early, while it holds little.
// - A holder takes over the storage of the node that the previous poll handed
//   out for its path once the caller has let go of it, so that a poll loop
//   fills memory it has already touched instead of faulting fresh pages in. The
//   session keeps the nodes of its last poll for this until the next poll: at
//   most one result tree. Storage that a burst once filled far beyond what the
//   stream now brings is let go.
//
// - Large storage is faulted in by the prefaulter's threads a little ahead of
//   the samples that fill it, so that the poll's own thread does not wait for
//   page faults of fresh memory (the first polls of a process).
//
// Used by the one thread that uses the session; the handed-out nodes may be
// released on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "nodedata/core_node_tree.h"
#include "nodedata/page_prefaulter.h"

namespace vorlix {

class QzNode;

class PollStorage {
 public:
  // Storage a burst left behind is let go only above this many bytes.
  static constexpr uint64_t kAlwaysKeptBytes = uint64_t{64} << 20;

  // `prefaulter` faults large storage in ahead of its samples; nullptr for none.
  explicit PollStorage(uint64_t alwaysKeptBytes = kAlwaysKeptBytes,
                       PagePrefaulter* prefaulter = &PagePrefaulter::shared())
      : alwaysKeptBytes_(alwaysKeptBytes), prefaulter_(prefaulter) {}

  // A poll starts; `nowSeconds` is on the clock that the later calls of this poll
  // use, `remainingSeconds` is always what is left of its recording time.
  void startPoll(double nowSeconds);
  // A holder just made for `key` during a poll, before its first event; true when
  // the previous poll of the path sized it.
  bool prepare(const std::string& key, QzNode& holder, double nowSeconds, double remainingSeconds);
  // A holder that prepare did not size, after its first event: room for what
  // its samples' timestamps say comes in the remaining time, when the event
  // brought enough samples to tell.
  static void sizeFromFirstSamples(QzNode& holder, double remainingSeconds);
  // Before `incoming` more samples go into the holder of `key` during a poll.
  // When they do not fit, the holder gets room for them and for what its rate in
  // this poll brings in the remaining time. Once its rate is known, the holder
  // also gets that room early, while it holds little, whenever the rest of the
  // poll would not fit into its storage.
  void makeRoom(const std::string& key, QzNode& holder, uint64_t incoming, double nowSeconds,
                double remainingSeconds);
  // After samples went into the holder of `key` during a poll.
  void filled(const std::string& key, QzNode& holder);
  // The poll takes no more samples: nothing is faulted in any more. Before the
  // poll's nodes leave the session.
  void endFilling() noexcept;
  // The nodes a poll hands out and the seconds it took: kept for the next poll.
  void handedOut(const CoreNodeTree& tree, double seconds);
  void forget(const std::string& key) {
    previous_.erase(key);
    filling_.erase(key);
  }
  void clear() noexcept {
    previous_.clear();
    filling_.clear();
  }

 private:
  // A stream handed out by the last poll.
  struct Stream {
    std::shared_ptr<QzNode> node;
    double samplesPerSecond = 0;
    // The most samples its storage has held: the memory it has touched.
    uint64_t touchedSamples = 0;
  };
  // A holder being filled by the current poll.
  struct Filling {
    uint64_t sampleBytes = 0;  // 0: not a sample type whose storage is managed here
    double since = 0;
    uint64_t samplesBefore = 0;
    uint64_t touchedSamples = 0;
    PagePrefaulter::Region prefault;
  };

  Filling& filling(const std::string& key, const QzNode& holder, double since);
  void grow(QzNode& holder, uint64_t samples, Filling& state);
  // Starts, moves or advances the faulting-in of the holder's storage.
  void follow(QzNode& holder, Filling& state);

  uint64_t alwaysKeptBytes_;
  PagePrefaulter* prefaulter_;
  double pollStart_ = 0;
  std::map<std::string, Stream> previous_;
  std::map<std::string, Filling> filling_;
};

}  // namespace vorlix
