/*
 * Turns Cap'n Proto session replies into plain values, exceptions and QZEvent records. A reply
 * passes through the same stages: a missing result is refused, a server error is thrown as
 * ApiServerException, and only then is the value converted. Typed reads go through convertTo,
 * which accepts exactly one kind of value, whereas events go through populateEvent, which accepts
 * each kind and writes it into the event's fixed data area. The size limits below keep those
 * writes inside that area, so they and the offsets in setEventData must change together.
 */
#include "connection/capnp/api_deserialization.h"

#include <cstring>
#include <locale>

#include "connection/capnp/capnp_lazy_node_event.h"
#include "foundation/client_exception.h"
#include "foundation/logger.h"
#include "foundation/vector_element_type.h"

namespace vorlix {

namespace {

using vorlix_capnp::AnnotatedValue;
using vorlix_capnp::Value;
using vorlix_capnp::VectorData;

constexpr uint64_t kMaxScalarsPerEvent = kQZEventDataSize / 16;  // 262,144 records of 16 bytes
// With its head and zero byte the longest text takes 12 + 4194287 + 1 = 4194300 bytes, just inside
// the 4194304 of the data area.
constexpr uint64_t kMaxTextBytes = 4194287;                       // 12 bytes of head, one zero byte
constexpr uint64_t kVectorDataOffset = 296;
// The largest vector ends at 296 + 4194000 = 4194296 bytes, also inside the data area.
constexpr uint64_t kMaxVectorBytes = 4194000;
// One byte of the path field is kept for the terminating zero.
constexpr uint64_t kMaxPathBytes = kQZEventPathSize - 1;

// Names of the types in the mismatch text.
template <class T>
struct TypeName;
template <>
struct TypeName<QZDoubleDataTS> {
  static constexpr const char* value = "double";
};
template <>
struct TypeName<QZIntegerDataTS> {
  static constexpr const char* value = "int64_t";
};
template <>
struct TypeName<std::vector<uint8_t>> {
  static constexpr const char* value =
      "class std::vector<unsigned char,class std::allocator<unsigned char> >";
};
template <>
struct TypeName<capnp::Text::Reader> {
  static constexpr const char* value = "class capnp::Text::Reader";
};
template <>
struct TypeName<VectorData::Reader> {
  static constexpr const char* value = "class vorlix_capnp::VectorData::Reader";
};
template <>
struct TypeName<double> {
  static constexpr const char* value = "double";
};
template <>
struct TypeName<int64_t> {
  static constexpr const char* value = "int64_t";
};

// Reading a double node as an integer, for example, yields "as a int64_t because it is of type
// double". Being noreturn, it can stand as the whole body of a visitor branch that has to return a
// value.
template <class Expected, class Actual>
[[noreturn]] void throwUnexpectedType(const std::string& path) {
  VORLIX_THROW(ApiInternalException("Cannot get the value at path '" + path + "' as a " +
                                    TypeName<Expected>::value + " because it is of type " +
                                    TypeName<Actual>::value + " and the two types are incompatible"));
}

[[noreturn]] void throwInvalidElementType(unsigned elementType) {
  VORLIX_THROW(ApiInternalException("Received vector data with type indentifier '" +
                                    std::to_string(elementType) +
                                    "', which is not a valid identifier (expected a value in the range 0-8)."));
}

[[noreturn]] void throwMessageTooLong(uint64_t size) {
  VORLIX_THROW(ApiLengthException("Received a message containing " + std::to_string(size) +
                                  " bytes of data. Currently reception of messages longer than " +
                                  std::to_string(kQZEventDataSize) + " bytes is not supported."));
}

[[noreturn]] void throwPathTooLong(const std::string& path) {
  VORLIX_THROW(ApiLengthException("The node path '" + path + "' is too long (" +
                                  std::to_string(path.size()) + " bytes, max allowed is " +
                                  std::to_string(kMaxPathBytes) + " bytes)"));
}

// Copies bytes because the offset need not suit T's alignment. The width written is that of T, so
// callers cast to the field's exact type, and they must make sure that the offset is within the
// data area.
template <class T>
void put(QZEvent& event, uint64_t offset, T value) {
  std::memcpy(event.data + offset, &value, sizeof(T));
}

// The result is a pointer field, so a peer can send a results struct without it. Reading on would
// give default values that look like a real answer.
template <class R>
void checkResultPresent(const R& results) {
  if (!results.hasResult()) CapnpApiDeserializer::throwEmptyResponse();
}

// Serves replies that carry no value: it returns normally unless the error member is selected and
// set. A template because set and subscribe have different result types.
template <class Response>
void parseVoidResponse(Response response) {
  checkResultPresent(response);
  auto result = response.getResult();
  if (static_cast<uint16_t>(result.which()) == 1 && result.hasErr()) {
    CapnpApiDeserializer::rethrowServerError(result.getErr());
  }
}

}  // namespace

namespace detail {

// Scalars are packed one after another as 16-byte records, so many fit in one event. A text or a
// vector starts with a head at a fixed offset and therefore has the event to itself.
uint64_t maxElementsOfType(Value::Reader value) {
  return vorlix_capnp::detail::doVisit(
      value, [](capnp::Text::Reader) -> uint64_t { return 1; },
      [](double) -> uint64_t { return kMaxScalarsPerEvent; },
      [](int64_t) -> uint64_t { return kMaxScalarsPerEvent; },
      [](VectorData::Reader) -> uint64_t { return 1; });
}

// A vector names its own event type in the message, and that number is passed on as sent.
QZValueType_enum valueEnumfromCapnp(Value::Reader value) {
  return vorlix_capnp::detail::doVisit(
      value, [](capnp::Text::Reader) { return QZ_VALUE_TYPE_BYTE_ARRAY_TS; },
      [](double) { return QZ_VALUE_TYPE_DOUBLE_DATA_TS; },
      [](int64_t) { return QZ_VALUE_TYPE_INTEGER_DATA_TS; },
      [](VectorData::Reader vector) { return static_cast<QZValueType_enum>(vector.getValueType()); });
}

// Writes one value and returns how many bytes of the data area are in use up to its end. For a
// scalar, index selects the record: index 2 puts the timestamp at 32 and the number at 40, and
// returns 48. The index is not checked here, so a caller has to keep it below maxElementsOfType().
// Text and vector ignore it and write from the start.
uint64_t setEventData(AnnotatedValue::Reader value, QZEvent& event, uint64_t index) {
  event.value = event.data;
  // A value without metadata gets timestamp 0.
  const uint64_t timestamp = value.hasMetadata() ? value.getMetadata().getTimestamp() : 0;
  return vorlix_capnp::detail::doVisit(
      value.getValue(),
      [&](capnp::Text::Reader text) -> uint64_t {
        const uint64_t length = text.size();
        // Checked before the first write, so an oversized text leaves the data area untouched.
        if (length > kMaxTextBytes) throwMessageTooLong(length);
        put(event, 0, timestamp);
        // The text "abc" gives length 3 at offset 8, the characters at 12 to 14, a zero at 15 and
        // a return value of 16. The stored length does not count the zero.
        put(event, 8, static_cast<uint32_t>(length));
        if (length > 0) std::memcpy(event.data + 12, text.begin(), length);
        event.data[12 + length] = 0;
        return 12 + length + 1;
      },
      [&](double number) -> uint64_t {
        put(event, index * 16, timestamp);
        put(event, index * 16 + 8, number);
        return (index + 1) * 16;
      },
      [&](int64_t number) -> uint64_t {
        put(event, index * 16, timestamp);
        put(event, index * 16 + 8, number);
        return (index + 1) * 16;
      },
      [&](VectorData::Reader vector) -> uint64_t {
        const unsigned elementType = vector.getVectorElementType();
        // The range is checked before the cast, so that only listed numbers are looked up as an
        // element type.
        if (elementType > 8) throwInvalidElementType(elementType);
        const uint64_t elementSize = elementTypeSize(static_cast<QZVectorElementType_enum>(elementType));
        // Also keeps the division below from dividing by zero.
        if (elementSize == 0) throwInvalidElementType(elementType);
        auto data = vector.getData();
        if (data.size() > kMaxVectorBytes) throwMessageTooLong(data.size());
        // The message gives the size in bytes, while the event wants elements: 80 bytes of an
        // 8-byte type are 10 elements, and the return value is 296 + 80 = 376.
        const uint64_t elements = data.size() / elementSize;
        // Clears the whole head first, because the fields below do not cover all of it and a
        // reused event would otherwise show bytes of its previous content.
        std::memset(event.data, 0, kVectorDataOffset);
        put(event, 0, timestamp);
        // The element count is stored twice, as 64 bits here and as 32 bits at offset 32. The size
        // limit above keeps it well within 32 bits.
        put(event, 16, elements);
        put(event, 32, static_cast<uint32_t>(elements));
        event.data[37] = static_cast<uint8_t>(elementType);
        put(event, 40, vector.getExtraHeaderInfo());
        // Absent data reads as a null pointer: copy nothing from it.
        if (data.size() > 0) std::memcpy(event.data + kVectorDataOffset, data.begin(), data.size());
        return kVectorDataOffset + data.size();
      });
}

// Event paths are delivered in upper case: "/dev1234/oscs/0/freq" becomes "/DEV1234/OSCS/0/FREQ".
// The length is checked before the copy, which includes the terminating zero.
void setEventPath(QZEvent& event, const std::string& path) {
  const std::locale locale;
  std::string upper(path);
  for (char& c : upper) c = std::toupper(c, locale);
  if (upper.size() > kMaxPathBytes) throwPathTooLong(upper);
  std::memcpy(event.path, upper.c_str(), upper.size() + 1);
}

// Marks the event as empty for pollers, who test for valueType 0. The data area keeps its old
// bytes, so it must not be read when count is 0.
void clearEvent(QZEvent& event) {
  event.valueType = 0;
  event.count = 0;
  event.path[0] = 0;
}

}  // namespace detail

void CapnpApiDeserializer::rethrowServerError(vorlix_capnp::Error::Reader error) {
  VORLIX_THROW(ApiServerException(error.getCode(), error.getMessage().cStr()));
}

void CapnpApiDeserializer::throwEmptyResponse() {
  VORLIX_LOG(warning) << "Server returned an empty response, which is not allowed";
  VORLIX_THROW(ApiInternalException("Received non-conformant response from server."));
}

// Accepts only a double. An integer node is refused, not converted, so the caller learns of the
// mismatch instead of getting a rounded number.
template <>
QZDoubleDataTS CapnpApiDeserializer::convertTo<QZDoubleDataTS>(AnnotatedValue::Reader value,
                                                                 const std::string& path) {
  // Absent metadata reads as the schema's default struct, so no presence check is needed.
  const uint64_t timestamp = value.getMetadata().getTimestamp();
  return vorlix_capnp::detail::doVisit(
      value.getValue(),
      [&](capnp::Text::Reader) -> QZDoubleDataTS {
        throwUnexpectedType<QZDoubleDataTS, capnp::Text::Reader>(path);
      },
      [&](double number) { return QZDoubleDataTS{timestamp, number}; },
      [&](int64_t) -> QZDoubleDataTS { throwUnexpectedType<QZDoubleDataTS, int64_t>(path); },
      [&](VectorData::Reader) -> QZDoubleDataTS {
        throwUnexpectedType<QZDoubleDataTS, VectorData::Reader>(path);
      });
}

template <>
QZIntegerDataTS CapnpApiDeserializer::convertTo<QZIntegerDataTS>(AnnotatedValue::Reader value,
                                                                   const std::string& path) {
  const uint64_t timestamp = value.getMetadata().getTimestamp();
  return vorlix_capnp::detail::doVisit(
      value.getValue(),
      [&](capnp::Text::Reader) -> QZIntegerDataTS {
        throwUnexpectedType<QZIntegerDataTS, capnp::Text::Reader>(path);
      },
      [&](double) -> QZIntegerDataTS { throwUnexpectedType<QZIntegerDataTS, double>(path); },
      [&](int64_t number) { return QZIntegerDataTS{timestamp, number}; },
      [&](VectorData::Reader) -> QZIntegerDataTS {
        throwUnexpectedType<QZIntegerDataTS, VectorData::Reader>(path);
      });
}

// Only text converts to bytes, without a terminating zero and without the timestamp; vector data
// is refused like the numbers.
template <>
std::vector<uint8_t> CapnpApiDeserializer::convertTo<std::vector<uint8_t>>(
    AnnotatedValue::Reader value, const std::string& path) {
  using Bytes = std::vector<uint8_t>;
  return vorlix_capnp::detail::doVisit(
      value.getValue(),
      [&](capnp::Text::Reader text) { return Bytes(text.begin(), text.end()); },
      [&](double) -> Bytes { throwUnexpectedType<Bytes, double>(path); },
      [&](int64_t) -> Bytes { throwUnexpectedType<Bytes, int64_t>(path); },
      [&](VectorData::Reader) -> Bytes { throwUnexpectedType<Bytes, VectorData::Reader>(path); });
}

namespace {

// The shared path of the typed reads below. The error branch declares T as its return type only to
// match the value branch, since it always throws.
template <class T>
T parseGetValue(CapnpApiDeserializer::GetValueResponse response, const std::string& path) {
  checkResultPresent(response);
  return vorlix_capnp::detail::doVisit(
      response.getResult(),
      [&](AnnotatedValue::Reader value) { return CapnpApiDeserializer::convertTo<T>(value, path); },
      [](vorlix_capnp::Error::Reader error) -> T { CapnpApiDeserializer::rethrowServerError(error); });
}

}  // namespace

template <>
QZDoubleDataTS CapnpApiDeserializer::parseResponse<QZDoubleDataTS>(GetValueResponse response,
                                                                     const std::string& path) {
  return parseGetValue<QZDoubleDataTS>(std::move(response), path);
}

template <>
QZIntegerDataTS CapnpApiDeserializer::parseResponse<QZIntegerDataTS>(GetValueResponse response,
                                                                       const std::string& path) {
  return parseGetValue<QZIntegerDataTS>(std::move(response), path);
}

template <>
std::vector<uint8_t> CapnpApiDeserializer::parseResponse<std::vector<uint8_t>>(
    GetValueResponse response, const std::string& path) {
  return parseGetValue<std::vector<uint8_t>>(std::move(response), path);
}

// Hands the response and the path to a single lazy event. Unlike the typed reads, this function
// neither converts the value nor looks for a server error; it only refuses a missing result.
template <>
CapnpApiDeserializer::LazyNodeEvents CapnpApiDeserializer::parseResponse<CapnpApiDeserializer::LazyNodeEvents>(
    GetValueResponse response, const std::string& path) {
  checkResultPresent(response);
  LazyNodeEvents events;
  events.push_back(std::make_unique<CapnProtoLazyNodeEvent>(response, path));
  return events;
}

std::vector<std::string> CapnpApiDeserializer::parseResponse(
    capnp::Response<vorlix_capnp::Session::ListNodesResults> response, const std::string&) {
  checkResultPresent(response);
  return vorlix_capnp::detail::doVisit(
      response.getResult(),
      [](capnp::List<capnp::Text>::Reader list) {
        std::vector<std::string> paths;
        paths.reserve(list.size());
        // Copies each path out of the message, as the returned strings outlive the response.
        for (auto text : list) paths.emplace_back(text.cStr(), text.size());
        return paths;
      },
      [](vorlix_capnp::Error::Reader error) -> std::vector<std::string> { rethrowServerError(error); });
}

void CapnpApiDeserializer::parseResponse(capnp::Response<vorlix_capnp::Session::SetValueResults> response,
                                         const std::string&) {
  parseVoidResponse(std::move(response));
}

void CapnpApiDeserializer::parseResponse(capnp::Response<vorlix_capnp::Session::SubscribeResults> response,
                                         const std::string&) {
  parseVoidResponse(std::move(response));
}

// Fills the event with exactly one value and returns the bytes used in its data area. A path or
// value that is too long throws after the type and count have been set, so after an exception the
// event's content must not be used.
uint64_t CapnpApiDeserializer::populateEvent(AnnotatedValue::Reader value, const std::string& path,
                                             QZEvent& event) {
  if (!value.hasValue()) throwEmptyResponse();
  event.valueType = detail::valueEnumfromCapnp(value.getValue());
  event.count = 1;
  detail::setEventPath(event, path);
  return detail::setEventData(value, event, 0);
}

}  // namespace vorlix
