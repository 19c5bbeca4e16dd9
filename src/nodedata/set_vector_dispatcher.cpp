/*
 * Bridges from an element type number known only at run time to a typed copy. setVectorData binds
 * target, pointer and count, the dispatch picks T, and apply builds the whole vector before
 * assigning it, so a failed allocation leaves the target as it was.
 */
#include "nodedata/set_vector_dispatcher.h"

#include <complex>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/vector_element_type.h"
#include "nodedata/core_vector_data.h"

namespace vorlix {

template <class T>
void SetVectorDispatcher::apply() const {
  CoreVectorData::Bytes bytes;
  // Dividing the limit keeps the product below from wrapping: 2^61 doubles would otherwise come
  // out as 0 bytes.
  if (count > bytes.max_size() / sizeof(T)) throw std::length_error("vector of " + std::to_string(count) + " elements");
  bytes.resize(count * sizeof(T));
  // memcpy must not get a null pointer even for zero bytes, and an empty array may come with one.
  if (count != 0) std::memcpy(bytes.data(), data, bytes.size());
  target = CoreVectorData(elementTypeOf<T>(), std::move(bytes));
}

template void SetVectorDispatcher::apply<uint8_t>() const;
template void SetVectorDispatcher::apply<uint16_t>() const;
template void SetVectorDispatcher::apply<uint32_t>() const;
template void SetVectorDispatcher::apply<uint64_t>() const;
template void SetVectorDispatcher::apply<float>() const;
template void SetVectorDispatcher::apply<double>() const;
template void SetVectorDispatcher::apply<std::complex<float>>() const;
template void SetVectorDispatcher::apply<std::complex<double>>() const;

void setVectorData(CoreVectorData& target, uint32_t elementType, const void* data, uint64_t count) {
  SetVectorDispatcher dispatcher{target, data, count};
  dispatchVectorElementType(dispatcher, elementType);
}

}  // namespace vorlix
