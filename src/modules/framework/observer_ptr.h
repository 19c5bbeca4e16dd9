// detail::ObserverPtr: a pointer that does not own what it points to, handed
// through a command slot (AsymmetricLock) to the module thread. Using an empty
// one throws QZException "Attempt to use uninitialized ObserverPtr".
#pragma once

#include "foundation/qz_exception.h"

namespace vorlix::detail {

template <class T>
class ObserverPtr {
 public:
  ObserverPtr() = default;
  explicit ObserverPtr(T* target) noexcept : target_(target) {}

  T& operator*() const {
    if (target_ == nullptr) VORLIX_THROW(QZException("Attempt to use uninitialized ObserverPtr"));
    return *target_;
  }
  T* operator->() const { return &**this; }
  explicit operator bool() const noexcept { return target_ != nullptr; }

 private:
  T* target_ = nullptr;
};

}  // namespace vorlix::detail
