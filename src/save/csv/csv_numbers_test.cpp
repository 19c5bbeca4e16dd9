#include "save/csv/csv_numbers.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <random>
#include <sstream>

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

TEST(CsvNumbers, DoublesAreWrittenAsTheStreamWritesThem) {
  CsvNumbers numbers;
  ASSERT_TRUE(numbers.plain());
  for (const int digits : {6, 14, 16}) {
    for (const double value : doublesToCompare()) {
      CsvBuffer text;
      numbers.append(text, value, digits);
      ASSERT_EQ(std::string_view(text.data(), text.size()), streamed(value, digits)) << std::hexfloat << value << " with " << digits << " digits";
    }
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

}  // namespace
}  // namespace vorlix
