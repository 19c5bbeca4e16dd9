/*
 * Runs a sweep whose points come from an installed producer, and hands the results to readers on
 * other threads. Parameter reactions check or normalise the new value, update the shared settings
 * and request a restart. Each turn of the module thread handles commands, lets the producer report
 * to the sink, sleeps, and then runs a waiting read. A reader queues that read as a task under
 * taskMutex_ and waits on its future, so the sink's results are transferred on the module thread.
 */
#include "modules/sweeper/dorvan_sweeper.h"

#include <boost/regex.hpp>

#include "foundation/logger.h"
#include "foundation/qz_exception.h"
#include "foundation/timing.h"
#include "modules/framework/module_param.h"
#include "modules/sweeper/device_utils.h"
#include "modules/sweeper/sweeper_factory.h"
#include "modules/sweeper/sweeper_parameter_table.h"

namespace vorlix::detail {

namespace {

// The pause of each turn. A queued read is taken up only after it, so this also adds to the delay
// of a read.
constexpr int64_t kTurnSleepMs = 5;

[[noreturn]] void throwNotImplemented(const char* operation) {
  VORLIX_THROW(QZAPIException(std::string("Unimplemented function in the Dorvan sweeper: ") + operation));
}

[[noreturn]] void throwUnsupportedNode() { VORLIX_THROW(QZAPIException("Unsupported node in the Dorvan sweeper.")); }

// Matches a device prefix only at the start of a path and only with its leading slash, in any
// letter case.
const boost::regex& devicePrefixPattern() {
  static const boost::regex pattern("^/dev[0-9]+/", boost::regex::icase);
  return pattern;
}

}  // namespace

DorvanSweeper::DorvanSweeper(const std::string& name, threading::ExceptionCarrier& carrier, ClientSession& session,
                             const std::string& directory, const std::string& saveContext)
    : BasicCoreModule(name, carrier, session, directory, saveContext),
      statisticsSink_(settings_, progress_, session, *chunkNameGenerator, [this] { finishedFlag = true; }),
      moduleSave_(carrier, *this, this->directory(), name, "sweeper") {
  ModuleParamRegistrar params = registrar();
  // Chooses the reaction by parameter name. remainingtime gets none, and every name not listed
  // gets one that throws, so a parameter added to the table is refused until it is handled here.
  const auto reactionOf = [this](const std::string& parameter) -> std::function<void()> {
    if (parameter == "device") return [this] { onChangeDevice(); };
    if (parameter == "gridnode") return [this] { onChangeGridNode(); };
    if (parameter == "start" || parameter == "stop" || parameter == "samplecount") return [this] { onChangeGrid(); };
    if (parameter == "remainingtime") return nullptr;
    return [] { throwUnsupportedNode(); };
  };
  // Registers the whole table. The type of the default value decides between double and integer
  // parameters, while device and gridnode are picked out by name first.
  for (const SweeperParamDescriptor& d : sweeperParameterTable()) {
    std::function<void()> reaction = reactionOf(d.name);
    if (d.name == "device" || d.name == "gridnode") {
      // The parameter refers directly to the settings field, so the reactions read and rewrite the
      // value there.
      std::string& field = d.name == "device" ? settings_.device : settings_.gridNode;
      std::shared_ptr<ModuleParamString> param;
      params.makeString(param, d.name, field, std::make_unique<ModuleValueRef<std::string>>(&field),
                        std::move(reaction), d.flags);
      params_.push_back(param);
    } else if (std::holds_alternative<double>(d.defaultValue)) {
      std::shared_ptr<ModuleParamDouble> param;
      params.makeDouble(param, d.name, d.doubleLimits(), d.defaultDouble(),
                        std::make_unique<ModuleValueRefVoid<double>>(), std::move(reaction), d.flags);
      // onChangeGrid uses the three kept pointers unchecked, so the table must go on listing start
      // and stop with double defaults and samplecount with an integer one.
      if (d.name == "start") startParam_ = param;
      if (d.name == "stop") stopParam_ = param;
      params_.push_back(param);
    } else {
      std::shared_ptr<ModuleParamInt> param;
      params.makeInt(param, d.name, d.intLimits(), d.defaultInt(), std::make_unique<ModuleValueRefVoid<long long>>(),
                     std::move(reaction), d.flags);
      if (d.name == "samplecount") sampleCountParam_ = param;
      params_.push_back(param);
    }
  }
}

DorvanSweeper::~DorvanSweeper() = default;

std::shared_ptr<CoreModule> makeDorvanSweeper(const std::string& name, threading::ExceptionCarrier& carrier,
                                              ClientSession& session, const std::string& directory,
                                              const std::string& saveContext) {
  return SharedMaker<DorvanSweeper>::make(name, carrier, session, directory, saveContext);
}

// ---------------------------------------------------------------------------
// Module thread

void DorvanSweeper::run() {
  // Commands come before the producer, so that it works with the settings they leave behind.
  processCommands();
  if (producer_) producer_(progress_, settings_, statisticsSink_);
  // Sleeps before taking the lock, so that readers can queue a task meanwhile.
  sleepMilliseconds(kTurnSleepMs);
  // Held while the task runs, so a reader whose wait has ended cannot withdraw the task, or
  // return, halfway through the transfer.
  std::lock_guard<std::mutex> guard(taskMutex_);
  if (readTask_.valid()) {
    readTask_();
    // A packaged task can run only once; emptying it makes valid() false for the next turn. An
    // exception from the task does not surface here but is stored in the reader's future.
    readTask_ = std::packaged_task<void()>();
  }
}

void DorvanSweeper::resetState() { restartRequested_ = true; }

// An empty device is accepted without a check. The restart is requested only once the list is well
// formed, names one device and that device has the supported type; otherwise the exception leaves
// first.
void DorvanSweeper::onChangeDevice() {
  if (!settings_.device.empty()) {
    const std::vector<std::string> serials = splitDevices(settings_.device);
    if (serials.size() > 1) VORLIX_THROW(QZAPIException("The " + getName() + " only supports a single device."));
    for (const DeviceType& type : deviceTypesOf(serials, session())) {
      if (type.getType() != DeviceTypeCode::DorvanLI) {
        VORLIX_THROW(
            QZAPIException("The " + getName() + " does not support the device type: " + toString(type.getType()) + "."));
      }
    }
  }
  restartRequested_ = true;
}

void DorvanSweeper::onChangeGridNode() {
  // "/DEV123/demods/0/sample" becomes "demods/0/sample", and a path without the prefix stays as it
  // is.
  settings_.gridNode = boost::regex_replace(settings_.gridNode, devicePrefixPattern(), "", boost::format_first_only);
  restartRequested_ = true;
}

// Rebuilds the whole grid from all three current values, whichever of them changed.
void DorvanSweeper::onChangeGrid() {
  settings_.grid = makeLinearGrid(startParam_->value(), stopParam_->value(),
                                  static_cast<uint64_t>(sampleCountParam_->value()));
  restartRequested_ = true;
}

// ---------------------------------------------------------------------------
// API threads

void DorvanSweeper::readSpecifics(CoreNodeTree& tree) {
  // Without a running module thread nobody would run the task, so the tree is left untouched.
  if (!isRunning()) return;
  std::future<void> done;
  {
    std::lock_guard<std::mutex> guard(taskMutex_);
    // Decided when the read is queued: a read before the sweep has finished asks the sink to keep
    // a copy, a read after it does not.
    const bool keepCopy = !finishedFlag;
    // The task refers to the caller's tree, so it must have run or been withdrawn before this
    // method returns.
    readTask_ = std::packaged_task<void()>([this, &tree, keepCopy] { statisticsSink_.transferResults(tree, keepCopy); });
    // Taken while still locked, since the module thread may run and empty the task as soon as the
    // lock is free.
    done = readTask_.get_future();
  }
  // Waits without the lock, which the module thread needs to run the task.
  if (done.wait_for(readTimeout_) == std::future_status::ready) {
    // Rethrows in the reader's thread whatever the transfer threw.
    done.get();
  } else {
    handleReadSpecificsTimeout(done);
  }
}

void DorvanSweeper::handleReadSpecificsTimeout(std::future<void>& done) {
  // Waits while the module thread runs the task: the reader's tree is never
  // written after the read has returned.
  std::lock_guard<std::mutex> guard(taskMutex_);
  // The task ran while the wait ended: its results count.
  if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return done.get();
  // Withdraws the task, so that a later turn cannot write to a tree that may no longer exist.
  readTask_ = std::packaged_task<void()>();
  // Only a thread that is still running makes this an error. If it has ended, the read returns
  // normally, without results.
  if (isRunning()) VORLIX_THROW(QZAPIException("Timeout while reading the " + getName() + " results."));
  VORLIX_LOG(debug) << "Timeout while reading the " << getName()
                    << " results, the execution thread exited during the operation.";
}

// No return value is needed here or in the methods below, because throwNotImplemented never
// returns.
double DorvanSweeper::doProgress() { throwNotImplemented("doProgress"); }

bool DorvanSweeper::doTimestamp(uint64_t& /*lastSeen*/) { throwNotImplemented("doTimestamp"); }

SubscribeDetail DorvanSweeper::subscribeDetail(const PathSignalPair& /*pathSignal*/, bool /*internal*/) {
  throwNotImplemented("subscribeDetail");
}

void DorvanSweeper::unsubscribeDetail(const PathSignalPair& /*pathSignal*/,
                                      const std::shared_ptr<ModuleSigInfo>& /*detail*/, bool /*internal*/) {
  throwNotImplemented("unsubscribeDetail");
}

void DorvanSweeper::saveImpl(const std::string& /*fileName*/) { throwNotImplemented("saveImpl"); }

void DorvanSweeper::saveLookupImpl(const CoreNodeTree& /*tree*/, const std::string& /*fileName*/,
                                   const FileFormatProperties& /*properties*/, const DeviceType& /*deviceType*/) {
  throwNotImplemented("saveLookupImpl");
}

}  // namespace vorlix::detail
