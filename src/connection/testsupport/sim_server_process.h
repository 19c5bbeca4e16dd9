// Starting the simulated data server for tests, in-process on threads or as the
// vorlix-simserver child process, always on an ephemeral loopback port.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "simserver/sim_server.h"

namespace vorlix::testing {

// An in-process server, started; stops when the pointer ends.
std::unique_ptr<simserver::SimServer> startSimServer(simserver::SimServerOptions options = {});

// The program vorlix-simserver as a child process. The constructor returns once the
// server accepts connections; the destructor stops it with SIGTERM.
class SimServerProcess {
 public:
  explicit SimServerProcess(const std::vector<std::string>& arguments = {});
  ~SimServerProcess();
  SimServerProcess(const SimServerProcess&) = delete;
  SimServerProcess& operator=(const SimServerProcess&) = delete;

  uint16_t port() const noexcept { return port_; }
  pid_t pid() const noexcept { return pid_; }
  // Sends the signal and waits; returns the exit status (-1 when killed by another signal).
  int stop(int signal = 15);

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace vorlix::testing
