// Stages that are not built yet are stand-ins: they do nothing or pass the asm
// list through unchanged. A test makes a stand-in fail or report by setting its
// class's hook, which every stand-in operation calls first with its own name
// (for example "build" or "checkMemory"). The hooks are per thread.
#pragma once

#include <functional>
#include <string_view>

namespace vorlix::compiler {

using StandInHook = std::function<void(std::string_view operation)>;

inline void callStandInHook(const StandInHook& hook, std::string_view operation) {
  if (hook) {
    hook(operation);
  }
}

}  // namespace vorlix::compiler
