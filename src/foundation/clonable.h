// Base of polymorphic objects that copy themselves onto the heap.
#pragma once

#include <memory>

namespace vorlix::utils {

template <class T>
class Clonable {
 public:
  virtual std::unique_ptr<T> clone() const = 0;
  virtual ~Clonable() = default;
};

}  // namespace vorlix::utils
