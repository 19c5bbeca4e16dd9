// ZoomFFTModule: the module "zoomFFT", the spectrum around the demodulation
// frequency of one device's demodulators. The caller sets "device", subscribes
// demodulator sample nodes (/devN/demods/M/sample) and executes; each turn polls
// one event, feeds the subscribed demodulator's engine (detail::BinaryFFT) and
// publishes its latest spectrum as a qzData<CoreSpectrumWave> node under the
// sample path. Previews (16, 32, ... points) overwrite the current chunk; a
// complete spectrum that follows another gives every node a new chunk. With
// "endless" 0 the module finishes after "loopcount" complete spectra, counted
// over all demodulators. A change of a demodulator's time constant or filter
// order on the device restarts that demodulator's engine.
//
// Parameters beside save/...: device, bit (2^bit points, at most 24), overlap
// (0 .. 0.99), mode (0 complex, 1 amplitude, 2 phase, 3 frequency, 4 phase
// derivative), loopcount, endless, absolute, settling/time, settling/tc and
// window (an FftWindowType; another value is refused at the set, keeping the
// previous one).
//
// Threads: run, resetState, the parameter callbacks and the subscription hooks
// on the module thread; readSpecifics, doProgress and doTimestamp on API threads.
// Results pass to read through BasicCoreModule's transfer handshake.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/device_type.h"
#include "foundation/shared_maker.h"
#include "modules/common/demod_info.h"
#include "modules/framework/basic_core_module.h"
#include "modules/framework/module_save.h"
#include "nodedata/core_node_tree.h"

namespace vorlix {

struct QZEvent;

namespace detail {
class BinaryFFT;
}

class ZoomFFTModule : public BasicCoreModule, public SharedMaker<ZoomFFTModule> {
 public:
  // The largest "bit": the longest transform is 2^24 points.
  static constexpr int64_t kMaxBit = 24;
  // Demodulator indices a subscription may name.
  static constexpr uint64_t kMaxDemodIndex = 255;
  // How long a read waits for the module thread to hand its results over.
  static constexpr std::chrono::seconds kReadTimeout{8};

  ZoomFFTModule(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                const std::string& saveContext);
  ~ZoomFFTModule() override;

  void onLoopStart() override;
  // One turn: commands, one poll, the save and a pending read hand-over.
  void run() override;

  // The demodulator table, one record per index (module thread; for tests).
  const std::vector<DemodInfo>& demodInfos() const noexcept { return demodInfos_; }
  // Complete spectra since the measurement (re)started, over all demodulators;
  // any thread (tests wait for one before they look at the results).
  uint64_t completedSpectraForTesting() const noexcept { return loops_.load(); }

 protected:
  double doProgress() override;
  bool doTimestamp(uint64_t& lastSeen) override;
  void readSpecifics(CoreNodeTree& tree) override;
  void beforeSubscribe(const std::string& path, bool internal) override;
  SubscribeDetail subscribeDetail(const PathSignalPair& pathSignal, bool internal) override;
  void unsubscribeDetail(const PathSignalPair& pathSignal, const std::shared_ptr<ModuleSigInfo>& detail,
                         bool internal) override;
  void resetState() override;

 private:
  void onChangeDevice();
  void onChangeOverlap();
  void onChangeWindow();
  // A demodulator sample event for the engine of that path.
  void processSamples(const std::string& path, detail::BinaryFFT& engine, uint64_t validBytes);
  // A time-constant, order or rate event of a subscribed demodulator.
  void processSideNode(const std::string& path, uint64_t validBytes);
  void serveRead();

  std::atomic<double> progress_{0.0};
  std::unique_ptr<QZEvent> pollEvent_;
  double timeBase_;
  CoreNodeTree results_;
  CoreNodeTree transfer_;
  std::atomic<uint64_t> loops_{0};
  std::string demodPrefix_;
  std::map<std::string, std::shared_ptr<detail::BinaryFFT>> engines_;
  std::string device_;
  uint64_t bit_ = 15;
  uint64_t mode_ = 0;
  uint64_t loopCount_ = 1;
  bool endless_ = false;
  bool absolute_ = false;
  double overlap_ = 0.0;
  double settlingTime_ = 0.0;
  double settlingTc_ = 0.0;
  int32_t window_ = 1;
  // The last window type accepted, restored when a set names none.
  int32_t acceptedWindow_ = 1;
  std::vector<DemodInfo> demodInfos_;
  DeviceType deviceType_;
  std::atomic<uint64_t> dataTimestamp_{0};
  bool lastSpectrumComplete_ = true;
  ModuleSave save_;
  std::shared_ptr<ModuleParamString> deviceParam_;
  std::shared_ptr<ModuleParamInt> bitParam_;
  std::shared_ptr<ModuleParamDouble> overlapParam_;
  std::shared_ptr<ModuleParamInt> modeParam_;
  std::shared_ptr<ModuleParamInt> loopCountParam_;
  std::shared_ptr<ModuleParamInt> endlessParam_;
  std::shared_ptr<ModuleParamInt> absoluteParam_;
  std::shared_ptr<ModuleParamDouble> settlingTimeParam_;
  std::shared_ptr<ModuleParamDouble> settlingTcParam_;
  std::shared_ptr<ModuleParamInt> windowParam_;
};

}  // namespace vorlix
