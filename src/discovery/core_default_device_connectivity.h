// The discovery facade: finds devices and data servers on the local network and
// keeps one property record per device it resolved.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "discovery/core_discovery_property.h"
#include "discovery/discovery_client.h"
#include "foundation/device_type.h"

namespace vorlix {

class CoreDefaultDeviceConnectivity {
 public:
  // A parsed device address, later filled from the chosen discovery answer.
  struct DeviceRequestInfo {
    enum Flag : uint64_t {
      FamilyKnown = 1,
      SerialKnown = 2,
      HostKnown = 4,
      PortGiven = 8,
      FromDiscovery = 16,
    };

    uint64_t flags = 0;
    DeviceFamily family = DeviceFamily::none;
    std::string deviceType;
    uint32_t serial = 0;
    std::string host;
    uint16_t port = 0;
    std::vector<std::string> interfaces;
    std::string connected;
    bool available = false;
    std::string owner;
    std::string status;
    uint32_t statusFlags = 0;
    std::vector<std::string> options;
    std::string serverVersion;
    uint32_t minClientRev = 0;
    uint32_t firmwareRev = 0;
    uint32_t minServerRev = 0;

    bool operator==(const DeviceRequestInfo&) const = default;
  };

  // The discovery ports, in the order requests go out: 8019, 8017, 8018.
  static const std::vector<uint16_t>& discoveryPorts();

  CoreDefaultDeviceConnectivity();
  ~CoreDefaultDeviceConnectivity();
  CoreDefaultDeviceConnectivity(const CoreDefaultDeviceConnectivity&) = delete;
  CoreDefaultDeviceConnectivity& operator=(const CoreDefaultDeviceConnectivity&) = delete;

  // Resolves one device named by serial, device name, address or host name and
  // returns its id; only a plain serial is discovered on the network.
  std::string find(const std::string& address);
  // Discovers every device the data servers report; returns their ids sorted.
  std::vector<std::string> findAll();

  // The stored record of a device: the id is looked up as given (as findAll
  // returns it), then upper-cased (as find returns it). Every read throws
  // QZAPIException "Device not found." (0x801B) when neither is stored; the
  // getters throw 0x800E for a name that is no property of their type.
  CoreDiscoveryProperty get(const std::string& id) const;
  std::string propertiesJson(const std::string& id) const;
  int64_t getPropInteger(const std::string& id, const std::string& name) const;
  std::string getPropString(const std::string& id, const std::string& name) const;

  static DeviceRequestInfo parseDeviceAddress(const std::string& address);
  // What find makes of one discovery run's answers: the candidate records of the
  // device id that the data servers offer are ranked and the best merged into the
  // parsed record, which stays as it is when none offers the device.
  static void resolveFromAnswers(DeviceRequestInfo& info, const std::string& id,
                                 const std::vector<DiscoveryClient::ServerEntry>& answers);
  // What findAll makes of them: every device the data servers report, once, with
  // its merged record, in the order of the answers.
  static std::vector<std::pair<std::string, DeviceRequestInfo>> devicesFromAnswers(
      const std::vector<DiscoveryClient::ServerEntry>& answers);
  // Builds the property record of a device and stores it under the id.
  void storeProperties(const std::string& id, const DeviceRequestInfo& info);

  // How long a discovery run collects answers (2000 ms).
  void setDiscoveryTime(std::chrono::milliseconds time) { discoveryTime_ = time; }
  DiscoveryClient& discoveryClient() { return client_; }

 private:
  static void mergeAnswers(DeviceRequestInfo& info, const DiscoveryClient::DeviceEntry& device,
                           const std::vector<DiscoveryClient::ServerEntry>& answers);
  static bool preferCandidate(const DiscoveryClient::DeviceEntry& a, const DiscoveryClient::DeviceEntry& b);
  static int interfacePriority(DeviceInterface interface);
  // The text upper-cased character by character under the global locale.
  static std::string upperCaseId(const std::string& text);

  std::map<std::string, CoreDiscoveryProperty> properties_;
  DiscoveryClient client_;
  std::chrono::milliseconds discoveryTime_{2000};
};

}  // namespace vorlix
