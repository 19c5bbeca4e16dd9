/*
 * Builds trees of MAT elements and writes them as tagged, 8-byte aligned binary data. Constructors
 * lay down the children of a matrix (flags, dimensions, name, then any cells or fields) and work
 * out the byte counts of its value parts. The tags of containers and sub-elements start with a
 * count of zero, so updateSize must run after the last change to the tree and before serialize.
 * Serializing then walks the tree in child order, and each matrix appends its own value parts.
 * Column elements hold no values: they call back into the node data, which must stay alive and
 * unchanged until it is written.
 */
#include "save/mat/mat_element.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <type_traits>

#include "foundation/qz_exception.h"

namespace vorlix {

static_assert(std::endian::native == std::endian::little,
              "MAT files are written little-endian straight from memory");

namespace {

// The largest count a tag's 32-bit field holds; updateSizeBelow compares its 64-bit totals with it
// before narrowing them.
constexpr uint64_t kMaxTagBytes = std::numeric_limits<uint32_t>::max();
// Dimensions are stored as signed 32-bit numbers, hence the limit of 2147483647 and not twice
// that.
constexpr uint64_t kMaxDimension = std::numeric_limits<int32_t>::max();

// Writes in runs of at most 1 GiB, so each count fits std::streamsize even where that has 32 bits.
// A block of 3 GiB takes three writes, and zero bytes take none, so data may then be null.
void writeBytes(std::ostream& stream, const void* data, uint64_t bytes) {
  const char* at = static_cast<const char*>(data);
  while (bytes > 0) {
    const uint64_t n = std::min<uint64_t>(bytes, uint64_t{1} << 30);
    stream.write(at, static_cast<std::streamsize>(n));
    at += n;
    bytes -= n;
  }
}

void writeU32(std::ostream& stream, uint32_t value) { writeBytes(stream, &value, 4); }

// Reuses one static block instead of allocating: 10000 bytes go out as 4096, 4096 and 1808.
void writeZeros(std::ostream& stream, uint64_t bytes) {
  static const char zeros[4096] = {};
  while (bytes > 0) {
    const uint64_t n = std::min<uint64_t>(bytes, sizeof zeros);
    stream.write(zeros, static_cast<std::streamsize>(n));
    bytes -= n;
  }
}

// Unsigned negation wraps modulo 2^64, and its low three bits are the distance to the next
// multiple of 8: 13 bytes need 3, 16 need 0.
uint64_t padding8(uint64_t bytes) { return (0 - bytes) & 7u; }
uint64_t roundUp8(uint64_t bytes) { return bytes + padding8(bytes); }

// Data type and value width of the parts of a numeric array class.
struct PartType {
  uint32_t dataType;
  uint64_t width;
};

// The width is checked against sizeof(T) by the array classes before they compute byte counts.
// Classes without a plain value layout, such as cells and structures, end in the exception.
PartType partTypeOf(uint32_t arrayClass) {
  switch (arrayClass) {
    case mxCHAR_CLASS:
    case mxINT8_CLASS: return {miINT8, 1};
    case mxUINT8_CLASS: return {miUINT8, 1};
    case mxINT16_CLASS: return {miINT16, 2};
    case mxUINT16_CLASS: return {miUINT16, 2};
    case mxINT32_CLASS: return {miINT32, 4};
    case mxUINT32_CLASS: return {miUINT32, 4};
    case mxSINGLE_CLASS: return {miSINGLE, 4};
    case mxDOUBLE_CLASS: return {miDOUBLE, 8};
    case mxINT64_CLASS: return {miINT64, 8};
    case mxUINT64_CLASS: return {miUINT64, 8};
    default: VORLIX_THROW(QZException("Not supported data type for matrix."));
  }
}

// Renames a matrix element through its third child, its name.
void renameMatrix(std::vector<std::shared_ptr<MATBase>>& children, const std::string& name) {
  // appendMatrixHeader puts the name at index 2. An element constructed from flags alone has one
  // child, so at() throws std::out_of_range until its dimensions and name have been appended.
  auto* element = dynamic_cast<MATName*>(children.at(2).get());
  if (element == nullptr) VORLIX_THROW(QZAPIException("Element is not of type MATName."));
  element->updateName(name);
}

// The order flags, dimensions, name is fixed by the format, and renameMatrix counts on it to find
// the name.
void appendMatrixHeader(std::vector<std::shared_ptr<MATBase>>& children, MATArrayType_enum type, bool complex,
                        bool logical, uint64_t rows, uint64_t columns, const std::string& name) {
  children.push_back(std::make_shared<MATFlags>(type, complex, false, logical));
  children.push_back(std::make_shared<MATDimension>(rows, columns));
  children.push_back(std::make_shared<MATName>(name));
}

// An empty vector counts as all zero, which gives an empty double part a byte-typed tag with a
// count of 0. NaN compares unequal to zero and so keeps a part at full width.
template <class T>
bool allZero(const std::vector<T>& values) {
  return std::all_of(values.begin(), values.end(), [](T value) { return value == T(0); });
}

}  // namespace

const char* matDataTypeName(uint32_t type) noexcept {
  switch (type) {
    case miINT8: return "miINT8";
    case miUINT8: return "miUINT8";
    case miINT16: return "miINT16";
    case miUINT16: return "miUINT16";
    case miINT32: return "miINT32";
    case miUINT32: return "miUINT32";
    case miSINGLE: return "miSINGLE";
    case miDOUBLE: return "miDOUBLE";
    case miINT64: return "miINT64";
    case miUINT64: return "miUINT64";
    case miMATRIX: return "miMATRIX";
    case miCOMPRESSED: return "miCOMPRESSED";
    case miUTF8: return "miUTF8";
    case miUTF16: return "miUTF16";
    case miUTF32: return "miUTF32";
    default: return "Illegal type";
  }
}

// Used while composing exception texts, so an unknown number gives a string here too instead of a
// second exception.
const char* matArrayTypeName(uint32_t type) noexcept {
  switch (type) {
    case mxCELL_CLASS: return "mxCELL_CLASS";
    case mxSTRUCT_CLASS: return "mxSTRUCT_CLASS";
    case mxOBJECT_CLASS: return "mxOBJECT_CLASS";
    case mxCHAR_CLASS: return "mxCHAR_CLASS";
    case mxSPARSE_CLASS: return "mxSPARSE_CLASS";
    case mxDOUBLE_CLASS: return "mxDOUBLE_CLASS";
    case mxSINGLE_CLASS: return "mxSINGLE_CLASS";
    case mxINT8_CLASS: return "mxINT8_CLASS";
    case mxUINT8_CLASS: return "mxUINT8_CLASS";
    case mxINT16_CLASS: return "mxINT16_CLASS";
    case mxUINT16_CLASS: return "mxUINT16_CLASS";
    case mxINT32_CLASS: return "mxINT32_CLASS";
    case mxUINT32_CLASS: return "mxUINT32_CLASS";
    case mxINT64_CLASS: return "mxINT64_CLASS";
    case mxUINT64_CLASS: return "mxUINT64_CLASS";
    default: return "Illegal type";
  }
}

// ---- MATTag -------------------------------------------------------------------

MATTag MATTag::small(uint32_t type, uint32_t bytes, uint32_t data) {
  // A small tag carries its value in its own second word, and no data follows it. Its count is
  // final from here on, because updateSizeBelow leaves compressed tags alone.
  MATTag tag(type, bytes);
  tag.compressed = true;
  tag.smallData = data;
  return tag;
}

// Types whose values have no fixed width here, such as miMATRIX or the UTF types, end in the
// exception.
uint64_t MATTag::valueSize() const {
  switch (type) {
    case miINT8:
    case miUINT8: return 1;
    case miINT16:
    case miUINT16: return 2;
    case miINT32:
    case miUINT32:
    case miSINGLE: return 4;
    case miDOUBLE:
    case miINT64:
    case miUINT64: return 8;
    default: VORLIX_THROW(QZException("Not supported data type for numeric element."));
  }
}

void MATTag::serialize(std::ostream& stream) const {
  if (compressed) {
    // The small form packs the count into the upper 16 bits and the type into the lower 16, so a
    // count of 4 appears as 0x0004 in the upper half. Both forms take 8 bytes, which is why the
    // size sums add 8 for a tag of either kind.
    writeU32(stream, (bytes << 16) | (type & 0xFFFFu));
    writeU32(stream, smallData);
  } else {
    writeU32(stream, type);
    writeU32(stream, bytes);
  }
}

// ---- MATBase ------------------------------------------------------------------

MATBase::~MATBase() = default;

// By default an element is written whole; MATStruct overrides this to leave out its own header.
void MATBase::serializeFields(std::ostream& stream) const { serialize(stream); }

// Elements without a name ignore a rename. clearNestedNames relies on this, as it also reaches
// flags and dimensions.
void MATBase::updateName(const std::string&) {}

void MATBase::serializeTagAndChildren(std::ostream& stream) const {
  tag.serialize(stream);
  for (const auto& child : children) child->serialize(stream);
}

// Computes the size on disk without changing a tag, so it can be called before updateSize. With 13
// data bytes and no children the result is 8 + 13 = 21, rounded up to 24.
uint64_t MATBase::encodedSize() const {
  uint64_t size = 8 + dataSize();
  for (const auto& child : children) size += child->encodedSize();
  return roundUp8(size);
}

// The outermost element may be written without its own tag; the size limit then applies to the
// elements below it but not to their sum.
uint64_t MATBase::updateSize() { return updateSizeBelow(serializesOwnTag()); }

uint64_t MATBase::updateSizeBelow(bool ownTagWritten) {
  // Sizes are summed in 64 bits: a count that does not fit its 32-bit tag would
  // make readers misplace every following element, so such a tree is refused.
  uint64_t total = dataSize();
  // The child's tag gets its unrounded total, while the parent adds tag and alignment: a child
  // returning 5 has 5 in its tag and adds 16 here. Children are written with their tags, hence the
  // argument true.
  for (const auto& child : children) total += roundUp8(8 + child->updateSizeBelow(true));
  if (!tag.compressed) {
    if (total > kMaxTagBytes && ownTagWritten) {
      VORLIX_THROW(QZException("MAT element of " + std::to_string(total) +
                               " bytes exceeds the format's limit of 4294967295 bytes."));
    }
    // The count is clamped only when this tag is not going to be written; the returned total stays
    // exact.
    tag.bytes = static_cast<uint32_t>(std::min(total, kMaxTagBytes));
  }
  return total;
}

// A MATName lies one level below the matrix it names, so a matrix at depth 2 already loses its
// name through its child at depth 3, while one at depth 1 keeps it. Shorter names change sizes, so
// call this before updateSize.
void MATBase::clearNestedNames(uint64_t depth) {
  for (const auto& child : children) child->clearNestedNames(depth + 1);
  if (depth > 2) updateName(std::string());
}

// ---- Sub-elements -------------------------------------------------------------

MATFlags::MATFlags() : MATBase(MATTag(miUINT32, 0)) {}

MATFlags::MATFlags(MATArrayType_enum type, bool complex, bool global, bool logical)
    : MATBase(MATTag(miUINT32, 0)), complex(complex), global(global), logical(logical) {
  // The low byte holds the array class, and three bits of the next byte mark complex, global and
  // logical: a complex array has its class plus 0x800.
  flags = static_cast<uint32_t>(type) & 0xFFu;
  if (complex) flags |= 0x800u;
  if (global) flags |= 0x400u;
  if (logical) flags |= 0x200u;
}

void MATFlags::serialize(std::ostream& stream) const {
  tag.serialize(stream);
  // Two words make 8 bytes, so no padding follows.
  writeU32(stream, flags);
  writeU32(stream, reserved);
}

MATDimension::MATDimension() : MATBase(MATTag(miINT32, 0)) {}

MATDimension::MATDimension(uint64_t rows, uint64_t columns) : MATBase(MATTag(miINT32, 0)) {
  // Checked before the narrowing below, where 2147483648 rows would turn into a negative
  // dimension.
  for (uint64_t count : {rows, columns}) {
    if (count > kMaxDimension) {
      VORLIX_THROW(QZException("MAT array dimension " + std::to_string(count) +
                               " exceeds the format's limit of 2147483647."));
    }
  }
  this->rows = static_cast<int32_t>(rows);
  this->columns = static_cast<int32_t>(columns);
}

void MATDimension::serialize(std::ostream& stream) const {
  tag.serialize(stream);
  writeBytes(stream, &rows, 4);
  writeBytes(stream, &columns, 4);
}

MATName::MATName() : MATBase(MATTag(miINT8, 0)) {}

MATName::MATName(std::string name) : MATBase(MATTag(miINT8, 0)) { updateName(name); }

// MATLAB names cannot contain dots, so "demods.0.x" becomes "demods_0_x". The padding follows the
// new length, here 6 for 10 characters, but the tag's count does not: run updateSize after a
// rename.
void MATName::updateName(const std::string& name) {
  this->name = name;
  std::replace(this->name.begin(), this->name.end(), '.', '_');
  padding = padding8(this->name.size());
}

void MATName::serialize(std::ostream& stream) const {
  tag.serialize(stream);
  writeBytes(stream, name.data(), name.size());
  writeZeros(stream, padding);
}

MATFieldNameLength::MATFieldNameLength() : MATFieldNameLength(0) {}

// The published format gives this tag the type miINT32; readers such as libmatio
// find no fields when it has another.
MATFieldNameLength::MATFieldNameLength(uint32_t length)
    : MATBase(MATTag::small(miINT32, 4, length)), length(length) {}

// The length sits in the small tag itself, so nothing else is written.
void MATFieldNameLength::serialize(std::ostream& stream) const { tag.serialize(stream); }

MATFieldNames::MATFieldNames(uint64_t length) : MATBase(MATTag(miINT8, 0)), length(length) {}

MATFieldNames::MATFieldNames(uint64_t length, const std::vector<std::string>& names)
    : MATBase(MATTag(miINT8, 0)), names(names), length(length), padding(padding8(length * names.size())) {}

void MATFieldNames::serialize(std::ostream& stream) const {
  tag.serialize(stream);
  // Readers find a name by its position, so each one fills exactly `length` bytes. With length 7,
  // "header" gets one zero and "time" three; together that is 14 bytes, and the padding adds 2.
  for (const auto& name : names) {
    const uint64_t n = std::min<uint64_t>(name.size(), length);
    writeBytes(stream, name.data(), n);
    writeZeros(stream, length - n);
  }
  writeZeros(stream, padding);
}

// ---- MATNumeric ---------------------------------------------------------------

template <class T>
MATNumeric<T>::MATNumeric(const MATTag& tag) : MATBase(tag) {}

template <class T>
void MATNumeric<T>::serialize(std::ostream& stream) const {
  tag.serialize(stream);
  if (tag.compressed) return;
  // Taking the smaller count keeps the write from reading past the end of the vector.
  writeBytes(stream, data.data(), std::min<uint64_t>(dataBytes, data.size() * sizeof(T)));
  writeZeros(stream, padding);
}

// ---- MATArray -----------------------------------------------------------------

template <class T>
MATArray<T>::MATArray() : MATBase(MATTag(miMATRIX, 0)), realTag(miUINT8, 0), imagTag(miUINT8, 0) {
  // An empty 0 x 0 array, which makeMATPlaceholder uses for cells and fields not yet set.
  appendMatrixHeader(children, mxUINT8_CLASS, false, false, 0, 0, std::string());
}

template <class T>
MATArray<T>::MATArray(const std::string& name, uint64_t rows, uint64_t columns, MATArrayType_enum type,
                      std::vector<T>&& real)
    : MATBase(MATTag(miMATRIX, 0)), real(std::move(real)) {
  // The values are already moved into the members at this point; assignMatrixData reads their
  // counts from there.
  assignMatrixData(name, rows, columns, type);
}

template <class T>
MATArray<T>::MATArray(const std::string& name, uint64_t rows, uint64_t columns, MATArrayType_enum type,
                      std::vector<T>&& real, std::vector<T>&& imag)
    : MATBase(MATTag(miMATRIX, 0)), real(std::move(real)), imag(std::move(imag)) {
  assignMatrixData(name, rows, columns, type);
}

template <class T>
MATArray<T>::MATArray(const std::string& name, T value)
  requires(std::is_same_v<T, uint8_t> || std::is_same_v<T, uint32_t>)
    : MATBase(MATTag(miMATRIX, 0)), imagTag(miUINT8, 0) {
  constexpr bool byte = std::is_same_v<T, uint8_t>;
  appendMatrixHeader(children, byte ? mxUINT8_CLASS : mxUINT32_CLASS, false, false, 1, 1, name);
  // A single value of 1 or 4 bytes fits into the tag, so the whole real part takes 8 bytes.
  realTag = MATTag::small(byte ? miUINT8 : miUINT32, sizeof(T), value);
}

template <class T>
MATArray<T>::MATArray(const MATFlags& flags)
    : MATBase(MATTag(miMATRIX, 0)), complex(flags.complex), realTag(miUINT8, 0), imagTag(miUINT8, 0) {
  children.push_back(std::make_shared<MATFlags>(flags));
}

template <class T>
void MATArray<T>::assignMatrixData(const std::string& name, uint64_t rows, uint64_t columns,
                                   MATArrayType_enum type) {
  // An empty imaginary vector makes a real array, whichever constructor was called. This must be
  // settled before the flags are built from it.
  complex = !imag.empty();
  assignParts(type);
  appendMatrixHeader(children, type, complex, false, rows, columns, name);
}

template <class T>
void MATArray<T>::assignParts(MATArrayType_enum type) {
  const PartType part = partTypeOf(type);
  // Byte counts come from the class and the values from T, so the widths must agree: doubles under
  // mxSINGLE_CLASS, 4 against 8 bytes, are refused.
  if (part.width != sizeof(T)) {
    VORLIX_THROW(QZException(std::string("MAT class ") + matArrayTypeName(type) +
                             " does not match values of " + std::to_string(sizeof(T)) + " bytes."));
  }
  realBytes = real.size() * part.width;
  imagBytes = imag.size() * part.width;
  // The cast may narrow, but realBytes keeps 64 bits, and updateSizeBelow sums those when it
  // checks the array's size.
  realTag = MATTag(part.dataType, static_cast<uint32_t>(realBytes));
  imagTag = MATTag(part.dataType, static_cast<uint32_t>(imagBytes));
  if (part.dataType == miDOUBLE) {
    // A part of zeros only is written as one zero byte per value.
    if (allZero(real)) {
      // Ten zeros shrink from 80 bytes to 10. The flags still give the class as double, so the
      // array keeps its type for readers.
      realBytes = real.size();
      realTag = MATTag(miUINT8, static_cast<uint32_t>(realBytes));
    }
    if (allZero(imag)) {
      imagBytes = imag.size();
      imagTag = MATTag(miUINT8, static_cast<uint32_t>(imagBytes));
    }
  }
  // Padding is taken last because the compaction above changes the counts: 80 bytes need none, but
  // 10 need 6.
  realPadding = padding8(realBytes);
  imagPadding = padding8(imagBytes);
}

// Has to match what writePart emits, 8 bytes of tag plus values and padding for each part, or the
// count in the enclosing tag would be off.
template <class T>
uint64_t MATArray<T>::dataSize() const {
  uint64_t size = realBytes + realPadding + 8;
  if (complex) size += imagBytes + imagPadding + 8;
  return size;
}

namespace {

template <class T>
void writePart(std::ostream& stream, const MATTag& tag, const std::vector<T>& values, uint64_t bytes,
               uint64_t padding) {
  tag.serialize(stream);
  if (tag.compressed) return;
  // A byte-typed tag over wider values can only come from the zero compaction in assignParts; the
  // vector still holds full-width values, so zeros are written instead of its contents.
  if (tag.type == miUINT8 && !std::is_same_v<T, uint8_t> && !std::is_same_v<T, int8_t>) {
    writeZeros(stream, bytes);  // a zero-compacted double part
  } else {
    writeBytes(stream, values.data(), std::min<uint64_t>(bytes, values.size() * sizeof(T)));
  }
  writeZeros(stream, padding);
}

}  // namespace

template <class T>
void MATArray<T>::serialize(std::ostream& stream) const {
  serializeTagAndChildren(stream);
  writePart(stream, realTag, real, realBytes, realPadding);
  if (complex) writePart(stream, imagTag, imag, imagBytes, imagPadding);
}

template <class T>
void MATArray<T>::updateName(const std::string& name) {
  renameMatrix(children, name);
}

std::shared_ptr<MATBase> makeMATPlaceholder() { return std::make_shared<MATArray<uint8_t>>(); }

// ---- MATColumn ----------------------------------------------------------------

namespace {

// Values produced per run when a column is scanned or written into a plain stream.
constexpr uint64_t kColumnRun = 8192;

}  // namespace

template <class T>
MATColumn<T>::MATColumn(uint64_t rows, uint64_t columns, MATArrayType_enum type, const void* source,
                        MATValueSource<T> real, MATValueSource<T> imag)
    : MATBase(MATTag(miMATRIX, 0)) {
  const uint64_t n = rows * columns;
  real_.from = source;
  real_.n = n;
  real_.values = std::move(real);
  // As in MATArray, an empty array is real even when an imaginary source is given.
  complex_ = imag != nullptr && n > 0;
  if (complex_) {
    imag_.from = source;
    imag_.n = n;
    imag_.values = std::move(imag);
  }
  // May already read the node data to look for zeros. What it finds fixes the tag and size, so the
  // samples must be complete when the column is constructed.
  assignPart(real_, type);
  if (complex_) assignPart(imag_, type);
  appendMatrixHeader(children, type, complex_, false, rows, columns, std::string());
}

template <class T>
void MATColumn<T>::assignPart(Part& part, MATArrayType_enum type) {
  const PartType layout = partTypeOf(type);
  if (layout.width != sizeof(T)) {
    VORLIX_THROW(QZException(std::string("MAT class ") + matArrayTypeName(type) + " does not match values of " +
                             std::to_string(sizeof(T)) + " bytes."));
  }
  part.bytes = part.n * layout.width;
  part.tag = MATTag(layout.dataType, static_cast<uint32_t>(part.bytes));
  if (layout.dataType == miDOUBLE) {
    // As MATArray: a part of zeros only is written as one zero byte per value.
    // The scan stops at the first value that is not zero.
    part.zeros = true;
    std::vector<T> run(std::min(part.n, kColumnRun));
    // 20000 values are scanned in runs of 8192, 8192 and 3616. With no values the loop does not
    // run, and the part stays marked as zeros and is written as a bare tag.
    for (uint64_t first = 0; first < part.n && part.zeros; first += kColumnRun) {
      const uint64_t count = std::min(kColumnRun, part.n - first);
      part.values(first, count, run.data());
      part.zeros = std::all_of(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(count),
                               [](T value) { return value == T(0); });
    }
    if (part.zeros) {
      part.bytes = part.n;
      part.tag = MATTag(miUINT8, static_cast<uint32_t>(part.bytes));
    }
  }
  part.padding = padding8(part.bytes);
}

// Produces all values at once at full width, also for a part that is written compacted.
template <class T>
std::vector<T> MATColumn<T>::realValues() const {
  std::vector<T> values(real_.n);
  if (real_.n > 0) real_.values(0, real_.n, values.data());
  return values;
}

template <class T>
uint64_t MATColumn<T>::dataSize() const {
  uint64_t size = real_.bytes + real_.padding + 8;
  if (complex_) size += imag_.bytes + imag_.padding + 8;
  return size;
}

template <class T>
void MATColumn<T>::writePart(std::ostream& stream, const Part& part) const {
  part.tag.serialize(stream);
  // Tested before the sink, so a compacted part is written directly and never deferred.
  if (part.zeros) {
    writeZeros(stream, part.bytes);
  } else if (auto* sink = dynamic_cast<MATDeferringSink*>(stream.rdbuf())) {
    // A deferring stream buffer is handed the part's description in place of its values, while tag
    // and padding still pass through the stream in their usual order.
    sink->defer(part);
  } else {
    // A plain stream gets the values through one reused buffer, so even a huge column needs memory
    // for at most 8192 values.
    std::vector<T> run(std::min(part.n, kColumnRun));
    for (uint64_t first = 0; first < part.n; first += kColumnRun) {
      const uint64_t count = std::min(kColumnRun, part.n - first);
      part.values(first, count, run.data());
      writeBytes(stream, run.data(), count * sizeof(T));
    }
  }
  writeZeros(stream, part.padding);
}

template <class T>
void MATColumn<T>::serialize(std::ostream& stream) const {
  serializeTagAndChildren(stream);
  writePart(stream, real_);
  if (complex_) writePart(stream, imag_);
}

template <class T>
void MATColumn<T>::deserialize(std::istream&) {
  VORLIX_THROW(QZException("MAT columns of node data are written only."));
}

template <class T>
void MATColumn<T>::updateName(const std::string& name) {
  renameMatrix(children, name);
}

// ---- Logical and character arrays ---------------------------------------------

MATLogicArray<bool>::MATLogicArray(const std::string& name, bool value)
    : MATBase(MATTag(miMATRIX, 0)), dataTag(MATTag::small(miUINT8, 1, value ? 1u : 0u)) {
  // MAT files have no class of their own for logicals: they are byte arrays with the logical bit
  // set. The single value sits in dataTag.
  appendMatrixHeader(children, mxUINT8_CLASS, false, true, 1, 1, name);
}

MATLogicArray<bool>::MATLogicArray(const MATFlags& flags)
    : MATBase(MATTag(miMATRIX, 0)), dataTag(miUINT8, 0) {
  children.push_back(std::make_shared<MATFlags>(flags));
}

void MATLogicArray<bool>::serialize(std::ostream& stream) const {
  serializeTagAndChildren(stream);
  writePart(stream, dataTag, data, dataBytes, padding);
}

void MATLogicArray<bool>::updateName(const std::string& name) { renameMatrix(children, name); }

MATString::MATString() : MATBase(MATTag(miMATRIX, 0)), dataTag(miUINT16, 0) {
  children.push_back(std::make_shared<MATFlags>(mxCHAR_CLASS, false, false, false));
}

MATString::MATString(const std::string& name, const std::string& text) : MATBase(MATTag(miMATRIX, 0)) {
  // The column count is the number of bytes in the text, each stored as one 16-bit unit: "abc" is
  // 1 x 3 with 6 data bytes and 2 of padding.
  appendMatrixHeader(children, mxCHAR_CLASS, false, false, 1, text.size(), name);
  data.reserve(text.size());
  for (char c : text) {
    data.push_back(static_cast<uint16_t>(static_cast<int16_t>(static_cast<signed char>(c))));
  }
  dataBytes = 2 * data.size();
  dataTag = MATTag(miUINT16, static_cast<uint32_t>(dataBytes));
  padding = padding8(dataBytes);
}

void MATString::serialize(std::ostream& stream) const {
  serializeTagAndChildren(stream);
  writePart(stream, dataTag, data, dataBytes, padding);
}

void MATString::updateName(const std::string& name) { renameMatrix(children, name); }

// ---- Cells and structures -----------------------------------------------------

MATCell::MATCell(const std::string& name, uint64_t rows, uint64_t columns)
    : MATBase(MATTag(miMATRIX, 0)), rows(rows), columns(columns), headerCount(3) {
  appendMatrixHeader(children, mxCELL_CLASS, false, false, rows, columns, name);
  // The empty slots all share one placeholder object, so replace the pointer in a slot and do not
  // modify the element it points to.
  children.resize(headerCount + rows * columns, makeMATPlaceholder());
}

MATCell::MATCell(const MATFlags& flags) : MATBase(MATTag(miMATRIX, 0)), headerCount(1) {
  children.push_back(std::make_shared<MATFlags>(flags));
}

void MATCell::serialize(std::ostream& stream) const { serializeTagAndChildren(stream); }

void MATCell::updateName(const std::string& name) { renameMatrix(children, name); }

MATStruct::MATStruct(const std::string& name, uint64_t rows, uint64_t columns, uint64_t fieldCount,
                     const char* const* names)
    : MATBase(MATTag(miMATRIX, 0)), rows(rows), columns(columns), fieldCount(fieldCount) {
  // Copies the names into strings of its own; `names` must hold at least fieldCount pointers.
  fieldNames.assign(names, names + fieldCount);
  build(name);
}

MATStruct::MATStruct(const std::string& name, uint64_t rows, uint64_t columns,
                     const std::vector<std::string>& names)
    : MATBase(MATTag(miMATRIX, 0)),
      rows(rows),
      columns(columns),
      fieldCount(names.size()),
      fieldNames(names) {
  build(name);
}

MATStruct::MATStruct(const MATFlags& flags) : MATBase(MATTag(miMATRIX, 0)), headerCount(1) {
  children.push_back(std::make_shared<MATFlags>(flags));
}

void MATStruct::build(const std::string& name) {
  appendMatrixHeader(children, mxSTRUCT_CLASS, false, false, rows, columns, name);
  uint64_t longest = 0;
  for (const auto& field : fieldNames) longest = std::max<uint64_t>(longest, field.size());
  // The extra byte keeps a terminating zero after the longest name: "header" and "time" give 7.
  // The stored names and the length element must use the same value.
  const uint64_t length = longest + 1;
  children.push_back(std::make_shared<MATFieldNameLength>(static_cast<uint32_t>(length)));
  children.push_back(std::make_shared<MATFieldNames>(length, fieldNames));
  // Flags, dimensions, name, name length and field names come first; setField and serializeFields
  // use this count to find the first field.
  headerCount = 5;
  children.resize(headerCount + rows * columns * fieldCount, makeMATPlaceholder());
}

void MATStruct::setField(uint64_t row, uint64_t column, uint64_t field,
                         const std::shared_ptr<MATBase>& element) {
  // Checked per index, because a column or field that is too large could still compute a valid
  // position belonging to another field.
  if (row >= rows || column >= columns || field >= fieldCount) {
    throw std::out_of_range("MATStruct::setField: element (" + std::to_string(row) + ", " +
                            std::to_string(column) + ") field " + std::to_string(field) +
                            " is outside the structure.");
  }
  if (!element) VORLIX_THROW(QZException("MAT structure field without an element."));
  // The fields of one element lie next to each other. In a 1 x 3 structure with 2 fields, column 2
  // and field 1 give (0 * 3 + 2) * 2 + 5 + 1 = 10, the last of 11 children.
  const uint64_t index = (row * columns + column) * fieldCount + headerCount + field;
  children.at(index) = element;
  // Renames the passed object itself, so an element placed in two fields ends up with the name of
  // the later one.
  element->updateName(fieldNames[field]);
}

void MATStruct::serialize(std::ostream& stream) const { serializeTagAndChildren(stream); }

void MATStruct::serializeFields(std::ostream& stream) const {
  if (serializesOwnTag()) {
    serialize(stream);
    return;
  }
  // Without its own tag the structure dissolves: header children are skipped, and each field is
  // written as a separate element under the name setField gave it.
  for (uint64_t i = headerCount; i < children.size(); ++i) children[i]->serialize(stream);
}

void MATStruct::updateName(const std::string& name) { renameMatrix(children, name); }

// The template members are defined in this source file, so other units can link only against the
// value types instantiated here.
template class MATNumeric<int8_t>;
template class MATNumeric<uint8_t>;
template class MATNumeric<int16_t>;
template class MATNumeric<uint16_t>;
template class MATNumeric<int32_t>;
template class MATNumeric<uint32_t>;
template class MATNumeric<float>;
template class MATNumeric<double>;
template class MATNumeric<int64_t>;
template class MATNumeric<uint64_t>;

// A further value type needs an entry here, a class in partTypeOf and a branch in matClassOf.
template class MATArray<int8_t>;
template class MATArray<uint8_t>;
template class MATArray<int16_t>;
template class MATArray<uint16_t>;
template class MATArray<int32_t>;
template class MATArray<uint32_t>;
template class MATArray<float>;
template class MATArray<double>;
template class MATArray<int64_t>;
template class MATArray<uint64_t>;

// fieldColumn and valuesColumn in mat_build.h create columns from other units; this list covers
// the same types as matClassOf.
template class MATColumn<int8_t>;
template class MATColumn<uint8_t>;
template class MATColumn<int16_t>;
template class MATColumn<uint16_t>;
template class MATColumn<int32_t>;
template class MATColumn<uint32_t>;
template class MATColumn<float>;
template class MATColumn<double>;
template class MATColumn<int64_t>;
template class MATColumn<uint64_t>;

}  // namespace vorlix
