// ScopeModule: the module "scopeModule". It polls the scope waves of the paths
// the caller subscribed (value types 35 and 36, blocks of shots; 4, old whole
// records; 71, the Dorvan quantum analyzers' scope vectors), joins each shot in
// the path's ScopeShotAssembly, hands it to the path's processor chosen by
// "mode" and keeps the processed records as a history per path, bounded by
// "historylength". read() takes the finished records out of the history and
// returns a copy of the one in progress.
//
// Parameters beside save/...: historylength, clearhistory, records and error
// (read-only), externalscaling, mode (0 to 3), lastreplace, averager/weight,
// averager/restart, averager/resamplingmode (0, 1), fft/window (a window type of
// makeFftWindow), fft/power, fft/spectraldensity. A value outside the range of
// mode, averager/resamplingmode or fft/window is refused: the parameter keeps
// its previous value, without a message.
//
// Threads: run, the hooks and the parameter callbacks on the module thread;
// doProgress and doTimestamp on API threads; reads and saves as
// HistoryCoreModule.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "foundation/shared_maker.h"
#include "modules/framework/history_core_module.h"
#include "modules/scope/scope_settings.h"

namespace vorlix {

struct QZEvent;
class TimeTracker;
class ScopeModuleEventHandler;
class CoreScopeWave;

namespace detail {
class ScopeShotAssembly;
}

class ScopeModule : public HistoryCoreModule, public SharedMaker<ScopeModule> {
 public:
  ScopeModule(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
              const std::string& saveContext);
  ~ScopeModule() override;

  // One turn: commands, one poll, the processing of a wave, the save and a
  // pending read (a finished last record stays with "lastreplace").
  void run() override;

  // The settings as the parameters left them (module thread; for tests).
  const ScopeSettings& settings() const noexcept { return settings_; }

 protected:
  double doProgress() override;
  bool doTimestamp(uint64_t& lastSeen) override;
  void onFinish() override;
  SubscribeDetail subscribeDetail(const PathSignalPair& pathSignal, bool internal) override;
  void resetState() override;

 private:
  // A wave of `path` from the polled event; false when the event makes none.
  bool waveFromEvent(const std::string& path, double timeBase, uint64_t validBytes, CoreScopeWave& wave,
                     bool& invalid);
  void processWave(const std::string& path, const CoreScopeWave& wave, bool whole, double timeBase);
  // The change reactions of the parameters with a range: a value outside it
  // puts back `accepted` silently.
  void checkRange(std::shared_ptr<ModuleParamInt>& param, int32_t& field, int32_t& accepted, bool valid);
  void onChangeMode();
  void onChangeResampling();
  void onChangeWindow();
  void onChangeClearHistory();

  ScopeSettings settings_;
  std::shared_ptr<TimeTracker> timeTracker_;
  std::unique_ptr<QZEvent> event_;
  std::map<std::string, std::unique_ptr<detail::ScopeShotAssembly>> assemblies_;
  std::atomic<double> progress_{0.0};
  std::atomic<uint64_t> dataTimestamp_{0};
  std::map<std::string, uint64_t> approximateTimestamps_;
  std::unordered_map<uint32_t, std::unique_ptr<ScopeModuleEventHandler>> eventHandlers_;
  int32_t acceptedMode_ = 1;
  int32_t acceptedResampling_ = 0;
  int32_t acceptedWindow_ = 0;
  std::shared_ptr<ModuleParamInt> historyLengthParam_;
  std::shared_ptr<ModuleParamInt> clearHistoryParam_;
  std::shared_ptr<ModuleParamInt> recordsParam_;
  std::shared_ptr<ModuleParamInt> errorParam_;
  std::shared_ptr<ModuleParamDouble> externalScalingParam_;
  std::shared_ptr<ModuleParamInt> modeParam_;
  std::shared_ptr<ModuleParamInt> lastReplaceParam_;
  std::shared_ptr<ModuleParamInt> weightParam_;
  std::shared_ptr<ModuleParamInt> restartParam_;
  std::shared_ptr<ModuleParamInt> resamplingParam_;
  std::shared_ptr<ModuleParamInt> windowParam_;
  std::shared_ptr<ModuleParamInt> powerParam_;
  std::shared_ptr<ModuleParamInt> densityParam_;
};

}  // namespace vorlix
