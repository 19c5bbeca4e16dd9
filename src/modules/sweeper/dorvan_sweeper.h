// detail::DorvanSweeper: the sweeper implementation for one DorvanLI device,
// made by detail::makeSweeperModule when every device is of the Dorvan family.
// It carries the sweeper's full parameter set but accepts changes only of the
// device, the swept node and the grid (start, stop, samplecount); a change of any
// other parameter fails with "Unsupported node in the Dorvan sweeper.". It keeps
// the sweep grid and its results in its statistics sink and serves reads from its
// own thread, waiting at most 8 s.
//
// It neither subscribes, polls nor sets device nodes: a point producer running on
// the module thread reports each grid point's statistics to the sink and the
// next grid index on the progress signal; the index equal to the grid size
// finishes the sweep. Progress, timestamp queries, device subscriptions and the
// saves are not implemented ("Unimplemented function in the Dorvan sweeper: ...").
//
// Threads: run, the reactions and the point producer on the module thread;
// readSpecifics on API threads under the module's API mutex.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/shared_maker.h"
#include "modules/framework/basic_core_module.h"
#include "modules/framework/module_save.h"
#include "modules/sweeper/dorvan_sweeper_statistics_sink.h"

namespace vorlix::detail {

class DorvanSweeper : public BasicCoreModule, public SharedMaker<DorvanSweeper> {
 public:
  // Reports sweep points from the module thread, once per turn.
  using PointProducer =
      std::function<void(DorvanSweepProgress& progress, const DorvanSweepSettings& settings, StatisticsSink& sink)>;

  DorvanSweeper(const std::string& name, threading::ExceptionCarrier& carrier, ClientSession& session,
                const std::string& directory, const std::string& saveContext);
  ~DorvanSweeper() override;

  void run() override;

  // Installs the producer of sweep points; call before the module starts.
  void setPointProducer(PointProducer producer) { producer_ = std::move(producer); }
  // For tests: a shorter wait of a read. Call before the module is used.
  void setReadTimeout(std::chrono::milliseconds timeout) noexcept { readTimeout_ = timeout; }
  // Module thread; for tests.
  const DorvanSweepSettings& settings() const noexcept { return settings_; }
  bool restartRequested() const noexcept { return restartRequested_; }

 protected:
  double doProgress() override;
  bool doTimestamp(uint64_t& lastSeen) override;
  void readSpecifics(CoreNodeTree& tree) override;
  SubscribeDetail subscribeDetail(const PathSignalPair& pathSignal, bool internal) override;
  void unsubscribeDetail(const PathSignalPair& pathSignal, const std::shared_ptr<ModuleSigInfo>& detail,
                         bool internal) override;
  void resetState() override;
  void saveImpl(const std::string& fileName) override;
  void saveLookupImpl(const CoreNodeTree& tree, const std::string& fileName, const FileFormatProperties& properties,
                      const DeviceType& deviceType) override;

 private:
  // The task has not run within the wait: it never will.
  void handleReadSpecificsTimeout(std::future<void>& done);
  void onChangeDevice();
  void onChangeGridNode();
  void onChangeGrid();

  bool restartRequested_ = false;
  DorvanSweepProgress progress_;
  DorvanSweepSettings settings_;
  DorvanSweeperStatisticsSink statisticsSink_;
  std::mutex taskMutex_;
  std::packaged_task<void()> readTask_;
  std::chrono::milliseconds readTimeout_{std::chrono::seconds(8)};
  PointProducer producer_;
  std::vector<std::shared_ptr<ModuleParam>> params_;
  std::shared_ptr<ModuleParamDouble> startParam_;
  std::shared_ptr<ModuleParamDouble> stopParam_;
  std::shared_ptr<ModuleParamInt> sampleCountParam_;
  ModuleSave moduleSave_;
};

}  // namespace vorlix::detail
