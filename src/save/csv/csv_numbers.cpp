/*
 * Does the slower work behind the header's inline writers: growing the buffer, deciding from
 * locale and separator whether numbers are plain, and quoting. Each setter recomputes plain_ from
 * its own input and the stored state of the other, so they can be called in either order.
 */
#include "save/csv/csv_numbers.h"

#include <algorithm>
#include <iomanip>

namespace vorlix {

void CsvBuffer::grow(size_t n) {
  // At capacity 4096 with 4000 bytes used, a request for 10000 gives 14000, since doubling to 8192
  // would not hold it.
  const size_t capacity = std::max({capacity_ * 2, size_ + n, size_t{4096}});
  std::unique_ptr<char[]> larger(new char[capacity]);
  if (size_ > 0) std::memcpy(larger.get(), data_.get(), size_);
  data_ = std::move(larger);
  capacity_ = capacity;
}

CsvNumbers::CsvNumbers() { stream_.imbue(std::locale::classic()); }

namespace {

// Every character of the numbers std::to_chars writes: digits, signs, the
// decimal point, the exponent and the letters of "nan" and "inf".
constexpr std::string_view kPlainNumberCharacters = "0123456789+-.aefinAEFIN";

}  // namespace

void CsvNumbers::setLocale(const std::locale& locale) {
  const auto& punctuation = std::use_facet<std::numpunct<char>>(locale);
  plainLocale_ = punctuation.decimal_point() == '.' && punctuation.grouping().empty();
  // One shared character is enough: a separator of " - " also clears plain_, though no number
  // holds it whole.
  plain_ = plainLocale_ && separator_.find_first_of(kPlainNumberCharacters) == std::string::npos;
  stream_.imbue(locale);
}

void CsvNumbers::setSeparator(const std::string& separator) {
  if (separator == separator_) return;
  separator_ = separator;
  plain_ = plainLocale_ && separator_.find_first_of(kPlainNumberCharacters) == std::string::npos;
}

void CsvNumbers::appendQuotedIfNeeded(CsvBuffer& out) {
  const std::string_view text(field_.data(), field_.size());
  // find() reports an empty separator at position 0, so without the first test every field would
  // be quoted.
  if (separator_.empty() || text.find(separator_) == std::string_view::npos) {
    out.append(text);
    return;
  }
  // Numbers hold no double quote or line break: the quotes are all it needs.
  out.append('"');
  out.append(text);
  out.append('"');
}

void CsvNumbers::appendThroughStream(CsvBuffer& out, long long value) {
  // Drops the previous number, which would otherwise stay in front of this one.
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
