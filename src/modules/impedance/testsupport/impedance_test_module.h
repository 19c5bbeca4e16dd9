// Test helper: an impedance module on its own session against an in-process
// simulated data server started with the given arguments ("--device dev1:LornIA:IA",
// "--node PATH=VALUE", ...), with a reader session for the server's nodes. The
// module's turns pause a millisecond; `start` runs its loop, which stops when the
// helper ends.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection/testsupport/sim_server_process.h"
#include "foundation/exception_carrier.h"
#include "foundation/node_path.h"
#include "modules/framework/testsupport/test_module.h"
#include "modules/impedance/impedance_module.h"
#include "session/client_session.h"
#include "session/testsupport/sim_facade.h"
#include "simserver/sim_server.h"
#include "simserver/start_options.h"

namespace vorlix::testsupport {

class ImpedanceTestModule {
 public:
  explicit ImpedanceTestModule(const std::vector<std::string>& serverArguments = {}) {
    simserver::SimServerOptions options;
    bool help = false;
    const std::string refused = simserver::parseStartOptions(serverArguments, options, help);
    EXPECT_EQ(refused, "");
    server_ = vorlix::testing::startSimServer(options);
    session_ = std::make_unique<ClientSession>("127.0.0.1", server_->port(), QZ_API_LEVEL_6);
    session_->connect();
    reader_ = std::make_unique<ClientSession>("127.0.0.1", server_->port(), QZ_API_LEVEL_6);
    reader_->connect();
    module_ = SharedMaker<ImpedanceModule>::make(carrier_, *session_, std::string(), std::string());
    module_->setSleep([this](int64_t) {
      ++pauses_;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  ~ImpedanceTestModule() { stop(); }
  ImpedanceTestModule(const ImpedanceTestModule&) = delete;
  ImpedanceTestModule& operator=(const ImpedanceTestModule&) = delete;

  void start() {
    module_->start();
    started_ = true;
  }
  // Stops the loop; the module's state may then be read on the test thread.
  void stop() {
    if (started_) module_->stopAndJoin();
    started_ = false;
  }

  // Waits until the loop has paused `count` more times, so that whole turns that
  // began after the call have run.
  bool waitTurns(int64_t count = 3) {
    const int64_t until = pauses_.load() + count;
    return waitFor([&] { return pauses_.load() >= until; });
  }

  ImpedanceModule& module() { return *module_; }
  ClientSession& reader() { return *reader_; }
  int64_t node(const std::string& path) { return reader_->getInt(NodePath(path)); }
  double real(const std::string& path) { return reader_->getDouble(NodePath(path)); }

 private:
  TemporaryHome home_;
  threading::ExceptionCarrier carrier_{16};
  std::atomic<int64_t> pauses_{0};
  std::unique_ptr<simserver::SimServer> server_;
  std::unique_ptr<ClientSession> session_;
  std::unique_ptr<ClientSession> reader_;
  std::shared_ptr<ImpedanceModule> module_;
  bool started_ = false;
};

}  // namespace vorlix::testsupport
