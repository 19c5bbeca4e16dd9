#include "nodedata/page_prefaulter.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/maker_process.h"

namespace vorlix {
namespace {

// Linux 5.14 and later; older headers lack the name.
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;
#endif

// One step of a thread: a huge page, so that a step is one fault where the
// storage has huge pages.
constexpr size_t kStepBytes = size_t{2} << 20;

size_t pageBytes() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// Whether this kernel populates pages: tried once on a page of our own (the
// error of a refusal, EINVAL, is also what storage that cannot be written gives).
bool kernelPopulates() {
  static const bool populates = [] {
    void* page = mmap(nullptr, pageBytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return false;
    const bool done = madvise(page, pageBytes(), kPopulateWrite) == 0;
    munmap(page, pageBytes());
    return done;
  }();
  return populates;
}

}  // namespace

struct PagePrefaulter::State {
  explicit State(Options o) : options(o) {}

  const Options options;
  std::mutex mutex;
  std::condition_variable work;     // a job has pages to fault in, or the threads stop
  std::condition_variable stopped;  // a step of a stopped job has ended, or a thread
  std::vector<std::shared_ptr<Job>> jobs;
  // The threads run detached, each holding the state; `running` counts them.
  unsigned running = 0;
  bool started = false;
  // The state belongs to the process that made it. A child made by fork has
  // none of its threads, and its mutex may have been held at the fork: the
  // child leaves it alone and faults nothing in ahead.
  const MakerProcess owner;
  std::atomic<unsigned> waiting{0};
  std::atomic<size_t> faulted{0};
  bool stopping = false;
  size_t turn = 0;

  void run();
  Job* pick();
};

struct PagePrefaulter::Job {
  std::shared_ptr<State> state;
  void* storage = nullptr;  // as given
  char* begin = nullptr;    // the first whole page
  size_t bytes = 0;
  size_t skipped = 0;  // bytes of the storage before `begin`
  // Written under the state's mutex; read without it by the writer's advance.
  std::atomic<size_t> next{0};
  std::atomic<size_t> filled{0};
  unsigned active = 0;  // steps in progress, under the mutex
  bool stopped = false;

  bool hasWork() const noexcept {
    const size_t from = next.load(std::memory_order_relaxed);
    return from < bytes && from < filled.load() + state->options.lookaheadBytes;
  }
};

PagePrefaulter::Job* PagePrefaulter::State::pick() {
  // Round robin, so that one stream's storage does not starve another's.
  for (size_t i = 0; i < jobs.size(); ++i) {
    Job* job = jobs[(turn + i) % jobs.size()].get();
    if (job->hasWork()) {
      turn = (turn + i + 1) % jobs.size();
      return job;
    }
  }
  return nullptr;
}

void PagePrefaulter::State::run() {
  std::unique_lock lock(mutex);
  for (;;) {
    if (stopping) {
      --running;
      stopped.notify_all();
      return;
    }
    // Counted as waiting before it looks: a writer that reports progress after
    // this either sees the count and wakes a thread, or its progress is seen here
    // (both sequentially consistent).
    waiting.fetch_add(1);
    Job* job = pick();
    if (job == nullptr) {
      work.wait(lock);
      waiting.fetch_sub(1);
      continue;
    }
    waiting.fetch_sub(1);
    const size_t from = job->next.load(std::memory_order_relaxed);
    const size_t length = std::min(kStepBytes, job->bytes - from);
    job->next.store(from + length, std::memory_order_relaxed);
    ++job->active;
    // More of it for another thread.
    if (job->hasWork() && waiting.load() != 0) work.notify_one();
    lock.unlock();
    int result = 0;
    do {
      result = madvise(job->begin + from, length, kPopulateWrite);
    } while (result != 0 && errno == EINTR);
    lock.lock();
    if (result == 0) {
      faulted.fetch_add(length, std::memory_order_relaxed);
    } else {
      // Storage not mapped or not writable: the rest of it is left to its writer.
      job->next.store(job->bytes, std::memory_order_relaxed);
    }
    if (--job->active == 0 && job->stopped) stopped.notify_all();
  }
}

unsigned PagePrefaulter::defaultThreads() noexcept {
  return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
}

PagePrefaulter::PagePrefaulter() : PagePrefaulter(Options{}) {}

PagePrefaulter::PagePrefaulter(Options options) : state_(std::make_shared<State>(options)) {}

PagePrefaulter::~PagePrefaulter() {
  if (!state_->owner.isThisProcess()) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->work.notify_all();
  std::unique_lock lock(state_->mutex);
  state_->stopped.wait(lock, [this] { return state_->running == 0; });
}

PagePrefaulter& PagePrefaulter::shared() {
  // Never destroyed: regions may be stopped by static destructors elsewhere.
  static PagePrefaulter* const prefaulter = new PagePrefaulter();
  return *prefaulter;
}

PagePrefaulter::Region PagePrefaulter::prefault(void* data, size_t bytes, size_t filledBytes) {
  Region region;
  if (data == nullptr || state_->options.threads == 0 || !state_->owner.isThisProcess() || !kernelPopulates()) {
    return region;
  }
  const size_t page = pageBytes();
  const uintptr_t start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = (start + page - 1) & ~(page - 1);
  const uintptr_t end = (start + bytes) & ~(page - 1);
  if (end <= begin) return region;
  auto job = std::make_shared<Job>();
  job->state = state_;
  job->storage = data;
  job->begin = reinterpret_cast<char*>(begin);
  job->bytes = end - begin;
  // Offsets count from the first whole page; the writer's count from `data`.
  const size_t skipped = begin - start;
  job->skipped = skipped;
  const size_t from = filledBytes > skipped ? (filledBytes - skipped) & ~(page - 1) : 0;
  job->next.store(std::min(from, job->bytes), std::memory_order_relaxed);
  job->filled.store(filledBytes > skipped ? filledBytes - skipped : 0, std::memory_order_relaxed);
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->started) {
      state_->started = true;
      try {
        for (unsigned i = 0; i < state_->options.threads; ++i) {
          std::thread([state = state_] { state->run(); }).detach();
          ++state_->running;
        }
      } catch (const std::system_error&) {
        // Fewer threads, or none: faulting in ahead is only a help.
      }
    }
    state_->jobs.push_back(job);
  }
  state_->work.notify_all();
  region.job_ = std::move(job);
  return region;
}

bool PagePrefaulter::supported() noexcept { return kernelPopulates(); }

size_t PagePrefaulter::faultedBytes() const noexcept { return state_->faulted.load(std::memory_order_relaxed); }

PagePrefaulter::Region::Region(Region&& other) noexcept : job_(std::move(other.job_)) {}

PagePrefaulter::Region& PagePrefaulter::Region::operator=(Region&& other) noexcept {
  if (this != &other) {
    stop();
    job_ = std::move(other.job_);
  }
  return *this;
}

const void* PagePrefaulter::Region::data() const noexcept { return job_ ? job_->storage : nullptr; }

void PagePrefaulter::Region::advance(size_t filledBytes) noexcept {
  if (!job_) return;
  Job& job = *job_;
  job.filled.store(filledBytes > job.skipped ? filledBytes - job.skipped : 0);
  if (job.state->waiting.load() == 0 || !job.hasWork()) return;
  if (!job.state->owner.isThisProcess()) return;
  // A thread that found no work holds the mutex until it waits: taking it here
  // makes sure that it waits already, or sees the new count.
  { std::lock_guard lock(job.state->mutex); }
  job.state->work.notify_one();
}

void PagePrefaulter::Region::stop() noexcept {
  if (!job_) return;
  State& state = *job_->state;
  if (state.owner.isThisProcess()) {
    std::unique_lock lock(state.mutex);
    job_->stopped = true;
    std::erase(state.jobs, job_);
    state.stopped.wait(lock, [this] { return job_->active == 0; });
  }
  job_.reset();
}

}  // namespace vorlix
