// vorlix-simserver: serves simulated instruments over the binary message protocol on
// 127.0.0.1 until SIGINT or SIGTERM. The arguments are listed by --help.
#include <signal.h>

#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "simserver/sim_server.h"
#include "simserver/start_options.h"

int main(int argc, char** argv) {
  vorlix::simserver::SimServerOptions options;
  bool help = false;
  const std::string error =
      vorlix::simserver::parseStartOptions(std::vector<std::string>(argv + 1, argv + argc), options, help);
  if (!error.empty()) {
    std::cerr << "vorlix-simserver: " << error << " (--help lists the arguments, device types and option codes)\n";
    return 2;
  }
  if (help) {
    std::cout << vorlix::simserver::usageText();
    return 0;
  }

  // Signals are taken by sigwait below, not by any thread of the server.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<vorlix::simserver::SimServer> server;
  try {
    server = std::make_unique<vorlix::simserver::SimServer>(options);
  } catch (const std::invalid_argument& failure) {
    std::cerr << "vorlix-simserver: " << failure.what() << "\n";
    return 2;
  }
  uint16_t port = 0;
  try {
    port = server->start();
  } catch (const std::exception& failure) {
    std::cerr << "vorlix-simserver: cannot listen: " << failure.what() << "\n";
    return 1;
  }
  std::cout << "listening on " << port << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  server->stop();
  return 0;
}
