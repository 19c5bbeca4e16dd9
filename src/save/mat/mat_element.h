// The element model of MAT-file Level 5 files: one object per data element, a
// matrix (numeric, logical, character, cell or structure array) holding its
// sub-elements (array flags, dimensions, name, field names, contents) as children.
//
// Writing: builders create elements, place them into cells and structures, then the
// file writer runs clearNestedNames(0) and updateSize() on the root and writes it
// with serializeFields(). Reading: readElement (mat_reader.h) creates the same
// classes from a stream and fills them through deserialize().
//
// A tree is built, written or read and released by one thread; nothing here locks.
// All multi-byte values are little-endian.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace vorlix {

// Data type codes: the type of a tag.
enum MATDataType_enum : uint32_t {
  miINT8 = 1,
  miUINT8 = 2,
  miINT16 = 3,
  miUINT16 = 4,
  miINT32 = 5,
  miUINT32 = 6,
  miSINGLE = 7,
  miDOUBLE = 9,
  miINT64 = 12,
  miUINT64 = 13,
  miMATRIX = 14,
  miCOMPRESSED = 15,
  miUTF8 = 16,
  miUTF16 = 17,
  miUTF32 = 18,
};

// Array class codes: the low byte of the array flags.
enum MATArrayType_enum : uint32_t {
  mxCELL_CLASS = 1,
  mxSTRUCT_CLASS = 2,
  mxOBJECT_CLASS = 3,
  mxCHAR_CLASS = 4,
  mxSPARSE_CLASS = 5,
  mxDOUBLE_CLASS = 6,
  mxSINGLE_CLASS = 7,
  mxINT8_CLASS = 8,
  mxUINT8_CLASS = 9,
  mxINT16_CLASS = 10,
  mxUINT16_CLASS = 11,
  mxINT32_CLASS = 12,
  mxUINT32_CLASS = 13,
  mxINT64_CLASS = 14,
  mxUINT64_CLASS = 15,
};

// "miUINT32" and the like; "Illegal type" for an unknown code.
const char* matDataTypeName(uint32_t type) noexcept;
// "mxDOUBLE_CLASS" and the like; "Illegal type" for an unknown code.
const char* matArrayTypeName(uint32_t type) noexcept;

// The 8-byte tag of one data element. In the normal form `bytes` data bytes follow
// the tag (then zero padding to a multiple of 8); in the small form (`compressed`
// set) up to 4 data bytes sit in the tag itself, held in `smallData`.
struct MATTag {
  uint32_t type = miDOUBLE;
  uint32_t bytes = 0;
  bool compressed = false;
  uint32_t smallData = 0;

  MATTag() = default;
  MATTag(uint32_t type, uint32_t bytes) : type(type), bytes(bytes) {}
  // Small form: `bytes` (1 to 4) data bytes held little-endian in `data`.
  static MATTag small(uint32_t type, uint32_t bytes, uint32_t data);

  // Width of one value of the tag's type. Throws QZException "Not supported data
  // type for numeric element." for a type that has none.
  uint64_t valueSize() const;

  void serialize(std::ostream& stream) const;
  // Reads 8 bytes and logs the tag at status level. Throws QZException when the
  // stream ends early or a small-form tag claims more than 4 bytes.
  void deserialize(std::istream& stream);
};

// Abstract base of every element.
class MATBase {
 public:
  MATTag tag;
  // The sub-elements in writing order. Cell and structure builders assign entries by index.
  std::vector<std::shared_ptr<MATBase>> children;

  // Bytes the element writes after its own tag and its children, its own closing
  // padding not counted.
  virtual uint64_t dataSize() const = 0;
  virtual ~MATBase();
  // Writes the element with its children. Stream failures are the stream's.
  virtual void serialize(std::ostream& stream) const = 0;
  // Reads the element's contents; throws QZException when the data are corrupt,
  // claim more bytes than the enclosing element holds or end early.
  virtual void deserialize(std::istream& stream) = 0;
  // Writes the element as the content of a file (MATStruct writes a 1 x 1
  // structure as its field values).
  virtual void serializeFields(std::ostream& stream) const;
  // Gives the element a new name; nothing for elements without a name.
  virtual void updateName(const std::string& name);
  // Whether serializeFields writes the element's own tag (and so its byte count).
  virtual bool serializesOwnTag() const { return true; }

  // Total length of the element when written, padding included.
  uint64_t encodedSize() const;
  // Sets the byte counts of this element and of every element below it and returns
  // this element's count. Throws QZException when a count that is written does not
  // fit the format's 32 bits (a tree of more than 4 GiB), before anything is written.
  uint64_t updateSize();
  // Empties the names of all elements below the given depth + 2 (called with 0 on
  // the root: only the root and its children keep their names).
  void clearNestedNames(uint64_t depth);

 protected:
  MATBase() = default;
  explicit MATBase(MATTag tag) : tag(tag) {}
  MATBase(const MATBase&) = default;
  // Writes the tag and then every child.
  void serializeTagAndChildren(std::ostream& stream) const;

 private:
  uint64_t updateSizeBelow(bool ownTagWritten);
};

// Array flags sub-element.
class MATFlags final : public MATBase {
 public:
  uint32_t flags = 0;
  uint32_t reserved = 0;
  bool complex = false;
  bool global = false;
  bool logical = false;

  MATFlags();
  MATFlags(MATArrayType_enum type, bool complex, bool global, bool logical);
  MATFlags(const MATFlags&) = default;

  uint32_t arrayClass() const noexcept { return flags & 0xFFu; }

  uint64_t dataSize() const override { return 8; }
  void serialize(std::ostream& stream) const override;
  // Reads the tag (which must announce 8 bytes) and the two words.
  void deserialize(std::istream& stream) override;
};

// Dimensions sub-element; every element of this model is two-dimensional.
class MATDimension final : public MATBase {
 public:
  int32_t rows = 0;
  int32_t columns = 0;

  MATDimension();
  // Throws QZException when a count exceeds 2147483647, the format's limit.
  MATDimension(uint64_t rows, uint64_t columns);

  uint64_t dataSize() const override { return 8; }
  void serialize(std::ostream& stream) const override;
  // Refuses negative dimensions and arrays of more than two dimensions.
  void deserialize(std::istream& stream) override;
};

// Array name sub-element.
class MATName final : public MATBase {
 public:
  std::string name;
  uint64_t padding = 0;

  MATName();
  // Stores the name with every '.' replaced by '_'.
  explicit MATName(std::string name);

  uint64_t dataSize() const override { return name.size(); }
  void serialize(std::ostream& stream) const override;
  void deserialize(std::istream& stream) override;
  void updateName(const std::string& name) override;
};

// Structure field name length: the width of one field-name slot, in a small tag of
// type miINT32 (read from any 4-byte integer type).
class MATFieldNameLength final : public MATBase {
 public:
  uint32_t length = 0;

  MATFieldNameLength();
  explicit MATFieldNameLength(uint32_t length);

  uint64_t dataSize() const override { return 0; }
  void serialize(std::ostream& stream) const override;
  // Throws QZException for a length of 0 or a tag without a value.
  void deserialize(std::istream& stream) override;
};

// Structure field names, each in a slot of `length` bytes.
class MATFieldNames final : public MATBase {
 public:
  std::vector<std::string> names;
  uint64_t length = 0;
  uint64_t padding = 0;

  // For reading: deserialize needs `length` set first.
  explicit MATFieldNames(uint64_t length);
  MATFieldNames(uint64_t length, const std::vector<std::string>& names);

  uint64_t dataSize() const override { return names.size() * length; }
  void serialize(std::ostream& stream) const override;
  void deserialize(std::istream& stream) override;
};

// A bare numeric data element that is not a matrix (met only when reading).
// T: int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, float, double, int64_t, uint64_t.
template <class T>
class MATNumeric final : public MATBase {
 public:
  std::vector<T> data;
  uint64_t dataBytes = 0;
  uint64_t padding = 0;

  // The element of a tag already read; readData() then reads its values.
  explicit MATNumeric(const MATTag& tag);

  uint64_t dataSize() const override { return dataBytes; }
  void serialize(std::ostream& stream) const override;
  // Reads the tag, then the values. The tag's type must have the width of T.
  void deserialize(std::istream& stream) override;
  // Reads the values that the tag already held announces.
  void readData(std::istream& stream);
};

// Numeric matrix. Values are held in column-major order (element (r, c) of a
// rows x columns array at index c * rows + r) and written as held.
// T: int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, float, double, int64_t, uint64_t.
template <class T>
class MATArray final : public MATBase {
 public:
  bool complex = false;
  MATTag realTag;
  MATTag imagTag;
  std::vector<T> real;
  std::vector<T> imag;
  uint64_t realBytes = 0;
  uint64_t imagBytes = 0;
  uint64_t realPadding = 0;
  uint64_t imagPadding = 0;

  // The empty placeholder: a 0 x 0 uint8 array with an empty name (for every T).
  MATArray();
  // Takes the values over and completes the array with assignMatrixData.
  MATArray(const std::string& name, uint64_t rows, uint64_t columns, MATArrayType_enum type,
           std::vector<T>&& real);
  // Complex array; marked complex when the imaginary part holds values.
  MATArray(const std::string& name, uint64_t rows, uint64_t columns, MATArrayType_enum type,
           std::vector<T>&& real, std::vector<T>&& imag);
  // 1 x 1 scalar with the value in a small tag.
  MATArray(const std::string& name, T value)
    requires(std::is_same_v<T, uint8_t> || std::is_same_v<T, uint32_t>);
  // For reading: children hold a copy of the flags, complex taken from them.
  explicit MATArray(const MATFlags& flags);

  // Completes an array whose values are set and whose children list is empty: adds
  // flags, dimensions and name and works out the part tags, a double part whose
  // values are all zero being written as one zero byte per value. Throws
  // QZException "Not supported data type for matrix." for a non-numeric class.
  void assignMatrixData(const std::string& name, uint64_t rows, uint64_t columns, MATArrayType_enum type);

  uint64_t dataSize() const override;
  void serialize(std::ostream& stream) const override;
  void deserialize(std::istream& stream) override;
  void updateName(const std::string& name) override;

 private:
  // Works out the part tags, byte counts and padding from the values and the class.
  void assignParts(MATArrayType_enum type);
};

// The empty placeholder of unset cells and structure fields.
std::shared_ptr<MATBase> makeMATPlaceholder();

// Produces the values [first, first + count) of an array, in the array's
// column-major order, into `out`.
template <class T>
using MATValueSource = std::function<void(uint64_t first, uint64_t count, T* out)>;

// One part (real or imaginary) of a MATColumn as a writer that takes the part's
// values later sees it: the node data its values are read from, and how to
// produce them as bytes.
class MATDeferredPart {
 public:
  virtual ~MATDeferredPart() = default;
  // The memory the values are read from; parts of one source are produced
  // together in one pass over it.
  virtual const void* source() const noexcept = 0;
  virtual uint64_t count() const noexcept = 0;
  // Bytes per value.
  virtual uint64_t width() const noexcept = 0;
  virtual void fill(uint64_t first, uint64_t count, void* out) const = 0;
};

// A stream buffer that takes the values of a part later (the MAT file writer's):
// it leaves room for the part's count x width bytes at its current position.
// The part must outlive the buffer's writing.
class MATDeferringSink {
 public:
  virtual ~MATDeferringSink() = default;
  virtual void defer(const MATDeferredPart& part) = 0;
};

// A numeric matrix whose values are read from node data when it is written, so
// no copy of them is held: it writes the same bytes as a MATArray of the same
// values (a double part of zeros only as one zero byte per value). Into a
// MATDeferringSink the values go later, else straight into the stream in runs.
// The node data must stay unchanged until the element is written.
template <class T>
class MATColumn final : public MATBase {
 public:
  // `source` is the memory the values come from (the chunk's samples); a
  // complex array has an imaginary part (`imag`), marked complex when it holds
  // values. Throws QZException when a dimension exceeds the format's limit.
  MATColumn(uint64_t rows, uint64_t columns, MATArrayType_enum type, const void* source, MATValueSource<T> real,
            MATValueSource<T> imag = nullptr);

  // The real values, produced now.
  std::vector<T> realValues() const;

  uint64_t dataSize() const override;
  void serialize(std::ostream& stream) const override;
  // Throws QZException: a column is written only.
  void deserialize(std::istream& stream) override;
  void updateName(const std::string& name) override;

 private:
  struct Part final : MATDeferredPart {
    const void* from = nullptr;
    uint64_t n = 0;
    MATValueSource<T> values;
    MATTag tag;
    uint64_t bytes = 0;
    uint64_t padding = 0;
    bool zeros = false;

    const void* source() const noexcept override { return from; }
    uint64_t count() const noexcept override { return n; }
    uint64_t width() const noexcept override { return sizeof(T); }
    void fill(uint64_t first, uint64_t count, void* out) const override {
      values(first, count, static_cast<T*>(out));
    }
  };
  void assignPart(Part& part, MATArrayType_enum type);
  void writePart(std::ostream& stream, const Part& part) const;

  bool complex_ = false;
  Part real_;
  Part imag_;
};

// Logical matrix; only bool is used.
template <class T>
class MATLogicArray;

template <>
class MATLogicArray<bool> final : public MATBase {
 public:
  MATTag dataTag;
  std::vector<uint8_t> data;
  uint64_t dataBytes = 0;
  uint64_t padding = 0;

  // 1 x 1 logical scalar with its byte in a small tag (flags word 0x209).
  MATLogicArray(const std::string& name, bool value);
  // For reading.
  explicit MATLogicArray(const MATFlags& flags);

  uint64_t dataSize() const override { return dataBytes + padding + 8; }
  void serialize(std::ostream& stream) const override;
  void deserialize(std::istream& stream) override;
  void updateName(const std::string& name) override;
};

// Character matrix of 16-bit units.
class MATString final : public MATBase {
 public:
  MATTag dataTag;
  std::vector<uint16_t> data;
  uint64_t dataBytes = 0;
  uint64_t padding = 0;

  // For reading: children hold flags of class mxCHAR_CLASS.
  MATString();
  // 1 x length text; each byte becomes one unit, read as a signed 8-bit number.
  MATString(const std::string& name, const std::string& text);

  uint64_t dataSize() const override { return dataBytes + padding + 8; }
  void serialize(std::ostream& stream) const override;
  void deserialize(std::istream& stream) override;
  void updateName(const std::string& name) override;
};

// Cell array: the header children, then rows x columns contents (content k is child
// headerCount + k).
class MATCell final : public MATBase {
 public:
  uint64_t rows = 0;
  uint64_t columns = 0;
  uint64_t headerCount = 0;

  // Every slot holds one shared placeholder.
  MATCell(const std::string& name, uint64_t rows, uint64_t columns);
  // For reading.
  explicit MATCell(const MATFlags& flags);

  uint64_t dataSize() const override { return 0; }
  void serialize(std::ostream& stream) const override;
  void deserialize(std::istream& stream) override;
  void updateName(const std::string& name) override;
};

// Structure array: five header children (flags, dimensions, name, field name length,
// field names), then rows x columns x fieldCount field values; the value of field f
// of element (r, c) is child (r * columns + c) * fieldCount + headerCount + f.
class MATStruct final : public MATBase {
 public:
  uint64_t rows = 0;
  uint64_t columns = 0;
  uint64_t fieldCount = 0;
  uint64_t headerCount = 0;
  std::vector<std::string> fieldNames;

  // Every field value holds one shared placeholder.
  MATStruct(const std::string& name, uint64_t rows, uint64_t columns, uint64_t fieldCount,
            const char* const* names);
  MATStruct(const std::string& name, uint64_t rows, uint64_t columns, const std::vector<std::string>& names);
  // For reading.
  explicit MATStruct(const MATFlags& flags);

  // Stores the element as field `field` of element (row, column) and renames it to
  // the field's name. Throws std::out_of_range for a position or field outside the
  // structure; nothing is changed then.
  void setField(uint64_t row, uint64_t column, uint64_t field, const std::shared_ptr<MATBase>& element);

  uint64_t dataSize() const override { return 0; }
  void serialize(std::ostream& stream) const override;
  void deserialize(std::istream& stream) override;
  // A 1 x 1 (or empty) structure writes its field values one after another, each a
  // top-level element named after its field; any other is written whole.
  void serializeFields(std::ostream& stream) const override;
  void updateName(const std::string& name) override;
  bool serializesOwnTag() const override { return rows >= 2 || columns >= 2; }

 private:
  void build(const std::string& name);
};

}  // namespace vorlix
