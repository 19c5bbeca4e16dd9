#include "foundation/testsupport/thread_state.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace vorlix::testing {

pid_t currentThreadId() noexcept { return static_cast<pid_t>(::syscall(SYS_gettid)); }

namespace {

// The state letter of a task's /proc stat file; '?' when it cannot be read.
char stateIn(const std::string& statPath) {
  std::ifstream stat(statPath);
  std::string line;
  std::getline(stat, line);
  // The state follows the name, which is in parentheses and may hold blanks.
  const size_t nameEnd = line.rfind(')');
  return nameEnd == std::string::npos || nameEnd + 2 >= line.size() ? '?' : line[nameEnd + 2];
}

}  // namespace

bool threadBlocked(pid_t thread) { return stateIn("/proc/self/task/" + std::to_string(thread) + "/stat") == 'S'; }

char processState(pid_t process) { return stateIn("/proc/" + std::to_string(process) + "/stat"); }

}  // namespace vorlix::testing
