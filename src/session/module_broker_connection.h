// The connection of a module's session whose server object reaches its data
// servers through an orchestrator. A module's session speaks the binary protocol
// to its data servers, but the orchestrator's address is no data server: this
// connection asks the orchestrator as the server object's does and opens a
// binary connection to each data server it names, at the host and port it
// names, whatever protocol it names there. What a module needs of its binary
// session beyond the broker's node operations goes to those connections: the
// echo of a device to the connection of the device's data server, an
// unsubscribe of any device (a wildcard in the device level) to every one of
// them, and the cancel and progress callbacks of long operations to every one
// of them too.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connection/binmsg/binmsg_connection.h"
#include "connection/broker/broker_connection.h"

namespace vorlix {

class ModuleBrokerConnection final : public BrokerClientConnection {
 public:
  // The data-server connections wait as `timeouts` says (tests shorten them).
  explicit ModuleBrokerConnection(const BinmsgTimeouts& timeouts = {});
  ~ModuleBrokerConnection() override;

  // The echo of the device's data server (the orchestrator is asked for it when
  // none is open yet); fails as a path of the device would.
  void echoDevice(const std::string& deviceSerial) override;
  // Kept for every data-server connection, those open and those opened later;
  // each is held as a weak reference, as a binary connection holds it.
  void setCancelCallback(std::weak_ptr<CancelCallback> callback) override;
  void setProgressCallback(std::weak_ptr<ProgressCallback> callback) override;
  // A path of any device ("*", or a wildcard in the device level) goes to every
  // data-server connection open (those of other devices hold no subscription);
  // the paths unsubscribed, in the order of the connections. Any other path goes
  // to its device's connection.
  std::vector<std::string> unsubscribe(const NodePath& path) override;

 private:
  struct Callbacks;
  ModuleBrokerConnection(std::shared_ptr<Callbacks> callbacks, const BinmsgTimeouts& timeouts);

  std::shared_ptr<Callbacks> callbacks_;
};

}  // namespace vorlix
