// The elements of text, tree-change, trigger, vector and plain unsigned chunks.
#include "save/mat/mat_interface.h"

#include <cstring>

#include "foundation/vector_element_type.h"
#include "nodedata/core_samples.h"
#include "nodedata/core_vector_data.h"
#include "nodedata/sample_fields.h"
#include "save/mat/mat_build.h"
#include "save/mat/mat_element.h"

namespace vorlix {

using detail::matRow;

namespace {

// Copies the bytes as they are into a uint8 row, with no character conversion: a char holding -1
// becomes 255.
std::shared_ptr<MATBase> bytesRow(const std::string& text) {
  return matRow(std::vector<uint8_t>(text.begin(), text.end()));
}

// Value k of V of the payload, every `stride` values from `offset` on.
template <class V>
MATValueSource<V> payloadSource(const std::vector<uint8_t>& payload, uint64_t stride, uint64_t offset) {
  // The source keeps a reference to the payload, not a copy, so the payload must outlive the
  // column that reads through it. Positions count values, not bytes: with V float, stride 2 and
  // offset 1, value 3 starts at byte (3 * 2 + 1) * 4 = 28. Nothing checks the range here; the
  // count given to the column has to bound it.
  return [&payload, stride, offset](uint64_t first, uint64_t count, V* out) {
    for (uint64_t k = 0; k < count; ++k) {
      // Copied bytewise because the payload is a plain byte buffer, not an array of V objects.
      std::memcpy(out + k, payload.data() + ((first + k) * stride + offset) * sizeof(V), sizeof(V));
    }
  };
}

// The payload as whole values of V (a trailing partial value is ignored), read
// from it when written; the placeholder when not one value fits.
template <class V>
std::shared_ptr<MATBase> payloadValues(const std::vector<uint8_t>& payload) {
  // The division rounds down: 10 bytes read as uint32_t give 2 values, and the last 2 bytes are
  // left out.
  const uint64_t count = payload.size() / sizeof(V);
  if (count == 0) return makeMATPlaceholder();
  return std::make_shared<MATColumn<V>>(1, count, detail::matClassOf<V>(), payload.data(),
                                        payloadSource<V>(payload, 1, 0));
}

// Stored (real, imaginary) pairs of C as a complex array.
template <class C>
std::shared_ptr<MATBase> payloadComplex(const std::vector<uint8_t>& payload) {
  // One element takes two C values, so 40 bytes of float pairs make 5 complex values.
  const uint64_t count = payload.size() / (2 * sizeof(C));
  if (count == 0) return makeMATPlaceholder();
  // Both sources walk the same bytes with stride 2, real parts from offset 0 and imaginary parts
  // from offset 1. For double, element 1 has its real part at byte 16 and its imaginary part at
  // byte 24.
  return std::make_shared<MATColumn<C>>(1, count, detail::matClassOf<C>(), payload.data(),
                                        payloadSource<C>(payload, 2, 0), payloadSource<C>(payload, 2, 1));
}

std::shared_ptr<MATBase> vectorValue(const CoreVectorData& vector) {
  // A named object keeps the conditional below an lvalue. With a temporary in its place the
  // conditional would copy the payload, and the sources built from that copy would dangle after
  // the return.
  static const std::vector<uint8_t> none;
  const std::vector<uint8_t>& payload = vector.data() ? *vector.data() : none;
  switch (vector.elementType()) {
    case QZ_VECTOR_ELEMENT_TYPE_UINT8: return payloadValues<uint8_t>(payload);
    case QZ_VECTOR_ELEMENT_TYPE_UINT16: return payloadValues<uint16_t>(payload);
    case QZ_VECTOR_ELEMENT_TYPE_UINT32: return payloadValues<uint32_t>(payload);
    case QZ_VECTOR_ELEMENT_TYPE_UINT64: return payloadValues<uint64_t>(payload);
    case QZ_VECTOR_ELEMENT_TYPE_FLOAT: return payloadValues<float>(payload);
    case QZ_VECTOR_ELEMENT_TYPE_DOUBLE: return payloadValues<double>(payload);
    // The length comes from the payload size, not from a terminating zero, and the characters are
    // copied.
    case QZ_VECTOR_ELEMENT_TYPE_ASCIIZ:
      return MATInterface::text(std::string(payload.begin(), payload.end()));
    case QZ_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT: return payloadComplex<float>(payload);
    case QZ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE: return payloadComplex<double>(payload);
    default: return makeMATPlaceholder();
  }
}

}  // namespace

// The fields of the table as two cells, one element per sample.
MATInterface::MATInterface(const qzDataChunk<CoreString>& chunk, bool) {
  // The names come from the sample type, and the values passed to setFields below must stand in
  // the same order.
  static constexpr auto kFields = sampleFieldNames<CoreString>();
  const uint64_t n = chunk.samples.size();
  auto timestamps = std::make_shared<MATCell>(std::string(), 1, n);
  auto values = std::make_shared<MATCell>(std::string(), 1, n);
  for (uint64_t k = 0; k < n; ++k) {
    // The first headerCount children are not cell elements, so sample k goes to headerCount + k.
    timestamps->children[timestamps->headerCount + k] = scalarU64(chunk.samples[k].timestamp);
    values->children[values->headerCount + k] = bytesRow(chunk.samples[k].value);
  }
  auto structure = detail::matStruct(kFields);
  detail::setFields(*structure, 0, 0, {timestamps, values});
  element_ = structure;
}

// A plain cell without field names; a chunk with no samples gives a 1 by 0 cell.
MATInterface::MATInterface(const qzDataChunk<std::string>& chunk, bool) {
  const uint64_t n = chunk.samples.size();
  auto cell = std::make_shared<MATCell>(std::string(), 1, n);
  for (uint64_t k = 0; k < n; ++k) cell->children[cell->headerCount + k] = bytesRow(chunk.samples[k]);
  element_ = cell;
}

MATInterface::MATInterface(const qzDataChunk<CoreTreeChange>& chunk, bool) {
  static const char* const fields[] = {"action", "name"};
  auto structure = detail::matStruct(fields, chunk.samples.size(), "treechange");
  uint64_t k = 0;
  for (const CoreTreeChange& change : chunk.samples) {
    // Values pair with the names in fields by position, so a new field needs an entry at the same
    // place in both lists.
    detail::setFields(*structure, k++, 0, {scalarU32(change.action), text(change.name)});
  }
  element_ = structure;
}

// Always one row, whatever the chunk's grid; the missed triggers as "missedtrigger".
MATInterface::MATInterface(const qzDataChunk<CoreTriggerSample>& chunk, bool) {
  // The seven members listed below pair in order with the names after "header", which has no
  // member of its own in that list.
  static const char* const fields[] = {"header",        "timestamp",  "sampletick", "trigger",
                                       "missedtrigger", "awgtrigger", "dio",        "sequenceindex"};
  using S = CoreTriggerSample;
  const detail::GridShape row{1, chunk.samples.size()};
  element_ = detail::memberStruct<&S::timestamp, &S::sampletick, &S::trigger, &S::missedtriggers, &S::awgtrigger,
                                  &S::dio, &S::sequenceindex>(fields, chunk, row);
}

// Elements may hold values of different classes, since vectorValue picks the class per vector.
// Numeric values are read from the chunk's payloads when written, so the chunk must live until
// then.
MATInterface::MATInterface(const qzDataChunk<CoreVectorData>& chunk, bool) {
  static const char* const fields[] = {"timestamp", "flags", "value"};
  auto structure = detail::matStruct(fields, chunk.samples.size(), "vectordata");
  uint64_t k = 0;
  for (const CoreVectorData& vector : chunk.samples) {
    detail::setFields(*structure, k++, 0,
                      {scalarU64(vector.timestamp()), scalarU8(vector.flags()), vectorValue(vector)});
  }
  element_ = structure;
}

// The dimensions are rows, then columns: n samples make a 1 by n array.
MATInterface::MATInterface(const qzDataChunk<uint64_t>& chunk, bool) {
  element_ = detail::valuesColumn<uint64_t>(chunk.samples, 1, chunk.samples.size());
}

}  // namespace vorlix
