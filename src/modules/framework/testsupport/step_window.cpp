/*
 * Parks the module thread inside a test hook until the test lets it go. The hook and the window
 * share one State through a shared_ptr, so a hook that outlives the window still finds valid
 * memory. The module thread reports its arrival through the condition variable that later wakes
 * it.
 */
#include "modules/framework/testsupport/step_window.h"

#include <condition_variable>
#include <mutex>

#include "modules/framework/basic_core_module.h"

namespace vorlix::testsupport {

struct StepWindow::State {
  std::mutex mutex;
  std::condition_variable changed;
  int passing = 0;
  bool used = false;
  bool open = false;
  bool closed = false;
};

const char* momentSuffix(StepMoment moment) { return moment == StepMoment::decision ? "AtTheDecision" : ""; }

StepWindow::StepWindow(BasicCoreModule& module, int passing, StepMoment moment)
    : module_(module), state_(std::make_shared<State>()) {
  state_->passing = passing;
  auto hold = [state = state_] {
    std::unique_lock<std::mutex> lock(state->mutex);
    // With passing = 2 the first two calls count down to 0 and return, and the third holds. Once
    // used is set the count is no longer touched.
    if (state->used || state->passing-- > 0) return;
    state->used = true;
    state->open = true;
    state->changed.notify_all();
    // The wait gives up the mutex, which lets waitOpen see open and close set closed.
    state->changed.wait(lock, [&] { return state->closed; });
    state->open = false;
  };
  if (moment == StepMoment::decision) {
    module.setStepDecisionHookForTesting(std::move(hold));
  } else {
    module.setStepChosenHookForTesting(std::move(hold));
  }
}

StepWindow::~StepWindow() { close(); }

bool StepWindow::waitOpen(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->open; });
}

void StepWindow::close() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->closed = true;
  state_->changed.notify_all();
}

void StepWindow::withdraw(Withdrawal how, const std::function<void()>& writeZero) {
  switch (how) {
    case Withdrawal::none: break;
    case Withdrawal::zero: writeZero(); break;
    case Withdrawal::stop: module_.stop(); break;
  }
  close();
}

}  // namespace vorlix::testsupport
