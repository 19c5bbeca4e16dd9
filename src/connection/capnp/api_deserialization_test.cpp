/*
 * Checks the conversion of single values and of runs of values by comparing the results with exact
 * byte offsets, sizes and error texts. Samples are written into a real Cap'n Proto message, read
 * back as readers, and passed to `convertTo` or to one of the two `populateEvent` overloads. The
 * resulting event is then inspected as raw bytes. Several tests fill one event repeatedly, so
 * contents left by an earlier fill are present when the next one starts. The offsets and limits
 * are literal numbers here, so a change of the record layout has to be made in these tests too.
 */
#include "connection/capnp/api_deserialization.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <capnp/message.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connection/capnp/testsupport/test_session_server.h"
#include "foundation/client_exception.h"

namespace vorlix {
namespace {

using ::testing::HasSubstr;
using testsupport::TestSample;
using testsupport::TestValue;
using testsupport::TestVector;
using vorlix_capnp::AnnotatedValue;

// Reads through `memcpy` because the data area is plain bytes and an offset need not be aligned
// for T. Nothing checks the range: `offset + sizeof(T)` must lie inside the data area.
template <class T>
T at(const QZEvent& event, size_t offset) {
  T value;
  std::memcpy(&value, event.data + offset, sizeof(T));
  return value;
}

// Values built in one message, readable as a run.
class Values {
 public:
  // The samples get only a timestamp and a value; no path is set in their metadata, so the path in
  // an event comes from the argument of the call under test.
  explicit Values(const std::vector<TestSample>& samples) {
    auto list = message_.initRoot<vorlix_capnp::StreamingHandle::SendValuesParams>().initValues(
        static_cast<unsigned>(samples.size()));
    for (unsigned i = 0; i < samples.size(); ++i) {
      list[i].initMetadata().setTimestamp(samples[i].timestamp);
      testsupport::writeTestValue(list[i].initValue(), samples[i].value);
    }
    auto reader = message_.getRoot<vorlix_capnp::StreamingHandle::SendValuesParams>().asReader().getValues();
    // These readers are views into `message_`, not copies, so a reader taken from this object must
    // not be used after it is gone.
    for (auto value : reader) readers_.push_back(value);
  }
  // `size` and `operator[]` are what `runLength` and the run overload of `populateEvent` ask of a
  // run. The index is not checked.
  uint64_t size() const { return readers_.size(); }
  AnnotatedValue::Reader operator[](uint64_t i) const { return readers_[i]; }

 private:
  capnp::MallocMessageBuilder message_;
  std::vector<AnnotatedValue::Reader> readers_;
};

// The event holds a data area of megabytes, hence the heap. The 99s and the path "stale" make a
// fill that forgets to set one of these fields show up.
std::unique_ptr<QZEvent> newEvent() {
  auto event = std::make_unique<QZEvent>();
  event->valueType = 99;
  event->count = 99;
  std::strcpy(event->path, "stale");
  return event;
}

// `bytes` is the size of the data, not the number of elements. The factor 7 is odd, so any 256
// consecutive bytes all differ and a shifted copy is noticed; byte 37, for example, is 259 modulo
// 256, that is 3.
TestVector vectorOf(uint8_t elementType, size_t bytes, uint16_t valueType = 67) {
  TestVector v;
  v.valueType = valueType;
  v.elementType = elementType;
  v.extraHeaderInfo = 0xABCD;
  v.data.resize(bytes);
  for (size_t i = 0; i < bytes; ++i) v.data[i] = static_cast<uint8_t>(i * 7);
  return v;
}

TEST(CapnpConversion, ConvertsOnlyMatchingKinds) {
  const std::string mismatch = "Cannot get the value at path '/dev1/n' as a ";
  struct Case {
    TestValue value;
    std::function<void(AnnotatedValue::Reader)> convert;
    std::string expectedText;  // empty: converts
  };
  auto asDouble = [](AnnotatedValue::Reader v) { CapnpApiDeserializer::convertTo<QZDoubleDataTS>(v, "/dev1/n"); };
  auto asInt = [](AnnotatedValue::Reader v) { CapnpApiDeserializer::convertTo<QZIntegerDataTS>(v, "/dev1/n"); };
  auto asBytes = [](AnnotatedValue::Reader v) {
    CapnpApiDeserializer::convertTo<std::vector<uint8_t>>(v, "/dev1/n");
  };
  // The error text must contain this exact spelling of the type, whatever name the compiler in use
  // would give it.
  const std::string bytesName = "class std::vector<unsigned char,class std::allocator<unsigned char> >";
  const Case cases[] = {
      {TestValue(int64_t{3}), asDouble, mismatch + "double because it is of type int64_t and the two types are incompatible"},
      {TestValue(2.5), asInt, mismatch + "int64_t because it is of type double and the two types are incompatible"},
      {TestValue(std::string("x")), asDouble,
       mismatch + "double because it is of type class capnp::Text::Reader and the two types are incompatible"},
      {TestValue(vectorOf(5, 16)), asBytes,
       mismatch + bytesName +
           " because it is of type class vorlix_capnp::VectorData::Reader and the two types are incompatible"},
      {TestValue(2.5), asBytes, mismatch + bytesName + " because it is of type double and the two types are incompatible"},
      {TestValue(int64_t{3}), asInt, ""},
      {TestValue(2.5), asDouble, ""},
      {TestValue(std::string("x")), asBytes, ""},
  };
  for (const auto& c : cases) {
    Values values({TestSample{7, c.value}});
    if (c.expectedText.empty()) {
      EXPECT_NO_THROW(c.convert(values[0]));
      continue;
    }
    try {
      c.convert(values[0]);
      // Reached only when the conversion returned normally. The failure is not fatal, so the
      // remaining cases still run.
      ADD_FAILURE() << "no exception for " << c.expectedText;
    } catch (const ApiInternalException& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.expectedText));
      EXPECT_EQ(e.getCode(), 0x800F);
    }
  }
}

TEST(CapnpConversion, KeepsTimestampAndValue) {
  // The explicit length 4 keeps the zero byte and the 'c'; without it the string would end at "ab"
  // and the test would no longer cover embedded zeros.
  Values values({{11, TestValue(2.5)}, {12, TestValue(int64_t{-4})}, {13, TestValue(std::string("ab\0c", 4))}});
  auto d = CapnpApiDeserializer::convertTo<QZDoubleDataTS>(values[0], "/p");
  EXPECT_EQ(d.timestamp, 11u);
  EXPECT_EQ(d.value, 2.5);
  auto i = CapnpApiDeserializer::convertTo<QZIntegerDataTS>(values[1], "/p");
  EXPECT_EQ(i.timestamp, 12u);
  EXPECT_EQ(i.value, -4);
  EXPECT_EQ(CapnpApiDeserializer::convertTo<std::vector<uint8_t>>(values[2], "/p"),
            (std::vector<uint8_t>{'a', 'b', 0, 'c'}));
}

TEST(CapnpEvent, WritesTheRecordOfEachKind) {
  auto event = newEvent();
  {
    Values values({{5, TestValue(std::string("hello"))}});
    // A text record is 8 bytes of timestamp, 4 of length, the text and a closing zero: 18 bytes
    // for "hello". The stored length, 5, leaves out the zero.
    EXPECT_EQ(CapnpApiDeserializer::populateEvent(values[0], "/dev1/Status", *event), 12u + 5 + 1);
    EXPECT_EQ(event->valueType, 38u);
    EXPECT_EQ(event->count, 1u);
    EXPECT_STREQ(event->path, "/DEV1/STATUS");
    // The pointer refers to the event's own data area, so a plain copy of the event would still
    // point into the original.
    EXPECT_EQ(event->value, static_cast<void*>(event->data));
    EXPECT_EQ(at<uint64_t>(*event, 0), 5u);
    EXPECT_EQ(at<uint32_t>(*event, 8), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(event->data + 12)), "hello");
  }
  {
    Values values({{6, TestValue(int64_t{-9})}});
    EXPECT_EQ(CapnpApiDeserializer::populateEvent(values[0], "/p", *event), 16u);
    EXPECT_EQ(event->valueType, 33u);
    EXPECT_EQ(at<uint64_t>(*event, 0), 6u);
    EXPECT_EQ(at<int64_t>(*event, 8), -9);
  }
  {
    auto vector = vectorOf(1, 10, 69);  // 10 bytes of uint16: 5 elements
    Values values({{8, TestValue(vector)}});
    // The data starts after a 296-byte header. The element count, 10 / 2 = 5, is expected at both
    // offset 16 and offset 32, and the event's type is the 69 carried by the vector itself.
    EXPECT_EQ(CapnpApiDeserializer::populateEvent(values[0], "/p", *event), 296u + 10);
    EXPECT_EQ(event->valueType, 69u);
    EXPECT_EQ(event->count, 1u);
    EXPECT_EQ(at<uint64_t>(*event, 0), 8u);
    EXPECT_EQ(at<uint64_t>(*event, 8), 0u);
    EXPECT_EQ(at<uint64_t>(*event, 16), 5u);
    EXPECT_EQ(at<uint64_t>(*event, 24), 0u);
    EXPECT_EQ(at<uint32_t>(*event, 32), 5u);
    EXPECT_EQ(event->data[36], 0);
    EXPECT_EQ(event->data[37], 1);
    EXPECT_EQ(at<uint32_t>(*event, 40), 0xABCDu);
    EXPECT_EQ(std::memcmp(event->data + 296, vector.data.data(), 10), 0);
  }
}

// A vector whose data member is absent reads as no bytes at all (a null pointer):
// the record is written with zero elements and nothing is copied from it.
TEST(CapnpEvent, VectorWithoutDataGivesAnEmptyRecord) {
  capnp::MallocMessageBuilder message;
  auto value = message.initRoot<AnnotatedValue>();
  value.initMetadata().setTimestamp(4);
  auto vector = value.initValue().initVectorData();
  vector.setValueType(67);
  vector.setVectorElementType(5);
  // Guards the premise of the test: if the member were present, the null pointer case would not be
  // exercised.
  ASSERT_FALSE(vector.asReader().hasData());
  auto event = newEvent();
  EXPECT_EQ(CapnpApiDeserializer::populateEvent(value.asReader(), "/p", *event), 296u);
  EXPECT_EQ(event->valueType, 67u);
  EXPECT_EQ(at<uint64_t>(*event, 0), 4u);
  EXPECT_EQ(at<uint64_t>(*event, 16), 0u);
  EXPECT_EQ(at<uint32_t>(*event, 32), 0u);
}

TEST(CapnpEvent, RefusesWhatDoesNotFitTheRecord) {
  struct Case {
    std::string name;
    TestValue value;
    std::string path;
    bool fits;
    std::string text;
  };
  // One slash and 254 letters make 255 bytes, the longest path accepted. The refusal quotes the
  // path in upper case, hence the 'A's and the 'B' in the expected text.
  const std::string path255 = "/" + std::string(254, 'a');
  // Sizes come in pairs, one at the limit and one a byte beyond. The longest text takes 12 +
  // 4194287 + 1 = 4194300 bytes and the largest vector 296 + 4194000 = 4194296, both below
  // 4194304. The refusals report the size of the content, without the header.
  const Case cases[] = {
      {"longest text", TestValue(std::string(4194287, 'x')), "/p", true, ""},
      {"text one byte longer", TestValue(std::string(4194288, 'x')), "/p", false,
       "Received a message containing 4194288 bytes of data. Currently reception of messages longer than "
       "4194304 bytes is not supported."},
      {"largest vector", TestValue(vectorOf(0, 4194000)), "/p", true, ""},
      {"vector one byte larger", TestValue(vectorOf(0, 4194001)), "/p", false,
       "Received a message containing 4194001 bytes of data."},
      {"element type 9", TestValue(vectorOf(9, 8)), "/p", false,
       "Received vector data with type indentifier '9', which is not a valid identifier (expected a value in the "
       "range 0-8)."},
      {"path of 255 bytes", TestValue(1.0), path255, true, ""},
      {"path of 256 bytes", TestValue(1.0), path255 + "b", false,
       "The node path '/" + std::string(254, 'A') + "B' is too long (256 bytes, max allowed is 255 bytes)"},
  };
  auto event = newEvent();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Values values({{1, c.value}});
    if (c.fits) {
      EXPECT_NO_THROW(CapnpApiDeserializer::populateEvent(values[0], c.path, *event));
      // The constants below belong to the longest text, the only text in the table that fits;
      // another fitting text of a different length would need its own expectations.
      if (std::holds_alternative<std::string>(c.value)) {
        EXPECT_EQ(at<uint32_t>(*event, 8), 4194287u);
        EXPECT_EQ(event->data[12 + 4194287], 0);
      }
      continue;
    }
    try {
      CapnpApiDeserializer::populateEvent(values[0], c.path, *event);
      ADD_FAILURE() << "no exception";
    } catch (const ClientException& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.text));
    }
  }
}

TEST(CapnpEvent, OneEventTakesAtMostOneRunOfOneKind) {
  auto event = newEvent();
  {
    std::vector<TestSample> samples;
    for (int i = 0; i < 300000; ++i) samples.push_back({static_cast<uint64_t>(i), TestValue(double(i))});
    Values values(samples);
    // Passing the whole object selects the run overload. A double record takes 16 bytes, so
    // 4194304 / 16 = 262144 values fit and the other 37856 are left for a later event.
    auto fill = CapnpApiDeserializer::populateEvent(values, "/p", *event);
    EXPECT_EQ(fill.values, 262144u);
    EXPECT_EQ(fill.bytes, 262144u * 16);
    EXPECT_EQ(event->count, 262144u);
    EXPECT_EQ(at<double>(*event, 16 * 262143 + 8), 262143.0);
  }
  {
    // A run ends at the first value of another kind: the integer must not be
    // written as a double record, nor the text over record 0.
    Values values({{1, TestValue(1.5)}, {2, TestValue(2.5)}, {3, TestValue(int64_t{7})}, {4, TestValue(3.5)}});
    // The run stops at index 2, the integer. The double 3.5 behind it is not pulled forward, which
    // keeps the values in order.
    auto fill = CapnpApiDeserializer::populateEvent(values, "/p", *event);
    EXPECT_EQ(fill.values, 2u);
    EXPECT_EQ(event->valueType, 32u);
    EXPECT_EQ(event->count, 2u);
    EXPECT_EQ(at<double>(*event, 24), 2.5);
    Values mixed({{1, TestValue(1.5)}, {2, TestValue(std::string("abc"))}});
    EXPECT_EQ(CapnpApiDeserializer::populateEvent(mixed, "/p", *event).values, 1u);
    EXPECT_EQ(at<double>(*event, 8), 1.5);
  }
  {
    Values texts({{1, TestValue(std::string("a"))}, {2, TestValue(std::string("b"))}});
    // Both values are of the same kind, so the count of 1 comes from the limit per event for text,
    // not from a change of kind.
    EXPECT_EQ(CapnpApiDeserializer::populateEvent(texts, "/p", *event).values, 1u);
  }
  {
    // An empty run returns before `run[0]` is touched. The event still holds the text from the
    // block above, so the zeros show that it was cleared.
    Values none({});
    auto fill = CapnpApiDeserializer::populateEvent(none, "/p", *event);
    EXPECT_EQ(fill.values, 0u);
    EXPECT_EQ(event->valueType, 0u);
    EXPECT_EQ(event->count, 0u);
    EXPECT_EQ(event->path[0], 0);
  }
}

}  // namespace
}  // namespace vorlix
