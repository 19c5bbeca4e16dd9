/*
 * Forwards node operations to the data-server connections that the context finds or opens for the
 * devices in the paths. A successful connect has to come first: it creates the context, and
 * operations that go through ensureConnection throw without one. Calls on a single path resolve it
 * with connectionFor, while listNodes and getNodeEvents split a path list into routes and join the
 * partial results. poll, sync and the begin and end of a poll work on the connections opened so
 * far. Operations the broker does not offer throw through notImplemented.
 */
#include "connection/broker/broker_connection.h"

#include <chrono>
#include <iterator>
#include <utility>

#include "connection/binmsg/binmsg_connection.h"
#include "connection/broker/broker_connection_context.h"
#include "connection/capnp/capnp_connection.h"
#include "foundation/logger.h"
#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "nodedata/qz_event.h"

namespace vorlix {

namespace {

// Being noreturn, it can be the whole body of a method that has a result, such as isTamberServer.
[[noreturn]] void notImplemented(const char* text) { VORLIX_THROW(QZException(text)); }

// Puts the event into the form that poll's callers see as "nothing delivered": type and count are
// zero and the path is an empty string. The other bytes of the event keep their old contents.
void clearEvent(QZEvent& event) {
  event.valueType = 0;
  event.count = 0;
  event.path[0] = 0;
}

}  // namespace

// Any value other than capnp ends in the binary connection, so a further protocol needs its own
// branch here.
std::unique_ptr<ClientConnection> makeServerConnection(ClientWireProtocol protocol) {
  if (protocol == ClientWireProtocol::capnp) return std::make_unique<CapnProtoConnection>();
  return std::make_unique<BinmsgConnection>();
}

BrokerClientConnection::BrokerClientConnection() : BrokerClientConnection(makeServerConnection) {}

BrokerClientConnection::BrokerClientConnection(ConnectionMaker maker) : maker_(std::move(maker)) {}

// Defined here and not in the header, since the header only declares BrokerConnectionContext and
// unique_ptr needs the complete type to delete it.
BrokerClientConnection::~BrokerClientConnection() { context_.reset(); }

// Builds the new context in a local variable, so an attempt that throws leaves the current
// context, API level and poll position untouched. After success the move assignment destroys the
// previous context together with its data-server connections. A kj::Exception is turned into a
// QZException, while other exceptions pass through unchanged.
void BrokerClientConnection::connect(const std::string& host, uint16_t port, QZAPIVersion_enum level) {
  std::unique_ptr<BrokerConnectionContext> context;
  try {
    context = std::make_unique<BrokerConnectionContext>(host, port, maker_, level);
  } catch (const kj::Exception& failure) {
    VORLIX_LOG(error) << "Failed to connect to Orchestrator, " << failure.getDescription().cStr();
    VORLIX_THROW(QZException(failure.getDescription().cStr()));
  }
  context_ = std::move(context);
  apiLevel_ = level;
  // The position indexes the connection list of a context, and the new context starts with an
  // empty list.
  nextPoll_ = 0;
}

// Destroys the data-server connections along with the link, so references obtained from
// connectionFor must not be used afterwards.
void BrokerClientConnection::disconnect() { context_.reset(); }

// Looks at the context alone and exchanges nothing with a server.
bool BrokerClientConnection::isConnected() const { return context_ != nullptr; }

BrokerConnectionContext& BrokerClientConnection::ensureConnection() const {
  if (!context_) VORLIX_THROW(QZAPIException("Broker not connected to a data server/orchestrator."));
  return *context_;
}

// Resolving can block and open a connection, so this holds for the forwarding calls too: even an
// unsubscribe may first ask the orchestrator. The reference outlives the local routes because the
// manager owns the connection; it ends with disconnectDevice for that device or when the context
// goes.
ClientConnection& BrokerClientConnection::connectionFor(const NodePath& path) {
  auto routes = ensureConnection().getClientConnectionsFor(path.str());
  if (routes.empty()) VORLIX_THROW(QZException("No ClientConnection found for path " + path.str()));
  return *routes.back().connection;
}

int64_t BrokerClientConnection::getIntegerData(const NodePath& path) { return connectionFor(path).getIntegerData(path); }

void BrokerClientConnection::disconnectAndClear() { context_.reset(); }

bool BrokerClientConnection::isTamberServer() const { notImplemented("isTamberServer not implemented"); }

void BrokerClientConnection::setCancelCallback(std::weak_ptr<CancelCallback>) {
  notImplemented("setCancelCallback not implemented");
}

void BrokerClientConnection::setProgressCallback(std::weak_ptr<ProgressCallback>) {
  notImplemented("setProgressCallback not implemented");
}

QZAPIVersion_enum BrokerClientConnection::apiLevel() const { return apiLevel_; }

void BrokerClientConnection::updateDevices() { notImplemented("updateDevices not implemented"); }

void BrokerClientConnection::disconnectDevice(const std::string& deviceSerial) {
  ensureConnection().disconnectDevice(deviceSerial);
}

// Goes through the connections in the order they were opened. If one throws, those after it are
// not synced.
void BrokerClientConnection::sync() {
  for (ClientConnection* connection : ensureConnection().allConnections()) connection->sync();
}

void BrokerClientConnection::echoDevice(const std::string&) { notImplemented("echoDevice not implemented"); }

// The third argument is ignored: the serial and the interface are all that the context gets.
void BrokerClientConnection::connectDevice(const std::string& deviceSerial, const std::string& interface,
                                           const std::string&) {
  ensureConnection().connectDevice(deviceSerial, interface);
}

// Results come grouped by device, in the order in which the devices first appear, which may differ
// from the order of the paths. For "/DEV1/A,/DEV2/B,/DEV1/C" the nodes of both DEV1 paths precede
// those of DEV2.
std::vector<std::string> BrokerClientConnection::listNodes(const NodePaths& paths, uint32_t flags) {
  auto routes = ensureConnection().getClientConnectionsFor(paths.str());
  // With a single device the caller's own NodePaths goes on as it is, without being rebuilt from
  // the route's text.
  if (routes.size() == 1) return routes.front().connection->listNodes(paths, flags);
  std::vector<std::string> listed;
  for (const auto& route : routes) {
    auto part = route.connection->listNodes(NodePaths(route.paths), flags);
    listed.insert(listed.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return listed;
}

std::string BrokerClientConnection::listNodesJson(const NodePaths&, uint32_t) {
  notImplemented("listNodesJson not implemented");
}

bool BrokerClientConnection::asyncGetValueAsPollData(const NodePath& path, uint32_t tag) {
  return connectionFor(path).asyncGetValueAsPollData(path, tag);
}

bool BrokerClientConnection::hasHighLevelGetSupport() const { return true; }

// Splits and joins like listNodes. An exception from a later route discards the events already
// fetched from earlier ones.
std::vector<std::unique_ptr<LazyNodeEvent>> BrokerClientConnection::getNodeEvents(const NodePaths& paths,
                                                                                  uint32_t flags) {
  auto routes = ensureConnection().getClientConnectionsFor(paths.str());
  if (routes.size() == 1) return routes.front().connection->getNodeEvents(paths, flags);
  std::vector<std::unique_ptr<LazyNodeEvent>> events;
  for (const auto& route : routes) {
    auto part = route.connection->getNodeEvents(NodePaths(route.paths), flags);
    // The events are held by unique_ptr, which cannot be copied, so the elements have to be moved
    // over.
    events.insert(events.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return events;
}

void BrokerClientConnection::getSample(const NodePath& path, void* buffer, uint64_t bufferSize,
                                       uint16_t valueType) {
  connectionFor(path).getSample(path, buffer, bufferSize, valueType);
}

double BrokerClientConnection::getDoubleData(const NodePath& path) { return connectionFor(path).getDoubleData(path); }

std::complex<double> BrokerClientConnection::getComplexData(const NodePath& path) {
  return connectionFor(path).getComplexData(path);
}

std::vector<uint8_t> BrokerClientConnection::getBinaryData(const NodePath& path) {
  return connectionFor(path).getBinaryData(path);
}

std::optional<double> BrokerClientConnection::setDoubleData(const NodePath& path, double value, SetValueMode mode) {
  return connectionFor(path).setDoubleData(path, value, mode);
}

std::optional<std::complex<double>> BrokerClientConnection::setComplexData(const NodePath& path,
                                                                           std::complex<double> value,
                                                                           SetValueMode mode) {
  return connectionFor(path).setComplexData(path, value, mode);
}

std::optional<int64_t> BrokerClientConnection::setIntegerData(const NodePath& path, int64_t value,
                                                              SetValueMode mode) {
  return connectionFor(path).setIntegerData(path, value, mode);
}

void BrokerClientConnection::setBinaryData(const NodePath& path, const std::vector<uint8_t>& bytes,
                                           SetValueMode mode) {
  connectionFor(path).setBinaryData(path, bytes, mode);
}

void BrokerClientConnection::setString(const NodePath& path, const std::string& text, SetValueMode mode) {
  connectionFor(path).setString(path, text, mode);
}

bool BrokerClientConnection::hasTransactionSupport() const { notImplemented("hasTransactionSupport not implemented"); }

void BrokerClientConnection::beginTransaction() { notImplemented("beginTransaction not implemented"); }

void BrokerClientConnection::endTransaction() { notImplemented("endTransaction not implemented"); }

uint64_t BrokerClientConnection::poll(QZEvent& event, int64_t timeoutMilliseconds) {
  const auto connections = ensureConnection().allConnections();
  // Without a data server there is nothing to wait for, so this returns at once whatever the
  // time-out.
  if (connections.empty()) {
    clearEvent(event);
    return 0;
  }
  const size_t n = connections.size();
  // A lone connection gets the caller's time-out unchanged and can wait in one go. An event that
  // lacks a type or a count is reduced to the empty form, but the byte count is returned as
  // received.
  if (n == 1) {
    const uint64_t bytes = connections.front()->poll(event, timeoutMilliseconds);
    if (event.valueType == 0 || event.count == 0) clearEvent(event);
    return bytes;
  }
  // Several data servers: each gets a short turn, so that none of them keeps the
  // values of the others waiting.
  using Clock = std::chrono::steady_clock;
  // A negative time-out counts as zero here, which still gives one complete round without waiting.
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(timeoutMilliseconds, 0));
  // The first round uses a zero time-out to pick up values that are already there. Later rounds
  // let each connection wait 1 ms, which keeps the loop from spinning.
  int64_t slice = 0;
  while (true) {
    for (size_t k = 0; k < n; ++k) {
      // The modulo also keeps a stale position in range after disconnectDevice has shortened the
      // list. With three connections and nextPoll_ at 2 the order is 2, 0, 1; if connection 0
      // delivers, the next call starts at 1.
      const size_t index = (nextPoll_ + k) % n;
      const uint64_t bytes = connections[index]->poll(event, slice);
      if (event.valueType != 0 && event.count != 0) {
        nextPoll_ = (index + 1) % n;
        return bytes;
      }
    }
    // Tested after a full round, so no connection is skipped. The call can therefore overrun the
    // deadline by the turns left in that round, about 3 ms with three connections.
    if (Clock::now() >= deadline) break;
    slice = 1;
  }
  clearEvent(event);
  return 0;
}

void BrokerClientConnection::setVector(const NodePath& path, const void* data, QZVectorElementType_enum elementType,
                                       uint64_t elementCount, SetValueMode mode) {
  connectionFor(path).setVector(path, data, elementType, elementCount, mode);
}

void BrokerClientConnection::subscribe(const NodePath& path) { connectionFor(path).subscribe(path); }

std::vector<std::string> BrokerClientConnection::unsubscribe(const NodePath& path) {
  return connectionFor(path).unsubscribe(path);
}

bool BrokerClientConnection::asyncSubscribe(const NodePath& path, bool subscribe, uint32_t tag) {
  return connectionFor(path).asyncSubscribe(path, subscribe, tag);
}

void BrokerClientConnection::getValueAsPollData(const NodePath& path) { connectionFor(path).getValueAsPollData(path); }

bool BrokerClientConnection::checksServerRevision() const { return false; }

// A connection opened during the poll has no values of it yet; it hears of the end
// only, which a connection takes as its latest poll.
void BrokerClientConnection::beginPoll() {
  // The counter is raised before the context is tested, so begins and ends stay balanced even
  // while not connected. With two nested polls it goes 1, 2, 1, 0, and connections are told at the
  // first 1 and at the 0.
  if (++pollsRunning_ > 1 || !context_) return;
  for (ClientConnection* connection : context_->allConnections()) connection->beginPoll();
}

void BrokerClientConnection::endPoll() {
  // An end without a begin is ignored, which keeps the counter from going negative and suppressing
  // later begins. The list is fetched anew, so it includes connections opened since the poll
  // began.
  if (pollsRunning_ == 0 || --pollsRunning_ > 0 || !context_) return;
  for (ClientConnection* connection : context_->allConnections()) connection->endPoll();
}

std::vector<std::string> BrokerClientConnection::takeDroppedPaths() {
  std::vector<std::string> paths;
  // Being unconnected gives an empty list here, not the exception of ensureConnection.
  if (!context_) return paths;
  for (ClientConnection* connection : context_->allConnections()) {
    std::vector<std::string> dropped = connection->takeDroppedPaths();
    paths.insert(paths.end(), std::make_move_iterator(dropped.begin()), std::make_move_iterator(dropped.end()));
  }
  return paths;
}

}  // namespace vorlix
