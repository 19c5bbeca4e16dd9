// Typed copy of a caller's raw array into a vector value: how the C and Python
// faces hand vectors (module parameters set to arrays) to the rest of the system.
#pragma once

#include <cstdint>

namespace vorlix {

class CoreVectorData;

// One typed copy: the target, the caller's first element and the element count.
// Dispatched by element type through dispatchVectorElementType.
struct SetVectorDispatcher {
  using result_type = void;

  CoreVectorData& target;
  const void* data;
  uint64_t count;

  // Replaces the target by a new vector holding `count` elements of T copied
  // from `data`, with T's element type.
  template <class T>
  void apply() const;
};

// Copies `count` elements of `elementType` from `data` into `target`, replacing
// what it held; text ("asciiz") becomes uint8 elements. An element type outside
// the table throws QZTypeMismatchException ("Unknown vector element type " +
// value) and leaves the target unchanged. Reads exactly count × element size
// bytes.
void setVectorData(CoreVectorData& target, uint32_t elementType, const void* data, uint64_t count);

}  // namespace vorlix
