// mattree: node data arranged by the levels of its node paths. Every level of a
// path is a named field holding an array of subtrees; the tree at the end of a
// path holds the node as its value. The Python layer turns such a tree into
// nested dictionaries, the MAT-file writer into nested structures.
//
// A tree belongs to the one thread that builds, reads and destroys it; it takes
// no lock. Failures are QZException (0x8000) unless stated otherwise.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nodedata/qz_node.h"

namespace vorlix {

// One step of a branch: the field name and the element of that field.
struct MatTreeStep {
  std::string key;
  uint64_t index = 0;

  bool operator==(const MatTreeStep&) const = default;
};

using MatTreeBranch = std::deque<MatTreeStep>;

// Cuts a node path into branch steps. Empty levels are dropped. With
// `numericIndices` a level of digits only selects the element of the field named
// by the level after it (a trailing number selects an element of the field
// "value"); a number above 4294967295 throws std::out_of_range. With
// `dotsToUnderscores` every '.' of a field name becomes '_'.
MatTreeBranch pathToBranch(const std::string& path, bool numericIndices, bool dotsToUnderscores);

// Field order: natural order (digit runs by value, so "dev2" before "dev10");
// names that this order holds equal ("7" and "07") are kept apart byte-wise so
// that neither overwrites the other.
struct MatTreeFieldOrder {
  bool operator()(const std::string& a, const std::string& b) const;
};

namespace detail {
[[noreturn]] void throwMatTreeCellFieldAccess();
[[noreturn]] void throwMatTreeMissingBranch();
[[noreturn]] void throwMatTreeEmptyField();
void logMatTreeFieldReplaced(const std::string& key);
}  // namespace detail

// T is the owner of one node: std::shared_ptr<QzNode> (trees of a CoreNodeTree)
// or std::unique_ptr<QzNode> (trees that take the nodes over).
template <class T>
class mattree {
 public:
  using keyind = MatTreeStep;
  using Elements = std::vector<std::unique_ptr<mattree>>;
  using Fields = std::map<std::string, Elements, MatTreeFieldOrder>;

  // Keyed access to a tree with this bit fails; nothing sets it but a caller.
  static constexpr uint8_t kCellField = 0x1;
  // Created by a branch that addressed it; holds nothing yet.
  static constexpr uint8_t kAddressed = 0x2;

  // An empty tree named "root".
  mattree() : name_("root") {}
  mattree(const mattree&) = delete;
  mattree& operator=(const mattree&) = delete;

  const std::string& name() const noexcept { return name_; }
  uint8_t flags() const noexcept { return flags_; }
  void setCellField() noexcept { flags_ |= kCellField; }
  bool addressed() const noexcept { return (flags_ & kAddressed) != 0; }
  const Fields& fields() const noexcept { return fields_; }
  const mattree* parent() const noexcept { return parent_; }
  // The value as stored (possibly null), without the checks of get_value.
  const T& value() const noexcept { return value_; }

  // Element `index` of field `key`, created (addressed) when missing; elements
  // created below it to fill a gap are plain empty trees. Throws on a cell field.
  mattree& operator()(const std::string& key, uint64_t index) {
    if ((flags_ & kCellField) != 0) detail::throwMatTreeCellFieldAccess();
    Elements& elements = fields_[key];
    if (elements.empty()) {
      createField(key, index + 1);
    } else if (elements.size() > index) {
      return *elements[index];
    } else {
      growField(key, index + 1);
    }
    mattree& element = *fields_[key][index];
    element.flags_ = kAddressed;
    return element;
  }

  // The tree at the end of the branch, created step by step when missing.
  mattree& branch(const MatTreeBranch& steps) {
    mattree* tree = this;
    for (const MatTreeStep& step : steps) tree = &(*tree)(step.key, step.index);
    return *tree;
  }

  // (Re)creates field `key` with `count` empty elements; logs a warning when it
  // replaces elements that existed.
  void createField(const std::string& key, uint64_t count) {
    clearAddressedUpwards();
    flags_ = 0;
    Elements& elements = fields_[key];
    if (!elements.empty()) {
      detail::logMatTreeFieldReplaced(key);
      elements.clear();
    }
    appendElements(key, elements, count);
  }

  // Extends field `key` to `count` elements, keeping the ones it has.
  void growField(const std::string& key, uint64_t count) {
    Elements& elements = fields_[key];
    if (count > elements.size()) appendElements(key, elements, count - elements.size());
  }

  // (field name, element count) per field in field order; throws for an
  // addressed tree.
  std::vector<std::pair<std::string, uint64_t>> children() const {
    if (addressed()) detail::throwMatTreeMissingBranch();
    std::vector<std::pair<std::string, uint64_t>> result;
    result.reserve(fields_.size());
    for (const auto& [key, elements] : fields_) result.emplace_back(key, elements.size());
    return result;
  }

  // The node of a leaf; throws for an addressed tree and for a tree without
  // node or whose node holds no chunk.
  const T& get_value() const {
    if (addressed()) detail::throwMatTreeMissingBranch();
    if (!value_ || value_->empty()) detail::throwMatTreeEmptyField();
    return value_;
  }

  // Stores the node (a shared node gains an owner, an owned node moves in); the
  // node held before is released.
  void set_value(T value) {
    clearAddressedUpwards();
    value_ = std::move(value);
  }

 private:
  void clearAddressedUpwards() noexcept {
    for (mattree* tree = this; tree != nullptr && tree->addressed(); tree = tree->parent_) {
      tree->flags_ &= static_cast<uint8_t>(~kAddressed);
    }
  }

  void appendElements(const std::string& key, Elements& elements, uint64_t count) {
    elements.reserve(elements.size() + count);
    for (uint64_t i = 0; i < count; ++i) {
      auto element = std::make_unique<mattree>();
      element->name_ = key;
      element->parent_ = this;
      elements.push_back(std::move(element));
    }
  }

  std::string name_;
  Fields fields_;
  T value_{};
  uint8_t flags_ = 0;
  mattree* parent_ = nullptr;
};

}  // namespace vorlix
