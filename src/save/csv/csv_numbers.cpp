#include "save/csv/csv_numbers.h"

#include <iomanip>

namespace vorlix {

CsvNumbers::CsvNumbers() { stream_.imbue(std::locale::classic()); }

void CsvNumbers::setLocale(const std::locale& locale) {
  const auto& punctuation = std::use_facet<std::numpunct<char>>(locale);
  plain_ = punctuation.decimal_point() == '.' && punctuation.grouping().empty();
  stream_.imbue(locale);
}

void CsvNumbers::appendThroughStream(std::string& out, long long value) {
  stream_.str(std::string());
  stream_ << value;
  out += stream_.str();
}

void CsvNumbers::appendThroughStream(std::string& out, unsigned long long value) {
  stream_.str(std::string());
  stream_ << value;
  out += stream_.str();
}

void CsvNumbers::appendThroughStream(std::string& out, double value, int digits) {
  stream_.str(std::string());
  stream_ << std::setprecision(digits) << value;
  out += stream_.str();
}

}  // namespace vorlix
