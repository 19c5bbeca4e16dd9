/*
 * Keeps, for each subscribed path, the newest vector received and a history of transformed copies
 * of it. On the module thread a turn of run() polls one event, takeEvent stores it as raw data and
 * raises changeCount_, and updateHistory then writes shifted, rotated and scaled copies into the
 * history. The raw vector is never altered by the transform, so it can be transformed again with
 * other parameters. API threads learn of new results through dataTimestamp_ and changed_.
 */
#include "modules/quantum_analyzer/quantum_analyzer_module.h"

#include <cmath>
#include <complex>
#include <numbers>

#include "foundation/chunk_name_generator.h"
#include "foundation/logger.h"
#include "foundation/node_path.h"
#include "foundation/time_tracker.h"
#include "foundation/timing.h"
#include "foundation/vector_element_type.h"
#include "modules/framework/module_param.h"
#include "modules/quantum_analyzer/quantum_analyzer_maker.h"
#include "nodedata/checked_append.h"
#include "nodedata/chunk_header.h"
#include "nodedata/event_reader.h"
#include "nodedata/qz_data.h"
#include "nodedata/qz_event.h"
#include "session/client_session.h"
#include "session/path_helpers.h"
#include "session/path_signal_pair.h"

namespace vorlix {
namespace {

constexpr int64_t kIdleSleepMs = 20;
using VectorNode = qzData<CoreVectorData>;

// The cast is unchecked. It holds because the raw and history nodes are created as VectorNode in
// takeEvent and updateHistory; a node of another type in either map would break it.
VectorNode& vectorNode(QzNode& node) { return static_cast<VectorNode&>(node); }
const VectorNode& vectorNode(const QzNode& node) { return static_cast<const VectorNode&>(node); }

}  // namespace

QuantumAnalyzerModule::QuantumAnalyzerModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                                             const std::string& directory, const std::string& saveContext)
    : HistoryCoreModule("quantumAnalyzerModule", carrier, session, directory, saveContext, "quantumAnalyzerModule",
                        "quantumAnalyzer"),
      timeTracker_(SharedMaker<TimeTracker>::make()),
      event_(std::make_unique<QZEvent>()) {
  VORLIX_LOG(status) << "New " << getName() << ": " << session.host() << ":" << session.port() << " / "
                     << static_cast<int>(session.apiLevel());
  ModuleParamRegistrar params = registrar();
  const auto whole = ModuleParamLimits<int64_t>::none();
  const auto anyDouble = ModuleParamLimits<double>::none();
  params.makeUInt64Ref(historyLengthParam_, "historylength", whole, historyLength_, ModuleParam::kNormal);
  params.makeBoolRefNotify(clearHistoryParam_, "clearhistory", whole, clearHistory_, this,
                           &QuantumAnalyzerModule::onChangeClearHistory, ModuleParam::kNormal);
  // The five transform parameters share one handler, as a change to one of them affects the whole
  // result.
  const auto transform = &QuantumAnalyzerModule::onChangeTransform;
  params.makeDoubleRefNotify(shiftIParam_, "shifti", anyDouble, shiftI_, this, transform, ModuleParam::kNormal);
  params.makeDoubleRefNotify(shiftQParam_, "shiftq", anyDouble, shiftQ_, this, transform, ModuleParam::kNormal);
  params.makeDoubleRefNotify(rotationParam_, "rotation", anyDouble, rotation_, this, transform, ModuleParam::kNormal);
  params.makeDoubleRefNotify(scalingIParam_, "scalingi", anyDouble, scalingI_, this, transform, ModuleParam::kNormal);
  params.makeDoubleRefNotify(scalingQParam_, "scalingq", anyDouble, scalingQ_, this, transform, ModuleParam::kNormal);
}

QuantumAnalyzerModule::~QuantumAnalyzerModule() = default;

std::shared_ptr<CoreModule> makeQuantumAnalyzerModule(const ModuleMakerArguments& arguments) {
  return SharedMaker<QuantumAnalyzerModule>::make(arguments.carrier, arguments.session, arguments.directory,
                                                  arguments.saveContext);
}

void QuantumAnalyzerModule::onChangeClearHistory() {
  // Only a nonzero value asks for clearing; a write of 0 ends here.
  if (!clearHistory_) return;
  resetIfRunning();
  clearHistoryParam_->set(int64_t{0}, false);
}

// ---------------------------------------------------------------------------
// Module thread

void QuantumAnalyzerModule::resetState() {
  // A reset for another reason leaves the history as it is.
  if (!clearHistory_) return;
  // The nodes stay in the map and lose only their chunks. The raw vectors are not touched.
  for (auto& [path, node] : history()) node->setChunkCount(0);
  clearHistory_ = false;
}

std::shared_ptr<ChunkHeader> QuantumAnalyzerModule::makeChunkHeader() {
  // A header of its own per entry: savers tell entries apart by their headers.
  const uint64_t timestamp = dataTimestamp_;
  return std::make_shared<ChunkHeader>(timestamp, chunkNameGenerator->next(timestamp));
}

void QuantumAnalyzerModule::run() {
  timeTracker_->update();
  processCommands();
  QZEvent& event = *event_;
  const PolledValue polled = session().pollValue(event, 0);
  // Queued paths are requested once, after which the list is emptied so that a later pass does not
  // ask for them again.
  if (initialReadPending_ && !finishedFlag) {
    initialReadPending_ = false;
    for (const std::string& path : pendingSubscriptions_) session().getAsEvent(NodePath(path));
    pendingSubscriptions_.clear();
  }
  // Only vector events that carry data are taken. On any other outcome of the poll the thread
  // sleeps, so an idle module does not spin.
  if ((event.valueType == QZ_VALUE_TYPE_VECTOR_DATA ||
       event.valueType == QZ_VALUE_TYPE_DORVAN_RESULT_LOGGER_VECTOR_DATA) &&
      event.count != 0) {
    if (!finishedFlag) takeEvent(polled.key, polled.bytes);
  } else {
    sleepMilliseconds(kIdleSleepMs);
  }
  // updateHistory copies changeCount_ to processedCount_, so turns without a further change skip
  // the work.
  if (changeCount_ > processedCount_) updateHistory();
  finishTurn(false);
}

void QuantumAnalyzerModule::takeEvent(const std::string& path, uint64_t validBytes) {
  const QZEvent& event = *event_;
  auto& slot = rawData_[path];
  // The raw node is created with the first event of a path and takes its time base from the
  // session.
  if (!slot) {
    auto node = std::make_shared<VectorNode>(true);
    node->setTimeBase(session().getTimeBase(path));
    node->setFlag(true);
    slot = node;
  }
  VectorNode& raw = vectorNode(*slot);
  if (!appendOrDrop(raw, event, validBytes, session().apiLevel())) return;
  if (raw.chunks().empty()) return;
  qzDataChunk<CoreVectorData>& chunk = *raw.chunks().back();
  const uint64_t last = chunk.continuousTime.lastTimestamp;
  // Only a later timestamp counts as news, so dataTimestamp_ never goes backwards here.
  if (last <= dataTimestamp_) return;
  dataTimestamp_ = last;
  if (chunk.samples.size() > 1) {
    // Only the newest vector is kept.
    const CoreVectorData newest = chunk.samples.back();
    // The newest vector was copied out beforehand, because clearing the chunk removes the
    // original. Without this trimming the raw chunk would grow with each event.
    chunk.clear();
    chunk.samples.push_back(newest);
  }
  ++changeCount_;
}

void QuantumAnalyzerModule::updateHistory() {
  processedCount_ = changeCount_;
  for (const auto& [path, rawNode] : rawData_) {
    const VectorNode& raw = vectorNode(*rawNode);
    if (raw.chunks().empty() || raw.chunks().back()->samples.empty()) continue;
    auto& slot = history()[path];
    if (!slot) {
      auto node = std::make_shared<VectorNode>(true);
      node->setTimeBase(raw.timeBase());
      node->setFlag(true);
      slot = node;
    }
    VectorNode& hist = vectorNode(*slot);
    const uint64_t rawStamp = raw.chunks().back()->samples.back().timestamp();
    // A raw vector no newer than the last history sample is already there, and its transformed
    // copy goes into the same entry. With 500 as the last stamp, raw 500 adds a sample to that
    // entry, while raw 600 opens a new one.
    const bool inHistory = !hist.chunks().empty() && !hist.chunks().back()->samples.empty() &&
                           rawStamp <= hist.chunks().back()->samples.back().timestamp();
    if (!inHistory) {
      // Must come before growBy, as the last header still belongs to the previous entry at this
      // point.
      if (!hist.chunks().empty()) hist.getLastChunkHeader()->setFlag(ChunkHeader::kFinished, true);
      // Makes room for the entry about to be added: with a length of 5 and 5 chunks, the count
      // goes to 4 and growBy brings it back to 5.
      if (historyLength_ > 1 && hist.chunkCount() >= historyLength_) hist.setChunkCount(historyLength_ - 1);
      hist.growBy(1);
      hist.setLastChunkHeader(makeChunkHeader());
    }
    applyTransform(raw, hist);
    // Stamped with the change counter and not with data time, so the stamp can differ even when
    // the same vector is transformed again.
    hist.setLastChunkTimestamp(static_cast<uint64_t>(changeCount_));
  }
  changed_ = true;
}

void QuantumAnalyzerModule::applyTransform(const QzNode& rawNode, QzNode& histNode) const {
  const VectorNode& raw = vectorNode(rawNode);
  VectorNode& hist = vectorNode(histNode);
  if (raw.chunks().empty() || hist.chunks().empty() || raw.chunks().back()->samples.empty()) return;
  std::vector<CoreVectorData>& entry = hist.chunks().back()->samples;
  entry.emplace_back();
  CoreVectorData& copy = entry.back();
  copy = raw.chunks().back()->samples.back();
  // Vectors of other element types enter the history as plain copies, without the transform.
  if (copy.elementType() != QZ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE) return;
  const std::complex<double> shift(shiftI_, shiftQ_);
  const double theta = rotation_ * std::numbers::pi / 180.0;
  const std::complex<double> turn(std::cos(theta), std::sin(theta));
  const std::span<const std::complex<double>> values = copy.asComplexSpan();
  // values views the data of copy itself, so results are gathered in a separate buffer and put in
  // place only after the loop.
  std::vector<std::complex<double>> result;
  result.reserve(values.size());
  for (const std::complex<double>& z : values) {
    // Order matters: shift first, then rotation, then a scale per axis. With z = 1, shift 1,
    // rotation 90 degrees and scales 2 and 3, the sum 2 turns into 2i and ends as about (0, 6).
    const std::complex<double> w = turn * (z + shift);
    result.emplace_back(scalingI_ * w.real(), scalingQ_ * w.imag());
  }
  copy.setComplexData(result);
}

SubscribeDetail QuantumAnalyzerModule::subscribeDetail(const PathSignalPair& pathSignal, bool /*internal*/) {
  const std::string device = deviceFromPath(pathSignal.path());
  // A path without a device part leaves the device type as it was.
  if (!device.empty()) setDeviceType(deviceProperty("/" + device));
  // Only queued here; run() makes the request on the module thread.
  pendingSubscriptions_.push_back(pathSignal.path());
  return {};
}

// ---------------------------------------------------------------------------
// API threads

bool QuantumAnalyzerModule::doTimestamp(uint64_t& lastSeen) {
  const bool moved = doTimestampHelper(lastSeen, dataTimestamp_);
  // The exchange stands first so that it is always carried out. Behind a true moved, the || would
  // skip it and the same change would be reported again on the next call.
  return changed_.exchange(false) || moved;
}

}  // namespace vorlix
