/*
 * Checks the element model byte by byte and count by count, without an outside reader. Golden
 * cases compare encoded elements with hex written out by hand, and further tests look at the tags,
 * paddings and child lists that the constructors set up. Those child lists follow a fixed order
 * that the tests index directly: flags, dimensions and name, then for structures the name length
 * and the field names, then the values. The last tests cover what happens on the way to a file:
 * names are cleared below the variables, a 1 x 1 root is split into its fields, and updateSize
 * fills in the byte counts.
 */
#include "save/mat/mat_element.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "foundation/qz_exception.h"
#include "foundation/testsupport/expect_throw.h"
#include "save/mat/mat_file.h"
#include "save/mat/testsupport/mat_bytes.h"

namespace vorlix {
namespace {

using testing::bytesFromHex;
using testing::encodeElement;
using testing::hexBytes;

// An unset value takes 56 bytes: the 8-byte tag and 0x30 = 48 bytes of content, made of 16 for
// flags, 16 for the 0 x 0 dimensions, 8 for the empty name and 8 for the empty data. The bars
// merely separate the parts.
const char kPlaceholderHex[] =
    "0e 00 00 00 30 00 00 00 | 06 00 00 00 08 00 00 00 09 00 00 00 00 00 00 00 |"
    "05 00 00 00 08 00 00 00 00 00 00 00 00 00 00 00 | 01 00 00 00 00 00 00 00 |"
    "02 00 00 00 00 00 00 00";

struct GoldenCase {
  const char* name;
  // A function rather than a finished element, so the element is built inside the test and not
  // while the cases are being registered.
  std::function<std::shared_ptr<MATBase>()> build;
  std::string hex;
};

class GoldenBytes : public ::testing::TestWithParam<GoldenCase> {};

// Checks the bytes, that encodedSize() predicts their number, and that the element ends on an
// 8-byte boundary, where the next one can start.
TEST_P(GoldenBytes, ElementWritesExactly) {
  auto element = GetParam().build();
  const std::string written = encodeElement(*element);
  // Both sides pass through hexBytes, so bars and spacing in the expected text have no influence.
  EXPECT_EQ(hexBytes(written), hexBytes(bytesFromHex(GetParam().hex)));
  EXPECT_EQ(written.size(), element->encodedSize());
  EXPECT_EQ(written.size() % 8, 0u);
}

// Data of up to four bytes may share eight bytes with its tag. In Uint8Scalar, 02 00 01 00 is type
// 2 with a count of 1, followed by the value 7 and three bytes of padding. The content is then 16
// + 16 + 16 + 8 = 56 = 0x38 bytes. Characters keep the full tag even for the four bytes of "hi".
INSTANTIATE_TEST_SUITE_P(
    SmallElements, GoldenBytes,
    ::testing::Values(
        GoldenCase{"Uint8Scalar", [] { return std::make_shared<MATArray<uint8_t>>("x", uint8_t{7}); },
                   "0e 00 00 00 38 00 00 00 | 06 00 00 00 08 00 00 00 09 00 00 00 00 00 00 00 |"
                   "05 00 00 00 08 00 00 00 01 00 00 00 01 00 00 00 |"
                   "01 00 00 00 01 00 00 00 78 00 00 00 00 00 00 00 | 02 00 01 00 07 00 00 00"},
        GoldenCase{"Placeholder", [] { return makeMATPlaceholder(); }, kPlaceholderHex},
        GoldenCase{"PlaceholderOfAnyType", [] { return std::make_shared<MATArray<double>>(); },
                   kPlaceholderHex},
        GoldenCase{"Characters", [] { return std::make_shared<MATString>("", "hi"); },
                   "0e 00 00 00 38 00 00 00 | 06 00 00 00 08 00 00 00 04 00 00 00 00 00 00 00 |"
                   "05 00 00 00 08 00 00 00 01 00 00 00 02 00 00 00 | 01 00 00 00 00 00 00 00 |"
                   "04 00 00 00 04 00 00 00 68 00 69 00 00 00 00 00"},
        GoldenCase{"Uint32Scalar",
                   [] { return std::make_shared<MATArray<uint32_t>>("", uint32_t{0x01020304}); },
                   "0e 00 00 00 30 00 00 00 | 06 00 00 00 08 00 00 00 0d 00 00 00 00 00 00 00 |"
                   "05 00 00 00 08 00 00 00 01 00 00 00 01 00 00 00 | 01 00 00 00 00 00 00 00 |"
                   "06 00 04 00 04 03 02 01"},
        GoldenCase{"LogicalTrue", [] { return std::make_shared<MATLogicArray<bool>>("", true); },
                   "0e 00 00 00 30 00 00 00 | 06 00 00 00 08 00 00 00 09 02 00 00 00 00 00 00 |"
                   "05 00 00 00 08 00 00 00 01 00 00 00 01 00 00 00 | 01 00 00 00 00 00 00 00 |"
                   "02 00 01 00 01 00 00 00"},
        GoldenCase{"FiveZeroDoubles",
                   [] {
                     // The five zeros become five bytes of type 2 plus three of padding, while the
                     // class byte 06 still says double. Five bytes are too many for a small tag.
                     return std::make_shared<MATArray<double>>("", 1, 5, mxDOUBLE_CLASS,
                                                               std::vector<double>(5, 0.0));
                   },
                   "0e 00 00 00 38 00 00 00 | 06 00 00 00 08 00 00 00 06 00 00 00 00 00 00 00 |"
                   "05 00 00 00 08 00 00 00 01 00 00 00 05 00 00 00 | 01 00 00 00 00 00 00 00 |"
                   "02 00 00 00 05 00 00 00 00 00 00 00 00 00 00 00"},
        GoldenCase{"ComplexDoubles",
                   [] {
                     // The 08 after the class byte marks the array complex. The real and the
                     // imaginary part follow one another, each with a tag of its own: 16 + 16 + 8
                     // + 24 + 24 = 88 = 0x58.
                     return std::make_shared<MATArray<double>>("", 1, 2, mxDOUBLE_CLASS,
                                                               std::vector<double>{1.0, 2.0},
                                                               std::vector<double>{-1.0, 0.5});
                   },
                   "0e 00 00 00 58 00 00 00 | 06 00 00 00 08 00 00 00 06 08 00 00 00 00 00 00 |"
                   "05 00 00 00 08 00 00 00 01 00 00 00 02 00 00 00 | 01 00 00 00 00 00 00 00 |"
                   "09 00 00 00 10 00 00 00 00 00 00 00 00 00 f0 3f 00 00 00 00 00 00 00 40 |"
                   "09 00 00 00 10 00 00 00 00 00 00 00 00 00 f0 bf 00 00 00 00 00 00 e0 3f"},
        GoldenCase{"StructFieldNames",
                   [] {
                     // The longest name, "ab", gives slots of three bytes. Both names fill 2 * 3 =
                     // 6 bytes, zero-filled within the slot, and two bytes of padding follow. Each
                     // unset field adds a whole placeholder.
                     return std::make_shared<MATStruct>("s", 1, 1, std::vector<std::string>{"ab", "c"});
                   },
                   std::string("0e 00 00 00 b8 00 00 00 | 06 00 00 00 08 00 00 00 02 00 00 00 00 00 00 00 |"
                               "05 00 00 00 08 00 00 00 01 00 00 00 01 00 00 00 |"
                               "01 00 00 00 01 00 00 00 73 00 00 00 00 00 00 00 |"
                               "05 00 04 00 03 00 00 00 |"
                               "01 00 00 00 06 00 00 00 61 62 00 63 00 00 00 00 |") +
                       kPlaceholderHex + "|" + kPlaceholderHex},
        GoldenCase{"Int16Row",
                   [] {
                     // Three values of two bytes make 6, so two bytes of padding follow. The count
                     // in the tag stays 6, without the padding.
                     return std::make_shared<MATArray<int16_t>>("", 1, 3, mxINT16_CLASS,
                                                                std::vector<int16_t>{-1, 2, 3});
                   },
                   "0e 00 00 00 38 00 00 00 | 06 00 00 00 08 00 00 00 0a 00 00 00 00 00 00 00 |"
                   "05 00 00 00 08 00 00 00 01 00 00 00 03 00 00 00 | 01 00 00 00 00 00 00 00 |"
                   "03 00 00 00 06 00 00 00 ff ff 02 00 03 00 00 00"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The model -----------------------------------------------------------------

struct DoublePartCase {
  const char* name;
  std::vector<double> real;
  std::vector<double> imag;
  uint32_t realType;
  uint32_t realBytes;
  uint64_t realPadding;
  // The two imaginary expectations are compared just for complex cases; elsewhere they are 0 as
  // filler.
  uint32_t imagType;
  uint32_t imagBytes;
  bool complex;
};

class DoubleParts : public ::testing::TestWithParam<DoublePartCase> {};

// A part made up of zeros is stored as one uint8 per value, and the real and imaginary parts are
// judged separately. Three zeros give 3 bytes and a padding of 5; a single other value keeps all
// three at 8 bytes each, 24 in all.
TEST_P(DoubleParts, ZerosAreCompactedPartByPart) {
  const auto& c = GetParam();
  std::vector<double> real = c.real;
  std::vector<double> imag = c.imag;
  MATArray<double> array("", 1, real.size(), mxDOUBLE_CLASS, std::move(real), std::move(imag));
  EXPECT_EQ(array.realTag.type, c.realType);
  EXPECT_EQ(array.realTag.bytes, c.realBytes);
  EXPECT_EQ(array.realBytes, c.realBytes);
  EXPECT_EQ(array.realPadding, c.realPadding);
  EXPECT_EQ(array.complex, c.complex);
  if (c.complex) {
    EXPECT_EQ(array.imagTag.type, c.imagType);
    EXPECT_EQ(array.imagTag.bytes, c.imagBytes);
  }
  // The full tag is kept even where two or three bytes would fit into a small one.
  EXPECT_FALSE(array.realTag.compressed);
}

// Negative zero compares equal to zero, so it is compacted and its sign is not kept. NaN compares
// unequal to zero and keeps the part as doubles. An empty part counts as all zeros and has neither
// bytes nor padding.
INSTANTIATE_TEST_SUITE_P(
    Compaction, DoubleParts,
    ::testing::Values(
        DoublePartCase{"ThreeZeros", {0, 0, 0}, {}, miUINT8, 3, 5, 0, 0, false},
        DoublePartCase{"NegativeZeroCountsAsZero", {-0.0, 0}, {}, miUINT8, 2, 6, 0, 0, false},
        DoublePartCase{"OneNonZero", {0, 0.5, 0}, {}, miDOUBLE, 24, 0, 0, 0, false},
        DoublePartCase{
            "NaNIsNoZero", {0, std::numeric_limits<double>::quiet_NaN()}, {}, miDOUBLE, 16, 0, 0, 0, false},
        DoublePartCase{"Empty", {}, {}, miUINT8, 0, 0, 0, 0, false},
        DoublePartCase{"ZeroImaginary", {1, 2}, {0, 0}, miDOUBLE, 16, 0, miUINT8, 2, true},
        DoublePartCase{"ZeroReal", {0, 0}, {1, 2}, miUINT8, 2, 6, miDOUBLE, 16, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Compaction depends on the class, not on the values: three uint16 zeros keep their 6 bytes and a
// float zero its 4.
TEST(MATArray, OtherClassesAreNeverCompacted) {
  MATArray<uint16_t> shorts("", 1, 3, mxUINT16_CLASS, std::vector<uint16_t>{0, 0, 0});
  EXPECT_EQ(shorts.realTag.type, miUINT16);
  EXPECT_EQ(shorts.realBytes, 6u);
  EXPECT_EQ(shorts.realPadding, 2u);
  MATArray<float> floats("", 1, 1, mxSINGLE_CLASS, std::vector<float>{0.0f});
  EXPECT_EQ(floats.realTag.type, miSINGLE);
  EXPECT_EQ(floats.realBytes, 4u);
}

TEST(MATArray, RefusesClassesThatHoldNoNumbers) {
  // The values 0 and 16 lie just outside the range 1 to 15 of the format's numbered array classes.
  for (auto type : {mxCELL_CLASS, mxSTRUCT_CLASS, mxOBJECT_CLASS, mxSPARSE_CLASS,
                    static_cast<MATArrayType_enum>(0), static_cast<MATArrayType_enum>(16)}) {
    VORLIX_EXPECT_THROW_TEXT(MATArray<double>("", 1, 1, type, std::vector<double>{1.0}), QZException,
                             "Not supported data type for matrix.");
  }
  // A class whose values are wider than the array's would be written from beyond the
  // end of the vector.
  EXPECT_THROW(MATArray<uint8_t>("", 1, 2, mxDOUBLE_CLASS, std::vector<uint8_t>{1, 2}), QZException);
}

TEST(MATArray, ValuesAreWrittenInTheOrderHeld) {
  // A 2 x 2 array given column-major: (0,0)=1 (1,0)=2 (0,1)=3 (1,1)=4.
  MATArray<int32_t> array("", 2, 2, mxINT32_CLASS, std::vector<int32_t>{1, 2, 3, 4});
  const std::string bytes = encodeElement(array);
  // The data starts at byte 48, after the tag (8), flags (16), dimensions (16) and empty name (8).
  // The 16 bytes are the four values in the order given, with no transposing.
  EXPECT_EQ(hexBytes(bytes.substr(48)),
            "05 00 00 00 10 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00");
}

// Padding fills the name up to the next multiple of eight: five characters need 3, while zero or
// eight need none.
TEST(MATName, DotsBecomeUnderscoresAndPaddingCompletesEightBytes) {
  MATName name("a.b.c");
  EXPECT_EQ(name.name, "a_b_c");
  EXPECT_EQ(name.padding, 3u);
  EXPECT_EQ(MATName("").padding, 0u);
  EXPECT_EQ(MATName("abcdefgh").padding, 0u);
  // Renaming has to compute the padding anew: it goes from 3 for five characters to 5 for three.
  name.updateName("x.y");
  EXPECT_EQ(name.name, "x_y");
  EXPECT_EQ(name.padding, 5u);
}

// Each byte is sign-extended to 16 bits: 0x80 is -128 and becomes 0xFF80, while 0x7f stays 0x007F.
// Three units take 6 bytes and 2 of padding.
TEST(MATString, BytesBecomeSignedUnits) {
  MATString text("", "\x80\xff\x7f");
  EXPECT_EQ(text.data, (std::vector<uint16_t>{0xFF80, 0xFFFF, 0x007F}));
  EXPECT_EQ(text.dataBytes, 6u);
  EXPECT_EQ(text.padding, 2u);
  // An empty string is 1 x 0, not 0 x 0, and still carries a data tag with a count of 0.
  MATString empty("", "");
  const auto& dims = static_cast<const MATDimension&>(*empty.children.at(1));
  EXPECT_EQ(dims.rows, 1);
  EXPECT_EQ(dims.columns, 0);
  EXPECT_EQ(empty.dataTag.type, miUINT16);
  EXPECT_EQ(empty.dataTag.bytes, 0u);
}

// The extra byte holds the terminating zero. "value" has five characters, so slots are 6 bytes
// long; two of them take 12, and 4 bytes of padding reach 16.
TEST(MATStruct, FieldNameSlotsAreOneLongerThanTheLongestName) {
  MATStruct two("", 1, 1, std::vector<std::string>{"x", "value"});
  const auto& length = static_cast<const MATFieldNameLength&>(*two.children.at(3));
  const auto& names = static_cast<const MATFieldNames&>(*two.children.at(4));
  EXPECT_EQ(length.length, 6u);
  EXPECT_EQ(names.padding, 4u);

  // Without fields the slot length is still 1, and the children end after the five header entries.
  MATStruct none("", 1, 1, std::vector<std::string>{});
  EXPECT_EQ(static_cast<const MATFieldNameLength&>(*none.children.at(3)).length, 1u);
  EXPECT_EQ(static_cast<const MATFieldNames&>(*none.children.at(4)).padding, 0u);
  EXPECT_EQ(none.children.size(), 5u);

  const char* const fields[] = {"first", "second"};
  MATStruct fromCStrings("", 1, 1, 2, fields);
  EXPECT_EQ(fromCStrings.fieldNames, (std::vector<std::string>{"first", "second"}));
}

// Values start at child 5, grouped by element: column 2, field 1 of two fields lands at 5 + 2 * 2
// + 1 = 10. Six values and five header children make 11.
TEST(MATStruct, SetFieldPlacesAndRenames) {
  MATStruct s("", 1, 3, std::vector<std::string>{"x", "y"});
  ASSERT_EQ(s.children.size(), 11u);
  // Unset values share one placeholder.
  EXPECT_EQ(s.children[5], s.children[10]);
  auto value = std::make_shared<MATArray<double>>("old", 1, 1, mxDOUBLE_CLASS, std::vector<double>{1});
  // The element passed in is itself stored and renamed, so the caller's pointer sees the name
  // change from "old" to "y".
  s.setField(0, 2, 1, value);
  EXPECT_EQ(s.children[10], value);
  EXPECT_EQ(static_cast<const MATName&>(*value->children.at(2)).name, "y");
}

// Each index is checked against its own bound. Field 2 of column 0 would otherwise be counted on
// to child 5 + 2 = 7, which is the first field of the next column.
TEST(MATStruct, SetFieldOutsideTheStructureChangesNothing) {
  MATStruct s("", 1, 2, std::vector<std::string>{"x", "y"});
  const auto before = s.children;
  auto value = makeMATPlaceholder();
  EXPECT_THROW(s.setField(0, 0, 2, value), std::out_of_range);  // no third field
  EXPECT_THROW(s.setField(0, 2, 0, value), std::out_of_range);  // no third column
  EXPECT_THROW(s.setField(1, 0, 0, value), std::out_of_range);  // no second row
  EXPECT_EQ(s.children, before);
  // The position is valid here, so the null value alone causes the exception, and its type differs
  // from that of a bad index.
  EXPECT_THROW(s.setField(0, 0, 0, nullptr), QZException);
}

// A cell has three header children, so its 2 * 3 slots occupy children 3 to 8. Unset slots share
// one placeholder, as in a structure.
TEST(MATCell, SlotsFollowTheHeader) {
  MATCell cell("c", 2, 3);
  EXPECT_EQ(cell.headerCount, 3u);
  ASSERT_EQ(cell.children.size(), 9u);
  EXPECT_EQ(cell.children[3], cell.children[8]);
}

TEST(UpdateName, NeedsANameAsThirdChild) {
  // Built from flags alone, the cell has no name child yet, so the lookup of the third child
  // throws.
  MATCell reading(MATFlags(mxCELL_CLASS, false, false, false));
  EXPECT_THROW(reading.updateName("x"), std::out_of_range);
  MATCell cell("c", 1, 1);
  // A child of another type in the name's place is reported with an exception of its own rather
  // than being cast blindly.
  cell.children[2] = std::make_shared<MATDimension>(1, 1);
  VORLIX_EXPECT_THROW_TEXT(cell.updateName("x"), QZAPIException, "Element is not of type MATName.");
}

// Counts are limited to the signed 32-bit maximum, 2^31 - 1. The check must see the full 64-bit
// value: 2^32 cut down to 32 bits would be 0 and look valid.
TEST(MATDimension, RefusesCountsBeyondTheFormat) {
  EXPECT_NO_THROW(MATDimension(2147483647u, 0));
  EXPECT_THROW(MATDimension(0, 2147483648u), QZException);
  EXPECT_THROW(MATCell("", uint64_t{1} << 32, 0), QZException);
}

// ---- Names and file content ------------------------------------------------------

std::string nameOf(const MATBase& element) {
  // The cast is unchecked, so the element needs a name as its third child; with fewer children,
  // at() throws.
  return static_cast<const MATName&>(*element.children.at(2)).name;
}

TEST(ClearNestedNames, OnlyTopLevelVariablesKeepTheirNames) {
  auto leaf = std::make_shared<MATArray<double>>("", 1, 1, mxDOUBLE_CLASS, std::vector<double>{1});
  auto inner = std::make_shared<MATStruct>("", 1, 1, std::vector<std::string>{"leaf"});
  inner->setField(0, 0, 0, leaf);
  auto x = std::make_shared<MATStruct>("", 1, 1, std::vector<std::string>{"inner"});
  x->setField(0, 0, 0, inner);
  MATStruct root("root", 1, 1, std::vector<std::string>{"X"});
  root.setField(0, 0, 0, x);
  // Confirms that setField gave the leaf a name, so that the empty name further down is the result
  // of the clearing.
  ASSERT_EQ(nameOf(*leaf), "leaf");

  // Started at depth 0, the call keeps the names of the root and of its direct fields and empties
  // those below: "root" and "X" remain, "inner" and "leaf" go.
  root.clearNestedNames(0);
  EXPECT_EQ(nameOf(root), "root");
  EXPECT_EQ(nameOf(*x), "X");
  EXPECT_EQ(nameOf(*inner), "");
  EXPECT_EQ(nameOf(*leaf), "");
}

// No bytes of the structure itself appear. The output equals three separate elements in field
// order, named a, b and c after the fields.
TEST(SerializeFields, OneByOneStructureWritesItsValuesAsVariables) {
  MATStruct root("", 1, 1, std::vector<std::string>{"a", "b", "c"});
  root.setField(0, 0, 0, std::make_shared<MATArray<uint8_t>>("", uint8_t{1}));
  root.setField(0, 0, 1, std::make_shared<MATArray<uint32_t>>("", uint32_t{2}));
  root.setField(0, 0, 2, std::make_shared<MATString>("", "z"));
  const std::string written = encodeElement(root, true, true);

  MATArray<uint8_t> a("a", uint8_t{1});
  MATArray<uint32_t> b("b", uint32_t{2});
  MATString c("c", "z");
  EXPECT_EQ(hexBytes(written), hexBytes(encodeElement(a) + encodeElement(b) + encodeElement(c)));
}

// Two elements mean two values for "a", which cannot share one variable, so the same call writes a
// single structure instead.
TEST(SerializeFields, StructureArrayIsWrittenWhole) {
  MATStruct root("", 1, 2, std::vector<std::string>{"a"});
  const std::string written = encodeElement(root, true, true);
  // The length 4 is given because the text contains zero bytes, at the first of which a plain
  // literal would end.
  EXPECT_EQ(written.substr(0, 4), std::string("\x0e\0\0\0", 4));
  EXPECT_EQ(written.size(), root.encodedSize());
}

// The 128 bytes are 38 of text, 86 spaces up to byte 124, two of version and two of endian mark.
// The version 0x0100 is stored low byte first.
TEST(WriteMATHeader, IsTextSpacesVersionAndEndianMark) {
  std::ostringstream stream;
  writeMATHeader(stream);
  const std::string header = stream.str();
  ASSERT_EQ(header.size(), 128u);
  EXPECT_EQ(header.substr(0, 38), "MATLAB 5.0 MAT-file, Created by qzHTTP");
  EXPECT_EQ(header.substr(38, 86), std::string(86, ' '));
  EXPECT_EQ(hexBytes(header.substr(124)), "00 01 49 4d");
}

// ---- Sizes -----------------------------------------------------------------------

TEST(UpdateSize, SetsEveryCountBelowAndSkipsSmallTags) {
  auto cell = std::make_shared<MATCell>("", 1, 2);
  cell->children[3] = std::make_shared<MATArray<uint8_t>>("", uint8_t{5});
  MATStruct root("", 1, 1, std::vector<std::string>{"cell"});
  root.setField(0, 0, 0, cell);
  root.updateSize();
  // Flags 16, dimensions 16, the name's tag 8 and the padded "cell" 8, then 56 for the scalar and
  // 56 for the placeholder make 160. setField gave the cell that name. The cell's own tag of 8
  // bytes is not part of the count.
  EXPECT_EQ(cell->tag.bytes, 16u + 16 + 8 + 8 + 56 + 56);
  EXPECT_EQ(cell->encodedSize(), 8u + cell->tag.bytes);
  // The name length sits in a small tag, whose count of 4 stays as it was.
  EXPECT_TRUE(root.children.at(3)->tag.compressed);
  EXPECT_EQ(root.children.at(3)->tag.bytes, 4u);
}

TEST(UpdateSize, RefusesAnElementBeyondFourGibibytes) {
  // One 64 MiB array stands in every slot of a cell: over 4 GiB in all, without
  // holding that much memory.
  auto block = std::make_shared<MATArray<uint8_t>>("", 1, 64u << 20, mxUINT8_CLASS,
                                                   std::vector<uint8_t>(64u << 20, 1));
  // The limit lies just below 64 blocks, as 64 * 2^26 is 2^32 before any header. 63 blocks with
  // their headers stay under it, and 65 pass it.
  auto fits = std::make_shared<MATCell>("", 1, 63);
  auto tooBig = std::make_shared<MATCell>("", 1, 65);
  for (uint64_t k = 0; k < 65; ++k) {
    if (k < 63) fits->children[3 + k] = block;
    tooBig->children[3 + k] = block;
  }
  EXPECT_LT(fits->updateSize(), uint64_t{1} << 32);
  // Widened before adding, since a count this close to 2^32 is best summed in 64 bits.
  EXPECT_EQ(uint64_t{fits->tag.bytes} + 8, fits->encodedSize());

  const std::string text = testing::thrownText<QZException>([&] { tooBig->updateSize(); });
  EXPECT_NE(text.find("exceeds the format's limit of 4294967295 bytes"), std::string::npos) << text;

  // Nested one level down the same holds.
  MATStruct root("", 1, 1, std::vector<std::string>{"big"});
  // This root is also 1 x 1, but its one field is itself too large, so the root's exemption shown
  // below does not help.
  root.setField(0, 0, 0, tooBig);
  EXPECT_THROW(root.updateSize(), QZException);

  // A 1 x 1 root is written as its fields, so only the fields' own counts matter.
  MATStruct wide("", 1, 1, std::vector<std::string>{"a", "b"});
  // 40 blocks are 2.5 GiB, so each cell fits by itself. Together they make 5 GiB, and updateSize
  // returns that sum without throwing.
  auto half = std::make_shared<MATCell>("", 1, 40);
  for (uint64_t k = 0; k < 40; ++k) half->children[3 + k] = block;
  wide.setField(0, 0, 0, half);
  auto other = std::make_shared<MATCell>("", 1, 40);
  for (uint64_t k = 0; k < 40; ++k) other->children[3 + k] = block;
  wide.setField(0, 0, 1, other);
  EXPECT_GT(wide.updateSize(), uint64_t{1} << 32);
}

}  // namespace
}  // namespace vorlix
