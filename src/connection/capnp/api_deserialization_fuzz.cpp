// Fuzzes the conversion of Cap'n Proto values into the library's records: a
// streamed list of values, as a data server pushes it to a subscription, is read
// into events run by run as poll does and appended to node data; every value is
// also converted as a get's answer is. The reused event record is poisoned beyond
// the bytes each fill reports, so that a read beyond them is caught.
//
// Input: a Cap'n Proto message (unpacked, whole words) whose root is the
// parameter struct of StreamingHandle.sendValues.
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/exception.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "connection/capnp/api_deserialization.h"
#include "foundation/qz_exception.h"
#include "nodedata/make_node.h"
#include "nodedata/testsupport/poisoned_event.h"

namespace {

using namespace vorlix;
using vorlix_capnp::AnnotatedValue;

// The values from `first` on, as a subscription queue offers them.
class Run {
 public:
  Run(capnp::List<AnnotatedValue>::Reader values, uint64_t first) : values_(values), first_(first) {}
  uint64_t size() const { return values_.size() - first_; }
  AnnotatedValue::Reader operator[](uint64_t i) const { return values_[static_cast<unsigned>(first_ + i)]; }

 private:
  capnp::List<AnnotatedValue>::Reader values_;
  uint64_t first_;
};

// Every call that may throw is caught in a frame of its own: clang 14 with
// AddressSanitizer does not restore the stack pointer in a landing pad after a
// call whose arguments it pushed, so a loop that catches many failures in one
// frame would run out of stack.
template <class T>
[[gnu::noinline]] void convert(AnnotatedValue::Reader value, const std::string& path) {
  try {
    (void)CapnpApiDeserializer::convertTo<T>(value, path);
  } catch (const QZException&) {
  }
}

[[gnu::noinline]] void populateOne(AnnotatedValue::Reader value, const std::string& path,
                                   testing::PoisonedEvent& record) {
  uint64_t bytes = 0;
  try {
    const std::string own = value.hasMetadata() ? std::string(value.getMetadata().getPath().cStr()) : path;
    bytes = CapnpApiDeserializer::populateEvent(value, own, record.open());
    if (bytes > kQZEventDataSize) __builtin_trap();
  } catch (const QZException&) {
  }
  record.close(bytes);
}

[[gnu::noinline]] void appendToNode(const QZEvent& event, uint64_t bytes) {
  try {
    std::unique_ptr<QzNode> node = makeNode(event, QZ_API_LEVEL_6);
    node->appendData(event, bytes);
  } catch (const std::exception&) {
  }
}

// Fills the event from the front of the run as poll does; returns how many values
// it took (failed values are dropped, as the subscription does).
[[gnu::noinline]] uint64_t populateRun(const Run& run, const std::string& path, testing::PoisonedEvent& record) {
  uint64_t attempted = 1;
  try {
    attempted = CapnpApiDeserializer::runLength(run);
    const CapnpEventFill fill = CapnpApiDeserializer::populateEvent(run, path, record.open());
    if (fill.values == 0 || fill.values > run.size() || fill.bytes > kQZEventDataSize) __builtin_trap();
    appendToNode(record.close(fill.bytes), fill.bytes);
    return fill.values;
  } catch (const QZException&) {
    record.close(0);
    return attempted > 0 ? attempted : 1;
  }
}

// The conversions of a get's answer: every value to the type its kind gives, and
// the first value to every type, so that the refusals run once rather than for
// every value (thrown exceptions cost more than anything else here).
void convertAll(capnp::List<AnnotatedValue>::Reader values, const std::string& path) {
  using Which = vorlix_capnp::Value::Which;
  for (unsigned i = 0; i < values.size(); ++i) {
    const AnnotatedValue::Reader value = values[i];
    const Which kind = value.getValue().which();
    if (i == 0 || kind == Which::DOUBLE) convert<QZDoubleDataTS>(value, path);
    if (i == 0 || kind == Which::INT64) convert<QZIntegerDataTS>(value, path);
    if (i == 0 || kind == Which::STRING) convert<std::vector<uint8_t>>(value, path);
  }
}

// Every value goes through the runs of the poll; the first ones also each into an
// event of its own, as a get's answer does (more of them would only repeat those
// paths, at the cost of poisoning the record again for each).
void readValues(capnp::List<AnnotatedValue>::Reader values, testing::PoisonedEvent& record) {
  const std::string path = "/dev1/demods/0/sample";
  for (uint64_t first = 0; first < values.size();) first += populateRun(Run(values, first), path, record);
  convertAll(values, path);
  for (unsigned i = 0; i < values.size() && i < 64; ++i) populateOne(values[i], path, record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static testing::PoisonedEvent record;
  // Whole words, aligned, in a buffer of exactly their size.
  const size_t words = size / sizeof(capnp::word);
  if (words == 0) return 0;
  auto message = kj::heapArray<capnp::word>(words);
  std::memcpy(message.begin(), data, words * sizeof(capnp::word));
  capnp::ReaderOptions options;
  options.traversalLimitInWords = 1024 * 1024;  // 8 MiB, a full event and more
  options.nestingLimit = 16;
  try {
    capnp::FlatArrayMessageReader reader(message, options);
    const auto values = reader.getRoot<vorlix_capnp::StreamingHandle::SendValuesParams>().getValues();
    // More values than bytes of input can only be values without content, which
    // the message format lets a few bytes announce by the million: a thousand of
    // them show what a million would.
    if (values.size() > 4096) return 0;
    readValues(values, record);
  } catch (const kj::Exception&) {
  }
  return 0;
}
