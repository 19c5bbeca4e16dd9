/*
 * Keeps messages in order of arrival in a vector and finds repeats through a map from hash to
 * vector index. Both containers must change together, since an index left behind would point at a
 * wrong entry.
 */
#include "compiler/frame/compiler_message.h"

#include <functional>

namespace vorlix::compiler {
namespace {

size_t keyOf(int32_t line, const std::string& text) {
  // Going through uint32_t stops sign extension: line -1 enters as 0xffffffff.
  return std::hash<std::string>()(text) ^ (static_cast<size_t>(static_cast<uint32_t>(line)) * 0x9e3779b97f4a7c15U);
}

}  // namespace

void CompilerMessageList::add(MessageType type, int32_t line, std::string text) {
  const size_t key = keyOf(line, text);
  const auto [first, last] = positions_.equal_range(key);
  for (auto position = first; position != last; ++position) {
    CompilerMessage& message = messages_[position->second];
    // Different pairs may share a key, so the hash alone proves nothing.
    if (message.line == line && message.text == text) {
      // Stored once, but never weaker than an error: a failed compilation must list
      // what failed it.
      if (type == MessageType::error) {
        message.type = MessageType::error;
      }
      return;
    }
  }
  // Taken before push_back, the size is the new entry's index.
  positions_.emplace(key, messages_.size());
  messages_.push_back(CompilerMessage{type, line, std::move(text)});
}

void CompilerMessageList::clear() {
  messages_.clear();
  positions_.clear();
}

}  // namespace vorlix::compiler
