#include "save/hdf5/testsupport/write_steps.h"

#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <stdexcept>

#include "save/hdf5/h5_driver.h"

namespace vorlix::testing {
namespace {

WriteStepStop* armed = nullptr;

uint64_t nowNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

WriteStepStop* sharedWriteStepStop() {
  void* memory = ::mmap(nullptr, sizeof(WriteStepStop), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::runtime_error("mmap failed");
  return new (memory) WriteStepStop();
}

void armWriteStepStop(WriteStepStop* stop) { armed = stop; }

}  // namespace vorlix::testing

extern "C" void vorlix_h5_write_step(int step) {
  vorlix::testing::WriteStepStop* stop = vorlix::testing::armed;
  if (stop == nullptr) return;
  using vorlix::h5::WriteStep;
  const bool inPlaceStep = step == static_cast<int>(WriteStep::kInPlace);
  if (!inPlaceStep && stop->inPlace > 0 && stop->windowStart != 0) {
    // The in-place writes of the commit are over.
    const uint64_t window = stop->windows.fetch_add(1);
    if (window < vorlix::testing::WriteStepStop::kMaxWindows) {
      stop->windowNanoseconds[window] = vorlix::testing::nowNanoseconds() - stop->windowStart;
    }
    stop->windowStart = 0;
  }
  if (step == static_cast<int>(WriteStep::kCommitted)) {
    stop->commits.fetch_add(1);
    stop->inPlace = 0;
    return;
  }
  const uint64_t inPlace = inPlaceStep ? stop->inPlace.fetch_add(1) : 0;
  if (stop->steps.fetch_add(1) + 1 == stop->stopAt) {
    stop->stoppedAt = step;
    stop->stoppedInPlace = inPlace;
    ::kill(::getpid(), SIGKILL);
  }
  if (inPlaceStep && inPlace == 0) stop->windowStart = vorlix::testing::nowNanoseconds();
}
