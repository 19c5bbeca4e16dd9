/*
 * Forks, polls the child until it ends or the limit passes, and kills and reaps one that overruns
 * so no zombie stays.
 */
#include "foundation/testsupport/forked_child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace vorlix::testing {

std::optional<int> runForked(const std::function<int()>& child, std::chrono::milliseconds limit) {
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    int status = 255;
    try {
      status = child();
    } catch (...) {
    }
    ::_exit(status);
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  pid_t ended = 0;
  // waitpid gives 0 while the child still runs; its end or an error (-1) leaves the loop.
  while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (ended == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  if (ended != pid || !WIFEXITED(status)) return std::nullopt;
  // Only the low 8 bits survive: a child returning 256 reads as 0.
  return WEXITSTATUS(status);
}

}  // namespace vorlix::testing
