// Storage for the node data that ClientSession::poll collects. Each new holder of
// a stream starts with room for what the stream will bring during the rest of the
// poll: twice the rate of the previous poll of its path, or of the rate its
// first samples show, times the recording time left. It also takes over the sample storage of
// the node that the previous poll handed out for its path once the caller has let
// go of it, so that a steady poll loop reuses memory it has already touched.
// The session keeps the nodes of its last poll for this until the next poll: at
// most one result tree.
//
// Used by the one thread that uses the session; the handed-out nodes may be
// released on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "nodedata/core_node_tree.h"

namespace vorlix {

class QzNode;

class PollStorage {
 public:
  // A holder just made for `key`, before its first event; true when the previous
  // poll of the path sized it.
  bool prepare(const std::string& key, QzNode& holder, double remainingSeconds);
  // A holder that prepare did not size, after its first event: room for what
  // its samples' rate brings in the remaining time.
  static void sizeFromFirstSamples(QzNode& holder, double remainingSeconds);
  // The nodes a poll hands out and the seconds it took: kept for the next poll.
  void handedOut(const CoreNodeTree& tree, double seconds);
  void forget(const std::string& key) { previous_.erase(key); }
  void clear() noexcept { previous_.clear(); }

 private:
  struct Stream {
    std::shared_ptr<QzNode> node;
    double samplesPerSecond = 0;
  };

  std::map<std::string, Stream> previous_;
};

}  // namespace vorlix
