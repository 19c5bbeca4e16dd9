#include "foundation/maker_process.h"

#include <pthread.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <vector>

namespace vorlix {
namespace {

// The id of this process once known; 0 before.
std::atomic<pid_t> knownId{0};

// In a child made by fork, before anything else of it runs.
void renewAfterFork() noexcept { knownId.store(::getpid(), std::memory_order_relaxed); }

struct LeftBehind {
  std::mutex lock;
  std::vector<std::shared_ptr<void>> objects;
};

LeftBehind& leftBehind() {
  static LeftBehind* const kept = new LeftBehind;  // never destroyed, like what it keeps
  return *kept;
}

}  // namespace

pid_t thisProcessId() noexcept {
  const pid_t known = knownId.load(std::memory_order_relaxed);
  if (known != 0) return known;
  // Kept only once a fork renews it; otherwise asked every time.
  static const bool renewed = ::pthread_atfork(nullptr, nullptr, &renewAfterFork) == 0;
  const pid_t id = ::getpid();
  if (renewed) knownId.store(id, std::memory_order_relaxed);
  return id;
}

void leaveBehind(std::shared_ptr<void> object) noexcept {
  try {
    LeftBehind& kept = leftBehind();
    std::lock_guard<std::mutex> guard(kept.lock);
    kept.objects.push_back(std::move(object));
  } catch (...) {
    std::terminate();
  }
}

}  // namespace vorlix
