// The reading side of the element model: deserialize of every element class and
// the free functions of mat_reader.h. Every size taken from the input is checked
// against the bytes left in the enclosing element before it is used.
#include "save/mat/mat_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>

#include "foundation/logger.h"
#include "foundation/qz_exception.h"
#include "save/mat/mat_input.h"

namespace vorlix {

namespace {

[[noreturn]] void refuse(const std::string& text) { detail::matRefuse(text); }

std::string str(uint64_t value) { return std::to_string(value); }

// Checked product of element counts; refuses counts that cannot be held.
uint64_t product(uint64_t a, uint64_t b) {
  uint64_t result = 0;
  if (__builtin_mul_overflow(a, b, &result)) refuse("MAT element count overflows.");
  return result;
}

// Calls f with a value of the C++ type of a numeric data type (T{}), or returns
// false when the type is not numeric.
template <class F>
bool withNumericType(uint32_t type, F&& f) {
  switch (type) {
    case miINT8: f(int8_t{}); return true;
    case miUINT8: f(uint8_t{}); return true;
    case miINT16: f(int16_t{}); return true;
    case miUINT16: f(uint16_t{}); return true;
    case miINT32: f(int32_t{}); return true;
    case miUINT32: f(uint32_t{}); return true;
    case miSINGLE: f(float{}); return true;
    case miDOUBLE: f(double{}); return true;
    case miINT64: f(int64_t{}); return true;
    case miUINT64: f(uint64_t{}); return true;
    default: return false;
  }
}

// Values of T held in a small tag.
template <class T>
void smallValues(const MATTag& tag, uint64_t count, std::vector<T>& values) {
  values.resize(count);
  if (count > 0) std::memcpy(values.data(), &tag.smallData, count * sizeof(T));
}

// Reads the dimensions and the name of a matrix into its children; returns the
// number of values its dimensions call for.
uint64_t readDimensionsAndName(std::istream& stream, MATBase& element, uint64_t* rows = nullptr,
                               uint64_t* columns = nullptr) {
  auto dimension = std::make_shared<MATDimension>();
  dimension->deserialize(stream);
  element.children.push_back(dimension);
  auto name = std::make_shared<MATName>();
  name->deserialize(stream);
  element.children.push_back(name);
  const auto r = static_cast<uint64_t>(dimension->rows);
  const auto c = static_cast<uint64_t>(dimension->columns);
  if (rows != nullptr) *rows = r;
  if (columns != nullptr) *columns = c;
  return r * c;  // each below 2^31
}

uint32_t arrayClassOf(const MATBase& element) {
  return static_cast<const MATFlags&>(*element.children.front()).arrayClass();
}

// Reads one data part of `count` values of T stored as values of S (S = T but
// for double arrays) into `values`, checking the part's byte count first.
template <class T, class S>
void readStoredPart(std::istream& stream, const MATTag& tag, uint64_t count, std::vector<T>& values) {
  const uint64_t expected = product(count, sizeof(S));
  if (tag.bytes != expected) {
    refuse("MAT array of " + str(count) + " values holds " + str(tag.bytes) + " data bytes; " +
           str(expected) + " expected.");
  }
  if constexpr (std::is_same_v<T, S>) {
    if (tag.compressed)
      smallValues(tag, count, values);
    else
      detail::matReadValues(stream, count, values);
  } else {
    std::vector<S> stored;
    if (tag.compressed)
      smallValues(tag, count, stored);
    else
      detail::matReadValues(stream, count, stored);
    values.assign(stored.begin(), stored.end());
  }
  if (!tag.compressed) detail::matSkipPadding(stream, detail::matPadding(tag.bytes));
}

}  // namespace

// ---- Bounded input ------------------------------------------------------------

namespace detail {

void matRefuse(const std::string& text) { VORLIX_THROW(QZException(text)); }

MATWindowBuf::int_type MATWindowBuf::underflow() {
  return remaining_ == 0 ? traits_type::eof() : source_->sgetc();
}

MATWindowBuf::int_type MATWindowBuf::uflow() {
  if (remaining_ == 0) return traits_type::eof();
  const int_type c = source_->sbumpc();
  if (!traits_type::eq_int_type(c, traits_type::eof())) --remaining_;
  return c;
}

std::streamsize MATWindowBuf::xsgetn(char* target, std::streamsize count) {
  const auto n = static_cast<std::streamsize>(
      std::min<uint64_t>(static_cast<uint64_t>(std::max<std::streamsize>(count, 0)), remaining_));
  const std::streamsize got = n > 0 ? source_->sgetn(target, n) : 0;
  remaining_ -= static_cast<uint64_t>(got);
  return got;
}

std::streamsize MATWindowBuf::showmanyc() { return remaining_ == 0 ? -1 : 0; }

MATWindowBuf* matWindow(std::istream& stream) noexcept { return dynamic_cast<MATWindowBuf*>(stream.rdbuf()); }

uint64_t matRemaining(std::istream& stream) {
  if (auto* window = matWindow(stream)) return window->remaining();
  std::streambuf* buffer = stream.rdbuf();
  if (buffer == nullptr) return 0;
  const auto here = buffer->pubseekoff(0, std::ios::cur, std::ios::in);
  if (here == std::streampos(-1)) return std::numeric_limits<uint64_t>::max();
  const auto end = buffer->pubseekoff(0, std::ios::end, std::ios::in);
  buffer->pubseekpos(here, std::ios::in);
  if (end == std::streampos(-1) || end < here) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(end - here);
}

void matCheckAvailable(std::istream& stream, uint64_t bytes) {
  const uint64_t left = matRemaining(stream);
  if (bytes > left) {
    refuse("MAT data claim " + str(bytes) + " bytes where the enclosing element holds " + str(left) + ".");
  }
}

void matRead(std::istream& stream, void* target, uint64_t bytes) {
  std::streambuf* buffer = stream.rdbuf();
  char* at = static_cast<char*>(target);
  while (bytes > 0) {
    const auto n = static_cast<std::streamsize>(std::min<uint64_t>(bytes, uint64_t{1} << 30));
    const std::streamsize got = buffer == nullptr ? 0 : buffer->sgetn(at, n);
    if (got <= 0) refuse("MAT data end early: " + str(bytes) + " more bytes expected.");
    at += got;
    bytes -= static_cast<uint64_t>(got);
  }
}

void matReadBytes(std::istream& stream, uint64_t bytes, std::vector<char>& target) {
  matReadValues(stream, bytes, target);
}

void matSkip(std::istream& stream, uint64_t bytes) {
  char scratch[4096];
  while (bytes > 0) {
    const uint64_t n = std::min<uint64_t>(bytes, sizeof scratch);
    matRead(stream, scratch, n);
    bytes -= n;
  }
}

void matSkipPadding(std::istream& stream, uint64_t bytes) {
  char scratch[8];
  if (bytes > 0 && stream.rdbuf() != nullptr) {
    stream.rdbuf()->sgetn(scratch, static_cast<std::streamsize>(std::min<uint64_t>(bytes, 8)));
  }
}

void matSkipZeroPadding(std::istream& stream, uint64_t bytes) {
  std::streambuf* buffer = stream.rdbuf();
  for (; bytes > 0 && buffer != nullptr && buffer->sgetc() == 0; --bytes) buffer->sbumpc();
}

}  // namespace detail

using detail::matCheckAvailable;
using detail::matPadding;
using detail::matRead;
using detail::matSkipPadding;

// ---- Tags and sub-elements ----------------------------------------------------

void MATTag::deserialize(std::istream& stream) {
  uint32_t words[2];
  matRead(stream, words, sizeof words);
  if (words[0] > 0xFFFFu) {
    compressed = true;
    smallData = words[1];
    bytes = words[0] >> 16;
    type = words[0] & 0xFFFFu;
    if (bytes > 4) refuse("Small MAT data element of " + str(bytes) + " bytes; its tag holds at most 4.");
  } else {
    compressed = false;
    smallData = 0;
    type = words[0];
    bytes = words[1];
  }
  VORLIX_LOG(status) << "Deserialized MATTag: Type: " << matDataTypeName(type) << ", bytes: " << bytes
                     << ", compressed: " << (compressed ? 1 : 0)
                     << ", zipped: " << (type == miCOMPRESSED ? 1 : 0) << ".";
}

void MATFlags::deserialize(std::istream& stream) {
  tag.deserialize(stream);
  if (tag.compressed || tag.bytes != 8) {
    refuse("MAT array flags of " + str(tag.bytes) + " bytes; 8 expected.");
  }
  uint32_t words[2];
  matRead(stream, words, sizeof words);
  flags = words[0];
  reserved = words[1];
  complex = (flags & 0x800u) != 0;
  global = (flags & 0x400u) != 0;
  logical = (flags & 0x200u) != 0;
  VORLIX_LOG(status) << "Deserialized MATFlags: Type: " << matArrayTypeName(arrayClass())
                     << ", complex: " << complex << ", global: " << global << ", logical: " << logical << ".";
}

void MATDimension::deserialize(std::istream& stream) {
  VORLIX_LOG(status) << "Deserializing MATDimensions.";
  tag.deserialize(stream);
  rows = 0;
  columns = 0;
  if (tag.compressed) {
    tag = MATTag(miINT32, 8);  // written again in the normal form
    return;
  }
  if (tag.bytes > 8 && tag.bytes % 4 == 0) {
    refuse("MAT arrays of more than two dimensions are not supported.");
  }
  if (tag.bytes != 8) refuse("MAT dimensions of " + str(tag.bytes) + " bytes; 8 expected.");
  int32_t values[2];
  matRead(stream, values, sizeof values);
  if (values[0] < 0 || values[1] < 0) refuse("Negative MAT array dimension.");
  rows = values[0];
  columns = values[1];
}

void MATName::deserialize(std::istream& stream) {
  VORLIX_LOG(status) << "Deserializing MATName.";
  tag.deserialize(stream);
  if (tag.compressed) {
    name.assign(reinterpret_cast<const char*>(&tag.smallData), tag.bytes);
  } else {
    std::vector<char> bytes;
    detail::matReadBytes(stream, tag.bytes, bytes);
    name.assign(bytes.begin(), bytes.end());
    matSkipPadding(stream, matPadding(tag.bytes));
  }
  tag = MATTag(miINT8, static_cast<uint32_t>(name.size()));  // written again in the normal form
  padding = matPadding(name.size());
}

void MATFieldNameLength::deserialize(std::istream& stream) {
  MATNumeric<uint32_t> value{MATTag()};
  value.deserialize(stream);
  if (value.data.empty()) refuse("MAT field name length without a value.");
  if (value.data.front() == 0) refuse("MAT field name length 0.");
  length = value.data.front();
  tag = MATFieldNameLength(length).tag;
  VORLIX_LOG(status) << "Deserialized MATFieldNameLength: " << length << ".";
}

void MATFieldNames::deserialize(std::istream& stream) {
  tag.deserialize(stream);
  if (length == 0) refuse("MAT field name length 0.");
  if (tag.bytes % length != 0) {
    refuse("MAT field names of " + str(tag.bytes) + " bytes do not fill slots of " + str(length) + " bytes.");
  }
  std::vector<char> bytes;
  if (tag.compressed) {
    bytes.resize(tag.bytes);
    std::memcpy(bytes.data(), &tag.smallData, tag.bytes);
  } else {
    detail::matReadBytes(stream, tag.bytes, bytes);
    matSkipPadding(stream, matPadding(tag.bytes));
  }
  names.clear();
  for (uint64_t at = 0; at < bytes.size(); at += length) {
    const char* slot = bytes.data() + at;
    const void* zero = std::memchr(slot, 0, length);
    names.emplace_back(slot, zero == nullptr ? length : static_cast<const char*>(zero) - slot);
  }
  tag = MATTag(miINT8, tag.bytes);  // written again in the normal form
  padding = matPadding(length * names.size());
  VORLIX_LOG(status) << "Deserialized MATFieldNames.";
  for (const auto& name : names) VORLIX_LOG(status) << name;
}

// ---- Numeric elements and arrays ----------------------------------------------

template <class T>
void MATNumeric<T>::deserialize(std::istream& stream) {
  VORLIX_LOG(status) << "Deserializing MATNumeric.";
  tag.deserialize(stream);
  readData(stream);
}

template <class T>
void MATNumeric<T>::readData(std::istream& stream) {
  const uint64_t width = tag.valueSize();
  if (width != sizeof(T) || tag.bytes % width != 0) {
    refuse(std::string("MAT numeric element of type ") + matDataTypeName(tag.type) + " with " +
           str(tag.bytes) + " bytes cannot be read as values of " + str(sizeof(T)) + " bytes.");
  }
  const uint64_t count = tag.bytes / width;
  if (tag.compressed) {
    smallValues(tag, count, data);
    dataBytes = 0;
    padding = 0;
  } else {
    detail::matReadValues(stream, count, data);
    dataBytes = tag.bytes;
    padding = matPadding(dataBytes);
    matSkipPadding(stream, padding);
  }
}

template <class T>
void MATArray<T>::deserialize(std::istream& stream) {
  VORLIX_LOG(status) << "Deserializing MATArray.";
  const uint64_t count = readDimensionsAndName(stream, *this);
  const uint32_t arrayClass = arrayClassOf(*this);
  auto readPart = [&](MATTag& partTag, std::vector<T>& values) {
    partTag.deserialize(stream);
    if constexpr (std::is_same_v<T, double>) {
      switch (partTag.type) {
        case miUINT8: readStoredPart<T, uint8_t>(stream, partTag, count, values); break;
        case miINT16: readStoredPart<T, int16_t>(stream, partTag, count, values); break;
        case miUINT16: readStoredPart<T, uint16_t>(stream, partTag, count, values); break;
        case miINT32: readStoredPart<T, int32_t>(stream, partTag, count, values); break;
        case miDOUBLE: readStoredPart<T, double>(stream, partTag, count, values); break;
        default: VORLIX_THROW(QZAPIException("Unsupported compression method of double values."));
      }
    } else {
      if (partTag.valueSize() != sizeof(T)) {
        refuse(std::string("MAT data of type ") + matDataTypeName(partTag.type) +
               " cannot hold values of class " + matArrayTypeName(arrayClass) + ".");
      }
      readStoredPart<T, T>(stream, partTag, count, values);
    }
  };
  readPart(realTag, real);
  if (complex) readPart(imagTag, imag);

  // Parts read in the normal form take the tags the writing side gives such values,
  // so writing the element again gives a consistent file; small tags stay as read.
  const MATTag readReal = realTag;
  const MATTag readImag = imagTag;
  assignParts(static_cast<MATArrayType_enum>(arrayClass));
  if (readReal.compressed) {
    realTag = readReal;
    realBytes = 0;
    realPadding = 0;
  }
  if (readImag.compressed) {
    imagTag = readImag;
    imagBytes = 0;
    imagPadding = 0;
  }
}

// ---- Logical and character arrays ---------------------------------------------

void MATLogicArray<bool>::deserialize(std::istream& stream) {
  VORLIX_LOG(status) << "Deserializing MATLogicArray.";
  const uint64_t count = readDimensionsAndName(stream, *this);
  dataTag.deserialize(stream);
  if (dataTag.type != miUINT8 && dataTag.type != miINT8) {
    refuse(std::string("MAT logical data of type ") + matDataTypeName(dataTag.type) + " are not supported.");
  }
  readStoredPart<uint8_t, uint8_t>(stream, dataTag, count, data);
  dataBytes = dataTag.compressed ? 0 : count;
  padding = matPadding(dataBytes);
  if (!dataTag.compressed) dataTag = MATTag(miUINT8, static_cast<uint32_t>(count));
}

void MATString::deserialize(std::istream& stream) {
  VORLIX_LOG(status) << "Deserializing MATString.";
  const uint64_t count = readDimensionsAndName(stream, *this);
  dataTag.deserialize(stream);
  switch (dataTag.type) {
    case miUINT16:
    case miINT16:
    case miUTF16: {
      MATTag stored = dataTag;
      stored.type = miUINT16;
      readStoredPart<uint16_t, uint16_t>(stream, stored, count, data);
      break;
    }
    case miUINT8: readStoredPart<uint16_t, uint8_t>(stream, dataTag, count, data); break;
    case miINT8: readStoredPart<uint16_t, int8_t>(stream, dataTag, count, data); break;
    default:
      refuse(std::string("MAT character data of type ") + matDataTypeName(dataTag.type) +
             " are not supported.");
  }
  if (dataTag.compressed) {
    dataBytes = 0;
  } else {
    dataBytes = 2 * count;
    dataTag = MATTag(miUINT16, static_cast<uint32_t>(dataBytes));
  }
  padding = matPadding(dataBytes);
}

// ---- Cells and structures -----------------------------------------------------

namespace {

// Reads `count` contained elements (each at least one tag long) into the children.
void readContents(std::istream& stream, MATBase& container, uint64_t count) {
  if (count > detail::matRemaining(stream) / 8) matCheckAvailable(stream, product(count, 8));
  for (uint64_t k = 0; k < count; ++k) {
    auto element = readElement(stream);
    if (!element) refuse("MAT cell or structure holds a small data element where an array belongs.");
    container.children.push_back(std::move(element));
  }
}

}  // namespace

void MATCell::deserialize(std::istream& stream) {
  VORLIX_LOG(status) << "Deserializing MATCell.";
  readDimensionsAndName(stream, *this, &rows, &columns);
  headerCount = children.size();
  readContents(stream, *this, rows * columns);
}

void MATStruct::deserialize(std::istream& stream) {
  VORLIX_LOG(status) << "Deserializing MATStruct.";
  readDimensionsAndName(stream, *this, &rows, &columns);
  auto length = std::make_shared<MATFieldNameLength>();
  length->deserialize(stream);
  children.push_back(length);
  auto names = std::make_shared<MATFieldNames>(length->length);
  names->deserialize(stream);
  children.push_back(names);
  headerCount = children.size();
  fieldNames = names->names;
  fieldCount = fieldNames.size();
  readContents(stream, *this, product(rows * columns, fieldCount));
}

// ---- Element creation and reading ---------------------------------------------

std::shared_ptr<MATBase> createElement(const MATFlags& flags) {
  switch (flags.arrayClass()) {
    case mxCELL_CLASS: return std::make_shared<MATCell>(flags);
    case mxSTRUCT_CLASS: return std::make_shared<MATStruct>(flags);
    case mxCHAR_CLASS: return std::make_shared<MATString>();
    case mxDOUBLE_CLASS: return std::make_shared<MATArray<double>>(flags);
    case mxSINGLE_CLASS: return std::make_shared<MATArray<float>>(flags);
    case mxINT8_CLASS: return std::make_shared<MATArray<int8_t>>(flags);
    case mxUINT8_CLASS: return std::make_shared<MATArray<uint8_t>>(flags);
    case mxINT16_CLASS: return std::make_shared<MATArray<int16_t>>(flags);
    case mxUINT16_CLASS: return std::make_shared<MATArray<uint16_t>>(flags);
    case mxINT32_CLASS: return std::make_shared<MATArray<int32_t>>(flags);
    case mxUINT32_CLASS: return std::make_shared<MATArray<uint32_t>>(flags);
    case mxINT64_CLASS: return std::make_shared<MATArray<int64_t>>(flags);
    case mxUINT64_CLASS: return std::make_shared<MATArray<uint64_t>>(flags);
    default: VORLIX_THROW(QZException("Not yet implemented."));
  }
}

std::shared_ptr<MATBase> createElement(const MATTag& tag) {
  std::shared_ptr<MATBase> element;
  const bool numeric = withNumericType(
      tag.type, [&](auto value) { element = std::make_shared<MATNumeric<decltype(value)>>(tag); });
  if (!numeric) VORLIX_THROW(QZException("Not yet implemented."));
  return element;
}

void decompressVector(const std::vector<char>& input, std::vector<char>& output, uint64_t limit) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) VORLIX_THROW(QZAPIException("InflateInit failed while decompressing."));
  const char* next = input.data();
  uint64_t left = input.size();
  char buffer[32768];
  int result = Z_OK;
  do {
    if (zs.avail_in == 0 && left > 0) {
      const auto n = static_cast<uInt>(std::min<uint64_t>(left, std::numeric_limits<uInt>::max()));
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(next));
      zs.avail_in = n;
      next += n;
      left -= n;
    }
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    result = inflate(&zs, Z_NO_FLUSH);
    const uint64_t produced = sizeof buffer - zs.avail_out;
    if (output.size() + produced > limit) {
      inflateEnd(&zs);
      refuse("Compressed MAT data inflate beyond the limit of " + str(limit) + " bytes.");
    }
    output.insert(output.end(), buffer, buffer + produced);
  } while (result == Z_OK);
  const std::string message = zs.msg != nullptr ? zs.msg : "";
  inflateEnd(&zs);
  if (result != Z_STREAM_END) {
    VORLIX_THROW(
        QZAPIException("Error during zlib decompression: (" + std::to_string(result) + ") " + message));
  }
}

namespace {

std::shared_ptr<MATBase> readElementIn(std::istream& stream, detail::MATWindowBuf& window);

// Reads the elements of `bytes` bytes held in a window of their own one level down.
template <class Read>
auto nested(detail::MATWindowBuf& window, std::streambuf* source, uint64_t bytes, Read&& read) {
  detail::MATReadState& state = window.state();
  if (window.depth() >= state.limits.maxDepth) {
    refuse("MAT elements nested deeper than " + str(state.limits.maxDepth) + " levels.");
  }
  detail::MATWindowBuf inner(source, bytes, window.depth() + 1, state);
  std::istream in(&inner);
  return read(in, inner);
}

std::shared_ptr<MATBase> readCompressed(std::istream& stream, detail::MATWindowBuf& window,
                                        const MATTag& tag) {
  std::vector<char> packed;
  detail::matReadBytes(stream, tag.bytes, packed);
  detail::matSkipZeroPadding(stream, matPadding(tag.bytes));
  detail::MATReadState& state = window.state();
  const uint64_t budget =
      state.limits.maxInflatedBytes - std::min(state.limits.maxInflatedBytes, state.inflatedBytes);
  std::vector<char> unpacked;
  decompressVector(packed, unpacked, budget);
  state.inflatedBytes += unpacked.size();
  VORLIX_LOG(status) << "Decompressed data from size " << packed.size() << " to " << unpacked.size();
  detail::MATMemoryBuf memory(unpacked);
  return nested(window, &memory, unpacked.size(), [](std::istream& in, detail::MATWindowBuf& inner) {
    std::shared_ptr<MATBase> last;
    while (inner.remaining() > 0) last = readElementIn(in, inner);
    return last;
  });
}

std::shared_ptr<MATBase> readMatrix(std::istream& stream, detail::MATWindowBuf& window, const MATTag& tag) {
  matCheckAvailable(stream, tag.bytes);
  // Another writer's empty array: a matrix tag without contents.
  if (tag.bytes == 0) return makeMATPlaceholder();
  auto element = nested(window, &window, tag.bytes, [](std::istream& in, detail::MATWindowBuf& inner) {
    MATFlags flags;
    flags.deserialize(in);
    auto created = createElement(flags);
    created->deserialize(in);
    // Bytes the element's class did not ask for are passed over, so the next
    // element is read from its own start.
    detail::matSkip(in, inner.remaining());
    return created;
  });
  matSkipPadding(stream, matPadding(tag.bytes));
  return element;
}

std::shared_ptr<MATBase> readElementIn(std::istream& stream, detail::MATWindowBuf& window) {
  MATTag tag;
  tag.deserialize(stream);
  if (tag.compressed) return nullptr;
  if (tag.type == miCOMPRESSED) return readCompressed(stream, window, tag);
  if (tag.type == miMATRIX) return readMatrix(stream, window, tag);
  std::shared_ptr<MATBase> element;
  const bool numeric = withNumericType(tag.type, [&](auto value) {
    auto created = std::make_shared<MATNumeric<decltype(value)>>(tag);
    created->readData(stream);
    element = std::move(created);
  });
  if (!numeric) VORLIX_THROW(QZException("Not yet implemented."));
  return element;
}

}  // namespace

std::shared_ptr<MATBase> readElement(std::istream& stream, const MATReadLimits& limits) {
  try {
    if (auto* window = detail::matWindow(stream)) return readElementIn(stream, *window);
    detail::MATReadState state{limits};
    detail::MATWindowBuf root(stream.rdbuf(), detail::matRemaining(stream), 0, state);
    std::istream in(&root);
    return readElementIn(in, root);
  } catch (const std::bad_alloc&) {
    // Sizes are checked against the data before anything is allocated, so this
    // is a process short of memory, not a lying file: still the reader's failure.
    VORLIX_THROW(QZException("Not enough memory to read the MAT element."));
  }
}

#define VORLIX_MAT_READING(T)                              \
  template void MATNumeric<T>::deserialize(std::istream&); \
  template void MATNumeric<T>::readData(std::istream&);    \
  template void MATArray<T>::deserialize(std::istream&);

VORLIX_MAT_READING(int8_t)
VORLIX_MAT_READING(uint8_t)
VORLIX_MAT_READING(int16_t)
VORLIX_MAT_READING(uint16_t)
VORLIX_MAT_READING(int32_t)
VORLIX_MAT_READING(uint32_t)
VORLIX_MAT_READING(float)
VORLIX_MAT_READING(double)
VORLIX_MAT_READING(int64_t)
VORLIX_MAT_READING(uint64_t)

#undef VORLIX_MAT_READING

}  // namespace vorlix
