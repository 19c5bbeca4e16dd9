// Element access that reports an index out of range the same way on every
// platform: std::out_of_range "invalid vector subscript". Any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace vorlix::compiler {

template <class T>
T& checkedAt(std::vector<T>& items, uint64_t index) {
  if (index >= items.size()) {
    throw std::out_of_range("invalid vector subscript");
  }
  return items[index];
}

template <class T>
const T& checkedAt(const std::vector<T>& items, uint64_t index) {
  if (index >= items.size()) {
    throw std::out_of_range("invalid vector subscript");
  }
  return items[index];
}

}  // namespace vorlix::compiler
