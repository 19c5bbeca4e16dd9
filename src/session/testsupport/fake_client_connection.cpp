/*
 * Plays the part of a client connection for tests, with no server behind it. Helper functions
 * build scripted events as raw bytes laid out like the real structures, and poll hands out the
 * queued ones in order by way of fill. The other operations first write a line of text to calls,
 * which may also set off a failure queued with failNext, and only then touch the fake's state or
 * answer from it. Tests prepare the public members beforehand and read them afterwards.
 */
#include "session/testsupport/fake_client_connection.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <sstream>
#include <thread>

#include "foundation/client_exception.h"
#include "foundation/node_path.h"
#include "nodedata/qz_event.h"
#include "nodedata/qz_vector_data.h"

namespace vorlix::testsupport {

namespace {

// Appends the object's bytes in the host's order and without padding. The argument's type decides
// the width, which is why callers spell out uint32_t{0} or 0.0.
template <class V>
void put(std::vector<uint8_t>& data, const V& value) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
  data.insert(data.end(), bytes, bytes + sizeof(V));
}

// Uses the stream's default format with six significant digits: 0.5 gives "0.5" and 1234567 gives
// "1.23457e+06". Expected call texts have to be written that way.
std::string number(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// Owns a copy of the scripted event, so it stays valid when the test changes its list, and
// populate can be called repeatedly with the same result.
class FakeLazyEvent : public LazyNodeEvent {
 public:
  explicit FakeLazyEvent(ScriptedEvent event) : event_(std::move(event)) {}
  uint64_t populate(QZEvent& event) const override { return FakeClientConnection::fill(event_, event); }

 private:
  ScriptedEvent event_;
};

}  // namespace

std::string modeName(SetValueMode mode) {
  switch (mode) {
    case SetValueMode::normal: return "normal";
    case SetValueMode::sync: return "sync";
    case SetValueMode::async: return "async";
    case SetValueMode::transactional: return "transactional";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

ScriptedEvent doubleEvent(const std::string& path, double value) {
  ScriptedEvent event{1, 1, path, {}, {}};
  put(event.data, value);
  return event;
}

// The timestamp goes in before the value, giving 16 bytes of data.
ScriptedEvent timestampedDoubleEvent(const std::string& path, uint64_t timestamp, double value) {
  ScriptedEvent event{32, 1, path, {}, {}};
  put(event.data, timestamp);
  put(event.data, value);
  return event;
}

// Each sample takes 64 bytes: the timestamp, x, three doubles, two 32-bit words and two more
// doubles. Two timestamps therefore give a count of 2 and 128 bytes. x repeats the timestamp,
// which lets a test tell the samples apart by value.
ScriptedEvent demodEvent(const std::string& path, const std::vector<uint64_t>& timestamps) {
  ScriptedEvent event{3, static_cast<uint32_t>(timestamps.size()), path, {}, {}};
  for (uint64_t timestamp : timestamps) {
    put(event.data, timestamp);
    put(event.data, static_cast<double>(timestamp));  // x
    for (int i = 0; i < 3; ++i) put(event.data, 0.0);  // y, frequency, phase
    put(event.data, uint32_t{0});
    put(event.data, uint32_t{0});
    put(event.data, 0.0);
    put(event.data, 0.0);
  }
  return event;
}

// The fields follow the order of QZAsyncReply, because readAsyncReplies copies the bytes straight
// into that structure. Both leading 64-bit fields are filled with 5; command, result code and tag
// come from the caller.
ScriptedEvent asyncReplyEvent(const std::string& path, const std::vector<ReplyRecord>& records) {
  ScriptedEvent event{50, static_cast<uint32_t>(records.size()), path, {}, {}};
  for (const ReplyRecord& record : records) {
    put(event.data, uint64_t{5});
    put(event.data, uint64_t{5});
    put(event.data, record.command);
    put(event.data, record.resultCode);
    put(event.data, record.tag);
  }
  return event;
}

ScriptedEvent vectorBlockEvent(const std::string& path, const VectorBlockSpec& spec) {
  ScriptedEvent event{spec.valueType, 1, path, {}, {}};
  // Value-initialised, so header fields not set below are zero.
  QZVectorData block{};
  block.timeStamp = spec.timestamp;
  block.blockNumber = spec.blockNumber;
  block.totalElements = spec.totalElements;
  block.blockOffset = spec.blockOffset;
  const uint32_t size = elementTypeSize(spec.elementType);
  // The count is worked out from the bytes unless the spec names one: 24 bytes of an 8-byte type
  // make 3 elements. A spec may name a count that disagrees with its elements. value_or evaluates
  // its argument in either case, so the test for size 0 is needed even then to avoid a division by
  // zero.
  block.blockElements = spec.blockElements.value_or(size == 0 ? 0 : static_cast<uint32_t>(spec.elements.size() / size));
  block.flags = spec.last ? 1 : 0;
  block.elementType = spec.elementType;
  block.extraHeaderInfo = spec.extraHeaderInfo;
  event.data.resize(kQZVectorDataHeaderBytes);
  // Only the header part of the structure is copied; the elements follow directly behind it.
  std::memcpy(event.data.data(), &block, kQZVectorDataHeaderBytes);
  event.data.insert(event.data.end(), spec.elements.begin(), spec.elements.end());
  return event;
}

// Splits the values into consecutive blocks, one event each. Five values with perBlock 2 give
// blocks at offsets 0, 2 and 4 with 2, 2 and 1 values, numbered 0 to 2, the third marked last.
// totalElements is 5 in each of them. perBlock must be at least 1 for the offset to advance.
std::vector<ScriptedEvent> doubleVectorEvents(const std::string& path, const std::vector<double>& values,
                                              size_t perBlock, uint64_t timestamp, uint32_t valueType) {
  std::vector<ScriptedEvent> events;
  uint32_t blockNumber = 0;
  // The second half of the condition lets an empty vector through once, giving a single block
  // without elements that is marked last.
  for (size_t offset = 0; offset < values.size() || (values.empty() && blockNumber == 0); offset += perBlock) {
    const size_t n = std::min(perBlock, values.size() - offset);
    VectorBlockSpec spec;
    spec.valueType = valueType;
    spec.timestamp = timestamp;
    spec.blockNumber = blockNumber++;
    spec.totalElements = values.size();
    spec.blockOffset = offset;
    spec.last = offset + n >= values.size();
    for (size_t i = 0; i < n; ++i) put(spec.elements, values[offset + i]);
    events.push_back(vectorBlockEvent(path, spec));
    if (values.empty()) break;
  }
  return events;
}

// Packs the blocks into one event whose count is the number of blocks; value type and path come
// from the first, so the list must not be empty. Block i starts at i * kQZVectorDataStride.
ScriptedEvent inOneEvent(const std::vector<ScriptedEvent>& blocks) {
  ScriptedEvent event = blocks.front();
  event.count = static_cast<uint32_t>(blocks.size());
  event.data.clear();
  for (size_t i = 0; i < blocks.size(); ++i) {
    // Pads the previous block with zeros up to the next start. Blocks must fit into the stride,
    // since resizing would cut a longer one. The last block gets no padding.
    event.data.resize(i * kQZVectorDataStride);
    event.data.insert(event.data.end(), blocks[i].data.begin(), blocks[i].data.end());
  }
  return event;
}

// Changes the element count in the first block's header and leaves the elements as they are, so
// the header can claim more or fewer than are there. The event is taken by value, so the caller's
// own stays unchanged.
ScriptedEvent claiming(ScriptedEvent event, uint32_t blockElements) {
  std::memcpy(event.data.data() + offsetof(QZVectorData, blockElements), &blockElements, sizeof(blockElements));
  return event;
}

FakeClientConnection::FakeClientConnection() = default;
FakeClientConnection::~FakeClientConnection() = default;

// Failures queue up per operation and each serves one call: after two failNext calls for "sync",
// the next two syncs run a thrower and the third goes through. The name must be the one passed to
// record, or "poll".
void FakeClientConnection::failNext(const std::string& operation, std::function<void()> thrower) {
  failures_[operation].push_back(std::move(thrower));
}

size_t FakeClientConnection::count(const std::string& operation) const {
  return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const std::string& call) {
    // The added space keeps "connect" from counting "connectDevice" as well. Polls are not in
    // calls; pollCalls holds their number.
    return call == operation || call.rfind(operation + " ", 0) == 0;
  }));
}

void FakeClientConnection::record(const std::string& operation, const std::string& text) {
  // Written before any failure runs, so a call that throws is still listed.
  calls.push_back(text.empty() ? operation : operation + " " + text);
  auto failure = failures_.find(operation);
  if (failure != failures_.end() && !failure->second.empty()) {
    // Taken out of the queue before it runs: once it throws, nothing after it is executed, and a
    // failure left in place would hit the following call too.
    auto thrower = std::move(failure->second.front());
    failure->second.pop_front();
    thrower();
  }
}

// Copies a scripted event into the caller's structure and returns the number of valid bytes to
// report.
uint64_t FakeClientConnection::fill(const ScriptedEvent& scripted, QZEvent& event) {
  event.valueType = scripted.valueType;
  event.count = scripted.count;
  std::memset(event.path, 0, sizeof(event.path));
  // At most one byte less than the field is copied, so the zeros set before always leave a
  // terminator behind a long path.
  std::memcpy(event.path, scripted.path.data(), std::min(scripted.path.size(), sizeof(event.path) - 1));
  // Points into the same event, so a bytewise copy of the event would still refer to this one's
  // data.
  event.value = event.data;
  // An event without data has no buffer to copy from.
  if (!scripted.data.empty()) {
    std::memcpy(event.data, scripted.data.data(), std::min(scripted.data.size(), sizeof(event.data)));
  }
  // A test can set reportedBytes to announce a size other than that of the data.
  return scripted.reportedBytes.value_or(scripted.data.size());
}

void FakeClientConnection::connect(const std::string& host, uint16_t port, QZAPIVersion_enum level) {
  // Comes first, so a queued failure leaves level_ and connected as they were.
  record("connect", host + " " + std::to_string(port) + " " + std::to_string(static_cast<int>(level)));
  level_ = level;
  connected = true;
}

void FakeClientConnection::disconnect() {
  record("disconnect");
  connected = false;
}

// Unlike disconnect, also drops the events not yet polled.
void FakeClientConnection::disconnectAndClear() {
  record("disconnectAndClear");
  connected = false;
  events.clear();
}

// Returns what the test or an earlier setIntegerData stored under the path. An unknown path
// throws, after the call has been listed; the double, complex and binary getters work the same
// way.
int64_t FakeClientConnection::getIntegerData(const NodePath& path) {
  record("getIntegerData", path);
  const auto found = integers.find(path);
  if (found == integers.end()) VORLIX_THROW(ApiNotFoundException(path));
  return found->second;
}

double FakeClientConnection::getDoubleData(const NodePath& path) {
  record("getDoubleData", path);
  const auto found = doubles.find(path);
  if (found == doubles.end()) VORLIX_THROW(ApiNotFoundException(path));
  return found->second;
}

std::complex<double> FakeClientConnection::getComplexData(const NodePath& path) {
  record("getComplexData", path);
  const auto found = complexes.find(path);
  if (found == complexes.end()) VORLIX_THROW(ApiNotFoundException(path));
  return found->second;
}

// Also finds text stored by setString, but not data from setBinaryData, which goes to
// binaryWrites.
std::vector<uint8_t> FakeClientConnection::getBinaryData(const NodePath& path) {
  record("getBinaryData", path);
  const auto found = bytes.find(path);
  if (found == bytes.end()) VORLIX_THROW(ApiNotFoundException(path));
  return found->second;
}

void FakeClientConnection::getSample(const NodePath& path, void* buffer, uint64_t bufferSize, uint16_t valueType) {
  record("getSample", path.str() + " " + std::to_string(bufferSize) + " " + std::to_string(valueType));
  // The same sample serves every path. At most bufferSize bytes are written, and a shorter sample
  // leaves the rest of the buffer untouched.
  if (!sample.empty()) std::memcpy(buffer, sample.data(), std::min<uint64_t>(bufferSize, sample.size()));
}

// The callback is dropped and never invoked; only the call is noted.
void FakeClientConnection::setCancelCallback(std::weak_ptr<CancelCallback>) { record("setCancelCallback"); }
void FakeClientConnection::setProgressCallback(std::weak_ptr<ProgressCallback>) { record("setProgressCallback"); }
void FakeClientConnection::updateDevices() { record("updateDevices"); }
void FakeClientConnection::disconnectDevice(const std::string& serial) { record("disconnectDevice", serial); }
void FakeClientConnection::sync() { record("sync"); }
void FakeClientConnection::echoDevice(const std::string& serial) { record("echoDevice", serial); }

void FakeClientConnection::connectDevice(const std::string& serial, const std::string& interface,
                                         const std::string& parameters) {
  record("connectDevice", serial + " " + interface + " " + parameters);
}

std::vector<std::string> FakeClientConnection::listNodes(const NodePaths& paths, uint32_t flags) {
  record("listNodes", paths.str() + " " + std::to_string(flags));
  // Looks up the request as a whole, without expanding wildcards; an unlisted one gives an empty
  // result, not an exception.
  const auto found = listings.find(paths);
  return found == listings.end() ? std::vector<std::string>{} : found->second;
}

std::string FakeClientConnection::listNodesJson(const NodePaths& paths, uint32_t flags) {
  record("listNodesJson", paths.str() + " " + std::to_string(flags));
  return "{}";
}

bool FakeClientConnection::asyncGetValueAsPollData(const NodePath& path, uint32_t tag) {
  record("asyncGetValueAsPollData", path.str() + " " + std::to_string(tag));
  getTags.push_back(tag);
  // Runs before the return, so a test can queue the value or the tagged reply for the next poll
  // here. It runs whatever taggedGets says.
  if (onAsyncGet) onAsyncGet(path, tag);
  return taggedGets;
}

std::vector<std::unique_ptr<LazyNodeEvent>> FakeClientConnection::getNodeEvents(const NodePaths& paths,
                                                                                uint32_t flags) {
  record("getNodeEvents", paths.str() + " " + std::to_string(flags));
  std::vector<std::unique_ptr<LazyNodeEvent>> result;
  // Paths and flags do not filter anything, and nodeEvents is not used up, so a second call
  // returns the same events again.
  for (const ScriptedEvent& event : nodeEvents) result.push_back(std::make_unique<FakeLazyEvent>(event));
  return result;
}

std::optional<double> FakeClientConnection::setDoubleData(const NodePath& path, double value, SetValueMode mode) {
  record("setDoubleData", path.str() + " " + number(value) + " " + modeName(mode));
  doubles[path] = value;
  // Only a sync write returns a value, and it is the one the test prepared, which may differ from
  // the value written. The value is stored in every mode.
  return mode == SetValueMode::sync ? acknowledgedDouble : std::nullopt;
}

std::optional<std::complex<double>> FakeClientConnection::setComplexData(const NodePath& path,
                                                                         std::complex<double> value,
                                                                         SetValueMode mode) {
  record("setComplexData", path.str() + " " + number(value.real()) + "," + number(value.imag()) + " " + modeName(mode));
  complexes[path] = value;
  // No acknowledged value here, not even for a sync write.
  return std::nullopt;
}

std::optional<int64_t> FakeClientConnection::setIntegerData(const NodePath& path, int64_t value, SetValueMode mode) {
  record("setIntegerData", path.str() + " " + std::to_string(value) + " " + modeName(mode));
  integers[path] = value;
  return mode == SetValueMode::sync ? acknowledgedInteger : std::nullopt;
}

void FakeClientConnection::setBinaryData(const NodePath& path, const std::vector<uint8_t>& data, SetValueMode mode) {
  record("setBinaryData", path.str() + " " + std::to_string(data.size()) + " " + modeName(mode));
  // The call text holds only the size; the content is kept here in order of writing, without its
  // path.
  binaryWrites.push_back(data);
}

void FakeClientConnection::setString(const NodePath& path, const std::string& text, SetValueMode mode) {
  record("setString", path.str() + " " + text + " " + modeName(mode));
  // Stored without a terminating zero, where getBinaryData reads it back.
  bytes[path] = std::vector<uint8_t>(text.begin(), text.end());
}

bool FakeClientConnection::hasTransactionSupport() const {
  // record changes calls and the failure queue, hence the cast in a const method.
  const_cast<FakeClientConnection*>(this)->record("hasTransactionSupport");
  return transactionSupport;
}

void FakeClientConnection::beginTransaction() { record("beginTransaction"); }
void FakeClientConnection::endTransaction() { record("endTransaction"); }

// Bypasses record, so that polling loops do not fill calls, but still honours failures queued
// under "poll".
uint64_t FakeClientConnection::poll(QZEvent& event, int64_t timeoutMilliseconds) {
  ++pollCalls;
  pollTimeouts.push_back(timeoutMilliseconds);
  auto failure = failures_.find("poll");
  if (failure != failures_.end() && !failure->second.empty()) {
    auto thrower = std::move(failure->second.front());
    failure->second.pop_front();
    thrower();
  }
  // An empty poll thus leaves type 0 and count 0 along with the returned 0, and nothing from an
  // earlier event shows through.
  event.valueType = 0;
  event.count = 0;
  if (events.empty()) {
    // With a test clock, an empty poll moves it on by the timeout in nanoseconds instead of
    // waiting: 5 ms adds 5,000,000. A timeout of 0 still adds 1 ms, so loops that run until a
    // deadline come to an end.
    if (clock != nullptr) {
      *clock += std::max<int64_t>(timeoutMilliseconds, 1) * 1'000'000;
    } else if (timeoutMilliseconds > 0) {
      // A short wait keeps timed loops from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
  }
  const ScriptedEvent next = std::move(events.front());
  events.pop_front();
  return fill(next, event);
}

void FakeClientConnection::setVector(const NodePath& path, const void* data, QZVectorElementType_enum elementType,
                                     uint64_t elementCount, SetValueMode mode) {
  record("setVector", path.str() + " " + std::to_string(static_cast<int>(elementType)) + " " +
                          std::to_string(elementCount) + " " + modeName(mode));
  // The elements are copied, so the caller's buffer need not outlive the call. It must hold
  // elementCount elements: three of an 8-byte type make 24 bytes.
  const auto* begin = static_cast<const uint8_t*>(data);
  vectors.push_back(WrittenVector{path, elementType, elementCount,
                                  std::vector<uint8_t>(begin, begin + elementCount * elementTypeSize(elementType)),
                                  mode});
}

// Produces no events by itself; the test queues what a subscription should deliver.
void FakeClientConnection::subscribe(const NodePath& path) { record("subscribe", path); }

std::vector<std::string> FakeClientConnection::unsubscribe(const NodePath& path) {
  record("unsubscribe", path);
  return unsubscribeResult;
}

bool FakeClientConnection::asyncSubscribe(const NodePath& path, bool subscribe, uint32_t tag) {
  record("asyncSubscribe", path.str() + " " + (subscribe ? "on" : "off") + " " + std::to_string(tag));
  // Reports success without queuing a reply for the tag.
  return true;
}

void FakeClientConnection::getValueAsPollData(const NodePath& path) { record("getValueAsPollData", path); }

}  // namespace vorlix::testsupport
