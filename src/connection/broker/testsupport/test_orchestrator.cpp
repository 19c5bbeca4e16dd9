/*
 * Serves a scripted orchestrator over loopback Cap'n Proto. The test's side and the served
 * capability share one State: the setters fill its tables, and each incoming call logs itself and
 * answers from them. After construction the test's side reaches the State through server_->run, so
 * the setters and requests() may only be called before stop(), which releases the server.
 */
#include "connection/broker/testsupport/test_orchestrator.h"

#include <map>
#include <optional>
#include <set>

#include "vorlix/orchestrator/orchestrator.capnp.h"

namespace vorlix::testsupport {

struct TestOrchestrator::State {
  std::map<std::string, TestKernel> kernels;
  std::optional<TestKernel> self;
  std::map<std::string, std::pair<uint16_t, std::string>> failures;
  std::set<std::string> empty;
  std::vector<std::string> requests;
};

namespace {

using vorlix_capnp::Orchestrator;

// A template because the two lookups have different result types with the same ok and err members.
template <class ResultBuilder>
void writeKernel(ResultBuilder result, const TestKernel& kernel) {
  auto ok = result.initOk();
  ok.setHost(kernel.host);
  ok.setPort(kernel.port);
  // The cast passes any number through unchecked, so a test can send a protocol that the schema
  // does not know.
  ok.setProtocol(static_cast<vorlix_capnp::ClientWireProtocol>(kernel.protocol));
  ok.setSessionProtocolVersion(kernel.sessionProtocolVersion);
}

template <class ResultBuilder>
void writeError(ResultBuilder result, uint16_t code, const std::string& message) {
  auto err = result.initErr();
  err.setCode(static_cast<Orchestrator::ErrorCode>(code));
  err.setMessage(message);
}

class OrchestratorImpl final : public Orchestrator::Server {
 public:
  explicit OrchestratorImpl(std::shared_ptr<TestOrchestrator::State> state) : state_(std::move(state)) {}

 protected:
  // Logs the request before choosing an answer, so failed and empty lookups are logged too. An
  // empty answer takes precedence over a failure, and a failure over a kernel entry.
  kj::Promise<void> getKernelInfo(GetKernelInfoContext context) override {
    auto params = context.getParams();
    const std::string id = params.getDevice().getDeviceId();
    auto settings = params.getDevConnSettings();
    state_->requests.push_back("getKernelInfo " + id +
                               " interface=" + std::to_string(static_cast<int>(settings.getInterface())) +
                               " autoLaunchDisabled=" + std::to_string(settings.getDisableKernelAutoLaunch()));
    // Returns before initResult(), since that call alone would make the result present.
    if (state_->empty.count(id) != 0) return kj::READY_NOW;
    auto result = context.getResults().initResult();
    if (auto failure = state_->failures.find(id); failure != state_->failures.end()) {
      writeError(result, failure->second.first, failure->second.second);
    } else if (auto kernel = state_->kernels.find(id); kernel != state_->kernels.end()) {
      writeKernel(result, kernel->second);
    } else {
      writeError(result, static_cast<uint16_t>(Orchestrator::ErrorCode::DEVICE_NOT_FOUND), "Unknown device " + id);
    }
    return kj::READY_NOW;
  }

  kj::Promise<void> getSelfKernelInfo(GetSelfKernelInfoContext context) override {
    state_->requests.push_back("getSelfKernelInfo");
    auto result = context.getResults().initResult();
    if (state_->self) {
      writeKernel(result, *state_->self);
    } else {
      writeError(result, static_cast<uint16_t>(Orchestrator::ErrorCode::KERNEL_NOT_FOUND), "No own kernel");
    }
    return kj::READY_NOW;
  }

 private:
  std::shared_ptr<TestOrchestrator::State> state_;
};

}  // namespace

TestOrchestrator::TestOrchestrator() : state_(std::make_shared<State>()) {
  server_ = std::make_unique<LoopbackCapnpServer>(
      [state = state_]() -> capnp::Capability::Client { return kj::heap<OrchestratorImpl>(state); });
}

TestOrchestrator::~TestOrchestrator() { stop(); }

void TestOrchestrator::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop().
  if (!server_) return;
  server_->stop();
  server_.reset();
}

void TestOrchestrator::setKernel(const std::string& deviceId, TestKernel kernel) {
  server_->run([&]() { state_->kernels[deviceId] = kernel; });
}

void TestOrchestrator::setSelfKernel(TestKernel kernel) {
  server_->run([&]() { state_->self = kernel; });
}

void TestOrchestrator::failDevice(const std::string& deviceId, uint16_t code, const std::string& message) {
  server_->run([&]() { state_->failures[deviceId] = {code, message}; });
}

void TestOrchestrator::answerEmpty(const std::string& deviceId) {
  server_->run([&]() { state_->empty.insert(deviceId); });
}

std::vector<std::string> TestOrchestrator::requests() {
  std::vector<std::string> copy;
  // The function writes to a local variable by reference, so the copy is complete only because
  // run() finishes it before returning.
  server_->run([&]() { copy = state_->requests; });
  return copy;
}

}  // namespace vorlix::testsupport
