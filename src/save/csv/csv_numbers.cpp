#include "save/csv/csv_numbers.h"

#include <algorithm>
#include <iomanip>

namespace vorlix {

void CsvBuffer::grow(size_t n) {
  const size_t capacity = std::max({capacity_ * 2, size_ + n, size_t{4096}});
  std::unique_ptr<char[]> larger(new char[capacity]);
  if (size_ > 0) std::memcpy(larger.get(), data_.get(), size_);
  data_ = std::move(larger);
  capacity_ = capacity;
}

CsvNumbers::CsvNumbers() { stream_.imbue(std::locale::classic()); }

void CsvNumbers::setLocale(const std::locale& locale) {
  const auto& punctuation = std::use_facet<std::numpunct<char>>(locale);
  plain_ = punctuation.decimal_point() == '.' && punctuation.grouping().empty();
  stream_.imbue(locale);
}

void CsvNumbers::appendThroughStream(CsvBuffer& out, long long value) {
  stream_.str(std::string());
  stream_ << value;
  out.append(stream_.view());
}

void CsvNumbers::appendThroughStream(CsvBuffer& out, unsigned long long value) {
  stream_.str(std::string());
  stream_ << value;
  out.append(stream_.view());
}

void CsvNumbers::appendThroughStream(CsvBuffer& out, double value, int digits) {
  stream_.str(std::string());
  stream_ << std::setprecision(digits) << value;
  out.append(stream_.view());
}

}  // namespace vorlix
