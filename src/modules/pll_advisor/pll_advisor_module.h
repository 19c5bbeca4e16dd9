// PllAdvisor: the module "pllAdvisor", which advises the controller of an
// instrument's phase-locked loop. On request ("calculate" set to 1) it searches
// the PI coefficients, the demodulator bandwidth and the PLL rate that give the
// target loop bandwidth "targetbw" (pll_coefficient_search.h); whenever the
// coefficients "p", "i", "d" or the rate change it computes the loop's closed-loop
// response "bode" (250 points, 0.1 Hz to 200 kHz), its bandwidth "pllbw", its phase
// margin "pm" at "pmfreq" and the verdict "stable" (pll_loop_model.h). All inputs
// and results are module parameters; the module never touches a device or its
// session.
//
// The device coefficients relate to the loop model's gains by fixed factors:
// kp = p·(-180), ki = i·(-180)/14062500, kd = d·(-180)·14062500.
//
// A turn by state: 0 idle (takes a request or detects a change), 1 search, 2
// response, 3 publication. A request is taken in one turn, searched in the next
// and published in the turn after; a change is detected in one turn and published
// in the next. A request whose "calculate" was set back to 0, or whose module was
// asked to stop, before its search or its response begins ends there unpublished,
// with "calculate" at 0. The idle checks and the publication run under the module mutex,
// which gets and reads take first, so a reader never sees half a publication.
//
// Threads: run and the calculations on the module thread; API threads read the
// parameters. A filter order the loop model refuses (outside 0 to 8) is logged at
// warning and the response is skipped; nothing leaves the module thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/shared_maker.h"
#include "modules/framework/basic_core_module.h"
#include "modules/pll_advisor/pll_coefficient_search.h"
#include "modules/pll_advisor/pll_loop_model.h"

namespace vorlix {

class ModuleParamCoreAdvisorWave;
class ModuleParamDouble;
class ModuleParamInt;

class PllAdvisor : public BasicCoreModule, public SharedMaker<PllAdvisor> {
 public:
  enum class State { idle = 0, searchRequested = 1, responseRequested = 2, publicationRequested = 3 };

  // Registers the 17 parameters; the module starts finished and idle. Throws
  // what BasicCoreModule throws.
  PllAdvisor(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
             const std::string& saveContext);
  ~PllAdvisor() override;

  // For tests that run turns without waiting: every pause of a turn.
  void setSleep(std::function<void(int64_t)> sleep) { sleep_ = std::move(sleep); }

  void onLoopStart() override;
  // One turn (module thread). Throws nothing of its own.
  void run() override;

  // Module thread: the coefficient search from targetbw and order, and the
  // response of the current gains, into the internal values.
  void searchCoefficients();
  // Throws QZAPIException "Illegal order for demodulator." for an order outside 0 to 8.
  void calculateResponse();

  State state() const noexcept { return state_; }

 protected:
  double doProgress() override;

 private:
  // Under the module mutex.
  void takeRequest();
  // Decides whether the search or the response of a request begins now (the
  // writes waiting are applied first): false, the request ended, when it was
  // withdrawn since that step was chosen.
  bool tryBeginRequest();
  void detectChange();
  void publish();

  std::function<void(int64_t)> sleep_;
  State state_ = State::idle;
  // The pending search or response serves a request ("calculate" 1), not a
  // change.
  bool requested_ = false;
  // The search's inputs and outputs and the loop model's gains.
  PllSearchValues values_;
  int64_t mode_ = 0;
  double q_ = 1000.0;
  double center_ = 10000000.0;
  PllResponse response_;

  std::shared_ptr<ModuleParamDouble> p_;
  std::shared_ptr<ModuleParamDouble> i_;
  std::shared_ptr<ModuleParamDouble> d_;
  std::shared_ptr<ModuleParamDouble> targetBandwidth_;
  std::shared_ptr<ModuleParamDouble> demodBandwidth_;
  std::shared_ptr<ModuleParamDouble> centerParam_;
  std::shared_ptr<ModuleParamInt> order_;
  std::shared_ptr<ModuleParamDouble> rate_;
  std::shared_ptr<ModuleParamDouble> pllBandwidth_;
  std::shared_ptr<ModuleParamDouble> phaseMargin_;
  std::shared_ptr<ModuleParamDouble> phaseMarginFrequency_;
  std::shared_ptr<ModuleParamInt> calculate_;
  std::shared_ptr<ModuleParamInt> targetFail_;
  std::shared_ptr<ModuleParamCoreAdvisorWave> bode_;
  std::shared_ptr<ModuleParamInt> modeParam_;
  std::shared_ptr<ModuleParamDouble> qParam_;
  std::shared_ptr<ModuleParamInt> stable_;
};

}  // namespace vorlix
