// The socket end of discovery: one UDP socket per local address and discovery
// port, the list of local addresses to send from, and the local host name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/discovery_client.h"
#include "discovery/discovery_messages.h"
#include "foundation/shared_maker.h"

namespace boost::asio {
class io_context;
namespace ip {
class address;
}
}  // namespace boost::asio

namespace vorlix {

// Kinds of local address (bit flags, combined into a kind mask).
struct LocalAddressKind {
  enum Value : int32_t {
    loopback = 1,    // an adapter of the software-loopback type
    usbNetwork = 2,  // a USB network adapter ("usb_local" suffix, RNDIS)
    dnsSuffix = 4,   // any other adapter with a DNS suffix
    other = 8,       // every other adapter
  };
};

struct LocalAddressFlags {
  enum Value : int32_t {
    ipv4 = 0x01,  // always taken
    ipv6 = 0x02,
    hostName = 0x04,
    hostNameLocal = 0x08,
    loopback = 0x10,  // include loopback adapters
  };
};

struct LocalAddress {
  int32_t kind = 0;
  std::string address;  // UTF-8

  bool operator==(const LocalAddress&) const = default;
};

// The local addresses of the adapters that are up, ordered by kind, then by the
// address text byte by byte; each pair once.
std::vector<LocalAddress> localAddresses(int kindMask, int flags);

// The local host name in UTF-8; "unknown" when the system reports an empty name.
std::string localHostName();

namespace detail {

// One unicast address of one adapter, as the operating system lists it.
struct AdapterAddress {
  bool up = false;
  bool loopback = false;
  std::string dnsSuffix;
  std::string description;
  bool ipv6 = false;
  std::optional<std::string> address;  // empty when it could not be written as text
};

int32_t localAddressKind(bool loopback, const std::string& dnsSuffix, const std::string& description);

std::vector<LocalAddress> selectLocalAddresses(const std::vector<AdapterAddress>& adapters, int kindMask,
                                               int flags, const std::function<std::string()>& hostName);

}  // namespace detail

// Always held by a shared pointer (made with make()); a pending receive holds one
// too, so the owner can tell when every completion has run.
class MulticastDiscoveryInterface : public std::enable_shared_from_this<MulticastDiscoveryInterface>,
                                    public SharedMaker<MulticastDiscoveryInterface> {
 public:
  // Destination group of requests from a non-loopback address.
  static constexpr const char* kGroup = "239.253.1.1";
  static constexpr size_t kReceiveBufferSize = 4096;
  static constexpr int kSocketReceiveBufferSize = 204800;

  // The request is not owned; it must outlive the interface.
  MulticastDiscoveryInterface(boost::asio::io_context& io, const boost::asio::ip::address& localAddress,
                              uint64_t multicastHops, const DiscoveryRequest& request,
                              DatagramLimits limits = {});
  ~MulticastDiscoveryInterface() override;
  MulticastDiscoveryInterface(const MulticastDiscoveryInterface&) = delete;
  MulticastDiscoveryInterface& operator=(const MulticastDiscoveryInterface&) = delete;

  // Opens, configures and binds the socket and starts receiving; failures are
  // logged and leave the socket closed. Never throws.
  void open();
  bool isOpen() const;
  // Sends the request to the group on the given port.
  void send(uint16_t port);
  // Closes the socket; a pending receive completes with an error.
  void close();
  bool isLoopback() const;
  // Reads the received datagrams into devices() and servers().
  void parseDiscoveryAnswer();

  const std::forward_list<ReceivedDatagram>& datagrams() const { return datagrams_; }
  const std::vector<DiscoveryClient::DeviceEntry>& devices() const { return devices_; }
  const std::vector<DiscoveryClient::ServerEntry>& servers() const { return servers_; }
  // The port the socket is bound to; 0 while it is not open.
  uint16_t localPort() const;

 private:
  struct Impl;
  void startReceive();
  void onReceive(bool failed, size_t bytes);

  std::unique_ptr<Impl> impl_;
  std::forward_list<ReceivedDatagram> datagrams_;
  const DiscoveryRequest* request_;
  std::vector<DiscoveryClient::DeviceEntry> devices_;
  std::vector<DiscoveryClient::ServerEntry> servers_;
  uint64_t multicastHops_;
  DatagramLimits limits_;
  size_t receivedCount_ = 0;
  size_t storedBytes_ = 0;
};

}  // namespace vorlix
