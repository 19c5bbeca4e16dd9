// Conversion of Cap'n Proto session answers into the library's records and events,
// and of the server's errors and malformed answers into typed exceptions.
#pragma once


#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connection/schema/session_protocol.h"
#include "nodedata/qz_event.h"
#include "connection/capnp/qz_data_ts.h"

namespace vorlix {

class LazyNodeEvent;

// What filling one event took: the values used and the valid bytes in its data.
struct CapnpEventFill {
  uint64_t values = 0;
  uint64_t bytes = 0;
};

namespace detail {

// Kind of a value: the member its union holds.
inline uint16_t valueKind(vorlix_capnp::AnnotatedValue::Reader value) {
  return static_cast<uint16_t>(value.getValue().which());
}
uint64_t maxElementsOfType(vorlix_capnp::Value::Reader value);
QZValueType_enum valueEnumfromCapnp(vorlix_capnp::Value::Reader value);
// Writes value number `index` into the event; returns the end of what it wrote in
// the data area.
uint64_t setEventData(vorlix_capnp::AnnotatedValue::Reader value, QZEvent& event, uint64_t index);
void setEventPath(QZEvent& event, const std::string& path);
void clearEvent(QZEvent& event);

}  // namespace detail

class CapnpApiDeserializer {
 public:
  using GetValueResponse = capnp::Response<vorlix_capnp::Session::GetValueResults>;
  using LazyNodeEvents = std::vector<std::unique_ptr<LazyNodeEvent>>;

  // A getValue answer as T: QZDoubleDataTS, QZIntegerDataTS, std::vector<uint8_t>, or
  // LazyNodeEvents (one lazy event that keeps the answer).
  template <class T>
  static T parseResponse(GetValueResponse response, const std::string& path);
  static std::vector<std::string> parseResponse(
      capnp::Response<vorlix_capnp::Session::ListNodesResults> response, const std::string& path);
  static void parseResponse(capnp::Response<vorlix_capnp::Session::SetValueResults> response,
                            const std::string& path);
  static void parseResponse(capnp::Response<vorlix_capnp::Session::SubscribeResults> response,
                            const std::string& path);

  template <class T>
  static T convertTo(vorlix_capnp::AnnotatedValue::Reader value, const std::string& path);

  // Fills the event from one value; returns the valid bytes written.
  static uint64_t populateEvent(vorlix_capnp::AnnotatedValue::Reader value, const std::string& path,
                                QZEvent& event);

  // Number of values, from the front of a run of queued values of one path, that go
  // into one event: as many as the event takes of the first value's kind, and never
  // past the first value of another kind.
  template <class Run>
  static uint64_t runLength(const Run& run) {
    const uint64_t size = run.size();
    if (size == 0) return 0;
    const auto first = run[0];
    const uint64_t limit = std::min<uint64_t>(detail::maxElementsOfType(first.getValue()), size);
    const uint16_t kind = detail::valueKind(first);
    for (uint64_t i = 1; i < limit; ++i) {
      if (detail::valueKind(run[i]) != kind) return i;
    }
    return limit;
  }

  // Fills the event from the front of a run of queued values (indexable, oldest
  // first); returns how many values it used (0 when it cleared the event) and the
  // valid bytes written.
  template <class Run>
  static CapnpEventFill populateEvent(const Run& run, const std::string& path, QZEvent& event) {
    const uint64_t n = runLength(run);
    if (n == 0) {
      detail::clearEvent(event);
      return {};
    }
    event.valueType = detail::valueEnumfromCapnp(run[0].getValue());
    event.count = static_cast<uint32_t>(n);
    detail::setEventPath(event, path);
    uint64_t bytes = 0;
    for (uint64_t i = 0; i < n; ++i) {
      bytes = std::max(bytes, detail::setEventData(run[i], event, i));
    }
    return {n, bytes};
  }

  [[noreturn]] static void rethrowServerError(vorlix_capnp::Error::Reader error);
  [[noreturn]] static void throwEmptyResponse();
};

}  // namespace vorlix
