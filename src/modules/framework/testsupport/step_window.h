// Holds a module's thread at a moment between the choice of a step and its
// beginning, so that a test can withdraw the step's command, or stop the
// module, exactly there, as a caller whose write or stop arrives then does:
// - turnAfterChoice: at the start of the turn after the one that chose the
//   step, before that turn takes the writes queued meanwhile
//   (BasicCoreModule::setStepChosenHookForTesting);
// - decision: as the step is decided, after its turn took its writes
//   (BasicCoreModule::setStepDecisionHookForTesting).
//
// Threads: made before the module's loop starts; the other members on the
// test's thread. One moment is held, the first after `passing` others of its
// kind; the destructor lets a held module thread go.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

namespace vorlix {
class BasicCoreModule;
}

namespace vorlix::testsupport {

// How a test withdraws the held step: not at all, by writing its command back
// to 0, or by stopping the module.
enum class Withdrawal { none, zero, stop };

// Where the window holds the module thread (above).
enum class StepMoment { turnAfterChoice, decision };

// The suffix of a test case's name that holds at `moment`: empty for the
// turn after the choice.
const char* momentSuffix(StepMoment moment);

// Names the cases of a table combined with the step moments (the name
// generator of a parameterized suite whose parameter is a tuple of a case with
// a `name` and a StepMoment): the case's name, then the moment's suffix.
struct CaseAtMomentName {
  template <class ParamInfo>
  std::string operator()(const ParamInfo& info) const {
    return std::string(std::get<0>(info.param).name) + momentSuffix(std::get<1>(info.param));
  }
};

class StepWindow {
 public:
  explicit StepWindow(BasicCoreModule& module, int passing = 0,
                      StepMoment moment = StepMoment::turnAfterChoice);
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
