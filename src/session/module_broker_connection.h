// The connection of a module's session whose server object reaches its data
// servers through an orchestrator. A module's session speaks the binary protocol
// to its data servers, but the orchestrator's address is no data server: this
// connection asks the orchestrator as the server object's does and opens a
// binary connection to each data server it names, at the host and port it
// names, whatever protocol it names there. What a module needs of its binary
// session beyond the broker's node operations goes to those connections: the
// echo of a device to the connection of the device's data server, and the cancel
// and progress callbacks of long operations to every one of them.
#pragma once

#include <memory>
#include <string>

#include "connection/broker/broker_connection.h"

namespace vorlix {

class ModuleBrokerConnection final : public BrokerClientConnection {
 public:
  ModuleBrokerConnection();
  ~ModuleBrokerConnection() override;

  // The echo of the device's data server (the orchestrator is asked for it when
  // none is open yet); fails as a path of the device would.
  void echoDevice(const std::string& deviceSerial) override;
  // Kept for every data-server connection, those open and those opened later;
  // each is held as a weak reference, as a binary connection holds it.
  void setCancelCallback(std::weak_ptr<CancelCallback> callback) override;
  void setProgressCallback(std::weak_ptr<ProgressCallback> callback) override;

 private:
  struct Callbacks;
  explicit ModuleBrokerConnection(std::shared_ptr<Callbacks> callbacks);

  std::shared_ptr<Callbacks> callbacks_;
};

}  // namespace vorlix
