// One message of a compilation: an error, a warning or an info with the source
// line it refers to.
#pragma once

#include <cstdint>
#include <string>

namespace vorlix::compiler {

enum class MessageType : int32_t { error = 0, warning = 1, info = 2 };

struct CompilerMessage {
  MessageType type = MessageType::error;
  int32_t line = 0;  // 0 or less: no line
  std::string text;  // without a trailing line feed
};

}  // namespace vorlix::compiler
