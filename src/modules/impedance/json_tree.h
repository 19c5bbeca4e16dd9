// A parsed JSON document as a light, read-only tree: every value is a node with
// the key it has in its object (empty for array elements and the root), its text
// and its children in document order. Repeated keys are all kept, as the
// calibration file reader needs them. Scalars keep their text as written:
// strings unescaped, numbers as in the document, "true", "false" and "null" for
// the literals; objects and arrays have an empty text.
//
// The nodes live in one vector and all texts in one buffer, so a large document
// costs few allocations. Parsing is strict JSON (Boost.JSON's parser) with the
// nesting limit kMaxTextNesting (text_nesting.h); a leading UTF-8 byte order mark is skipped. Offsets are 32-bit:
// texts of 4 GiB or more are refused.
//
// Not thread-safe to parse; a parsed tree may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlix::detail {

class JsonTree;

// One node of a JsonTree; valid while the tree lives and is not parsed again.
class JsonValue {
 public:
  class Iterator;

  JsonValue(const JsonTree& tree, size_t index) : tree_(&tree), index_(index) {}

  std::string_view data() const;
  // Number of children (object members or array elements).
  size_t size() const;
  bool empty() const { return size() == 0; }
  // Whether the value is an object or an array (also an empty one).
  bool isContainer() const;

  // Children in document order as (key, value).
  Iterator begin() const;
  Iterator end() const;

 private:
  const JsonTree* tree_;
  size_t index_;
};

class JsonValue::Iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = std::pair<std::string_view, JsonValue>;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = value_type;

  Iterator(const JsonTree* tree, size_t index) : tree_(tree), index_(index) {}
  value_type operator*() const;
  Iterator& operator++();
  bool operator==(const Iterator& other) const { return index_ == other.index_; }

 private:
  const JsonTree* tree_;
  size_t index_;
};

class JsonTree {
 public:
  using Offset = uint32_t;
  static constexpr Offset kNone = static_cast<Offset>(-1);

  // Parses the text, replacing what the tree held. Returns an empty text on
  // success, else the parser's message with the byte offset of the error (the
  // tree is then empty).
  std::string parse(std::string_view text);

  // The document's value; only after a successful parse.
  JsonValue root() const { return JsonValue(*this, 0); }

 private:
  friend class JsonValue;
  friend class JsonValue::Iterator;
  friend struct JsonTreeBuilder;

  struct Node {
    Offset keyBegin = 0;
    Offset keyLength = 0;
    Offset dataBegin = 0;
    Offset dataLength = 0;
    Offset firstChild = kNone;
    Offset nextSibling = kNone;
    Offset children = 0;
    bool container = false;
  };

  std::string_view text(size_t begin, size_t length) const { return {texts_.data() + begin, length}; }

  std::vector<Node> nodes_;
  std::string texts_;
};

}  // namespace vorlix::detail
