// The shared pieces of every chunk structure and the structures of the scalar and
// sample chunk types.
#include "save/mat/mat_interface.h"

#include "foundation/logger.h"
#include "foundation/text_utils.h"
#include "nodedata/chunk_header.h"
#include "nodedata/continuous_time.h"
#include "nodedata/core_samples.h"
#include "nodedata/sample_fields.h"
#include "save/mat/mat_build.h"
#include "save/mat/mat_element.h"

namespace vorlix {

using detail::ComplexMembers;
using detail::fieldColumn;
using detail::GridShape;
using detail::matArray;
using detail::memberStruct;
using detail::setFields;

namespace detail {

// Both vectors are handed on by move, not copied here, so the caller must not use them afterwards.
// The array gets an empty name, as the other shared pieces do.
std::shared_ptr<MATBase> matComplexArray(uint64_t rows, uint64_t columns, std::vector<double>&& real,
                                         std::vector<double>&& imag) {
  return std::make_shared<MATArray<double>>(std::string(), rows, columns, mxDOUBLE_CLASS, std::move(real),
                                            std::move(imag));
}

// Value i of the list goes to field first + i of element (0, column); with first = 1, three values
// fill fields 1, 2 and 3. Position is the sole link between a value and its field name, so a list
// must keep the order of the names the structure was built with.
void setFields(MATStruct& structure, uint64_t column, uint64_t first,
               std::initializer_list<std::shared_ptr<MATBase>> values) {
  uint64_t field = first;
  for (const auto& value : values) structure.setField(0, column, field++, value);
}

// Dimensions for n samples: the grid when its product equals n, otherwise one row. 12 samples on a
// 3 x 4 grid give 3 x 4, while 11 samples on the same grid give 1 x 11. The product of the result
// equals n on each path.
GridShape gridShape(uint32_t gridRows, uint32_t gridColumns, uint64_t n) {
  // The product is taken in 64 bits: a grid whose 32-bit product wrapped to the
  // sample count would give dimensions that disagree with the data.
  if ((gridRows != 0 || gridColumns != 0) && uint64_t{gridRows} * gridColumns == n) {
    // Also reached without samples when one side of the grid is zero: 0 x 5 has product 0, so an
    // empty chunk keeps the shape 0 x 5.
    return {gridRows, gridColumns};
  }
  // An empty chunk without a fitting grid becomes 0 x 0, not 1 x 0.
  return n == 0 ? GridShape{0, 0} : GridShape{1, n};
}

// Field 0 is the header, the columns follow from field 1, and the status, if given, comes last.
// `fields` must hold exactly those names in that order: one more than the columns, and another one
// when `status` is not null.
std::shared_ptr<MATBase> chunkStruct(std::span<const char* const> fields, const ChunkHeader& header,
                                     std::initializer_list<std::shared_ptr<MATBase>> columns,
                                     const ContinuousTime* status) {
  auto structure = matStruct(fields);
  setFields(*structure, 0, 0, {MATInterface::headerStruct(header)});
  setFields(*structure, 0, 1, columns);
  // With three columns the status lands in field 4. A null status skips statusStruct altogether,
  // so its warnings are not logged for chunk types that do not write it.
  if (status) setFields(*structure, 0, columns.size() + 1, {MATInterface::statusStruct(*status)});
  return structure;
}

}  // namespace detail

namespace {

// Paired by position with the value list in headerStruct; a change to one needs the same change in
// the other. The spelling is what appears in the saved file, such as "moduleFlags" for the member
// moduleflags.
const char* const kHeaderFields[] = {"systemtime",    "createdtimestamp", "changedtimestamp",
                                     "flags",         "moduleFlags",      "chunksizebytes",
                                     "name",          "status",           "groupindex",
                                     "color",         "activerow",        "triggernumber",
                                     "gridrows",      "gridcols",         "gridmode",
                                     "gridoperation", "griddirection",    "gridrepetitions",
                                     "gridcoldelta",  "gridcoloffset",    "gridrowdelta",
                                     "gridrowoffset", "bandwidth",        "center",
                                     "nenbw"};

// Paired by position with the value list in statusStruct.
const char* const kStatusFields[] = {"trigger",    "dataloss",         "blockloss",
                                     "ratechange", "invalidtimestamp", "mindelta"};

// Combines the grid from the chunk's header with the number of samples actually held, so a header
// that disagrees with the data falls back to one row.
template <class S>
GridShape shapeOf(const qzDataChunk<S>& chunk) {
  const ChunkHeader& header = detail::headerOf(chunk);
  return detail::gridShape(header.gridrows, header.gridcols, chunk.samples.size());
}

// The types whose MAT fields are those of their field table: "header", then one
// array per field of the field's own type, except the counter's trigger, written
// unsigned.
template <auto Member, class M>
struct MatValue {
  using type = M;
};
// Changes the element type of the written column: a trigger of -1 appears in the file as
// 4294967295.
template <>
struct MatValue<&CoreCounterSample::trigger, int32_t> {
  using type = uint32_t;
};

// Built at compile time from the field table, so the names follow the table's order. The array
// starts with "header" and null pointers; the loop then fills slots 1 up to the field count.
template <class S>
constexpr auto kHeaderAndFields = [] {
  std::array<const char*, kSampleFieldCount<S> + 1> names{"header"};
  const auto fields = sampleFieldNames<S>();
  for (size_t i = 0; i < fields.size(); ++i) names[i + 1] = fields[i];
  return names;
}();

// The accessor captures nothing, so it stays valid when the column reads the samples later, at
// writing time. The samples themselves are referred to, not copied, and must still exist then.
template <class Field, class S>
std::shared_ptr<MATBase> tableColumn(const std::vector<S>& samples, const GridShape& shape) {
  using V = typename MatValue<Field::kMember, typename Field::Value>::type;
  return fieldColumn<V>(samples, shape, [](const S& s) { return Field::of(s); });
}

// Makes one column per entry of the field table, in table order, which matches
// kHeaderAndFields<S>. No status is passed, so these structures have no "time" field.
template <class S>
std::shared_ptr<MATBase> tableStruct(const qzDataChunk<S>& chunk, const GridShape& shape) {
  // The index sequence turns the table positions into template arguments, since each column can
  // have a different value type.
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return detail::chunkStruct(kHeaderAndFields<S>, detail::headerOf(chunk),
                               {tableColumn<SampleFieldAt<S, I>>(chunk.samples, shape)...});
  }(std::make_index_sequence<kSampleFieldCount<S>>());
}

}  // namespace

std::shared_ptr<MATBase> MATInterface::scalarU8(uint8_t value) {
  return std::make_shared<MATArray<uint8_t>>(std::string(), value);
}

std::shared_ptr<MATBase> MATInterface::scalarU32(uint32_t value) {
  return std::make_shared<MATArray<uint32_t>>(std::string(), value);
}

// Holds its own copy of the value in a one-element vector, unlike the sample columns, which read
// from the chunk.
std::shared_ptr<MATBase> MATInterface::scalarDouble(double value) {
  return matArray(1, 1, std::vector<double>{value});
}

std::shared_ptr<MATBase> MATInterface::scalarU64(uint64_t value) {
  return matArray(1, 1, std::vector<uint64_t>{value});
}

// A logical array rather than a numeric one, so a reader sees the value as a truth value and not
// as uint8.
std::shared_ptr<MATBase> MATInterface::scalarBool(bool value) {
  return std::make_shared<MATLogicArray<bool>>(std::string(), value);
}

std::shared_ptr<MATBase> MATInterface::text(const std::string& text) {
  return std::make_shared<MATString>(std::string(), text);
}

// The values must stand in the order of kHeaderFields. Two neighbours of the same type could be
// swapped without a compile error and would then appear under each other's name.
std::shared_ptr<MATBase> MATInterface::headerStruct(const ChunkHeader& header) {
  auto structure = detail::matStruct(kHeaderFields);
  std::string name = header.name;
  // Decodes in place, which is why it works on a copy: the chunk's header must stay unchanged.
  // "a&#65;b" becomes "aAb".
  unescapeXml(name);
  setFields(*structure, 0, 0,
            {scalarU64(header.systemtime),
             scalarU64(header.createdtimestamp),
             scalarU64(header.changedtimestamp),
             scalarU32(header.flags),
             scalarU32(header.moduleflags),
             scalarU64(header.chunksizebytes),
             text(name),
             scalarU32(header.status),
             scalarU32(header.groupindex),
             scalarU32(header.color),
             scalarU32(header.activerow),
             scalarU64(header.triggernumber),
             scalarU32(header.gridrows),
             scalarU32(header.gridcols),
             scalarU32(header.gridmode),
             scalarU32(header.gridoperation),
             scalarU32(header.griddirection),
             scalarU32(header.gridrepetitions),
             scalarDouble(header.gridcoldelta),
             scalarDouble(header.gridcoloffset),
             scalarDouble(header.gridrowdelta),
             scalarDouble(header.gridrowoffset),
             scalarDouble(header.bandwidth),
             scalarDouble(header.center),
             scalarDouble(header.nenbw)});
  return structure;
}

// The warnings come from building the structure, not from writing it, so they appear once per
// call. Flags of the status block outside the six fields are left out.
std::shared_ptr<MATBase> MATInterface::statusStruct(const ContinuousTime& status) {
  auto structure = detail::matStruct(kStatusFields);
  setFields(*structure, 0, 0,
            {scalarU64(status.trigger), scalarBool(status.dataloss), scalarBool(status.blockloss),
             scalarBool(status.ratechange), scalarBool(status.invalidtimestamp), scalarU64(status.mindelta)});
  // The warning does not stop the conversion: the samples are still saved, with the flag set
  // beside them.
  if (status.dataloss) {
    VORLIX_LOG(warning) << "Data loss detected. Check data loss indicators.";
  }
  if (status.invalidtimestamp) {
    VORLIX_LOG(warning) << "Timestamp delta detected. Timestamp data may be invalid.";
  }
  return structure;
}

// A 1 x n structure array "asyncreply", one element per reply: the 64-bit fields
// as uint64, the others as uint32 (the result code's bits unchanged).
MATInterface::MATInterface(const qzDataChunk<CoreAsyncReply>& chunk, bool) {
  // There is no header here: the reply's own fields start at index 0.
  static constexpr auto kFields = sampleFieldNames<CoreAsyncReply>();
  // Without replies this is a 1 x 0 array that still carries the field names.
  auto structure = detail::matStruct(kFields, chunk.samples.size(), "asyncreply");
  uint64_t k = 0;
  for (const CoreAsyncReply& reply : chunk.samples) {
    uint64_t index = 0;
    // Visits the fields in the order of the table that kFields was made from, so `index` meets the
    // matching name.
    forEachSampleField<CoreAsyncReply>([&](auto field) {
      using Field = decltype(field);
      // Decided at compile time by size alone, not signedness: 8-byte members become uint64, the
      // others uint32. A result code of -1 is therefore written as 4294967295.
      if constexpr (sizeof(typename Field::Value) == sizeof(uint64_t)) {
        structure->setField(0, k, index++, scalarU64(Field::of(reply)));
      } else {
        structure->setField(0, k, index++, scalarU32(static_cast<uint32_t>(Field::of(reply))));
      }
    });
    ++k;
  }
  element_ = structure;
}

// The channels as "ch0" and "ch1".
MATInterface::MATInterface(const qzDataChunk<CoreAuxInSample>& chunk, bool) {
  static const char* const fields[] = {"header", "timestamp", "ch0", "ch1", "time"};
  using S = CoreAuxInSample;
  // The member pointers pair with names 1 to 3 in order; passing the status fills the last name,
  // "time".
  element_ = memberStruct<&S::timestamp, &S::auxin0, &S::auxin1>(fields, chunk, shapeOf(chunk), &chunk.continuousTime);
}

// The value as one complex array.
MATInterface::MATInterface(const qzDataChunk<CoreComplex>& chunk, bool) {
  static const char* const fields[] = {"header", "timestamp", "value"};
  using S = CoreComplex;
  // The two members share one field, so three names cover the header, the timestamp and the
  // complex value.
  element_ = memberStruct<&S::timestamp, ComplexMembers<S>{&S::real, &S::imag}>(fields, chunk, shapeOf(chunk));
}

// Always one row, whatever the chunk's grid.
MATInterface::MATInterface(const qzDataChunk<CoreCounterSample>& chunk, bool) {
  // An empty chunk gives 1 x 0 here, where shapeOf would give 0 x 0.
  element_ = tableStruct(chunk, GridShape{1, chunk.samples.size()});
}

// The DIO bits as "bits"; the trigger field is not written.
MATInterface::MATInterface(const qzDataChunk<CoreDemodSample>& chunk, bool) {
  static const char* const fields[] = {"header", "timestamp", "x",      "y",      "frequency",
                                       "phase",  "bits",      "auxin0", "auxin1", "time"};
  using S = CoreDemodSample;
  // Eight members for names 1 to 8; &S::dio stands sixth, under "bits". The order of this list and
  // of `fields` must change together.
  element_ = memberStruct<&S::timestamp, &S::x, &S::y, &S::frequency, &S::phase, &S::dio, &S::auxin0, &S::auxin1>(
      fields, chunk, shapeOf(chunk), &chunk.continuousTime);
}

// The DIO bits as "bits".
MATInterface::MATInterface(const qzDataChunk<CoreDioSample>& chunk, bool) {
  static const char* const fields[] = {"header", "timestamp", "bits", "time"};
  using S = CoreDioSample;
  element_ = memberStruct<&S::timestamp, &S::dio>(fields, chunk, shapeOf(chunk), &chunk.continuousTime);
}

// Field names and types come straight from the field table; the grid applies when it fits the
// sample count.
MATInterface::MATInterface(const qzDataChunk<CoreDouble>& chunk, bool) {
  element_ = tableStruct(chunk, shapeOf(chunk));
}

// The impedance as one complex array "z"; the trigger field is not written.
MATInterface::MATInterface(const qzDataChunk<CoreImpedanceSample>& chunk, bool) {
  static const char* const fields[] = {"header", "timestamp", "z",     "frequency", "phase", "flags",
                                       "param0", "param1",    "drive", "bias",      "time"};
  using S = CoreImpedanceSample;
  // realz and imagz fill the single field "z", so nine entries cover names 1 to 9, and the status
  // takes name 10.
  element_ = memberStruct<&S::timestamp, ComplexMembers<S>{&S::realz, &S::imagz}, &S::frequency, &S::phase, &S::flags,
                          &S::param0, &S::param1, &S::drive, &S::bias>(fields, chunk, shapeOf(chunk),
                                                                       &chunk.continuousTime);
}

// Values keep their signed 64-bit type, so -42 is written as -42; the unsigned conversion applies
// to the counter's trigger alone.
MATInterface::MATInterface(const qzDataChunk<CoreInteger>& chunk, bool) {
  element_ = tableStruct(chunk, shapeOf(chunk));
}

}  // namespace vorlix
