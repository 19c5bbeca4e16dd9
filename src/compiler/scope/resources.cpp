#include "compiler/scope/resources.h"

#include <iostream>

#include "compiler/frame/compiler_thread_state.h"

namespace vorlix::compiler {

Resources::Resources(std::string name, std::weak_ptr<Resources> parent)
    : name_(std::move(name)), parent_(std::move(parent)) {
  if (const auto living = parent_.lock()) {
    staticScope_ = living->staticScope_;
  }
}

Resources::~Resources() = default;

// Stand-in until the predefined constants exist: enters nothing.
void Resources::addPredefinedConstants(const AWGCompilerConfig& /*config*/, const DeviceConstants& /*constants*/) {}

// Stand-in until functions are declared in scopes: no scope has any.
bool Resources::hasMain() const { return false; }

std::string Resources::newLabel(const std::string& prefix) {
  return (prefix.empty() ? std::string("label") : prefix) + std::to_string(compilerThreadState().labelCounter++);
}

// Stand-in until scopes hold variables: the heading of each scope.
void Resources::printTree() const {
  std::cout << "scope " << name_ << " (" << static_cast<const void*>(this) << ", )\n"
            << "------------------------------------\n\n";
}

StaticResources::StaticResources(WarningCallback warningCallback)
    : Resources("static", {}), warningCallback_(std::move(warningCallback)) {}

StaticResources::~StaticResources() = default;

GlobalResources::GlobalResources(std::shared_ptr<Resources> staticScope) : Resources("global", {}) {
  staticScope_ = std::move(staticScope);
  CompilerThreadState& state = compilerThreadState();
  state.registerCounter = 1;
  state.labelCounter = 0;
  state.random.seed(std::mt19937_64::default_seed);
}

}  // namespace vorlix::compiler
