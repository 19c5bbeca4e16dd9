#include "foundation/testsupport/thread_state.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace vorlix::testing {

pid_t currentThreadId() noexcept { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool threadBlocked(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state follows the name, which is in parentheses and may hold blanks.
  const size_t nameEnd = line.rfind(')');
  return nameEnd != std::string::npos && nameEnd + 2 < line.size() && line[nameEnd + 2] == 'S';
}

}  // namespace vorlix::testing
