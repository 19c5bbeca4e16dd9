// Fuzzes what one discovery run makes of the answers it received: the datagrams of
// several sockets are read and put in merge order as the client does, then find
// picks and merges the record of one device and findAll those of every device,
// and the property records and their JSON are built from the results.
//
// Input: pieces separated by NUL bytes. The first is the address given to find
// (for example "dev3000"); each further piece is one socket's datagram, the
// sender's address, a blank and the JSON text (for example
// "127.0.0.2 {"request":"qz-discovery-answer",...}"); the request id is
// "fuzzhost-id".
#include <cstddef>
#include <cstdint>
#include <exception>
#include <forward_list>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/core_default_device_connectivity.h"
#include "discovery/discovery_messages.h"
#include "foundation/qz_exception.h"

namespace {

using namespace vorlix;
using DeviceEntry = DiscoveryClient::DeviceEntry;
using ServerEntry = DiscoveryClient::ServerEntry;

std::vector<std::string_view> split(std::string_view input) {
  std::vector<std::string_view> pieces;
  for (size_t at = 0;;) {
    const size_t end = input.find('\0', at);
    pieces.push_back(input.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return pieces;
    at = end + 1;
  }
}

// The accepted server records of all sockets; those of loopback senders first.
std::vector<ServerEntry> answersOf(const std::vector<std::string_view>& datagrams) {
  static const DiscoveryRequest request = makeDiscoveryRequest(
      kDiscoveryVersion, "fuzzhost-id", DiscoverySections::devices | DiscoverySections::servers, {}, {});
  std::vector<ServerEntry> all;
  for (const std::string_view datagram : datagrams) {
    const size_t blank = datagram.find(' ');
    std::string sender(datagram.substr(0, blank));
    std::forward_list<ReceivedDatagram> received;
    received.push_front({sender, std::string(blank == std::string_view::npos ? "" : datagram.substr(blank + 1))});
    std::vector<DeviceEntry> devices;
    std::vector<ServerEntry> servers;
    parseDiscoveryAnswer(received, request, devices, servers);
    all.insert(sender.rfind("127.", 0) == 0 ? all.begin() : all.end(), servers.begin(), servers.end());
  }
  return all;
}

// Stores the record and reads it back. Records are stored under the serial as an
// answer spells it, and an id is looked up as given first, so every id stored is
// read back with its own record.
void record(CoreDefaultDeviceConnectivity& facade, const std::string& id,
            const CoreDefaultDeviceConnectivity::DeviceRequestInfo& info) {
  facade.storeProperties(id, info);
  try {
    if (facade.propertiesJson(id).empty()) __builtin_trap();
    if (facade.get(id).deviceid != id) __builtin_trap();
  } catch (const QZException&) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> pieces = split({reinterpret_cast<const char*>(data), size});
  const std::vector<ServerEntry> answers = answersOf({pieces.begin() + 1, pieces.end()});
  CoreDefaultDeviceConnectivity facade;

  try {
    auto info = CoreDefaultDeviceConnectivity::parseDeviceAddress(std::string(pieces[0]));
    using Info = CoreDefaultDeviceConnectivity::DeviceRequestInfo;
    if ((info.flags & Info::SerialKnown) && !(info.flags & Info::HostKnown)) {
      const std::string id = "DEV" + std::to_string(info.serial);
      CoreDefaultDeviceConnectivity::resolveFromAnswers(info, id, answers);
      record(facade, id, info);
    }
  } catch (const std::exception&) {
    // Addresses that name no device are refused before discovery.
  }

  for (const auto& [id, info] : CoreDefaultDeviceConnectivity::devicesFromAnswers(answers)) record(facade, id, info);
  return 0;
}
