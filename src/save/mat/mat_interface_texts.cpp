// The elements of text, tree-change, trigger, vector and plain unsigned chunks.
#include "save/mat/mat_interface.h"

#include <cstring>

#include "foundation/vector_element_type.h"
#include "nodedata/core_samples.h"
#include "nodedata/core_vector_data.h"
#include "save/mat/mat_build.h"
#include "save/mat/mat_element.h"

namespace vorlix {

using detail::matRow;

namespace {

std::shared_ptr<MATBase> bytesRow(const std::string& text) {
  return matRow(std::vector<uint8_t>(text.begin(), text.end()));
}

// The payload as whole values of V (a trailing partial value is ignored); the
// placeholder when not one value fits.
template <class V>
std::shared_ptr<MATBase> payloadValues(const std::vector<uint8_t>& payload) {
  const uint64_t count = payload.size() / sizeof(V);
  if (count == 0) return makeMATPlaceholder();
  std::vector<V> values(count);
  std::memcpy(values.data(), payload.data(), count * sizeof(V));
  return matRow(std::move(values));
}

// Stored (real, imaginary) pairs of C as a complex array.
template <class C>
std::shared_ptr<MATBase> payloadComplex(const std::vector<uint8_t>& payload) {
  const uint64_t count = payload.size() / (2 * sizeof(C));
  if (count == 0) return makeMATPlaceholder();
  std::vector<C> pairs(2 * count);
  std::memcpy(pairs.data(), payload.data(), pairs.size() * sizeof(C));
  std::vector<C> real(count);
  std::vector<C> imag(count);
  for (uint64_t k = 0; k < count; ++k) {
    real[k] = pairs[2 * k];
    imag[k] = pairs[2 * k + 1];
  }
  return std::make_shared<MATArray<C>>(std::string(), 1, count, detail::matClassOf<C>(), std::move(real),
                                       std::move(imag));
}

std::shared_ptr<MATBase> vectorValue(const CoreVectorData& vector) {
  static const std::vector<uint8_t> none;
  const std::vector<uint8_t>& payload = vector.data() ? *vector.data() : none;
  switch (vector.elementType()) {
    case QZ_VECTOR_ELEMENT_TYPE_UINT8: return payloadValues<uint8_t>(payload);
    case QZ_VECTOR_ELEMENT_TYPE_UINT16: return payloadValues<uint16_t>(payload);
    case QZ_VECTOR_ELEMENT_TYPE_UINT32: return payloadValues<uint32_t>(payload);
    case QZ_VECTOR_ELEMENT_TYPE_UINT64: return payloadValues<uint64_t>(payload);
    case QZ_VECTOR_ELEMENT_TYPE_FLOAT: return payloadValues<float>(payload);
    case QZ_VECTOR_ELEMENT_TYPE_DOUBLE: return payloadValues<double>(payload);
    case QZ_VECTOR_ELEMENT_TYPE_ASCIIZ:
      return MATInterface::text(std::string(payload.begin(), payload.end()));
    case QZ_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT: return payloadComplex<float>(payload);
    case QZ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE: return payloadComplex<double>(payload);
    default: return makeMATPlaceholder();
  }
}

}  // namespace

MATInterface::MATInterface(const qzDataChunk<CoreString>& chunk, bool) {
  static const char* const fields[] = {"timestamp", "value"};
  const uint64_t n = chunk.samples.size();
  auto timestamps = std::make_shared<MATCell>(std::string(), 1, n);
  auto values = std::make_shared<MATCell>(std::string(), 1, n);
  for (uint64_t k = 0; k < n; ++k) {
    timestamps->children[timestamps->headerCount + k] = scalarU64(chunk.samples[k].timestamp);
    values->children[values->headerCount + k] = bytesRow(chunk.samples[k].value);
  }
  auto structure = detail::matStruct(fields);
  detail::setFields(*structure, 0, 0, {timestamps, values});
  element_ = structure;
}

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
    detail::setFields(*structure, k++, 0, {scalarU32(change.action), text(change.name)});
  }
  element_ = structure;
}

MATInterface::MATInterface(const qzDataChunk<CoreTriggerSample>& chunk, bool) {
  static const char* const fields[] = {"header",        "timestamp",  "sampletick", "trigger",
                                       "missedtrigger", "awgtrigger", "dio",        "sequenceindex"};
  const uint64_t n = chunk.samples.size();
  std::vector<uint64_t> timestamp;
  std::vector<uint64_t> sampletick;
  std::vector<uint32_t> trigger;
  std::vector<uint32_t> missed;
  std::vector<uint32_t> awgtrigger;
  std::vector<uint32_t> dio;
  std::vector<uint32_t> sequenceindex;
  for (auto* v : {&timestamp, &sampletick}) v->reserve(n);
  for (auto* v : {&trigger, &missed, &awgtrigger, &dio, &sequenceindex}) v->reserve(n);
  for (const CoreTriggerSample& s : chunk.samples) {
    timestamp.push_back(s.timestamp);
    sampletick.push_back(s.sampletick);
    trigger.push_back(s.trigger);
    missed.push_back(s.missedtriggers);
    awgtrigger.push_back(s.awgtrigger);
    dio.push_back(s.dio);
    sequenceindex.push_back(s.sequenceindex);
  }
  auto structure = detail::matStruct(fields);
  detail::setFields(
      *structure, 0, 0,
      {headerStruct(detail::headerOf(chunk)), matRow(std::move(timestamp)), matRow(std::move(sampletick)),
       matRow(std::move(trigger)), matRow(std::move(missed)), matRow(std::move(awgtrigger)),
       matRow(std::move(dio)), matRow(std::move(sequenceindex))});
  element_ = structure;
}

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

MATInterface::MATInterface(const qzDataChunk<uint64_t>& chunk, bool) {
  element_ = matRow(std::vector<uint64_t>(chunk.samples));
}

}  // namespace vorlix
