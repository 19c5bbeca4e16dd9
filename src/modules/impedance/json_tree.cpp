#include "modules/impedance/json_tree.h"

#include <boost/json/basic_parser_impl.hpp>

#include <cstdint>

#include "foundation/text_nesting.h"

namespace vorlix::detail {

using boost::json::error_code;
using boost::json::string_view;
using Offset = JsonTree::Offset;

namespace {

// At least the number of values of a document: every value but the first
// follows a '[', a '{' or a ','.
size_t valueCountBound(std::string_view text) {
  size_t count = 1;
  for (char c : text) {
    count += static_cast<size_t>(c == ',' || c == '[' || c == '{');
  }
  return count;
}

}  // namespace

// The handler of Boost.JSON's push parser: appends one node per value, links it
// to its container and copies its text into the tree's text buffer.
struct JsonTreeBuilder {
  static constexpr size_t max_object_size = static_cast<size_t>(-1);
  static constexpr size_t max_array_size = static_cast<size_t>(-1);
  static constexpr size_t max_key_size = static_cast<size_t>(-1);
  static constexpr size_t max_string_size = static_cast<size_t>(-1);

  explicit JsonTreeBuilder(JsonTree& target) : tree(target) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code&) { return openContainer(); }
  bool on_object_end(size_t, error_code&) { return closeContainer(); }
  bool on_array_begin(error_code&) { return openContainer(); }
  bool on_array_end(size_t, error_code&) { return closeContainer(); }

  bool on_key_part(string_view part, size_t, error_code&) { return appendPart(part); }
  bool on_key(string_view part, size_t, error_code&) {
    appendPart(part);
    keyBegin = partBegin;
    keyLength = offset(tree.texts_.size()) - partBegin;
    partBegin = JsonTree::kNone;
    return true;
  }

  bool on_string_part(string_view part, size_t, error_code&) { return appendPart(part); }
  bool on_string(string_view part, size_t, error_code&) { return scalar(part); }
  bool on_number_part(string_view part, error_code&) { return appendPart(part); }
  bool on_int64(int64_t, string_view part, error_code&) { return scalar(part); }
  bool on_uint64(uint64_t, string_view part, error_code&) { return scalar(part); }
  bool on_double(double, string_view part, error_code&) { return scalar(part); }
  bool on_bool(bool value, error_code&) { return scalar(value ? "true" : "false"); }
  bool on_null(error_code&) { return scalar("null"); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  // Starts (or continues) the text of the current string, key or number.
  bool appendPart(string_view part) {
    if (partBegin == JsonTree::kNone) {
      partBegin = offset(tree.texts_.size());
    }
    tree.texts_.append(part.data(), part.size());
    return true;
  }

  // A new node under the open container (or the root), with the pending key.
  // Every offset fits: parse() refuses texts of 4 GiB or more, and there are
  // fewer nodes than bytes and no more text than the document holds.
  static Offset offset(size_t value) { return static_cast<Offset>(value); }

  Offset addNode() {
    const Offset index = offset(tree.nodes_.size());
    JsonTree::Node& node = tree.nodes_.emplace_back();
    node.keyBegin = keyBegin;
    node.keyLength = keyLength;
    keyLength = 0;
    if (!open.empty()) {
      auto& [container, lastChild] = open.back();
      JsonTree::Node& parent = tree.nodes_[container];
      ++parent.children;
      if (lastChild == JsonTree::kNone) {
        parent.firstChild = index;
      } else {
        tree.nodes_[lastChild].nextSibling = index;
      }
      lastChild = index;
    }
    return index;
  }

  bool scalar(string_view lastPart) {
    appendPart(lastPart);
    const Offset index = addNode();
    tree.nodes_[index].dataBegin = partBegin;
    tree.nodes_[index].dataLength = offset(tree.texts_.size()) - partBegin;
    partBegin = JsonTree::kNone;
    return true;
  }

  bool openContainer() {
    const Offset index = addNode();
    tree.nodes_[index].container = true;
    open.emplace_back(index, JsonTree::kNone);
    return true;
  }

  bool closeContainer() {
    open.pop_back();
    return true;
  }

  JsonTree& tree;
  // Open containers with their last child so far.
  std::vector<std::pair<Offset, Offset>> open;
  Offset partBegin = JsonTree::kNone;
  Offset keyBegin = 0;
  Offset keyLength = 0;
};

std::string JsonTree::parse(std::string_view text) {
  nodes_.clear();
  texts_.clear();
  // A byte order mark that some editors put in front of UTF-8 files.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    text.remove_prefix(3);
  }
  if (text.size() >= JsonTree::kNone) {
    return "text of 4 GiB or more";
  }
  // Unescaping never lengthens a text, so the buffer never grows beyond this.
  texts_.reserve(text.size());
  nodes_.reserve(valueCountBound(text));

  boost::json::parse_options options;
  options.max_depth = kMaxTextNesting;
  boost::json::basic_parser<JsonTreeBuilder> parser(options, *this);
  error_code error;
  size_t used = parser.write_some(false, text.data(), text.size(), error);
  if (!error && used < text.size()) {
    error = boost::json::error::extra_data;
  }
  if (error) {
    nodes_.clear();
    texts_.clear();
    return error.message() + " at byte " + std::to_string(used);
  }
  return {};
}

std::string_view JsonValue::data() const {
  const JsonTree::Node& node = tree_->nodes_[index_];
  return tree_->text(node.dataBegin, node.dataLength);
}

size_t JsonValue::size() const { return tree_->nodes_[index_].children; }

bool JsonValue::isContainer() const { return tree_->nodes_[index_].container; }

JsonValue::Iterator JsonValue::begin() const { return Iterator(tree_, tree_->nodes_[index_].firstChild); }

JsonValue::Iterator JsonValue::end() const { return Iterator(tree_, JsonTree::kNone); }

JsonValue::Iterator::value_type JsonValue::Iterator::operator*() const {
  const JsonTree::Node& node = tree_->nodes_[index_];
  return {tree_->text(node.keyBegin, node.keyLength), JsonValue(*tree_, index_)};
}

JsonValue::Iterator& JsonValue::Iterator::operator++() {
  index_ = tree_->nodes_[index_].nextSibling;
  return *this;
}

}  // namespace vorlix::detail
