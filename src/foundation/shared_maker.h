// Base of classes whose objects are always owned by a std::shared_ptr.
#pragma once

#include <memory>
#include <utility>

namespace vorlix {

template <class T>
class SharedMaker {
 public:
  virtual ~SharedMaker() = default;

  // Makes the object under shared ownership (which links enable_shared_from_this),
  // then runs its post-construction hook.
  template <class... Args>
  static std::shared_ptr<T> make(Args&&... args) {
    std::shared_ptr<T> object(new T(std::forward<Args>(args)...));
    object->afterMake();
    return object;
  }

 protected:
  // Runs once the shared pointer exists; empty unless a class needs it.
  virtual void afterMake() {}
};

}  // namespace vorlix
