#include "foundation/global_constants.h"

namespace vorlix {

// Never destroyed: plans may still be released late during process exit.
std::mutex& fftwPlanMutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

std::mutex& fftwfPlanMutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

}  // namespace vorlix
