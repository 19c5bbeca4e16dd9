/*
 * Turns polled events into node data. NodeDataPoller::poll takes one event from the session into a
 * reused buffer, finds the processor kept for its path key and passes the event on;
 * makeEventDeserializer chooses that processor by value type. Vector processors collect blocks in
 * their own accumulator, so the events of a path must reach the same processor in order. Losses
 * are remembered apart from the processors until a piece of that path can carry the mark.
 */
#include "session/event_deserializer.h"

#include <string>

#include "nodedata/checked_append.h"
#include "nodedata/event_reader.h"
#include "nodedata/qz_vector_data.h"
#include "session/client_session.h"
#include "session/node_post_processor.h"
#include "session/path_helpers.h"

namespace vorlix {
namespace detail {

QzEventProcessor::~QzEventProcessor() = default;

// Blocks go into accumulator_, which outlives the call, so a vector may span events; one event may
// also finish several vectors or none.
std::vector<CoreVectorData> VectorAccumulator::feed(const QZEvent& event, uint64_t dataBytes) {
  std::vector<CoreVectorData> complete;
  forEachVectorBlock(EventReader(event, dataBytes), [&](const QZVectorData& block, const uint8_t* elements) {
    if (!accumulator_.appendBlock(block, elements)) return;
    // The copy shares the byte buffers; a fresh accumulator takes the next vector.
    complete.push_back(accumulator_);
    accumulator_ = CoreVectorData();
  });
  return complete;
}

std::unique_ptr<NodeData> CoreVectorDeserializer::process(const QZEvent& event, uint64_t dataBytes) {
  std::vector<CoreVectorData> vectors = accumulator_.feed(event, dataBytes);
  if (vectors.empty()) return nullptr;
  return std::make_unique<NodeDataHolder<CoreVectorData>>(path_, std::move(vectors));
}

// Each finished vector is copied into a T: demodulator vectors then get their time base with the
// session's help, scope and waveform vectors are decoded only if valid. Invalid ones are still
// handed on undecoded.
template <class T>
std::unique_ptr<NodeData> DorvanDeserializer<T>::process(const QZEvent& event, uint64_t dataBytes) {
  std::vector<CoreVectorData> vectors = accumulator_.feed(event, dataBytes);
  if (vectors.empty()) return nullptr;
  std::vector<T> decoded;
  decoded.reserve(vectors.size());
  for (const CoreVectorData& vector : vectors) {
    T typed;
    static_cast<CoreVectorData&>(typed) = vector;  // lets T parse the extra header
    if constexpr (std::is_same_v<T, DorvanDemodulatorVectorData>) {
      applyTimeBase(typed, path_, *session_);
    } else if constexpr (std::is_same_v<T, DorvanScopeVectorData> || std::is_same_v<T, DorvanWaveformVectorData>) {
      if (typed.isValid()) typed.decode();
    }
    decoded.push_back(std::move(typed));
  }
  return std::make_unique<NodeDataHolder<T>>(path_, std::move(decoded));
}

// The template body is visible only here and the header declares these instances extern, so a new
// T needs a line in both places.
template class DorvanDeserializer<DorvanDemodulatorVectorData>;
template class DorvanDeserializer<DorvanScopeVectorData>;
template class DorvanDeserializer<DorvanResultLoggerVectorData>;
template class DorvanDeserializer<DorvanWaveformVectorData>;

std::unique_ptr<NodeData> QzEventIdentityProcessor::process(const QZEvent& event, uint64_t dataBytes) {
  return std::make_unique<QzEventHolder>(toLowerPath(eventPath(event)), event, dataBytes);
}

std::unique_ptr<NodeData> NodeDataPoller::poll(int64_t timeoutMilliseconds) {
  PolledValue polled = session_->pollValue(*event_, timeoutMilliseconds);
  // Noted before the early returns below, so that a loss survives a poll that yields no piece.
  for (std::string& key : polled.lostBefore) lossBefore_.insert(std::move(key));
  if (polled.check == PolledValue::lost || polled.check == PolledValue::retyped) lossBefore_.insert(polled.key);
  if (event_->valueType == 0 || event_->count == 0) return nullptr;
  // A reply to a tagged request carries the request's path but is no value of it.
  if (event_->valueType == QZ_VALUE_TYPE_ASYNC_REPLY) return QzEventIdentityProcessor().process(*event_, polled.bytes);
  Deserializer& deserializer = deserializers_[polled.key];
  if (polled.check == PolledValue::retyped && deserializer.processor) {
    logDroppedValue(*event_, wrongValueTypeText(polled.earlierType));
  }
  // Replacing the processor also discards its partly collected vector, so blocks of the old type
  // do not run into the new one.
  if (!deserializer.processor || deserializer.valueType != event_->valueType) {
    deserializer.processor = makeEventDeserializer(polled.key, event_->valueType, *session_);
    deserializer.valueType = event_->valueType;
  }
  std::unique_ptr<NodeData> piece = deserializer.processor->process(*event_, polled.bytes);
  // The mark is erased only when a piece can carry it: if a vector needs three events after a
  // loss, the first two polls return null and keep the mark, and the third sets it on the piece.
  if (piece && lossBefore_.erase(piece->path()) != 0) piece->setLossBefore();
  return piece;
}

}  // namespace detail

// The Dorvan processors keep the session's address, so the session must outlive them.
std::unique_ptr<detail::QzEventProcessor> makeEventDeserializer(const std::string& path, uint32_t valueType,
                                                                ClientSession& session) {
  switch (valueType) {
    case QZ_VALUE_TYPE_VECTOR_DATA:
      return std::make_unique<detail::CoreVectorDeserializer>(path);
    case QZ_VALUE_TYPE_DORVAN_WAVEFORM_VECTOR_DATA:
      return std::make_unique<detail::DorvanDeserializer<DorvanWaveformVectorData>>(path, &session);
    case QZ_VALUE_TYPE_DORVAN_RESULT_LOGGER_VECTOR_DATA:
      return std::make_unique<detail::DorvanDeserializer<DorvanResultLoggerVectorData>>(path, &session);
    case QZ_VALUE_TYPE_DORVAN_SCOPE_VECTOR_DATA:
      return std::make_unique<detail::DorvanDeserializer<DorvanScopeVectorData>>(path, &session);
    case QZ_VALUE_TYPE_DORVAN_DEMOD_VECTOR_DATA:
      return std::make_unique<detail::DorvanDeserializer<DorvanDemodulatorVectorData>>(path, &session);
    default:
      return std::make_unique<detail::QzEventIdentityProcessor>();
  }
}

}  // namespace vorlix
