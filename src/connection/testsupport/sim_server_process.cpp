/*
 * Starts simulated servers for tests, either as an object inside the test process or as a child
 * made by fork and exec. Both request port 0, leaving the choice of a free port to the system. The
 * child's standard output is a pipe: the constructor reads it up to the first newline and parses
 * the port behind the expected prefix, or kills the child and throws. stop() reaps the child and
 * clears pid_, so the destructor may follow an explicit stop.
 */
#include "connection/testsupport/sim_server_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace vorlix::testing {

std::unique_ptr<simserver::SimServer> startSimServer(simserver::SimServerOptions options) {
  options.port = 0;
  auto server = std::make_unique<simserver::SimServer>(std::move(options));
  server->start();
  return server;
}

SimServerProcess::SimServerProcess(const std::vector<std::string>& arguments) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv = {VORLIX_SIMSERVER_PATH, "--port", "0"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  // These pointers refer into argv's strings, so argv must stay unchanged until execv.
  for (auto& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(pipeEnds[1], STDOUT_FILENO);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  // While the parent held a write end, a child that died early would cause no end of file and the
  // loop would last its full 20 s.
  close(pipeEnds[1]);

  std::string output;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (output.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd descriptor{pipeEnds[0], POLLIN, 0};
    if (::poll(&descriptor, 1, 100) <= 0) continue;
    char chunk[256];
    const ssize_t n = read(pipeEnds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    output.append(chunk, static_cast<size_t>(n));
  }
  close(pipeEnds[0]);
  const std::string prefix = "listening on ";
  if (output.rfind(prefix, 0) != 0 || output.find('\n') == std::string::npos) {
    // The destructor doesn't run when a constructor throws, so the child is reaped here.
    stop(SIGKILL);
    throw std::runtime_error("vorlix-simserver did not start: '" + output + "'");
  }
  port_ = static_cast<uint16_t>(std::stoul(output.substr(prefix.size())));
}

SimServerProcess::~SimServerProcess() { stop(); }

int SimServerProcess::stop(int signal) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vorlix::testing
