// The discovery protocol: JSON request and answer texts exchanged over UDP, the
// records answers are read into, and the rules by which an answer is accepted.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <string>
#include <vector>

#include "discovery/discovery_client.h"

namespace vorlix {

// Discovery protocol version of this client.
inline constexpr uint32_t kDiscoveryVersion = 3;

// Deepest nesting of JSON arrays and objects, the answer's own object included,
// that a discovery answer may have; a deeper answer is refused as unreadable.
inline constexpr size_t kMaxDiscoveryNesting = 32;

// Value of the key "request" that every message carries.
enum class DiscoveryMessageKind : int32_t {
  none = 0,
  request = 1,
  answer = 2,
  identify = 3,
};

// Which arrays a request asks for (bit flags).
struct DiscoverySections {
  enum Value : int32_t {
    devices = 1,
    servers = 2,
  };
};

struct DiscoveryHeader {
  DiscoveryMessageKind kind = DiscoveryMessageKind::none;
  uint32_t version = 0;
  std::string id;
  int32_t minDiscoveryVersion = 0;
  std::string origin;
};

struct DiscoveryRequest {
  DiscoveryHeader header;
  int32_t sections = 0;
  std::vector<std::string> deviceFilter;
  std::vector<std::string> serverFilter;

  // The compact JSON text of the request.
  std::string toJson() const;
};

struct DiscoveryAnswer {
  DiscoveryHeader header;
  int32_t sections = 0;
  std::vector<DiscoveryClient::DeviceEntry> devices;
  std::vector<DiscoveryClient::ServerEntry> servers;

  static DiscoveryAnswer fromJson(const boost::json::object& object);
};

// One datagram as a socket received it: the sender's IP address (no port) and
// the bytes.
struct ReceivedDatagram {
  std::string sender;
  std::string text;
};

DiscoveryRequest makeDiscoveryRequest(uint32_t version, std::string id, int32_t sections,
                                      std::vector<std::string> deviceFilter,
                                      std::vector<std::string> serverFilter);

const char* messageKindText(DiscoveryMessageKind kind);
DiscoveryHeader parseDiscoveryHeader(const boost::json::object& object);
DiscoveryMessageKind messageKindFromJson(const boost::json::object& object);
DiscoveryClient::DeviceEntry parseDeviceRecord(const boost::json::object& object);
DiscoveryClient::ServerEntry parseServerRecord(const boost::json::object& object);

// Replaces raw line feeds inside double-quoted runs by the two characters "\n",
// so that answers carrying multi-line texts read as JSON.
std::string escapeLineFeedsInStrings(const std::string& text);

// Turns the datagrams one socket received (newest first) into its accepted device
// and server records; the datagram list is emptied.
void parseDiscoveryAnswer(std::forward_list<ReceivedDatagram>& datagrams, const DiscoveryRequest& request,
                          std::vector<DiscoveryClient::DeviceEntry>& devices,
                          std::vector<DiscoveryClient::ServerEntry>& servers);

// The address under which an answer's records are reached: the answer's origin
// when it is a literal IP address equal to the sender's, or when the sender is a
// loopback address; the sender's address otherwise.
std::string answerAddress(const std::string& origin, const std::string& sender);

// The names of interface flags joined with ","; the empty text for none.
std::string interfaceText(uint32_t interfaces);
inline std::string interfaceText(DeviceInterface interface) {
  return interfaceText(static_cast<uint32_t>(interface));
}

}  // namespace vorlix
