// A Cap'n Proto RPC server on 127.0.0.1 with its own thread and event loop, for
// tests. Work on the server's state runs on that thread through `run`.
#pragma once

#include <capnp/capability.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace kj {
class Executor;
}

namespace vorlix::testsupport {

class LoopbackCapnpServer {
 public:
  // The factory runs on the server thread and makes the bootstrap capability.
  explicit LoopbackCapnpServer(std::function<capnp::Capability::Client()> makeBootstrap);
  ~LoopbackCapnpServer();
  LoopbackCapnpServer(const LoopbackCapnpServer&) = delete;
  LoopbackCapnpServer& operator=(const LoopbackCapnpServer&) = delete;

  uint16_t port() const { return port_; }
  // Runs the function on the server thread and waits for it (not for promises it starts).
  void run(std::function<void()> work);
  // Closes the listening socket and every connection, and ends the thread.
  void stop();

 private:
  std::thread thread_;
  uint16_t port_ = 0;
  kj::Own<const kj::Executor> executor_;
  std::function<void()> stopLoop_;
};

}  // namespace vorlix::testsupport
