// Scopes of a program: the static scope of the predefined constants, the global
// scope the program is evaluated in, and the scopes nested below it. So far only
// what the compile pipeline asks of them exists: names, the link to the static
// scope, fresh labels, the `main` test and the dump. Used by the compiling thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace vorlix::compiler {

struct AWGCompilerConfig;
struct DeviceConstants;

class Resources : public std::enable_shared_from_this<Resources> {
 public:
  Resources(std::string name, std::weak_ptr<Resources> parent);
  virtual ~Resources();

  // Enters the target's predefined constants (called on the static scope).
  void addPredefinedConstants(const AWGCompilerConfig& config, const DeviceConstants& constants);
  // Whether this scope declares a function named "main".
  bool hasMain() const;
  // The prefix ("label" when empty) followed by the thread's label counter, which
  // then advances.
  std::string newLabel(const std::string& prefix);
  // Writes this scope and every scope below it to standard output.
  void printTree() const;

  const std::string& name() const noexcept { return name_; }

 protected:
  std::string name_;
  std::weak_ptr<Resources> parent_;
  std::shared_ptr<Resources> staticScope_;

  friend class GlobalResources;
};

// The outermost scope, named "static", holding the predefined constants.
class StaticResources : public Resources {
 public:
  using WarningCallback = std::function<void(const std::string&)>;

  explicit StaticResources(WarningCallback warningCallback);
  ~StaticResources() override;

  bool deviceSampleRateUsed = false;  // the program read DEVICE_SAMPLE_RATE

 private:
  [[maybe_unused]] WarningCallback warningCallback_;
};

// The scope named "global" in which a program is evaluated. Constructing it resets
// the thread's register and label counters and re-seeds its random generator.
class GlobalResources : public Resources {
 public:
  explicit GlobalResources(std::shared_ptr<Resources> staticScope);
};

}  // namespace vorlix::compiler
