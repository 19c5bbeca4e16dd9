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
// operator new.
class ResultBlocks {
 public:
  ~ResultBlocks() {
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
  bool keep(void* block) {
    if (blocks_.size() >= kKept) {
      return false;
    }
    blocks_.push_back(block);
    return true;
  }

 private:
  static constexpr size_t kKept = 4096;
  std::vector<void*> blocks_;
};

ResultBlocks& resultBlocks() {
  thread_local ResultBlocks blocks;
  return blocks;
}

template <class T>
struct ResultAllocator {
  using value_type = T;
  ResultAllocator() = default;
  template <class U>
  ResultAllocator(const ResultAllocator<U>&) noexcept {}  // NOLINT: rebinding

  T* allocate(size_t n) {
    if (n == 1) {
      if (void* block = resultBlocks().take()) {
        return static_cast<T*>(block);
      }
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* block, size_t n) noexcept {
    if (n != 1 || !resultBlocks().keep(block)) {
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
