/*
 * Tests the MAT reader from two sides: elements built with the writer's classes must read back and
 * encode to the same bytes, and hand-made byte strings must be accepted or refused with the
 * expected error. The builders at the top assemble tags, headers and padding, and readBytes feeds
 * such bytes to readElement. nestedStructure supplies the composite sample that several tests
 * share. The last tests go through readMATFile and cover the file header, an inflation budget that
 * spans elements and a reader that runs short of memory.
 */
#include "save/mat/mat_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <streambuf>

#include "foundation/qz_exception.h"
#include "foundation/testsupport/expect_throw.h"
#include "foundation/testsupport/log_capture.h"
#include "foundation/testsupport/log_messages.h"
#include "save/mat/mat_file.h"
#include "save/mat/testsupport/mat_bytes.h"

namespace vorlix {
namespace {

using testing::encodeElement;
using testing::hexBytes;

// ---- Byte builders for hand-made elements ---------------------------------------

std::string u32(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }
std::string i32(int32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }
// The byte count is whatever the caller claims and is not compared with the data appended later,
// which lets a test declare more than it delivers.
std::string tagBytes(uint32_t type, uint32_t bytes) { return u32(type) + u32(bytes); }
// Count and type share the first word, the count in the upper 16 bits, and the value takes the
// place of the second: type 6 with 4 bytes gives 0x00040006, and the element ends after 8 bytes.
std::string smallTag(uint32_t type, uint32_t bytes, uint32_t data) {
  return u32(bytes << 16 | type) + u32(data);
}
// (0 - size) & 7 is the distance to the next multiple of eight: 13 bytes get 3 zeros, 16 bytes get
// none.
std::string padded(std::string bytes) { return bytes + std::string((0 - bytes.size()) & 7u, '\0'); }
// The second word is zero but has to be there, since the reader insists on 8 bytes of flags (see
// the case ShortFlags).
std::string flagsBytes(uint32_t word) { return tagBytes(miUINT32, 8) + u32(word) + u32(0); }
std::string dimsBytes(int32_t rows, int32_t columns) {
  return tagBytes(miINT32, 8) + i32(rows) + i32(columns);
}
std::string emptyName() { return tagBytes(miINT8, 0); }
// The tag counts the whole body, so padding between the parts must already be in it when it is
// passed in.
std::string matrix(const std::string& body) { return tagBytes(miMATRIX, body.size()) + body; }
// compressBound gives room for the worst case; compress then stores the real length in size, and
// the resize drops the unused rest. The tag counts the packed bytes only, so padding added here
// lies outside the count.
std::string compressedElement(const std::string& element, bool pad) {
  uLongf size = compressBound(element.size());
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(element.data()),
           element.size());
  packed.resize(size);
  const std::string bytes = tagBytes(miCOMPRESSED, packed.size()) + packed;
  return pad ? padded(bytes) : bytes;
}

// Reads one element from a stream of its own. Bytes behind that element go unnoticed, so a test
// that cares about what follows has to keep the stream itself.
std::shared_ptr<MATBase> readBytes(const std::string& bytes, const MATReadLimits& limits = {}) {
  std::istringstream stream(bytes);
  return readElement(stream, limits);
}

// Writes the element, reads it back and expects it to write the same bytes again.
template <class Expected = MATBase>
std::shared_ptr<Expected> roundTrip(MATBase& element) {
  const std::string bytes = encodeElement(element);
  auto read = readBytes(bytes);
  // A wrong class leaves typed null while read still holds the element, so the bytes are compared
  // even then. The checks are EXPECT because ASSERT cannot be used in a function that returns a
  // value; callers must test the result before using it.
  auto typed = std::dynamic_pointer_cast<Expected>(read);
  EXPECT_TRUE(typed) << "read back as another class";
  if (read) {
    EXPECT_EQ(hexBytes(encodeElement(*read)), hexBytes(bytes));
  }
  return typed;
}

// An array keeps its flags, dimensions and name as children 0, 1 and 2. The cast is unchecked, so
// the element must be an array; at() raises only if the child is missing altogether.
std::string nameOf(const MATBase& element) {
  return static_cast<const MATName&>(*element.children.at(2)).name;
}
const MATDimension& dimsOf(const MATBase& element) {
  return static_cast<const MATDimension&>(*element.children.at(1));
}

// ---- Round trips -----------------------------------------------------------------

template <class T>
class NumericRoundTrip : public ::testing::Test {};

// Carries the array class beside the C++ type, because a typed test receives a single type and
// MATArray takes the class as a separate argument.
template <class T, MATArrayType_enum C>
struct Numeric {
  using type = T;
  static constexpr MATArrayType_enum arrayClass = C;
};

using NumericTypes = ::testing::Types<Numeric<int8_t, mxINT8_CLASS>, Numeric<uint8_t, mxUINT8_CLASS>,
                                      Numeric<int16_t, mxINT16_CLASS>, Numeric<uint16_t, mxUINT16_CLASS>,
                                      Numeric<int32_t, mxINT32_CLASS>, Numeric<uint32_t, mxUINT32_CLASS>,
                                      Numeric<float, mxSINGLE_CLASS>, Numeric<double, mxDOUBLE_CLASS>,
                                      Numeric<int64_t, mxINT64_CLASS>, Numeric<uint64_t, mxUINT64_CLASS>>;
TYPED_TEST_SUITE(NumericRoundTrip, NumericTypes);

TYPED_TEST(NumericRoundTrip, RealAndComplexArraysComeBackAsWritten) {
  using T = typename TypeParam::type;
  // lowest() and not min(), which for float and double is the smallest positive normal value. The
  // six values fill 2 x 3, and 100 still fits int8_t.
  const std::vector<T> values{std::numeric_limits<T>::lowest(), T(0), T(1),
                              std::numeric_limits<T>::max(),    T(3), T(100)};
  MATArray<T> real("values", 2, 3, TypeParam::arrayClass, std::vector<T>(values));
  auto read = roundTrip<MATArray<T>>(real);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->real, values);
  EXPECT_FALSE(read->complex);
  EXPECT_EQ(nameOf(*read), "values");
  EXPECT_EQ(dimsOf(*read).rows, 2);
  EXPECT_EQ(dimsOf(*read).columns, 3);

  // One imaginary part for each real one. The two vectors differ, so parts that came back swapped
  // would fail the comparisons below.
  const std::vector<T> imag{T(5), T(0), T(1), T(2), T(0), T(7)};
  MATArray<T> complex("", 1, 6, TypeParam::arrayClass, std::vector<T>(values), std::vector<T>(imag));
  auto readComplex = roundTrip<MATArray<T>>(complex);
  ASSERT_TRUE(readComplex);
  EXPECT_TRUE(readComplex->complex);
  EXPECT_EQ(readComplex->real, values);
  EXPECT_EQ(readComplex->imag, imag);

  // An array without values is still an array: it must come back in its own class, or roundTrip
  // returns null.
  MATArray<T> empty("", 0, 0, TypeParam::arrayClass, std::vector<T>{});
  auto readEmpty = roundTrip<MATArray<T>>(empty);
  ASSERT_TRUE(readEmpty);
  EXPECT_TRUE(readEmpty->real.empty());
}

// build is a function so that the element is made inside the test that uses it. name becomes part
// of the test's name, so it must be unique and free of spaces.
struct ClassCase {
  const char* name;
  std::function<std::shared_ptr<MATBase>()> build;
};

class ClassRoundTrip : public ::testing::TestWithParam<ClassCase> {};

TEST_P(ClassRoundTrip, ReadsBackToTheSameBytes) {
  auto element = GetParam().build();
  // Expected stays MATBase, so the bytes alone decide. A stricter class would not do for every
  // case: a logical scalar comes back as a uint8 array.
  roundTrip(*element);
}

// setField takes row, column and field. In this structure of one row and three fields, a value
// lands at child 5 + column * 3 + field, so (0, 1, 2) is child 10. Children 6, 7 and 8 are never
// set and stay as the constructor made them. Tests below rely on these positions.
std::shared_ptr<MATBase> nestedStructure() {
  auto inner = std::make_shared<MATStruct>("", 1, 1, std::vector<std::string>{"z"});
  inner->setField(0, 0, 0,
                  std::make_shared<MATArray<double>>("", 1, 1, mxDOUBLE_CLASS, std::vector<double>{0.25}));
  auto cell = std::make_shared<MATCell>("", 1, 3);
  // A cell's values start behind its three header children, so 3 is the first value and 5 the
  // last; 4 is left untouched.
  cell->children[3] = std::make_shared<MATString>("", "text");
  cell->children[5] = std::make_shared<MATLogicArray<bool>>("", false);
  auto s = std::make_shared<MATStruct>("outer", 1, 2, std::vector<std::string>{"a", "bb", "cell"});
  s->setField(0, 0, 0, inner);
  s->setField(0, 1, 1, std::make_shared<MATArray<uint32_t>>("", uint32_t{99}));
  s->setField(0, 1, 2, cell);
  return s;
}

// Edge cases stand beside ordinary values: shapes of 0 x 0 and 1 x 0, a structure without fields,
// a cell whose values were never set, and text with a byte above 127.
INSTANTIATE_TEST_SUITE_P(
    EveryClass, ClassRoundTrip,
    ::testing::Values(
        ClassCase{"Placeholder", [] { return makeMATPlaceholder(); }},
        ClassCase{"Uint8Scalar", [] { return std::make_shared<MATArray<uint8_t>>("u", uint8_t{200}); }},
        ClassCase{"Uint32Scalar",
                  [] { return std::make_shared<MATArray<uint32_t>>("u", uint32_t{0xDEADBEEF}); }},
        ClassCase{"LogicalScalar", [] { return std::make_shared<MATLogicArray<bool>>("l", true); }},
        ClassCase{"ZeroDoubles",
                  [] {
                    return std::make_shared<MATArray<double>>("z", 3, 1, mxDOUBLE_CLASS,
                                                              std::vector<double>(3, 0.0));
                  }},
        ClassCase{"ComplexWithZeroImaginary",
                  [] {
                    // An imaginary part of nothing but zeros still makes the array complex. If the
                    // reader dropped it, the second encoding would differ from the first.
                    return std::make_shared<MATArray<double>>(
                        "", 1, 2, mxDOUBLE_CLASS, std::vector<double>{1.5, -2}, std::vector<double>{0, 0});
                  }},
        ClassCase{"Text", [] { return std::make_shared<MATString>("t", "h\xe9llo"); }},
        ClassCase{"EmptyText", [] { return std::make_shared<MATString>("", ""); }},
        ClassCase{"EmptyCell", [] { return std::make_shared<MATCell>("", 0, 0); }},
        ClassCase{"CellOfPlaceholders", [] { return std::make_shared<MATCell>("", 2, 2); }},
        ClassCase{"EmptyStructure",
                  [] { return std::make_shared<MATStruct>("", 1, 0, std::vector<std::string>{"a"}); }},
        ClassCase{"FieldlessStructure",
                  [] { return std::make_shared<MATStruct>("", 1, 1, std::vector<std::string>{}); }},
        ClassCase{"NestedStructures", nestedStructure}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadElement, ReadStructuresKnowTheirShapeAndFields) {
  auto written = nestedStructure();
  auto read = std::dynamic_pointer_cast<MATStruct>(readBytes(encodeElement(*written)));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->rows, 1u);
  EXPECT_EQ(read->columns, 2u);
  EXPECT_EQ(read->fieldNames, (std::vector<std::string>{"a", "bb", "cell"}));
  // Flags, dimensions, name, field name length and field names come before the values of a
  // structure. Two elements of three fields add 6 to these 5, which gives the 11 children below.
  EXPECT_EQ(read->headerCount, 5u);
  ASSERT_EQ(read->children.size(), 11u);
  auto cell = std::dynamic_pointer_cast<MATCell>(read->children[10]);
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->headerCount, 3u);
  auto text = std::dynamic_pointer_cast<MATString>(cell->children.at(3));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->data, (std::vector<uint16_t>{'t', 'e', 'x', 't'}));
  // A logical scalar reads back as a uint8 array that keeps its logical flag.
  auto logical = std::dynamic_pointer_cast<MATArray<uint8_t>>(cell->children.at(5));
  ASSERT_TRUE(logical);
  // 0x209 is the logical flag 0x200 joined with 9, the class number of uint8.
  EXPECT_EQ(static_cast<const MATFlags&>(*logical->children.at(0)).flags, 0x209u);
  EXPECT_EQ(logical->real, std::vector<uint8_t>{0});
  // Child 9 is 5 + 1 * 3 + 1: the second element's field bb.
  auto scalar = std::dynamic_pointer_cast<MATArray<uint32_t>>(read->children[9]);
  ASSERT_TRUE(scalar);
  EXPECT_EQ(scalar->real, std::vector<uint32_t>{99});
}

TEST(ReadElement, CompressedElementYieldsTheElementInside) {
  auto written = nestedStructure();
  const std::string plain = encodeElement(*written);
  for (bool pad : {true, false}) {
    SCOPED_TRACE(pad ? "padded" : "unpadded");
    // A second element after the compressed one must be found where it starts,
    // whether or not the writer padded the compressed data.
    MATArray<uint8_t> next("n", uint8_t{3});
    // Without padding, the next tag follows the packed bytes directly and may start off the 8-byte
    // boundary. A reader that always skipped to the boundary would then lose the beginning of
    // next.
    std::istringstream stream(compressedElement(plain, pad) + encodeElement(next));
    auto first = readElement(stream);
    ASSERT_TRUE(first);
    EXPECT_EQ(hexBytes(encodeElement(*first)), hexBytes(plain));
    auto second = std::dynamic_pointer_cast<MATArray<uint8_t>>(readElement(stream));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->real, std::vector<uint8_t>{3});
  }
}

TEST(ReadElement, NumericElementsAndSmallTags) {
  // The capture has to exist before the reading starts, because the message checked below is
  // logged while the tag is deserialized.
  testing::LogMessages log(logging::Severity::status);
  // A bare numeric element.
  auto numeric = std::dynamic_pointer_cast<MATNumeric<int32_t>>(
      readBytes(tagBytes(miINT32, 12) + i32(-1) + i32(2) + i32(3) + std::string(4, '\0')));
  ASSERT_TRUE(numeric);
  // The 12 data bytes are followed by 4 of padding, which must not turn up as a fourth value.
  EXPECT_EQ(numeric->data, (std::vector<int32_t>{-1, 2, 3}));
  // A small element of four bytes yields no element.
  EXPECT_EQ(readBytes(smallTag(miUINT32, 4, 7)), nullptr);
  // Here "compressed" marks the small form of the tag, in which the value sits in the tag itself;
  // no zlib data are involved.
  EXPECT_TRUE(
      log.contains("status", "Deserialized MATTag: Type: miUINT32, bytes: 4, compressed: 1, zipped: 0."));
  // Since readElement returns null for a small element, the value is checked on the tag, where it
  // ends up in smallData.
  MATTag tag;
  std::istringstream stream(smallTag(miUINT32, 4, 7));
  tag.deserialize(stream);
  EXPECT_EQ(tag.type, miUINT32);
  EXPECT_EQ(tag.bytes, 4u);
  EXPECT_TRUE(tag.compressed);
  EXPECT_EQ(tag.smallData, 7u);
}

TEST(ReadElement, DoublesStoredNarrowerAreWidened) {
  // The same 1 x 3 header serves three matrices, which differ only in the type that stores the
  // values.
  const std::string body = flagsBytes(mxDOUBLE_CLASS) + dimsBytes(1, 3) + emptyName();
  // The explicit length keeps the leading zero byte, at which a plain C string would end. Three
  // data bytes and five of padding make 8; next is found only if all of them are consumed.
  const std::string narrow =
      matrix(body + tagBytes(miUINT8, 3) + std::string("\x00\x01\x02", 3) + std::string(5, '\0'));
  MATArray<uint8_t> next("", uint8_t{9});
  std::istringstream stream(narrow + encodeElement(next));
  auto array = std::dynamic_pointer_cast<MATArray<double>>(readElement(stream));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->real, (std::vector<double>{0.0, 1.0, 2.0}));
  auto after = std::dynamic_pointer_cast<MATArray<uint8_t>>(readElement(stream));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->real, std::vector<uint8_t>{9});

  // As little-endian int16_t, ff ff is -1. The widening has to keep the sign: taken as unsigned,
  // the first value would be 65535.
  const std::string shorts =
      matrix(body + tagBytes(miINT16, 6) + std::string("\xff\xff\x02\x00\x03\x00", 6) + std::string(2, '\0'));
  array = std::dynamic_pointer_cast<MATArray<double>>(readBytes(shorts));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->real, (std::vector<double>{-1.0, 2.0, 3.0}));
  // Written again in the form of this writer: as doubles.
  EXPECT_EQ(array->realTag.type, miDOUBLE);

  // Three floats need 12 bytes; the 16 zeros cover them and 4 of padding. The length is therefore
  // right, and the type is what gets refused.
  const std::string singles = matrix(body + tagBytes(miSINGLE, 12) + std::string(16, '\0'));
  VORLIX_EXPECT_THROW_TEXT(readBytes(singles), QZAPIException,
                           "Unsupported compression method of double values.");
}

TEST(ReadElement, StructureReadsOneElementPerFieldOfEveryElement) {
  MATStruct s("", 2, 2, std::vector<std::string>{"a", "b", "c"});
  auto read = std::dynamic_pointer_cast<MATStruct>(readBytes(encodeElement(s)));
  ASSERT_TRUE(read);
  // 2 x 2 elements of 3 fields give 12 values behind the 5 header children.
  EXPECT_EQ(read->children.size(), 5u + 12u);
  EXPECT_EQ(read->fieldCount, 3u);
}

TEST(ReadElement, UnsupportedClassesAndTypes) {
  // With dimensions of 0 x 0 no values are expected, so the class in the flags is the reason for
  // the refusal.
  for (uint32_t arrayClass : {uint32_t{mxSPARSE_CLASS}, uint32_t{mxOBJECT_CLASS}, 0u, 16u}) {
    VORLIX_EXPECT_THROW_TEXT(readBytes(matrix(flagsBytes(arrayClass) + dimsBytes(0, 0) + emptyName())),
                             QZException, "Not yet implemented.");
  }
  VORLIX_EXPECT_THROW_TEXT(readBytes(tagBytes(miUTF8, 2) + padded("ok")), QZException,
                           "Not yet implemented.");
  // The tag of a matrix does not tell which array class it holds; that stands in the flags behind
  // it.
  VORLIX_EXPECT_THROW_TEXT(createElement(MATTag(miMATRIX, 0)), QZException, "Not yet implemented.");
  VORLIX_EXPECT_THROW_TEXT(MATTag(miUTF8, 0).valueSize(), QZException,
                           "Not supported data type for numeric element.");
}

TEST(ReadElement, EmptyMatrixOfAnotherWriterIsThePlaceholder) {
  // The tag claims zero bytes, so there are no flags, dimensions or name to read, and the reader
  // has to supply the whole element itself.
  auto element = readBytes(tagBytes(miMATRIX, 0));
  ASSERT_TRUE(element);
  EXPECT_EQ(hexBytes(encodeElement(*element)), hexBytes(encodeElement(*makeMATPlaceholder())));
}

TEST(DecompressVector, CorruptDataReportTheZlibResult) {
  std::vector<char> output;
  // 'x' and 0x9c form a valid zlib header, so decompression gets under way and fails on the bytes
  // after it. Only the start of the text is compared, as the zlib result follows it.
  const std::string text = testing::thrownText<QZAPIException>([&] {
    decompressVector(std::vector<char>{'x', '\x9c', 1, 2, 3, 4}, output);
  });
  EXPECT_EQ(text.rfind("Error during zlib decompression: (", 0), 0u) << text;

  // Data that stop before the end of their stream are no success either.
  const std::string whole = compressedElement(std::string(1000, 'a'), false).substr(8);
  output.clear();
  // A zlib stream ends with a four-byte checksum. Without it the 1000 characters can all be
  // inflated, yet the end of the stream is never reached, and that must count as failure.
  EXPECT_THROW(decompressVector(std::vector<char>(whole.begin(), whole.end() - 4), output), QZAPIException);
}

// ---- Untrusted input ----------------------------------------------------------------

// A file that ends anywhere before its last byte is an error, never a shorter success.
TEST(ReadElement, EveryTruncationRaises) {
  auto written = nestedStructure();
  const std::string bytes = encodeElement(*written);
  // Length 0 belongs to the range: an empty stream raises too and does not yield null, which is
  // the result for a small element.
  for (size_t length = 0; length < bytes.size(); ++length) {
    EXPECT_THROW(readBytes(bytes.substr(0, length)), QZException) << "length " << length;
  }
  // Unpadded, because an element that lost nothing but its padding would still read correctly, as
  // the test of compressed elements shows.
  const std::string packed = compressedElement(bytes, false);
  for (size_t length = 0; length < packed.size(); ++length) {
    EXPECT_THROW(readBytes(packed.substr(0, length)), QZException) << "compressed length " << length;
  }
}

// A stream that cannot seek: sizes cannot be checked against the file, but reading
// still stops at the end of the data.
class ForwardOnlyBuf : public std::streambuf {
 public:
  // The get area points into bytes_, so setg has to come after the move, and the buffer must
  // outlive any stream that reads from it. Seeking and refilling are left to std::streambuf, whose
  // defaults fail the one and report the end of the data for the other.
  explicit ForwardOnlyBuf(std::string bytes) : bytes_(std::move(bytes)) {
    setg(bytes_.data(), bytes_.data(), bytes_.data() + bytes_.size());
  }

 private:
  std::string bytes_;
};

TEST(ReadElement, ForwardOnlyStreams) {
  auto written = nestedStructure();
  const std::string bytes = encodeElement(*written);
  ForwardOnlyBuf whole(bytes);
  std::istream stream(&whole);
  auto read = readElement(stream);
  ASSERT_TRUE(read);
  EXPECT_EQ(hexBytes(encodeElement(*read)), hexBytes(bytes));

  ForwardOnlyBuf cut(bytes.substr(0, bytes.size() - 1));
  std::istream cutStream(&cut);
  EXPECT_THROW(readElement(cutStream), QZException);

  // A size far beyond the data is read in slices and fails at the end of the data.
  ForwardOnlyBuf huge(matrix(flagsBytes(mxDOUBLE_CLASS) + dimsBytes(1, 1 << 28) + emptyName() +
                             tagBytes(miDOUBLE, 1u << 31) + std::string(64, '\0')));
  // 1 << 28 doubles take 2147483648 bytes, exactly what the data tag claims. Dimensions and tag
  // therefore agree, and the refusal has to come from there being only 64 bytes of data.
  std::istream hugeStream(&huge);
  EXPECT_THROW(readElement(hugeStream), QZException);
}

struct HostileCase {
  const char* name;
  std::string bytes;
  std::string message;  // the start of what() expected
};

class HostileInput : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileInput, IsRefusedBeforeAnythingIsAllocated) {
  const std::string text = testing::thrownText<QZException>([&] {
    // Small limits can be exceeded with little input: nine nested cells pass a depth of 8, and an
    // element of 100008 bytes passes the 65536 allowed for inflating.
    MATReadLimits limits;
    limits.maxDepth = 8;
    limits.maxInflatedBytes = 1 << 16;
    readBytes(GetParam().bytes, limits);
  });
  // Compares as many characters as the case gives, so a case may leave out the end of a message.
  // The text shows which check refused the bytes, so being refused for another reason fails the
  // test.
  EXPECT_EQ(text.substr(0, GetParam().message.size()), GetParam().message);
}

// 16 bytes of flags, 16 of dimensions and 8 of name make 40, the number that the case
// MatrixLongerThanTheFile expects in its message.
const std::string kDoubleHeader = flagsBytes(mxDOUBLE_CLASS) + dimsBytes(1, 1) + emptyName();

// Builds from the inside out: each pass wraps the element so far in a 1 x 1 cell. depth counts the
// cells alone; the placeholder in the middle is one level more, so nestedCells(2) has three
// levels.
std::string nestedCells(int depth) {
  std::string element = encodeElement(*makeMATPlaceholder());
  for (int k = 0; k < depth; ++k) {
    element = matrix(flagsBytes(mxCELL_CLASS) + dimsBytes(1, 1) + emptyName() + element);
  }
  return element;
}

// Appends no field values, so it suits cases that must be refused at the field names or at the
// number of values, before a value would be read.
std::string structWith(const std::string& lengthAndNames, int32_t rows = 1, int32_t columns = 1) {
  return matrix(flagsBytes(mxSTRUCT_CLASS) + dimsBytes(rows, columns) + emptyName() + lengthAndNames);
}

// Most messages carry figures that follow from the bytes. A 2 x 2 array of doubles needs 4 * 8 =
// 32 data bytes where the tag says 8. A cell of 1000 x 1000 needs at least one 8-byte tag for each
// value, hence 8000000. For the largest dimensions, the product of nearly 2^62 still fits 64 bits,
// but 8 bytes for each value bring it to about 2^65. Six bytes of field names in slots of 4 leave
// 2 over.
INSTANTIATE_TEST_SUITE_P(
    Refused, HostileInput,
    ::testing::Values(
        HostileCase{"MatrixLongerThanTheFile", tagBytes(miMATRIX, 4096) + kDoubleHeader,
                    "MAT data claim 4096 bytes where the enclosing element holds 40."},
        HostileCase{"HugeDimensions",
                    matrix(flagsBytes(mxDOUBLE_CLASS) + dimsBytes(0x7fffffff, 0x7fffffff) + emptyName() +
                           tagBytes(miDOUBLE, 8) + std::string(8, '\0')),
                    "MAT element count overflows."},
        HostileCase{"DataTagDisagreesWithDimensions",
                    matrix(flagsBytes(mxDOUBLE_CLASS) + dimsBytes(2, 2) + emptyName() +
                           tagBytes(miDOUBLE, 8) + std::string(8, '\0')),
                    "MAT array of 4 values holds 8 data bytes; 32 expected."},
        HostileCase{"DataBeyondTheMatrix",
                    matrix(flagsBytes(mxDOUBLE_CLASS) + dimsBytes(1, 1 << 28) + emptyName() +
                           tagBytes(miDOUBLE, 1u << 31) + std::string(8, '\0')),
                    "MAT data claim 2147483648 bytes where the enclosing element holds 8."},
        HostileCase{"NameBeyondTheMatrix",
                    matrix(flagsBytes(mxDOUBLE_CLASS) + dimsBytes(1, 1) + tagBytes(miINT8, 0xfffffff0)),
                    "MAT data claim 4294967280 bytes"},
        HostileCase{"SmallTagOfFiveBytes", smallTag(miUINT8, 5, 0), "Small MAT data element of 5 bytes"},
        HostileCase{"NegativeDimension", matrix(flagsBytes(mxDOUBLE_CLASS) + dimsBytes(-1, 1) + emptyName()),
                    "Negative MAT array dimension."},
        HostileCase{"ThreeDimensions",
                    matrix(flagsBytes(mxDOUBLE_CLASS) + tagBytes(miINT32, 12) + i32(1) + i32(1) + i32(1) +
                           std::string(4, '\0') + emptyName()),
                    "MAT arrays of more than two dimensions are not supported."},
        HostileCase{"ShortFlags", matrix(tagBytes(miUINT32, 4) + u32(6) + u32(0)),
                    "MAT array flags of 4 bytes; 8 expected."},
        HostileCase{"FieldNameLengthZero", structWith(smallTag(miINT32, 4, 0) + tagBytes(miINT8, 0)),
                    "MAT field name length 0."},
        HostileCase{"FieldNameLengthWithoutValue", structWith(tagBytes(miINT32, 0) + tagBytes(miINT8, 0)),
                    "MAT field name length without a value."},
        HostileCase{"FieldNamesNotFillingSlots",
                    structWith(smallTag(miINT32, 4, 4) + tagBytes(miINT8, 6) + padded("abcdef")),
                    "MAT field names of 6 bytes do not fill slots of 4 bytes."},
        HostileCase{"MoreFieldValuesThanBytes",
                    structWith(smallTag(miINT32, 4, 2) + tagBytes(miINT8, 8) + std::string("a\0b\0c\0d\0", 8),
                               0x7fffffff, 0x7fffffff),
                    "MAT element count overflows."},
        HostileCase{"CellLargerThanItsBytes",
                    matrix(flagsBytes(mxCELL_CLASS) + dimsBytes(1000, 1000) + emptyName()),
                    "MAT data claim 8000000 bytes where the enclosing element holds 0."},
        HostileCase{
            "SmallElementInACell",
            matrix(flagsBytes(mxCELL_CLASS) + dimsBytes(1, 1) + emptyName() + smallTag(miUINT8, 1, 1)),
            "MAT cell or structure holds a small data element where an array belongs."},
        HostileCase{"ArrayDataOfAnotherWidth",
                    matrix(flagsBytes(mxINT32_CLASS) + dimsBytes(1, 1) + emptyName() + tagBytes(miINT16, 2) +
                           std::string(8, '\0')),
                    "MAT data of type miINT16 cannot hold values of class mxINT32_CLASS."},
        HostileCase{"NestedTooDeep", nestedCells(9), "MAT elements nested deeper than 8 levels."},
        HostileCase{"InflatingBeyondTheBudget",
                    compressedElement(tagBytes(miUINT8, 100000) + std::string(100000, '\0'), true),
                    "Compressed MAT data inflate beyond the limit of 65536 bytes."},
        HostileCase{"CompressedLongerThanTheFile", tagBytes(miCOMPRESSED, 1000) + "x",
                    "MAT data claim 1000 bytes where the enclosing element holds 1."},
        HostileCase{"NumericOfPartialValues", tagBytes(miINT32, 6) + std::string(8, '\0'),
                    "MAT numeric element of type miINT32 with 6 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadElement, LimitsHoldAtTheirBoundary) {
  MATReadLimits limits;
  limits.maxDepth = 8;
  EXPECT_NO_THROW(readBytes(nestedCells(7), limits));  // placeholder at depth 8
  const std::string inner = tagBytes(miUINT8, 1000) + std::string(1000, '\0');
  // The tag counts towards the budget along with the data: 8 + 1000 = 1008 bytes. A limit equal to
  // the size is still enough.
  limits.maxInflatedBytes = inner.size();
  EXPECT_NO_THROW(readBytes(compressedElement(inner, true), limits));
}

// ---- Files -----------------------------------------------------------------------

TEST(ReadMATFile, ReadsEveryTopLevelElementAndChecksTheHeader) {
  MATStruct root("", 1, 1, std::vector<std::string>{"a", "b"});
  root.setField(0, 0, 0, std::make_shared<MATArray<uint8_t>>("", uint8_t{1}));
  root.setField(0, 0, 1, std::make_shared<MATString>("", "text"));
  const std::string file = testing::encodeFile(root);
  std::istringstream stream(file);
  const auto elements = readMATFile(stream);
  ASSERT_EQ(elements.size(), 2u);
  // The values were built with empty names, so these come from the fields of root: encodeFile
  // writes each field as a top-level element and not the structure around them.
  EXPECT_EQ(nameOf(*elements[0]), "a");
  EXPECT_EQ(nameOf(*elements[1]), "b");

  // 127 bytes are one short of the header, the longest input that can fail this check.
  std::istringstream empty(file.substr(0, 127));
  VORLIX_EXPECT_THROW_TEXT(readMATFile(empty), QZException, "MAT file shorter than its 128-byte header.");
  std::string swapped = file;
  // The last two header bytes give the byte order: IM in a little-endian file, MI in a big-endian
  // one. Only this mark is changed, so it alone causes the refusal.
  swapped[126] = 'M';
  swapped[127] = 'I';
  std::istringstream bigEndian(swapped);
  VORLIX_EXPECT_THROW_TEXT(readMATFile(bigEndian), QZException, "Big-endian MAT files are not supported.");
  std::string version = file;
  // The version stands in bytes 124 and 125, low byte first, so this turns 0x0100 into 0x0200.
  version[125] = 0x02;
  std::istringstream otherVersion(version);
  EXPECT_THROW(readMATFile(otherVersion), QZException);
}

TEST(ReadMATFile, InflationBudgetCoversTheWholeFile) {
  const std::string inner = tagBytes(miUINT8, 1000) + std::string(1000, '\0');
  std::ostringstream file;
  writeMATHeader(file);
  file << compressedElement(inner, true) << compressedElement(inner, true);
  MATReadLimits limits;
  // Two elements inflate to 1008 bytes each, so 2016 is just enough. With 2015, either one alone
  // would fit and only their sum does not, which shows that the budget is not renewed for each
  // element.
  limits.maxInflatedBytes = inner.size() * 2;
  std::istringstream enough(file.str());
  EXPECT_EQ(readMATFile(enough, limits).size(), 2u);
  limits.maxInflatedBytes = inner.size() * 2 - 1;
  std::istringstream tooLittle(file.str());
  EXPECT_THROW(readMATFile(tooLittle, limits), QZException);
}

// Under an address-space limit a large array cannot be held: the reader raises
// its own QZException, not std::bad_alloc. Runs in a child process whose
// address space is limited to what it uses plus 8 MiB.
TEST(ReadMATFile, MemoryThatCannotBeHadIsTheReadersFailure) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve address space of their own";
#endif
  // In this style the child starts the test program afresh and runs this test again up to
  // EXPECT_EXIT, so it does not inherit the parent's memory or threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TemporaryDirectory directory;
  const std::string path = directory.path() + "/big.mat";
  {
    // 4194304 doubles take 32 MiB, four times the headroom the child is left with. The block ends
    // before the limit is set, so the array is gone by then and the file is flushed and closed.
    constexpr uint64_t kValues = uint64_t{4} << 20;  // 32 MiB of doubles
    MATArray<double> big("big", 1, kValues, mxDOUBLE_CLASS, std::vector<double>(kValues, 1.5));
    big.updateSize();
    std::ofstream file(path, std::ios::binary);
    writeMATHeader(file);
    big.serialize(file);
  }
  // The first number in statm is the size of the address space in pages; times the page size, plus
  // 8 MiB, it becomes the new soft limit. The exit code tells the outcomes apart: 0 for the
  // expected message, 4 for another QZException, 1 for std::bad_alloc, 2 for any other exception
  // and 3 if the reading succeeded.
  EXPECT_EXIT(
      {
        std::ifstream statm("/proc/self/statm");
        uint64_t pages = 0;
        statm >> pages;
        struct rlimit limit {};
        ::getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) + (uint64_t{8} << 20);
        ::setrlimit(RLIMIT_AS, &limit);
        std::ifstream in(path, std::ios::binary);
        try {
          readMATFile(in);
          // _Exit ends the child at once, without destructors or exit handlers, so nothing more
          // has to run under the tight limit.
          std::_Exit(3);
        } catch (const QZException& error) {
          std::_Exit(std::string(error.what()) == "Not enough memory to read the MAT element." ? 0 : 4);
        } catch (const std::bad_alloc&) {
          std::_Exit(1);
        } catch (...) {
          std::_Exit(2);
        }
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vorlix
