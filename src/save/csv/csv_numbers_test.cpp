#include "save/csv/csv_numbers.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <random>
#include <sstream>
#include <utility>

#include "save/testsupport/every_type_tree.h"

namespace vorlix {
namespace {

// What a stream in the classic locale writes, the text the CSV files always had.
std::string streamed(double value, int digits) {
  std::ostringstream stream;
  stream.imbue(std::locale::classic());
  stream << std::setprecision(digits) << value;
  return stream.str();
}

template <class I>
std::string streamed(I value) {
  std::ostringstream stream;
  stream.imbue(std::locale::classic());
  stream << value;
  return stream.str();
}

// Doubles of every kind: the awkward ones, then random bit patterns (NaN
// payloads, denormals and all exponents) and random values of usual size.
std::vector<double> doublesToCompare() {
  std::vector<double> values = testing::awkwardDoubles();
  std::mt19937_64 random(20240105);
  std::uniform_real_distribution<double> usual(-1e6, 1e6);
  for (int i = 0; i < 100000; ++i) {
    values.push_back(std::bit_cast<double>(random()));
    values.push_back(usual(random));
    values.push_back(static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(random()))));
  }
  return values;
}

// The text of a double from write (through the kept text of its column) and
// from append.
std::pair<std::string, std::string> bothTexts(CsvNumbers& numbers, double value, int digits, size_t column) {
  char text[CsvNumbers::kLongestText];
  const std::string written(text, numbers.write(text, value, digits, column));
  CsvBuffer appended;
  numbers.append(appended, value, digits);
  return {written, std::string(appended.data(), appended.size())};
}

TEST(CsvNumbers, DoublesAreWrittenAsTheStreamWritesThem) {
  CsvNumbers numbers;
  ASSERT_TRUE(numbers.plain());
  for (const int digits : {6, 14, 16}) {
    for (const double value : doublesToCompare()) {
      const auto [written, appended] = bothTexts(numbers, value, digits, 0);
      const std::string expected = streamed(value, digits);
      ASSERT_EQ(written, expected) << std::hexfloat << value << " with " << digits << " digits";
      ASSERT_EQ(appended, expected) << std::hexfloat << value << " with " << digits << " digits";
    }
  }
}

// A column's value that comes again is copied from the column's kept text:
// the same value in another column, with other digits, of other bits (-0 and
// 0, NaNs of either sign) or after another value is never taken for it.
TEST(CsvNumbers, TheTextKeptForAColumnIsUsedOnlyForTheSameValue) {
  CsvNumbers numbers;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double value;
    int digits;
    size_t column;
  } sequence[] = {{1e6, 14, 0},  {1e6, 14, 0}, {1e6, 6, 0},   {1e6, 14, 1},  {0.1, 6, 0},     {0.0, 6, 0},
                  {-0.0, 6, 0},  {-0.0, 6, 0}, {nan, 6, 0},   {-nan, 6, 0},  {-nan, 6, 0},    {1.0 / 3, 16, 63},
                  {1.0 / 3, 6, 63}, {2.5, 6, 64}, {2.5, 6, 64}, {123.45678901234567, 14, 0}};
  for (const auto& step : sequence) {
    const auto [written, appended] = bothTexts(numbers, step.value, step.digits, step.column);
    EXPECT_EQ(written, streamed(step.value, step.digits)) << step.value << " column " << step.column;
  }
}

TEST(CsvNumbers, IntegersAreWrittenAsTheStreamWritesThem) {
  CsvNumbers numbers;
  CsvBuffer text;
  numbers.append(text, std::numeric_limits<uint64_t>::max());
  numbers.append(text, std::numeric_limits<int64_t>::min());
  numbers.append(text, std::numeric_limits<int32_t>::min());
  numbers.append(text, uint16_t{65535});
  numbers.append(text, 0u);
  EXPECT_EQ(std::string_view(text.data(), text.size()), "18446744073709551615-9223372036854775808-2147483648655350");
}

// A locale that groups digits and writes a decimal comma goes through a stream
// imbued with it.
struct CommaPunctuation : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

TEST(CsvNumbers, OtherLocalesWriteTheirOwnDecimalPointAndGrouping) {
  CsvNumbers numbers;
  numbers.setLocale(std::locale(std::locale::classic(), new CommaPunctuation));
  EXPECT_FALSE(numbers.plain());
  CsvBuffer text;
  numbers.append(text, 1234567.5, 14);
  text.append(';');
  numbers.append(text, uint64_t{1234567});
  EXPECT_EQ(std::string_view(text.data(), text.size()), "1.234.567,5;1.234.567");
  numbers.setLocale(std::locale::classic());
  EXPECT_TRUE(numbers.plain());
}

// As a field of a line a number is quoted when its text holds the separator;
// parts of a field (append) never are. A separator that plain numbers may hold
// takes the numbers off the unchecked path.
TEST(CsvNumbers, FieldsHoldingTheSeparatorAreQuoted) {
  CsvNumbers numbers;
  const auto fields = [&](const std::string& separator) {
    numbers.setSeparator(separator);
    CsvBuffer text;
    numbers.appendField(text, 1234567.5, 14);
    text.append('|');
    numbers.appendField(text, uint64_t{1234567});
    text.append('|');
    numbers.append(text, 0.5, 6);
    return std::string(text.data(), text.size());
  };
  numbers.setLocale(std::locale(std::locale::classic(), new CommaPunctuation));
  EXPECT_EQ(fields(","), "\"1.234.567,5\"|1.234.567|0,5");
  EXPECT_EQ(fields("."), "\"1.234.567,5\"|\"1.234.567\"|0,5");
  EXPECT_EQ(fields(";"), "1.234.567,5|1.234.567|0,5");
  EXPECT_EQ(fields(""), "1.234.567,5|1.234.567|0,5");
  numbers.setLocale(std::locale::classic());
  EXPECT_EQ(fields("."), "\"1234567.5\"|1234567|0.5");
  EXPECT_FALSE(numbers.plain());
  EXPECT_EQ(fields(";"), "1234567.5|1234567|0.5");
  EXPECT_TRUE(numbers.plain());
  numbers.setSeparator("e");
  EXPECT_FALSE(numbers.plain());
}

}  // namespace
}  // namespace vorlix
