// Holds a module's thread in the window between the turn that chose a step and
// the turn that begins it (BasicCoreModule::setStepChosenHook), so that a test
// can withdraw the step's command, or stop the module, exactly there, as a
// caller whose write or stop arrives between the two turns does.
//
// Threads: made before the module's loop starts; the other members on the
// test's thread. One choice is held, the first after `passing` others; the
// destructor lets a held module thread go.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace vorlix {
class BasicCoreModule;
}

namespace vorlix::testsupport {

// How a test withdraws the held step: not at all, by writing its command back
// to 0, or by stopping the module.
enum class Withdrawal { none, zero, stop };

class StepWindow {
 public:
  explicit StepWindow(BasicCoreModule& module, int passing = 0);
  ~StepWindow();
  StepWindow(const StepWindow&) = delete;
  StepWindow& operator=(const StepWindow&) = delete;

  // Waits until the module thread waits in the window; false when it did not
  // come within the limit (which only ends a test that fails).
  bool waitOpen(std::chrono::milliseconds limit = std::chrono::milliseconds(60000));
  // Lets the module thread go on; later choices pass without waiting.
  void close();
  // Withdraws the held step as asked (`writeZero` writes its command back to
  // 0), then closes the window.
  void withdraw(Withdrawal how, const std::function<void()>& writeZero);

 private:
  struct State;
  BasicCoreModule& module_;
  std::shared_ptr<State> state_;
};

}  // namespace vorlix::testsupport
