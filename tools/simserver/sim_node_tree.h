// The simulated instrument: an in-memory node tree of the server's own /qz nodes and
// the nodes that the features add for each device, shared by every session.
#pragma once

#include <complex>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorlix::simserver {

enum class NodeKind { real, integer, complex, bytes, demodSample, auxinSample, dioSample, vector, scopeWave };

struct SimNode {
  // What the JSON node listing documents; a generic text when empty.
  std::string description;
  std::string unit;
  // Option value and its text, in order.
  std::vector<std::pair<std::string, std::string>> options;
  NodeKind kind = NodeKind::real;
  bool readOnly = false;
  double real = 0;
  int64_t integer = 0;
  std::complex<double> complex;
  std::string bytes;  // byte arrays and the elements of a vector
  uint32_t elementType = 5;  // vectors: the element type of the last write
  // Raised on every write; sessions push subscribed nodes whose counter moved.
  uint64_t changeCount = 0;
  // A numeric node that also takes byte arrays (kept in `bytes`), as a program
  // memory that reads as its size.
  bool acceptsBytes = false;
  bool streaming() const noexcept { return kind == NodeKind::demodSample || kind == NodeKind::scopeWave; }
};

// listNodes flags.
enum ListFlags : uint32_t {
  listRecursive = 1,
  listAbsolute = 2,
  listLeavesOnly = 4,
  listSettingsOnly = 8,
  listStreamingOnly = 16,
  listSubscribedOnly = 32,
  listExcludeStreaming = 0x100000,
};

// Nodes with a value, for tree builders.
SimNode realNode(double value, bool readOnly = false);
SimNode integerNode(int64_t value, bool readOnly = false);
SimNode textNode(std::string value, bool readOnly = true);

class SimNodeTree {
 public:
  // The /qz nodes only; devices come with `addDevice`.
  SimNodeTree(uint32_t revision, double clockbase);

  // Lists a device in `devices()` and "/qz/devices/connected"; its nodes are added
  // with `add`.
  void addDevice(const std::string& serial);
  // Adds or replaces a node; paths are kept in lower case, as `find` looks them up.
  void add(const std::string& path, SimNode node);
  // Takes a node out of the tree; empty when there is none.
  std::optional<SimNode> take(const std::string& path);
  // The start value of a node from its text: an existing node takes the text in its
  // own kind, a missing one is made writable, of the kind the text reads as (an
  // integer, a double, else a text). Read-only nodes take it too. Throws
  // std::invalid_argument for a text that the node's kind cannot take.
  void setStartValue(const std::string& path, const std::string& text);

  // Guards every node; callers of the other members hold it.
  std::mutex& mutex() const noexcept { return mutex_; }
  SimNode* find(const std::string& path);
  const std::map<std::string, SimNode>& nodes() const noexcept { return nodes_; }
  // Sets what the JSON node listing tells about a node.
  void describe(const std::string& path, std::string description, std::string unit,
                std::vector<std::pair<std::string, std::string>> options = {});
  // Leaves matching a path: the leaf itself, every leaf below a branch, or a '*'
  // pattern over whole paths.
  std::vector<std::string> match(const std::string& path) const;
  std::vector<std::string> list(const std::string& path, uint32_t flags,
                                const std::vector<std::string>& subscribed) const;
  std::string listJson(const std::string& path, uint32_t flags) const;
  const std::vector<std::string>& devices() const noexcept { return devices_; }
  double clockbase() const noexcept { return clockbase_; }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SimNode> nodes_;
  std::vector<std::string> devices_;
  double clockbase_;
};

std::string toLower(std::string text);

}  // namespace vorlix::simserver
