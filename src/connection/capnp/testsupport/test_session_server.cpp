/*
 * Plays the data server's side of the session protocol over a loopback connection. The RPC methods
 * run on the server thread and take their scripted answers from one shared State. The test's calls
 * reach that State through run, which executes them on the same thread and blocks until they
 * finish, so no lock is needed and lambdas may capture locals by reference. Pushes go the other
 * way: subscribe stores the client's handle, pushRaw sends through it and returns the outcome as a
 * future. After stop there is no server object left, so the other methods must not be called.
 */
#include "connection/capnp/testsupport/test_session_server.h"

#include <capnp/ez-rpc.h>
#include <kj/async.h>

#include <algorithm>
#include <cctype>

namespace vorlix::testsupport {

using vorlix_capnp::Session;

// Shared by the test object and the session served to clients. Its promises, fulfillers and
// capabilities belong to the server thread and must be created, used and dropped there.
struct TestSessionServer::State {
  struct Node {
    TestValue value;
    uint64_t timestamp = 0;
  };
  // Keyed by the lower-case path, as are the failures and the empty and silent sets.
  std::map<std::string, Node> nodes;
  std::map<std::string, ServerError> failures;
  std::set<std::string> empty;
  std::set<std::string> silent;
  std::vector<std::string> requests;
  std::vector<std::string> subscriberIds;
  // Keyed by the path exactly as the client spelled it, unlike the nodes: a handle subscribed as
  // "/Dev1/x" is not found under "/dev1/x".
  std::map<std::string, std::vector<vorlix_capnp::StreamingHandle::Client>> handles;
  // Owns the pushes in flight; dropping it cancels them.
  kj::Own<kj::TaskSet> tasks;
  std::vector<kj::Own<kj::PromiseFulfiller<void>>> held;
};

namespace {

// Node paths are compared without regard to letter case, as a data server does.
std::string key(std::string path) {
  // The cast to unsigned char matters, because tolower is undefined for negative character values.
  for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return path;
}

// Copies the value out of the message, which does not outlive the call. Text is read as a C string
// and so ends at its first NUL, and a kind not listed becomes an empty string.
TestValue readValue(vorlix_capnp::Value::Reader value) {
  switch (value.which()) {
    case vorlix_capnp::Value::STRING:
      return std::string(value.getString().cStr());
    case vorlix_capnp::Value::DOUBLE:
      return value.getDouble();
    case vorlix_capnp::Value::INT64:
      return value.getInt64();
    case vorlix_capnp::Value::VECTOR_DATA: {
      auto v = value.getVectorData();
      auto data = v.getData();
      return TestVector{v.getValueType(), v.getVectorElementType(), v.getExtraHeaderInfo(),
                        std::vector<uint8_t>(data.begin(), data.end())};
    }
  }
  return std::string();
}

// A template because the result builder's type differs from method to method.
template <class ResultBuilder>
void writeError(ResultBuilder result, const ServerError& error) {
  auto err = result.initErr();
  err.setCode(error.code);
  err.setMessage(error.message);
}

class ErrorHandler : public kj::TaskSet::ErrorHandler {
 public:
  // Nothing to do here: pushRaw already turns a failed send into the outcome text.
  void taskFailed(kj::Exception&&) override {}
};

class SessionImpl final : public Session::Server {
 public:
  explicit SessionImpl(std::shared_ptr<TestSessionServer::State> state) : state_(std::move(state)) {}

 protected:
  // The scripts are consulted in a fixed order: silence, an empty answer, a failure, then the node
  // itself. A path with several scripts therefore follows the first of these.
  kj::Promise<void> getValue(GetValueContext context) override {
    const std::string path = context.getParams().getPath();
    state_->requests.push_back("getValue " + path);
    const std::string node = key(path);
    if (auto hold = holdIfSilent(node)) return kj::mv(*hold);
    // Returns before initResult, which is what leaves the result unset.
    if (state_->empty.count(node) != 0) return kj::READY_NOW;
    auto result = context.getResults().initResult();
    if (auto failure = state_->failures.find(node); failure != state_->failures.end()) {
      writeError(result, failure->second);
      return kj::READY_NOW;
    }
    auto found = state_->nodes.find(node);
    if (found == state_->nodes.end()) {
      writeError(result, ServerError{0x4003, "Path not found: " + path});
      return kj::READY_NOW;
    }
    auto ok = result.initOk();
    auto metadata = ok.initMetadata();
    metadata.setTimestamp(found->second.timestamp);
    // Echoes the path as requested, not the lower-case key.
    metadata.setPath(path);
    writeTestValue(ok.initValue(), found->second.value);
    return kj::READY_NOW;
  }

  kj::Promise<void> setValue(SetValueContext context) override {
    auto params = context.getParams();
    const std::string path = params.getPath();
    state_->requests.push_back("setValue " + path + " mode=" + std::to_string(static_cast<int>(params.getMode())));
    const std::string nodePath = key(path);
    if (auto hold = holdIfSilent(nodePath)) return kj::mv(*hold);
    if (state_->empty.count(nodePath) != 0) return kj::READY_NOW;
    auto result = context.getResults().initResult();
    if (auto failure = state_->failures.find(nodePath); failure != state_->failures.end()) {
      writeError(result, failure->second);
      return kj::READY_NOW;
    }
    // Creates the node if it is missing. The timestamp is left alone, so a set on a new path
    // leaves it at 0 and a set on an existing one keeps the old stamp.
    auto& node = state_->nodes[nodePath];
    node.value = readValue(params.getValue());
    result.initOk();
    return kj::READY_NOW;
  }

  kj::Promise<void> listNodes(ListNodesContext context) override {
    auto params = context.getParams();
    std::string expression = params.getPathExpression();
    state_->requests.push_back("listNodes " + expression + " flags=" + std::to_string(params.getFlags()));
    auto result = context.getResults().initResult();
    // The failure is looked up under the whole expression, not under its separate prefixes; the
    // silent and empty scripts play no part here.
    if (auto failure = state_->failures.find(key(expression)); failure != state_->failures.end()) {
      writeError(result, failure->second);
      return kj::READY_NOW;
    }
    // A comma-separated list of prefixes.
    std::vector<std::string> found;
    size_t start = 0;
    // For "/a,/b" the first round takes "/a" and moves start to 3, the second takes "/b" up to the
    // end at 5 and moves start to 6, which ends the loop. The test is <= so that an empty
    // expression still gives one empty prefix, which matches every node.
    while (start <= expression.size()) {
      size_t comma = expression.find(',', start);
      if (comma == std::string::npos) comma = expression.size();
      const std::string prefix = key(expression.substr(start, comma - start));
      for (const auto& [path, node] : state_->nodes) {
        // A node that matches two prefixes is listed twice. The listed paths are the lower-case
        // keys.
        if (path.compare(0, prefix.size(), prefix) == 0) found.push_back(path);
      }
      start = comma + 1;
    }
    // Listed in reverse order, so that callers must keep the server's order.
    std::reverse(found.begin(), found.end());
    auto list = result.initOk(static_cast<unsigned>(found.size()));
    for (unsigned i = 0; i < found.size(); ++i) list.set(i, found[i]);
    return kj::READY_NOW;
  }

  kj::Promise<void> subscribe(SubscribeContext context) override {
    auto subscription = context.getParams().getSubscription();
    std::string path = subscription.getPath();
    state_->requests.push_back("subscribe " + path);
    state_->subscriberIds.push_back(subscription.getSubscriberId());
    // Stored before the failure check, so a refused subscribe still counts in handleCount and its
    // handle can still be pushed to.
    state_->handles[path].push_back(subscription.getStreamingHandle());
    auto result = context.getResults().initResult();
    if (auto failure = state_->failures.find(key(path)); failure != state_->failures.end()) {
      writeError(result, failure->second);
      return kj::READY_NOW;
    }
    result.initOk();
    return kj::READY_NOW;
  }

 private:
  std::optional<kj::Promise<void>> holdIfSilent(const std::string& path) {
    if (state_->silent.count(path) == 0) return std::nullopt;
    auto paf = kj::newPromiseAndFulfiller<void>();
    // The fulfiller has to be kept: destroying it would reject the promise, and the request would
    // be answered with an error instead of staying open.
    state_->held.push_back(kj::mv(paf.fulfiller));
    return kj::mv(paf.promise);
  }

  std::shared_ptr<TestSessionServer::State> state_;
};

}  // namespace

void writeTestValue(vorlix_capnp::Value::Builder builder, const TestValue& value) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          // A text reader needs a NUL after its last character, which the string's data()
          // provides.
          builder.setString(capnp::Text::Reader(v.data(), v.size()));
        } else if constexpr (std::is_same_v<V, double>) {
          builder.setDouble(v);
        } else if constexpr (std::is_same_v<V, int64_t>) {
          builder.setInt64(v);
        } else {
          auto vector = builder.initVectorData();
          vector.setValueType(v.valueType);
          vector.setVectorElementType(v.elementType);
          vector.setExtraHeaderInfo(v.extraHeaderInfo);
          vector.setData(kj::arrayPtr(v.data.data(), v.data.size()));
        }
      },
      value);
}

TestSessionServer::TestSessionServer() : state_(std::make_shared<State>()) {
  // The factory runs on the server thread, where the task set must be made because it binds to the
  // current event loop. The error handler is static so that it outlives the task set, which keeps
  // a reference to it.
  server_ = std::make_unique<LoopbackCapnpServer>([state = state_]() -> capnp::Capability::Client {
    static ErrorHandler errorHandler;
    state->tasks = kj::heap<kj::TaskSet>(errorHandler);
    return kj::heap<SessionImpl>(state);
  });
}

TestSessionServer::~TestSessionServer() { stop(); }

void TestSessionServer::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop.
  if (!server_) return;
  // Capabilities and promises belong to the server thread: drop them there.
  server_->run([this]() {
    state_->handles.clear();
    state_->held.clear();
    // Cancels the unfinished pushes. Their outcome promises die with them, so a future still
    // waiting reports a broken promise instead of a text.
    state_->tasks = nullptr;
  });
  server_->stop();
  server_.reset();
}

void TestSessionServer::setNode(const std::string& path, TestValue value, uint64_t timestamp) {
  server_->run([&]() { state_->nodes[key(path)] = State::Node{std::move(value), timestamp}; });
}

// Yields nothing when the path has no node; otherwise the value is a copy, so it stays valid after
// later sets.
std::optional<TestValue> TestSessionServer::node(const std::string& path) {
  std::optional<TestValue> found;
  server_->run([&]() {
    if (auto it = state_->nodes.find(key(path)); it != state_->nodes.end()) found = it->second.value;
  });
  return found;
}

void TestSessionServer::failPath(const std::string& path, ServerError error) {
  server_->run([&]() { state_->failures[key(path)] = std::move(error); });
}

void TestSessionServer::answerEmpty(const std::string& path) {
  server_->run([&]() { state_->empty.insert(key(path)); });
}

void TestSessionServer::neverAnswer(const std::string& path) {
  server_->run([&]() { state_->silent.insert(key(path)); });
}

std::vector<std::string> TestSessionServer::requests() {
  std::vector<std::string> copy;
  server_->run([&]() { copy = state_->requests; });
  return copy;
}

std::vector<std::string> TestSessionServer::subscriberIds() {
  std::vector<std::string> copy;
  server_->run([&]() { copy = state_->subscriberIds; });
  return copy;
}

size_t TestSessionServer::handleCount(const std::string& path) {
  size_t count = 0;
  // Asking about an unknown path adds an empty list for it, which pushRaw treats like a missing
  // one.
  server_->run([&]() { count = state_->handles[path].size(); });
  return count;
}

std::future<std::string> TestSessionServer::push(const std::string& path, std::vector<TestSample> values,
                                                 PushMode mode, int handle) {
  // Taken before the values move into the lambda, since both are arguments of one call and the
  // vector might already be emptied.
  const size_t count = values.size();
  return pushRaw(
      path,
      [values = std::move(values)](capnp::List<vorlix_capnp::AnnotatedValue>::Builder list) {
        for (unsigned i = 0; i < values.size(); ++i) {
          auto metadata = list[i].initMetadata();
          metadata.setTimestamp(values[i].timestamp);
          writeTestValue(list[i].initValue(), values[i].value);
        }
      },
      count, mode, handle);
}

// The fill function runs on the server thread, before this call returns; the answer arrives later
// through the future.
std::future<std::string> TestSessionServer::pushRaw(
    const std::string& path, std::function<void(capnp::List<vorlix_capnp::AnnotatedValue>::Builder)> fill,
    size_t count, PushMode mode, int handle) {
  // Shared because the success and the failure continuation both hold it and outlive this call.
  auto outcome = std::make_shared<std::promise<std::string>>();
  auto future = outcome->get_future();
  server_->run([&]() {
    auto& handles = state_->handles[path];
    if (handles.empty()) {
      outcome->set_value("no streaming handle for " + path);
      return;
    }
    // A negative number picks the newest handle; at() throws for a number beyond those received.
    auto& target = handle < 0 ? handles.back() : handles.at(static_cast<size_t>(handle));
    kj::Promise<void> sent = nullptr;
    if (mode == PushMode::streaming) {
      auto request = target.sendValuesRequest();
      fill(request.initValues(static_cast<unsigned>(count)));
      sent = request.send();
    } else {
      // Calls method 0 by its number through the untyped interface, so the client's reply comes
      // back for this very call instead of passing through the streaming flow control.
      auto request = target.typelessRequest(capnp::typeId<vorlix_capnp::StreamingHandle>(), 0, nullptr);
      fill(request.initAs<vorlix_capnp::StreamingHandle::SendValuesParams>().initValues(
          static_cast<unsigned>(count)));
      sent = request.send().ignoreResult();
    }
    // The task set keeps the send alive after this function returns; a dropped promise would
    // cancel it. Both results become text, so the future of a finished push never throws.
    state_->tasks->add(sent.then([outcome]() { outcome->set_value(""); },
                                 [outcome](kj::Exception&& e) { outcome->set_value(e.getDescription().cStr()); }));
  });
  return future;
}

}  // namespace vorlix::testsupport
