// An orchestrator for tests, served on 127.0.0.1: names the data server of each
// device from a table, logs the requests it received, and answers errors or empty
// results where told to.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connection/capnp/testsupport/loopback_capnp_server.h"

namespace vorlix::testsupport {

struct TestKernel {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  uint16_t protocol = 0;  // raw ClientWireProtocol value: 0 binmsg, 1 capnp
  uint16_t sessionProtocolVersion = 1;
};

class TestOrchestrator {
 public:
  TestOrchestrator();
  ~TestOrchestrator();

  uint16_t port() const { return server_->port(); }

  // Keyed by the device id as the orchestrator knows it ("dev2345").
  void setKernel(const std::string& deviceId, TestKernel kernel);
  void setSelfKernel(TestKernel kernel);
  // The device's lookups answer this error (ErrorCode value and message).
  void failDevice(const std::string& deviceId, uint16_t code, const std::string& message);
  // The device's lookups answer a results struct without its result.
  void answerEmpty(const std::string& deviceId);

  // "getKernelInfo dev2345 interface=4 autoLaunchDisabled=0", "getSelfKernelInfo".
  std::vector<std::string> requests();

  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<LoopbackCapnpServer> server_;
};

}  // namespace vorlix::testsupport
