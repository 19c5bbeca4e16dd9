// Fuzzes what the session makes of polled events, event by event as a module's
// poll hands them over: each path keeps the event deserializer chosen by its
// first event (vector reassembly across events, the Dorvan decoders, or the event
// itself), and asynchronous replies (value type 50) are matched against tracked
// requests as the poll and the high-level get do. Each event lies in a reused
// record whose bytes beyond the valid ones are poisoned, so that a read beyond
// what arrived is caught.
//
// Input: events, each a u8 value type (an index into the table below), a u8
// count, a u8 path (an index into the paths below), a u24 length and that many
// data bytes.
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "connection/binmsg/binmsg_connection.h"
#include "foundation/time_tracker.h"
#include "nodedata/event_reader.h"
#include "nodedata/qz_event.h"
#include "nodedata/testsupport/poisoned_event.h"
#include "session/client_session.h"
#include "session/event_deserializer.h"
#include "session/node_data.h"
#include "session/reply_tracker.h"

namespace {

using namespace vorlix;

constexpr uint32_t kValueTypes[] = {67, 69, 70, 71, 72, 50, 3, 32, 38, 35, 8, 48};
const char* const kPaths[] = {"/dev1/awgs/0/waveform/waves/0", "/dev1/qachannels/0/readout/result/data/0/wave",
                              "/dev1/demods/0/sample", "/dev1/oscs/0/freq"};

// Reads every value a piece of node data holds.
class Reader final : public NodeDataVisitor {
 public:
  using NodeDataVisitor::visit;
  void visit(const std::vector<DorvanDemodulatorVectorData>& vectors) override { readAll(vectors); }
  void visit(const std::vector<DorvanScopeVectorData>& vectors) override { readAll(vectors); }
  void visit(const std::vector<DorvanResultLoggerVectorData>& vectors) override { readAll(vectors); }
  void visit(const std::vector<DorvanWaveformVectorData>& vectors) override { readAll(vectors); }
  void visit(const std::vector<CoreVectorData>& vectors) override { readAll(vectors); }
  void visit(const QZEvent& event, uint64_t dataBytes) override {
    for (uint64_t i = 0; i < dataBytes; ++i) sum_ = sum_ + event.data[i];
  }

 private:
  template <class V>
  void readAll(const std::vector<V>& vectors) {
    for (const V& vector : vectors) {
      for (const uint8_t byte : *vector.data()) sum_ = sum_ + byte;
      for (const uint8_t byte : *vector.extraHeader()) sum_ = sum_ + byte;
      (void)vector.toElementVector(vector.elementType());
    }
  }
  volatile uint64_t sum_ = 0;
};

struct Replies {
  std::shared_ptr<TimeTracker> clock = TimeTracker::make([] { return int64_t{1'000'000'000}; });
  ReplyTracker polled;
  ReplyTracker got;
  std::set<std::string> pending;

  Replies() {
    // Requests as the session and the get register them: a few tags, one twice.
    for (uint32_t tag = 1; tag <= 4; ++tag) {
      polled.track(clock, static_cast<uint16_t>(tag == 1 ? ReplyTracker::kGetAsPollDataCommand : 11), kPaths[tag % 4],
                   tag);
      got.track(clock, ReplyTracker::kGetAsPollDataCommand, kPaths[tag % 4], tag);
      pending.insert(kPaths[tag % 4]);
    }
    polled.track(clock, 11, kPaths[0], 2);
  }

  void take(const QZEvent& event, uint64_t dataBytes) {
    AsyncRepliesHandler(polled).visit(event, dataBytes);
    const std::string path(detail::eventPath(event));
    for (const AsyncReplyRecord& record : readAsyncReplies(event, dataBytes)) {
      matchGetReply(record, got, pending, path);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static testing::PoisonedEvent record;
  static ClientSession session("127.0.0.1", 8004, std::make_unique<BinmsgConnection>(), QZ_API_LEVEL_6,
                               [] { return int64_t{1'000'000'000}; });
  std::map<std::string, std::unique_ptr<detail::QzEventProcessor>> deserializers;
  Replies replies;
  Reader reader;
  size_t at = 0;
  while (at + 6 <= size) {
    const uint32_t valueType = kValueTypes[data[at] % std::size(kValueTypes)];
    const uint8_t count = data[at + 1];
    const char* path = kPaths[data[at + 2] % std::size(kPaths)];
    const size_t announced = data[at + 3] | size_t{data[at + 4]} << 8 | size_t{data[at + 5]} << 16;
    at += 6;
    const size_t length = announced < size - at ? announced : size - at;
    QZEvent& event = record.fill(data + at, length);
    at += length;
    event.valueType = valueType;
    event.count = count;
    std::strcpy(event.path, path);
    try {
      if (valueType == QZ_VALUE_TYPE_ASYNC_REPLY) {
        replies.take(event, length);
        continue;
      }
      auto deserializer = deserializers.find(path);
      if (deserializer == deserializers.end()) {
        deserializer = deserializers.emplace(path, makeEventDeserializer(path, valueType, session)).first;
      }
      if (const std::unique_ptr<NodeData> piece = deserializer->second->process(event, length)) {
        piece->accept(reader);
      }
    } catch (const std::exception&) {
      // A refused event leaves the deserializer of its path as it was.
    }
  }
  return 0;
}
