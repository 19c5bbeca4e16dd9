/*
 * Maps the blocking client interface onto the promises of the session client and the subscription
 * manager. connect builds the RPC client, the session client and the manager in that order, and
 * disconnect drops them in reverse. Operations on the server begin with connection(), which throws
 * while there is none; reads, lists and sets then go to the session client, subscribe and poll to
 * the manager, and await runs the event loop until the result is there. The remaining calls answer
 * with a constant, log, do nothing or throw.
 */
#include "connection/capnp/capnp_connection.h"

#include <capnp/ez-rpc.h>
#include <kj/async-io.h>
#include <kj/vector.h>

#include <chrono>
#include <type_traits>
#include <utility>

#include "connection/capnp/async_capnp_connection.h"
#include "connection/capnp/subscription_manager.h"
#include "foundation/client_exception.h"
#include "foundation/logger.h"

namespace vorlix {

namespace {

// Largest message taken from the server, in words of 8 bytes: room for a pushed
// batch of 32 values of the largest size an event can carry (4 MiB each) or for
// about a million scalar values. A larger message fails the connection.
constexpr uint64_t kTraversalLimitWords = 16 * 1024 * 1024;
// Depth to which nested structures in a message are followed; a deeper one fails to read, which
// bounds recursion on received data.
constexpr int kNestingLimit = 64;

// Being noreturn, it lets methods with a return type consist of this call alone, without a return
// statement.
[[noreturn]] void notImplemented(const char* text) { VORLIX_THROW(QZException(text)); }

}  // namespace

CapnProtoConnection::CapnProtoConnection() : CapnProtoConnection(SubscriptionQueueLimits{}) {}

CapnProtoConnection::CapnProtoConnection(SubscriptionQueueLimits queueLimits) : queueLimits_(queueLimits) {}

CapnProtoConnection::~CapnProtoConnection() { disconnect(); }

void CapnProtoConnection::connect(const std::string& host, uint16_t port, QZAPIVersion_enum) {
  // Connecting again starts afresh: the old connection goes first, together with its subscriptions
  // and their queued values.
  disconnect();
  capnp::ReaderOptions options;
  options.traversalLimitInWords = kTraversalLimitWords;
  options.nestingLimit = kNestingLimit;
  // Does not wait for the server. An unreachable host is reported by the first operation that
  // waits for an answer, not by connect.
  rpcClient_ = std::make_unique<capnp::EzRpcClient>(host.c_str(), port, options);
  auto session = rpcClient_->getMain<vorlix_capnp::Session>();
  asyncConnection_ = std::make_unique<BasicAsyncCapnpConnection>(kj::mv(session), queueLimits_);
  // Created last because it works with the session client and with the timer of the RPC client's
  // event loop.
  subscriptionManager_ =
      std::make_unique<SubscriptionManager>(*asyncConnection_, rpcClient_->getIoProvider().getTimer());
}

void CapnProtoConnection::disconnect() {
  // The manager uses the session client, and both depend on the event loop inside the RPC client,
  // so the users go before what they use. Calling this without a connection does nothing.
  subscriptionManager_.reset();
  asyncConnection_.reset();
  rpcClient_.reset();
}

// True from connect to disconnect. It says nothing about the link: it also holds for a server that
// cannot be reached.
bool CapnProtoConnection::isConnected() const { return asyncConnection_ != nullptr; }

AsyncCapnpConnection& CapnProtoConnection::connection() {
  if (!asyncConnection_) VORLIX_THROW(ApiConnectionException("Not connected to a data server."));
  return *asyncConnection_;
}

// Runs the event loop until the promise resolves and rethrows what it holds.
template <class Promise>
auto CapnProtoConnection::await(Promise&& promise) {
  // The argument is evaluated before await is entered, so connection() has already thrown if there
  // is no rpcClient_ to wait on.
  auto result = promise.wait(rpcClient_->getWaitScope());
  result.rethrowIfException();
  // A void result leaves nothing to return. The return type is deduced from this body, so the
  // definition has to stand above the first use.
  if constexpr (!std::is_same_v<decltype(result), utils::ts::ExceptionOr<void>>) return std::move(result).value();
}

int64_t CapnProtoConnection::getIntegerData(const NodePath& path) {
  return await(connection().getInt(path)).value;
}

void CapnProtoConnection::disconnectAndClear() {}

bool CapnProtoConnection::isTamberServer() const { return false; }

void CapnProtoConnection::setCancelCallback(std::weak_ptr<CancelCallback>) {
  VORLIX_THROW(QZAPIException("setCancelCallback: Not implemented."));
}

void CapnProtoConnection::setProgressCallback(std::weak_ptr<ProgressCallback>) {
  VORLIX_THROW(QZAPIException("setProgressCallback: Not implemented."));
}

// The same answer with or without a connection, whatever version was passed to connect.
QZAPIVersion_enum CapnProtoConnection::apiLevel() const { return static_cast<QZAPIVersion_enum>(6); }

void CapnProtoConnection::updateDevices() { notImplemented("updateDevices: Not implemented."); }

void CapnProtoConnection::disconnectDevice(const std::string& serial) {
  VORLIX_LOG(debug) << "disconnectDevice called (devId: " << serial
                    << "). When using Morvik disconnectDevice does nothing. ";
}

void CapnProtoConnection::sync() {
  auto& async = connection();
  SubscriptionManager* manager = subscriptionManager_.get();
  // The sync point is the timestamp of this answer, not its value. A failed read is logged and
  // leaves the queues as they are, so sync still succeeds.
  auto cleared = async.getInt(NodePath("raw/stats/sync"))
                     .then([manager](utils::ts::ExceptionOr<QZIntegerDataTS>&& answer) {
                       if (answer.hasException()) {
                         VORLIX_LOG(debug) << "Failed to fetch from the data-server the sync timestamp. The "
                                              "buffers of the subscriptions won't be cleared.";
                         return;
                       }
                       // The raw manager pointer stays valid here because sync waits for this
                       // continuation before it returns.
                       manager->discardBefore(answer.value().timestamp);
                     });
  kj::Vector<kj::Promise<void>> steps;
  steps.add(kj::mv(cleared));
  // Collects the asynchronous sets still unanswered. Their failures are logged and do not fail
  // sync.
  steps.add(async.waitForPendingSets());
  kj::joinPromises(steps.releaseAsArray()).wait(rpcClient_->getWaitScope());
}

void CapnProtoConnection::echoDevice(const std::string&) { notImplemented("echoDevice: Not implemented."); }

void CapnProtoConnection::connectDevice(const std::string& serial, const std::string& interface,
                                        const std::string&) {
  VORLIX_LOG(debug) << "connectDevice called (devId: " << serial << ", interface: " << interface
                    << "). When using Morvik connectDevice does nothing. ";
}

std::vector<std::string> CapnProtoConnection::listNodes(const NodePaths& paths, uint32_t flags) {
  return await(connection().listNodes(paths.str(), flags));
}

std::string CapnProtoConnection::listNodesJson(const NodePaths&, uint32_t) {
  notImplemented("listNodesJson: Not implemented.");
}

bool CapnProtoConnection::asyncGetValueAsPollData(const NodePath&, uint32_t) {
  notImplemented("asyncGetValueAsPollData: Not implemented.");
}

bool CapnProtoConnection::hasHighLevelGetSupport() const { return true; }

std::vector<std::unique_ptr<LazyNodeEvent>> CapnProtoConnection::getNodeEvents(const NodePaths& paths,
                                                                               uint32_t flags) {
  // An error the server reports for the path does not surface here but when the returned event is
  // populated.
  return await(connection().get(paths.str(), flags));
}

void CapnProtoConnection::getSample(const NodePath&, void*, uint64_t, uint16_t) {
  notImplemented("Not implemented.");
}

double CapnProtoConnection::getDoubleData(const NodePath& path) {
  return await(connection().getDouble(path)).value;
}

std::complex<double> CapnProtoConnection::getComplexData(const NodePath&) {
  notImplemented("getComplexData: Not implemented.");
}

std::vector<uint8_t> CapnProtoConnection::getBinaryData(const NodePath& path) {
  return await(connection().getBytes(path));
}

std::optional<double> CapnProtoConnection::setDoubleData(const NodePath&, double, SetValueMode) {
  notImplemented("setDoubleData: Not implemented.");
}

std::optional<std::complex<double>> CapnProtoConnection::setComplexData(const NodePath&, std::complex<double>,
                                                                        SetValueMode) {
  notImplemented("setComplexData: Not implemented.");
}

std::optional<int64_t> CapnProtoConnection::setIntegerData(const NodePath& path, int64_t value,
                                                           SetValueMode mode) {
  // Throws if the set failed; with the async mode it returns before the answer, and a failure is
  // logged by a later waiting set or by sync. The server's value is not read back, hence the empty
  // optional.
  await(connection().setInt(path, value, mode));
  return std::nullopt;
}

void CapnProtoConnection::setBinaryData(const NodePath& path, const std::vector<uint8_t>& value,
                                        SetValueMode mode) {
  await(connection().setBytes(path, value, mode));
}

void CapnProtoConnection::setString(const NodePath& path, const std::string& value, SetValueMode mode) {
  await(connection().setString(path, value, mode));
}

bool CapnProtoConnection::hasTransactionSupport() const {
  notImplemented("hasTransactionSupport: Not implemented.");
}

void CapnProtoConnection::beginTransaction() { notImplemented("beginTransaction: Not implemented."); }

void CapnProtoConnection::endTransaction() { notImplemented("endTransaction: Not implemented."); }

uint64_t CapnProtoConnection::poll(QZEvent& event, int64_t timeoutMs) {
  // Called for its check alone: subscriptionManager_ exists exactly while a connection does and
  // would be null here otherwise.
  connection();
  return await(subscriptionManager_->populate(event, std::chrono::milliseconds(timeoutMs)));
}

void CapnProtoConnection::setVector(const NodePath& path, const void* data, QZVectorElementType_enum elementType,
                                    uint64_t count, SetValueMode mode) {
  await(connection().setVector(path, data, elementType, count, mode));
}

void CapnProtoConnection::subscribe(const NodePath& path) {
  // Checked ahead of the connection, so a wildcard path gives this error even when not connected.
  if (containsWildcard(path.str())) {
    VORLIX_THROW(ApiInternalException("Subscription using wildcards is not supported."));
  }
  connection();
  await(subscriptionManager_->subscribe(path.str()));
}

std::vector<std::string> CapnProtoConnection::unsubscribe(const NodePath& path) {
  if (containsWildcard(path.str())) {
    VORLIX_THROW(ApiInternalException("Unsubscribe using wildcards is not supported."));
  }
  connection();
  // Sends no request; the server finds out when a later push on the old stream is refused.
  if (subscriptionManager_->unsubscribe(path.str())) return {path.str()};
  return {};
}

bool CapnProtoConnection::asyncSubscribe(const NodePath&, bool, uint32_t) {
  notImplemented("asyncSubscribe: Not implemented.");
}

void CapnProtoConnection::getValueAsPollData(const NodePath&) {
  notImplemented("getValueAsPollData: Not implemented.");
}

bool CapnProtoConnection::checksServerRevision() const { return false; }

}  // namespace vorlix
