// The per-thread test hooks of the compiler: a hook is called with the name of
// the operation or stage about to run (for example "build" or "checkMemory"), so
// a test can record the order or make one fail. Nothing happens while unset.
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
