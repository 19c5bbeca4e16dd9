#include "compiler/eval/eval_results.h"

#include <new>
#include <vector>

namespace vorlix::compiler {

namespace {

// Results are made and dropped by the hundred for every statement, more at a
// time than the C library keeps at hand for one size; from its general lists, in
// a heap of hundreds of megabytes, each costs a walk through cold memory. The
// blocks of the results dropped on a thread wait here for the next ones made on
// it (up to a bound); a block may go to another thread's store, as all come from
// operator new. Once a thread's store is gone (at its exit), what it drops goes
// straight back.
template <size_t Size>
class ResultBlocks {
 public:
  // This thread's store; null once it is gone.
  static ResultBlocks* ofThisThread() {
    if (gone_) {
      return nullptr;
    }
    thread_local ResultBlocks blocks;
    return &blocks;
  }

  ~ResultBlocks() {
    gone_ = true;
    for (void* block : blocks_) {
      ::operator delete(block);
    }
  }

  void* take() {
    if (blocks_.empty()) {
      return nullptr;
    }
    void* block = blocks_.back();
    blocks_.pop_back();
    return block;
  }

  bool keep(void* block) noexcept {
    if (blocks_.size() >= kKept) {
      return false;
    }
    try {
      blocks_.push_back(block);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

 private:
  ResultBlocks() = default;

  static constexpr size_t kKept = 4096;
  inline static thread_local bool gone_ = false;
  std::vector<void*> blocks_;
};

template <class T>
struct ResultAllocator {
  using value_type = T;
  ResultAllocator() = default;
  template <class U>
  ResultAllocator(const ResultAllocator<U>&) noexcept {}  // NOLINT: rebinding

  T* allocate(size_t n) {
    if (n == 1) {
      if (auto* store = ResultBlocks<sizeof(T)>::ofThisThread()) {
        if (void* block = store->take()) {
          return static_cast<T*>(block);
        }
      }
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* block, size_t n) noexcept {
    auto* store = n == 1 ? ResultBlocks<sizeof(T)>::ofThisThread() : nullptr;
    if (store == nullptr || !store->keep(block)) {
      ::operator delete(block);
    }
  }
  template <class U>
  bool operator==(const ResultAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace

std::shared_ptr<EvalResults> makeResults() { return std::allocate_shared<EvalResults>(ResultAllocator<EvalResults>()); }

void setElementId(AsmList& list, int32_t id) {
  for (AsmEntry& entry : list) {
    entry.elementId = id;
  }
}

void EvalResults::setElementId(int32_t id) {
  compiler::setElementId(asmEntries, id);
  elementId = id;
}

}  // namespace vorlix::compiler
