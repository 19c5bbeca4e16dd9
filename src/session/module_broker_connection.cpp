#include "session/module_broker_connection.h"

#include <iterator>
#include <utility>

#include "connection/binmsg/binmsg_connection.h"
#include "connection/broker/broker_connection_context.h"
#include "foundation/node_path.h"

namespace vorlix {

namespace {

// A path that may name nodes of any device: "*" (the only path kept without a
// leading '/', which has no device level to read) and a path whose device level
// holds a wildcard.
bool namesAnyDevice(const std::string& path) {
  return path.empty() || path.front() != '/' || containsWildcard(firstPathLevel(path));
}

}  // namespace

// The callbacks every data-server connection of the broker is given: each asks
// the caller's callback of the moment.
struct ModuleBrokerConnection::Callbacks final : CancelCallback, ProgressCallback {
  bool cancelRequested() override {
    const std::shared_ptr<CancelCallback> current = cancelTarget.lock();
    return current && current->cancelRequested();
  }
  void progress(double fraction) override {
    if (const std::shared_ptr<ProgressCallback> current = progressTarget.lock()) current->progress(fraction);
  }

  std::weak_ptr<CancelCallback> cancelTarget;
  std::weak_ptr<ProgressCallback> progressTarget;
};

ModuleBrokerConnection::ModuleBrokerConnection(const BinmsgTimeouts& timeouts)
    : ModuleBrokerConnection(std::make_shared<Callbacks>(), timeouts) {}

ModuleBrokerConnection::ModuleBrokerConnection(std::shared_ptr<Callbacks> callbacks, const BinmsgTimeouts& timeouts)
    : BrokerClientConnection([callbacks, timeouts](ClientWireProtocol) -> std::unique_ptr<ClientConnection> {
        auto connection = std::make_unique<BinmsgConnection>(timeouts);
        connection->setCancelCallback(callbacks);
        connection->setProgressCallback(callbacks);
        return connection;
      }),
      callbacks_(std::move(callbacks)) {}

ModuleBrokerConnection::~ModuleBrokerConnection() = default;

void ModuleBrokerConnection::echoDevice(const std::string& deviceSerial) {
  connectionFor(NodePath(deviceSerial)).echoDevice(deviceSerial);
}

std::vector<std::string> ModuleBrokerConnection::unsubscribe(const NodePath& path) {
  if (!namesAnyDevice(path.str())) return BrokerClientConnection::unsubscribe(path);
  std::vector<std::string> unsubscribed;
  for (ClientConnection* connection : ensureConnection().allConnections()) {
    std::vector<std::string> part = connection->unsubscribe(path);
    unsubscribed.insert(unsubscribed.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return unsubscribed;
}

void ModuleBrokerConnection::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  callbacks_->cancelTarget = std::move(callback);
}

void ModuleBrokerConnection::setProgressCallback(std::weak_ptr<ProgressCallback> callback) {
  callbacks_->progressTarget = std::move(callback);
}

}  // namespace vorlix
