// Event deserializers: one per node path, they turn the received events of the
// path into node data pieces. Vector values, which arrive in blocks, are
// reassembled across events and handed on only when complete (the Dorvan kinds
// decoded); every other event is handed on as it is.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "nodedata/core_vector_data.h"
#include "nodedata/qz_event.h"
#include "session/node_data.h"

namespace vorlix {

class ClientSession;

namespace detail {

class QzEventProcessor {
 public:
  virtual ~QzEventProcessor();
  // Null while the event yields nothing yet. The event's data area holds
  // `dataBytes` valid bytes.
  virtual std::unique_ptr<NodeData> process(const QZEvent& event, uint64_t dataBytes) = 0;
};

// Reassembly of the vector blocks of one path.
class VectorAccumulator {
 public:
  // Feeds every block of the event; the vectors completed by it, in order.
  std::vector<CoreVectorData> feed(const QZEvent& event, uint64_t dataBytes);

 private:
  CoreVectorData accumulator_;
};

class CoreVectorDeserializer final : public QzEventProcessor {
 public:
  explicit CoreVectorDeserializer(std::string path) : path_(std::move(path)) {}
  std::unique_ptr<NodeData> process(const QZEvent& event, uint64_t dataBytes) override;

 private:
  VectorAccumulator accumulator_;
  std::string path_;
};

// T: DorvanDemodulatorVectorData, DorvanScopeVectorData,
// DorvanResultLoggerVectorData or DorvanWaveformVectorData.
template <class T>
class DorvanDeserializer final : public QzEventProcessor {
 public:
  DorvanDeserializer(std::string path, ClientSession* session) : path_(std::move(path)), session_(session) {}
  std::unique_ptr<NodeData> process(const QZEvent& event, uint64_t dataBytes) override;

 private:
  VectorAccumulator accumulator_;
  std::string path_;
  ClientSession* session_;
};

extern template class DorvanDeserializer<DorvanDemodulatorVectorData>;
extern template class DorvanDeserializer<DorvanScopeVectorData>;
extern template class DorvanDeserializer<DorvanResultLoggerVectorData>;
extern template class DorvanDeserializer<DorvanWaveformVectorData>;

class QzEventIdentityProcessor final : public QzEventProcessor {
 public:
  std::unique_ptr<NodeData> process(const QZEvent& event, uint64_t dataBytes) override;
};

// Keeps one deserializer per lower-case path, chosen by the value type of the
// path's values (ClientSession::pollValue): a new one when that type changes.
class NodeDataPoller {
 public:
  NodeDataPoller(ClientSession& session, QZEvent& eventBuffer) : session_(&session), event_(&eventBuffer) {}

  // Polls one event into the buffer (waiting up to the time-out) and passes it
  // to its path's deserializer; null when nothing arrived, nothing is complete or
  // the value was dropped. The next piece of a path whose values were dropped (or
  // whose earlier values had another type) says so (NodeData::lossBefore).
  std::unique_ptr<NodeData> poll(int64_t timeoutMilliseconds);
  void clear() noexcept {
    deserializers_.clear();
    lossBefore_.clear();
  }
  void forget(const std::string& path) {
    deserializers_.erase(path);
    lossBefore_.erase(path);
  }
  size_t size() const noexcept { return deserializers_.size(); }

 private:
  struct Deserializer {
    uint32_t valueType = 0;
    std::unique_ptr<QzEventProcessor> processor;
  };

  ClientSession* session_;
  QZEvent* event_;
  std::map<std::string, Deserializer> deserializers_;
  std::set<std::string> lossBefore_;
};

}  // namespace detail

// The deserializer for the first event of a path: vector reassembly for the value
// types 67 and 69 to 72, identity for every other.
std::unique_ptr<detail::QzEventProcessor> makeEventDeserializer(const std::string& path, uint32_t valueType,
                                                                ClientSession& session);

}  // namespace vorlix
