// Fuzzes the reading of received discovery datagrams: preparation, JSON reading,
// header and record conversion and the acceptance rules.
#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <string>
#include <vector>

#include "discovery/discovery_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlix;
  static const DiscoveryRequest request = makeDiscoveryRequest(
      kDiscoveryVersion, "fuzzhost-id", DiscoverySections::devices | DiscoverySections::servers, {}, {});
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::forward_list<ReceivedDatagram> datagrams;
  // The same bytes from a loopback and from a foreign sender: both origin rules run.
  datagrams.push_front({"192.168.1.7", text});
  datagrams.push_front({"127.0.0.1", text});
  std::vector<DiscoveryClient::DeviceEntry> devices;
  std::vector<DiscoveryClient::ServerEntry> servers;
  parseDiscoveryAnswer(datagrams, request, devices, servers);
  for (const auto& server : servers) {
    if (server.addresses.size() != 1) __builtin_trap();
  }
  return 0;
}
