// A data server of the Cap'n Proto session protocol for tests: an in-memory node
// tree served on 127.0.0.1, with a log of the requests it received, scripted
// errors, and pushes of values to the subscribers' streaming handles.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "connection/capnp/testsupport/loopback_capnp_server.h"
#include "connection/schema/session_protocol.h"

namespace vorlix::testsupport {

struct TestVector {
  uint16_t valueType = 0;
  uint8_t elementType = 0;
  uint32_t extraHeaderInfo = 0;
  std::vector<uint8_t> data;
  bool operator==(const TestVector&) const = default;
};

using TestValue = std::variant<std::string, double, int64_t, TestVector>;

struct TestSample {
  uint64_t timestamp = 0;
  TestValue value;
};

struct ServerError {
  uint32_t code = 0;
  std::string message;
};

class TestSessionServer {
 public:
  TestSessionServer();
  ~TestSessionServer();

  uint16_t port() const { return server_->port(); }

  // The node tree; a get answers with the node's value stamped with its timestamp.
  void setNode(const std::string& path, TestValue value, uint64_t timestamp = 0);
  std::optional<TestValue> node(const std::string& path);
  // Gets, sets and subscribes of the path are answered with this error.
  void failPath(const std::string& path, ServerError error);
  // Requests on the path are answered with a results struct without its result.
  void answerEmpty(const std::string& path);
  // Requests on the path are never answered.
  void neverAnswer(const std::string& path);

  // Requests received, in order, as "getValue /path", "setValue /path mode=1",
  // "listNodes /expr flags=0", "subscribe /path".
  std::vector<std::string> requests();
  std::vector<std::string> subscriberIds();
  // Streaming handles received for the path so far.
  size_t handleCount(const std::string& path);

  // How a push is sent: as a flow-controlled streaming call, as a data server does
  // (its outcome is the flow control's: a failed call fails the next push), or as an
  // ordinary call, whose outcome is the client's answer to it.
  enum class PushMode { streaming, call };

  // Pushes the values through the handle number `handle` of the path (the newest
  // when negative). The future yields "" when the push succeeded, else the failure's
  // description; it resolves only while the client runs its event loop.
  std::future<std::string> push(const std::string& path, std::vector<TestSample> values,
                                PushMode mode = PushMode::streaming, int handle = -1);
  // The same with values written by the caller into the request.
  std::future<std::string> pushRaw(const std::string& path,
                                   std::function<void(capnp::List<vorlix_capnp::AnnotatedValue>::Builder)> fill,
                                   size_t count, PushMode mode = PushMode::streaming, int handle = -1);

  // Closes every connection and the listening socket.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<LoopbackCapnpServer> server_;
};

// Writes a test value into a Value builder.
void writeTestValue(vorlix_capnp::Value::Builder builder, const TestValue& value);

}  // namespace vorlix::testsupport
