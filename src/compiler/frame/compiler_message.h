// One message of a compilation: an error, a warning or an info with the source
// line it refers to; and the list of a compilation's messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorlix::compiler {

enum class MessageType : int32_t { error = 0, warning = 1, info = 2 };

struct CompilerMessage {
  MessageType type = MessageType::error;
  int32_t line = 0;  // 0 or less: no line
  std::string text;  // without a trailing line feed
};

// The messages of one compilation in the order they came, each line and text
// once. Used by the compiling thread; nothing throws beyond allocation.
class CompilerMessageList {
 public:
  // Appends the message unless one of the same line and text is stored; an error
  // meeting a stored warning or info turns that entry into an error. Finding the
  // stored one costs the same however many messages there are.
  void add(MessageType type, int32_t line, std::string text);
  void clear();
  const std::vector<CompilerMessage>& messages() const noexcept { return messages_; }

 private:
  std::vector<CompilerMessage> messages_;
  std::unordered_multimap<size_t, size_t> positions_;  // by a hash of line and text
};

}  // namespace vorlix::compiler
