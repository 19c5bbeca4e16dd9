// QuantumAnalyzerModule: the module "quantumAnalyzerModule". It polls the result
// vectors of the paths the caller subscribed (value type 67, vectors, and 70,
// result-logger vectors), keeps the newest raw vector per path, and keeps a
// history per path of that vector transformed for display: complex values are
// shifted by (shifti, shiftq), rotated by "rotation" degrees and scaled by
// (scalingi, scalingq); vectors of other element types are kept as they are.
//
// A new raw vector starts a new history entry (a chunk with a header of its own,
// named by the module's chunk-name generator) and finishes the previous one; a
// change of a transform parameter adds the newest raw vector, transformed anew,
// to the current entry of every path. "historylength" bounds the entries per
// path. read() takes the finished entries out of the history and returns a copy
// of the current one.
//
// Threads: run, the hooks and the parameter callbacks on the module thread;
// doTimestamp on API threads; reads and saves as HistoryCoreModule.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/shared_maker.h"
#include "modules/framework/history_core_module.h"
#include "nodedata/core_node_tree.h"

namespace vorlix {

struct QZEvent;
struct ChunkHeader;
class TimeTracker;

class QuantumAnalyzerModule : public HistoryCoreModule, public SharedMaker<QuantumAnalyzerModule> {
 public:
  QuantumAnalyzerModule(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                        const std::string& saveContext);
  ~QuantumAnalyzerModule() override;

  void run() override;

  // The header of a new history entry, for the newest raw time stamp.
  std::shared_ptr<ChunkHeader> makeChunkHeader();

 protected:
  double doProgress() override { return 0.0; }
  bool doTimestamp(uint64_t& lastSeen) override;
  SubscribeDetail subscribeDetail(const PathSignalPair& pathSignal, bool internal) override;
  void resetState() override;

 private:
  // The polled vector of the lower-case path `path`.
  void takeEvent(const std::string& path, uint64_t validBytes);
  void updateHistory();
  void applyTransform(const QzNode& raw, QzNode& hist) const;
  void onChangeClearHistory();
  void onChangeTransform() { ++changeCount_; }

  uint64_t historyLength_ = 10;
  bool clearHistory_ = false;
  double shiftI_ = 0.0;
  double shiftQ_ = 0.0;
  double rotation_ = 0.0;
  double scalingI_ = 1.0;
  double scalingQ_ = 1.0;
  std::shared_ptr<TimeTracker> timeTracker_;
  std::unique_ptr<QZEvent> event_;
  CoreNodeTree rawData_;
  int64_t changeCount_ = 0;
  int64_t processedCount_ = 0;
  std::atomic<bool> changed_{false};
  std::atomic<uint64_t> dataTimestamp_{0};
  std::vector<std::string> pendingSubscriptions_;
  bool initialReadPending_ = true;
  std::shared_ptr<ModuleParamInt> historyLengthParam_;
  std::shared_ptr<ModuleParamInt> clearHistoryParam_;
  std::shared_ptr<ModuleParamDouble> shiftIParam_;
  std::shared_ptr<ModuleParamDouble> shiftQParam_;
  std::shared_ptr<ModuleParamDouble> rotationParam_;
  std::shared_ptr<ModuleParamDouble> scalingIParam_;
  std::shared_ptr<ModuleParamDouble> scalingQParam_;
};

}  // namespace vorlix
