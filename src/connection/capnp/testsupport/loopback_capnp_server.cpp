/*
 * Runs an RPC server on a thread of its own and lets other threads work on its state through that
 * thread's executor. The constructor blocks until the thread has published the port and the
 * executor; stop ends the loop, joins the thread and clears the executor, after which run throws.
 */
#include "connection/capnp/testsupport/loopback_capnp_server.h"

#include <capnp/ez-rpc.h>
#include <kj/async.h>

#include <future>
#include <stdexcept>

namespace vorlix::testsupport {

LoopbackCapnpServer::LoopbackCapnpServer(std::function<capnp::Capability::Client()> makeBootstrap) {
  std::promise<void> started;
  auto ready = started.get_future();
  thread_ = std::thread([this, makeBootstrap = std::move(makeBootstrap), &started]() {
    try {
      // Port 0 lets the system pick a free port, which is read back below.
      capnp::EzRpcServer server(makeBootstrap(), "127.0.0.1", 0);
      auto& waitScope = server.getWaitScope();
      port_ = static_cast<uint16_t>(server.getPort().wait(waitScope));
      executor_ = kj::getCurrentThreadExecutor().addRef();
      auto done = kj::newPromiseAndFulfiller<void>();
      auto* fulfiller = done.fulfiller.get();
      stopLoop_ = [fulfiller]() { fulfiller->fulfill(); };
      started.set_value();
      done.promise.wait(waitScope);
    } catch (...) {
      try {
        started.set_exception(std::current_exception());
      } catch (const std::future_error&) {
      }
    }
  });
  ready.get();
}

LoopbackCapnpServer::~LoopbackCapnpServer() { stop(); }

void LoopbackCapnpServer::run(std::function<void()> work) {
  if (!executor_) throw std::logic_error("test server stopped");
  executor_->executeSync([&work]() { work(); });
}

void LoopbackCapnpServer::stop() {
  if (!thread_.joinable()) return;
  // Fulfilled on the server thread, because the fulfiller belongs to that thread's event loop.
  executor_->executeSync([this]() { stopLoop_(); });
  thread_.join();
  executor_ = nullptr;
}

}  // namespace vorlix::testsupport
