/*
 * Compares the element type table with an independent copy, then checks how each conversion fails
 * and which C type the dispatch picks. Failures are turned into text by messageOf, so one
 * comparison covers exception class, code and message.
 */
#include "foundation/vector_element_type.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "foundation/qz_exception.h"

namespace vorlix {
namespace {

struct ElementCase {
  uint32_t value;
  const char* name;
  uint32_t size;
};

// Values are written as plain numbers rather than enum names, so renumbering the enum would fail
// here.
const std::vector<ElementCase> kTable = {
    {0, "uint8", 1},  {1, "uint16", 2},        {2, "uint32", 4},         {3, "uint64", 8},  {4, "float", 4},
    {5, "double", 8}, {6, "asciiz", 1}, {7, "complex_float", 8}, {8, "complex_double", 16},
};

TEST(VectorElementType, TableOfNamesAndSizes) {
  for (const auto& c : kTable) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(elementTypeSize(c.value), c.size);
    // The table size and the sizeof result come from separate code, and both must match the row.
    EXPECT_EQ(dispatchedElementTypeSize(c.value), c.size);
    EXPECT_EQ(static_cast<uint32_t>(stringToElementType(c.name)), c.value);
  }
}

// Runs f and describes the outcome: "mismatch:" plus the text, "qz:" plus code and text, or "no
// exception". Other exception types pass through and fail the test.
template <class F>
std::string messageOf(F&& f) {
  try {
    // The mismatch handler stands first so that a mismatch keeps its own prefix even if it also
    // matches QZException.
    f();
  } catch (const QZTypeMismatchException& e) {
    return std::string("mismatch:") + e.what();
  } catch (const QZException& e) {
    return std::string("qz:") + std::to_string(e.getCode()) + ":" + e.what();
  }
  return "no exception";
}

TEST(VectorElementType, ValuesOutsideTheTable) {
  EXPECT_EQ(elementTypeSize(9), 0u);
  // The largest 32-bit value must not index the table.
  EXPECT_EQ(elementTypeSize(0xFFFFFFFFu), 0u);
  EXPECT_EQ(messageOf([] { dispatchedElementTypeSize(9); }), "mismatch:Unknown vector element type 9");
  // Written in signed decimal.
  EXPECT_EQ(messageOf([] { dispatchedElementTypeSize(0xFFFFFFFEu); }), "mismatch:Unknown vector element type -2");
}

TEST(VectorElementType, TextConversionsRefuseOtherTexts) {
  const std::string unrecognised = "qz:32768:Unrecognised text found while converting to QzElementType";
  // Matching is exact: upper case, a space on either side, empty text and a mere prefix are all
  // refused.
  for (const char* text : {"UINT8", "uint8 ", " uint8", "", "complex"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(messageOf([&] { stringToElementType(text); }), unrecognised);
  }
  EXPECT_EQ(messageOf([] { failWithException(12); }),
            "qz:32768:Unsupported QzElementType value 12 found while converting to text");
  EXPECT_EQ(messageOf([] { failWithException(-3); }),
            "qz:32768:Unsupported QzElementType value -3 found while converting to text");
}

// Records which C type the dispatch chose.
struct TypeRecorder {
  using result_type = std::string;
  template <class T>
  std::string apply() {
    ++calls;
    return typeid(T).name();
  }
  // Counts the calls, so a test can see that a refused value did not reach apply().
  int calls = 0;
};

TEST(VectorElementType, DispatchChoosesTheCType) {
  TypeRecorder recorder;
  EXPECT_EQ(dispatchVectorElementType(recorder, 0), typeid(uint8_t).name());
  // Value 6 is text and shares uint8_t with value 0.
  EXPECT_EQ(dispatchVectorElementType(recorder, 6), typeid(uint8_t).name());
  EXPECT_EQ(dispatchVectorElementType(recorder, 3), typeid(uint64_t).name());
  EXPECT_EQ(dispatchVectorElementType(recorder, 7), typeid(std::complex<float>).name());
  EXPECT_EQ(dispatchVectorElementType(recorder, 8), typeid(std::complex<double>).name());
  EXPECT_EQ(recorder.calls, 5);
  EXPECT_THROW(dispatchVectorElementType(recorder, 9), QZTypeMismatchException);
  // Still 5: value 9 threw before apply() was called.
  EXPECT_EQ(recorder.calls, 5);
}

}  // namespace
}  // namespace vorlix
