/*
 * Swaps one simple module kind in for the library's makers and keeps those makers so that they can
 * be put back. installPythonTestModuleKinds has to run first, because it fills the record that the
 * two useLibrary functions read. Each pass of a test module handles commands, raises a failure if
 * one was asked for, builds a new result tree, then serves a waiting read and the save. The
 * reading thread and the module thread meet through the transfer flags and transferMutex; atomics
 * carry the failure request and the set delay between threads.
 */
#include "python/testsupport/test_module_kinds.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/device_type.h"
#include "foundation/qz_exception.h"
#include "foundation/shared_maker.h"
#include "modules/framework/basic_core_module.h"
#include "modules/framework/module_save.h"
#include "modules/impedance/impedance_module.h"
#include "nodedata/core_samples.h"
#include "nodedata/qz_data.h"
#include "session/core_module_factory.h"

namespace vorlix::testsupport {
namespace {

constexpr const char* kResultPath = "/dev1234/demods/0/sample";
constexpr const char* kImpedancePath = "/dev1234/imps/0/sample";

class PythonTestModule : public BasicCoreModule, public SharedMaker<PythonTestModule> {
 public:
  PythonTestModule(const std::string& name, threading::ExceptionCarrier& carrier, ClientSession& session,
                   const std::string& directory, const std::string& saveContext, double duration, uint32_t flags)
      : BasicCoreModule(name, carrier, session, directory, saveContext),
        save_(carrier, *this, this->directory(), name, "TEST") {
    ModuleParamRegistrar params = registrar();
    params.makeDouble(progress_, "progress", {0.0, 1.0}, 0.0, ModuleParam::kNormal);
    // Any value but 0 arms one failure for the module thread; setting 0 again before run takes the
    // flag disarms it.
    params.makeInt(
        fail_, "fail", ModuleParamLimits<int64_t>::none(), int64_t{0},
        std::make_unique<ModuleValueRefVoid<long long>>(), [this] { failPending_ = fail_->value() != 0; },
        ModuleParam::kNormal);
    // Because doSet waits before it stores, a new delay counts from the next set on: going from 0
    // to 200 returns without a pause, the set after that takes 200 ms, and so does the one that
    // goes back to 0.
    params.makeInt(
        setDelay_, "setdelay", {0, 1000}, int64_t{0}, std::make_unique<ModuleValueRefVoid<long long>>(),
        [this] { setDelayMs_ = setDelay_->value(); }, ModuleParam::kNormal);
    params.makeDouble(value_, "value", ModuleParamLimits<double>::none(), 0.0, ModuleParam::kNormal);
    params.makeInt(count_, "count", ModuleParamLimits<int64_t>::none(), 0, ModuleParam::kNormal);
    params.makeString(label_, "label", "", labelField_, ModuleParam::kNormal);
    params.makeVector(grid_, "grid", {}, std::make_unique<ModuleValueRefVoid<std::vector<double>>>(), {},
                      ModuleParam::kNormal);
    params.makeDouble(duration_, "duration", ModuleParamLimits<double>::none(), duration, ModuleParam::kReadOnly);
    params.makeInt(flags_, "flags", ModuleParamLimits<int64_t>::none(), int64_t{flags}, ModuleParam::kReadOnly);
    params.makeInt(triggers_, "triggers", ModuleParamLimits<int64_t>::none(), 0, ModuleParam::kReadOnly);
  }

  void onLoopStart() override { save_.start(); }

  void run() override {
    processCommands();
    // exchange reads and clears in one step, so one request raises one failure and a request
    // arriving meanwhile is not lost. The throw ends the pass before turn_ is counted, so it gives
    // no results and leaves a waiting read to a later pass.
    if (failPending_.exchange(false)) {
      fail_->storeValue(0);
      VORLIX_THROW(QZException("Module thread failure in " + getName() + "."));
    }
    const uint64_t turn = ++turn_;
    // An impedance sample on a 1 x 1 grid beside it: something for every save
    // format to write (ZView takes impedance data, SXM grids).
    auto impedance = std::make_shared<qzData<CoreImpedanceSample>>(
        true, CoreImpedanceSample{turn, 1e3, -2e3, 1e5, 0.5, 0, 0, 1, 2, 0.1, 0});
    impedance->lastDataChunk().header->gridrows = 1;
    impedance->lastDataChunk().header->gridcols = 1;
    results_ = CoreNodeTree{
        {kResultPath, std::make_shared<qzData<CoreDemodSample>>(true, CoreDemodSample{turn, 1, 2, 3, 4, 0, 0, 5, 6})},
        {kImpedancePath, std::move(impedance)}};
    if (transferRequested) {
      // The reader holds this mutex from raising its request until its wait releases it, so the
      // copy cannot start before the reader is waiting. Setting transferDone under the same lock
      // keeps the wake-up from being missed.
      std::lock_guard<std::mutex> guard(transferMutex);
      save_.saveOnRead(results_, DeviceType());
      copyNodeTree(results_, transferred_);
      transferRequested = false;
      transferDone = true;
      transferCondition.notify_one();
    }
    save_.process(results_, DeviceType());
    // Limits the loop to at most 200 passes a second and with that the rate at which turn grows.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 protected:
  double doProgress() override { return progress_->value(); }
  void doTrigger() override { triggers_->storeValue(triggers_->value() + 1); }

  void readSpecifics(CoreNodeTree& tree) override {
    std::unique_lock<std::mutex> guard(transferMutex);
    // A stopped module has no further pass to answer the request, so waiting would only cost the
    // full five seconds.
    if (isStopped()) return;
    transferRequested = true;
    // The predicate ignores spurious wake-ups. If no pass answers within five seconds,
    // transferred_ is still empty and the read adds nothing to the tree.
    transferCondition.wait_for(guard, std::chrono::seconds(5), [this] { return transferDone.load(); });
    // Reset for the next read, whose wait would otherwise end at once, before a pass had copied
    // anything.
    transferDone = false;
    for (auto& [path, node] : transferred_) tree[path] = node;
    transferred_.clear();
  }

  // The save of a module that saves: file name, then save/save.
  void saveImpl(const std::string& fileName) override {
    // The qualified call goes past the overrides below, so a save is not held up by setdelay. The
    // file name has to be in place before save/save asks for the save.
    BasicCoreModule::doSet("save/filename", fileName);
    // A plain 1 would fit the double and the int64_t overload equally well and not compile.
    BasicCoreModule::doSet("save/save", int64_t{1});
  }

  // This override and the next two pause in the calling thread, then store through the base class.
  // They hide the other doSet overloads of the base, which the using declaration brings back
  // without a pause.
  void doSet(const std::string& path, double value) override {
    delay();
    BasicCoreModule::doSet(path, value);
  }
  void doSet(const std::string& path, int64_t value) override {
    delay();
    BasicCoreModule::doSet(path, value);
  }
  void doSet(const std::string& path, const std::string& value) override {
    delay();
    BasicCoreModule::doSet(path, value);
  }
  using BasicCoreModule::doSet;

 private:
  void delay() const { std::this_thread::sleep_for(std::chrono::milliseconds(setDelayMs_.load())); }

  ModuleSave save_;
  std::shared_ptr<ModuleParamDouble> progress_;
  std::shared_ptr<ModuleParamInt> fail_;
  std::shared_ptr<ModuleParamInt> setDelay_;
  std::shared_ptr<ModuleParamDouble> value_;
  std::shared_ptr<ModuleParamInt> count_;
  std::shared_ptr<ModuleParamString> label_;
  std::shared_ptr<ModuleParamVector<double>> grid_;
  std::shared_ptr<ModuleParamDouble> duration_;
  std::shared_ptr<ModuleParamInt> flags_;
  std::shared_ptr<ModuleParamInt> triggers_;
  std::string labelField_;
  std::atomic<bool> failPending_{false};
  std::atomic<int64_t> setDelayMs_{0};
  std::atomic<uint64_t> turn_{0};
  CoreNodeTree results_;
  CoreNodeTree transferred_;
};

constexpr int32_t kPythonFlavour = 1;

CoreModuleMaker makerOf(CoreModuleType type) {
  // Looked up once and captured by value, so the maker does not depend on this call's locals when
  // it runs later.
  const std::string name = moduleTypeToName(type, kPythonFlavour);
  return [name](threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                const std::string& saveContext) -> std::shared_ptr<CoreModule> {
    return SharedMaker<PythonTestModule>::make(name, carrier, session, directory, saveContext, 0.0, 0);
  };
}

// The library's makers that the test kind replaced.
struct ReplacedMakers {
  std::vector<std::pair<CoreModuleType, CoreModuleMaker>> kinds;
  // Kept apart from the list because this maker has a signature of its own, with duration and
  // flags.
  RecorderModuleMaker recorder;
};

ReplacedMakers& replacedMakers() {
  static ReplacedMakers replaced;
  return replaced;
}

}  // namespace

void installPythonTestModuleKinds() {
  static std::once_flag installed;
  // A second run would record the test makers as the library's own, and useLibraryModuleKinds
  // could then no longer bring the real ones back.
  std::call_once(installed, [] {
    ReplacedMakers& replaced = replacedMakers();
    for (CoreModuleType type :
         {CoreModuleType::sweep, CoreModuleType::zoomFFT, CoreModuleType::pidAdvisor, CoreModuleType::deviceSettings,
          CoreModuleType::precompensationAdvisor, CoreModuleType::awgModule, CoreModuleType::impedanceModule,
          CoreModuleType::multiDeviceSyncModule, CoreModuleType::scopeModule, CoreModuleType::dataAcquisitionModule,
          CoreModuleType::quantumAnalyzerModule}) {
      // The setter returns the maker it replaces, so one call both installs the test kind and
      // yields the entry to record.
      replaced.kinds.emplace_back(type, setCoreModuleMaker(type, makerOf(type)));
    }
    // The recorder's own name is "trigger" on every face.
    replaced.recorder = setRecorderModuleMaker([](threading::ExceptionCarrier& carrier, ClientSession& session,
                                                  double duration, uint32_t flags, const std::string& directory,
                                                  const std::string& saveContext) -> std::shared_ptr<CoreModule> {
      // The recorder signature has duration and flags ahead of the directory, while the
      // constructor takes them last.
      return SharedMaker<PythonTestModule>::make("trigger", carrier, session, directory, saveContext, duration, flags);
    });
  });
}

void useLibraryModuleKinds() {
  const ReplacedMakers& replaced = replacedMakers();
  // Installs copies and leaves the record as it is, so this can be called again. Modules already
  // made keep their kind.
  for (const auto& [type, maker] : replaced.kinds) setCoreModuleMaker(type, maker);
  setRecorderModuleMaker(replaced.recorder);
}

void useLibraryImpedanceModules(int64_t readBlockWaitMs) {
  for (const auto& [type, maker] : replacedMakers().kinds) {
    if (type != CoreModuleType::impedanceModule) continue;
    // Wraps the recorded library maker, not the one now installed, so repeated calls do not nest:
    // after 50 and then 200, new modules get 200 only. The maker is copied into the lambda, which
    // outlives this loop.
    setCoreModuleMaker(type, [maker = maker, readBlockWaitMs](threading::ExceptionCarrier& carrier,
                                                              ClientSession& session, const std::string& directory,
                                                              const std::string& saveContext) {
      std::shared_ptr<CoreModule> made = maker(carrier, session, directory, saveContext);
      // Set before the module is handed out, so no caller sees it with another wait. The cast to a
      // reference throws std::bad_cast if the maker returned a different type.
      dynamic_cast<ImpedanceModule&>(*made).setReadBlockWait(readBlockWaitMs);
      return made;
    });
  }
}

}  // namespace vorlix::testsupport
