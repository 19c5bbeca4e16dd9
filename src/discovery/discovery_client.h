// The discovery client: one UDP discovery run at a time on the caller's thread.
// It lists the local addresses, sends one request per address and discovery port,
// collects answers for a fixed time and keeps the accepted records of the run.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/device_interface.h"
#include "foundation/time_tracker.h"

namespace boost::asio {
class io_context;
}
namespace boost::uuids {
class random_generator_pure;
}

namespace vorlix {

class MulticastDiscoveryInterface;
struct DiscoveryRequest;
struct LocalAddress;

// Limits of what one socket stores during one run; datagrams beyond them are
// dropped and the socket stops receiving for the rest of the run.
struct DatagramLimits {
  size_t maxDatagrams = 1024;
  size_t maxBytes = 1024 * 1024;
};

class DiscoveryClient {
 public:
  // One device as a data server reports it.
  struct DeviceEntry {
    std::string serial;
    std::string type;
    std::string address;
    std::set<DeviceInterface> interfaces;  // none left out
    DeviceInterface connected = DeviceInterface::none;
    std::string connectedServerUid;
    bool available = false;
    std::string owner;
    std::string status;
    int32_t statusFlags = 0;
    std::string options;
    int32_t firmwareRev = 0;
    int32_t minServRev = -1;
    int32_t qzComVersion = 0;
    int64_t lastRefresh = 0;

    bool isNotConnected() const { return connected == DeviceInterface::none; }
    bool operator==(const DeviceEntry&) const = default;
  };

  // One data server as it reports itself.
  struct ServerEntry {
    std::string uid;
    std::string type;
    std::vector<std::string> addresses;
    uint16_t port = 0;
    int32_t apiVersion = 0;
    std::string serverVersion;
    int32_t minClientRev = 0;
    std::vector<DeviceEntry> devices;

    bool isDataServer() const;
    bool operator==(const ServerEntry&) const = default;
  };

  // Where the local addresses of a run come from; the operating system's adapter
  // list unless replaced.
  using AddressSource = std::function<std::vector<LocalAddress>(int addressKinds, int flags)>;

  DiscoveryClient(int addressKinds, std::vector<uint16_t> ports, uint64_t multicastHops);
  ~DiscoveryClient();
  DiscoveryClient(const DiscoveryClient&) = delete;
  DiscoveryClient& operator=(const DiscoveryClient&) = delete;

  // One run for one device; the serial goes into the device filter.
  void discoverDevice(const std::string& serial, uint64_t timeoutMs);
  // One run for all devices, for the given answer time (2000 ms by default).
  void discoverAll(uint64_t timeoutMs = 2000);
  void discover(int sections, const std::vector<std::string>& deviceFilter,
                const std::vector<std::string>& serverFilter, int64_t timeoutMs);

  std::string makeRequestId();

  // Accepted records of the last run, in merge order.
  const std::vector<DeviceEntry>& devices() const { return devices_; }
  const std::vector<ServerEntry>& servers() const { return servers_; }
  const std::string& hostName() const { return hostName_; }

  // Pause between two polls of the sockets when nothing was ready (100 ms).
  void setPollInterval(std::chrono::milliseconds interval) { pollInterval_ = interval; }
  void setDatagramLimits(DatagramLimits limits) { limits_ = limits; }
  // The clock the answer time of a run is measured on (the monotonic clock unless
  // replaced; tests give one of their own).
  void setClock(TimeTracker::Clock clock) { clock_ = std::move(clock); }
  void setAddressSource(AddressSource source) { addressSource_ = std::move(source); }

 private:
  // Appends one opened socket per address and port, each having sent the request.
  void openInterfaces(const DiscoveryRequest& request, const std::vector<LocalAddress>& addresses,
                      std::vector<std::shared_ptr<MulticastDiscoveryInterface>>& interfaces);
  void collectAnswers(const std::vector<std::shared_ptr<MulticastDiscoveryInterface>>& interfaces);
  // Runs the ready completions; pauses for the poll interval when none was ready.
  void pollOnce();

  std::unique_ptr<boost::asio::io_context> io_;
  int addressKinds_;
  std::vector<uint16_t> ports_;
  std::vector<DeviceEntry> devices_;
  std::vector<ServerEntry> servers_;
  std::string hostName_;
  std::unique_ptr<boost::uuids::random_generator_pure> random_;
  uint64_t multicastHops_;

  std::chrono::milliseconds pollInterval_{100};
  DatagramLimits limits_;
  AddressSource addressSource_;
  TimeTracker::Clock clock_;
};

}  // namespace vorlix
