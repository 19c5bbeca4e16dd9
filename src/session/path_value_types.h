// The value type of each node path as the frames of its values show it. A data
// server sends every value of a node with the node's one value type; a frame of
// another type is a fault of the server, and it may be the very first frame of the
// path. The first frame gives the path its type and the next frame of that type
// confirms it. Once the type is confirmed, a frame of another type is not the
// node's. Before that, a frame of another type shows that the frame before it was
// the faulty one: the path takes the new type, to be confirmed in turn. The frames
// are the one source that knows every node of every device family, API level and
// protocol.
//
// Replies to tagged requests (value type 50) carry the request's path and are no
// value of the node: they are not judged.
//
// Threads: its owner's (a session's).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace vorlix {

class PathValueTypes {
 public:
  enum class Verdict {
    fits,     // a value of the path's type (or its first)
    foreign,  // not the path's confirmed type: to be dropped as lost
    retyped,  // the path takes this value's type: what came before was of another
  };
  struct Judgement {
    Verdict verdict = Verdict::fits;
    uint32_t earlierType = 0;  // the path's type before this value (foreign, retyped)
  };

  // Judges a value of `valueType` for the lower-case path `key` and notes it.
  Judgement judge(const std::string& key, uint32_t valueType);
  void forget(const std::string& key) { types_.erase(key); }
  void clear() noexcept { types_.clear(); }
  size_t size() const noexcept { return types_.size(); }

 private:
  struct Entry {
    uint32_t valueType = 0;
    bool confirmed = false;
  };
  std::unordered_map<std::string, Entry> types_;
};

}  // namespace vorlix
