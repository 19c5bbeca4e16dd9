// Fuzzes the answers a Cap'n Proto data server or orchestrator sends to requests:
// getValue answers read as every type a get asks for and as the lazy events of
// the high-level get, listNodes, setValue and subscribe answers, and the kernel
// descriptor of the orchestrator's getKernelInfo. A lazy event keeps its own copy
// of the answer: here the message is freed before the event fills its record, and
// the reused record is poisoned beyond the bytes each fill reports, so that a
// read of either is caught.
//
// Input: one word whose first byte selects the answer, then a Cap'n Proto
// message (unpacked, whole words) with that answer as its root.
#include <capnp/capability.h>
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

#include "connection/broker/orchestrator.h"
#include "connection/capnp/api_deserialization.h"
#include "connection/client_connection.h"
#include "foundation/qz_exception.h"
#include "nodedata/make_node.h"
#include "nodedata/testsupport/poisoned_event.h"

namespace {

using namespace vorlix;
using Session = vorlix_capnp::Session;

// The message outlives every response made from it; nothing to release.
class KeptMessage final : public capnp::ResponseHook {};

template <class Results>
capnp::Response<Results> responseOf(typename Results::Reader reader) {
  return capnp::Response<Results>(reader, kj::heap<KeptMessage>());
}

const std::string kPath = "/dev1/demods/0/sample";

// Each call that may throw runs in a frame of its own (see api_deserialization_fuzz).
template <class T>
[[gnu::noinline]] void parseAs(Session::GetValueResults::Reader results) {
  try {
    (void)CapnpApiDeserializer::parseResponse<T>(responseOf<Session::GetValueResults>(results), kPath);
  } catch (const QZException&) {
  }
}

[[gnu::noinline]] CapnpApiDeserializer::LazyNodeEvents lazyEvents(Session::GetValueResults::Reader results) {
  try {
    return CapnpApiDeserializer::parseResponse<CapnpApiDeserializer::LazyNodeEvents>(
        responseOf<Session::GetValueResults>(results), kPath);
  } catch (const QZException&) {
    return {};
  }
}

[[gnu::noinline]] void fill(const LazyNodeEvent& lazy, testing::PoisonedEvent& record) {
  uint64_t bytes = 0;
  try {
    bytes = lazy.populate(record.open());
  } catch (const QZException&) {
    record.close(0);
    return;
  }
  if (bytes > kQZEventDataSize) __builtin_trap();
  const QZEvent& event = record.close(bytes);
  if (event.valueType == 0) return;
  try {
    std::unique_ptr<QzNode> node = makeNode(event, QZ_API_LEVEL_6);
    node->appendData(event, bytes);
  } catch (const std::exception&) {
  }
}

template <class Results>
[[gnu::noinline]] void parseOther(typename Results::Reader results) {
  try {
    (void)CapnpApiDeserializer::parseResponse(responseOf<Results>(results), kPath);
  } catch (const QZException&) {
  }
}

[[gnu::noinline]] void kernelDescriptor(vorlix_capnp::Orchestrator::GetKernelInfoResults::Reader results) {
  if (!results.hasResult()) return;
  const auto result = results.getResult();
  if (result.which() != decltype(result.which())::OK) return;
  try {
    const KernelDescriptor descriptor = fromCapnp(result.getOk());
    // The host as text: up to a NUL byte within it.
    const auto host = result.getOk().getHost();
    if (std::string(host.begin(), host.end()).rfind(descriptor.host, 0) != 0) __builtin_trap();
  } catch (const QZException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static testing::PoisonedEvent record;
  if (size < 2 * sizeof(capnp::word)) return 0;
  const uint8_t selector = data[0];
  const size_t words = size / sizeof(capnp::word) - 1;
  // Whole words, aligned, in a buffer of exactly their size.
  auto message = kj::heapArray<capnp::word>(words);
  std::memcpy(message.begin(), data + sizeof(capnp::word), words * sizeof(capnp::word));
  capnp::ReaderOptions options;
  options.traversalLimitInWords = 1024 * 1024;
  options.nestingLimit = 16;
  CapnpApiDeserializer::LazyNodeEvents events;
  try {
    auto reader = std::make_unique<capnp::FlatArrayMessageReader>(message, options);
    switch (selector % 5) {
      case 0: {
        const auto results = reader->getRoot<Session::GetValueResults>();
        parseAs<QZDoubleDataTS>(results);
        parseAs<QZIntegerDataTS>(results);
        parseAs<std::vector<uint8_t>>(results);
        events = lazyEvents(results);
        break;
      }
      case 1:
        parseOther<Session::ListNodesResults>(reader->getRoot<Session::ListNodesResults>());
        break;
      case 2:
        parseOther<Session::SetValueResults>(reader->getRoot<Session::SetValueResults>());
        break;
      case 3:
        parseOther<Session::SubscribeResults>(reader->getRoot<Session::SubscribeResults>());
        break;
      default:
        kernelDescriptor(reader->getRoot<vorlix_capnp::Orchestrator::GetKernelInfoResults>());
        break;
    }
  } catch (const kj::Exception&) {
  }
  // The lazy events fill records after the answer is gone.
  message = nullptr;
  for (const auto& lazy : events) {
    try {
      fill(*lazy, record);
      fill(*lazy, record);
    } catch (const kj::Exception&) {
      record.close(0);
    }
  }
  return 0;
}
