/*
 * Builds the list of local addresses for discovery and runs a UDP socket per interface object that
 * sends a request and collects the answers. System adapter data is first copied into plain values,
 * so filtering and ordering need no real adapters. On a socket, open() starts the first receive;
 * each completion handles its datagram and starts the next receive until an error or a limit ends
 * the chain. send() empties the store, and parseDiscoveryAnswer() reads what has gathered since.
 * Completions run only while the caller runs the io_context.
 */
#include "discovery/multicast_discovery_interface.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/locale/encoding_utf.hpp>
#include <boost/system/system_error.hpp>

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <set>
#include <utility>

#include "foundation/logger.h"

namespace vorlix {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// ---------------------------------------------------------------------------
// Local addresses and host name

namespace detail {

// The result is a single bit, so callers can test it against a mask. The USB check comes first
// because its suffix would also pass the general suffix check. A suffix outranks loopback: a
// loopback adapter with suffix "corp.example" is dnsSuffix. Both text comparisons are
// case-sensitive.
int32_t localAddressKind(bool loopback, const std::string& dnsSuffix, const std::string& description) {
  if (dnsSuffix == "usb_local" && description.find("RNDIS") != std::string::npos) {
    return LocalAddressKind::usbNetwork;
  }
  if (!dnsSuffix.empty()) return LocalAddressKind::dnsSuffix;
  return loopback ? LocalAddressKind::loopback : LocalAddressKind::other;
}

std::vector<LocalAddress> selectLocalAddresses(const std::vector<AdapterAddress>& adapters, int kindMask,
                                               int flags, const std::function<std::string()>& hostName) {
  std::set<std::pair<uint32_t, std::string>> selected;
  for (const AdapterAddress& adapter : adapters) {
    if (!adapter.up) continue;
    if (adapter.loopback && !(flags & LocalAddressFlags::loopback)) continue;
    if (adapter.ipv6 && !(flags & LocalAddressFlags::ipv6)) continue;
    // Reached only by adapters that passed the filters above, so one that is down or excluded logs
    // nothing.
    if (!adapter.address) {
      VORLIX_LOG(error) << "Failed to convert address";
      continue;
    }
    const int32_t kind = localAddressKind(adapter.loopback, adapter.dnsSuffix, adapter.description);
    if (kind & kindMask) selected.emplace(static_cast<uint32_t>(kind), *adapter.address);
  }
  // Host names count as kind other, so each needs that bit in the mask as well as its own flag.
  // hostName is called only when a name is wanted.
  if (kindMask & LocalAddressKind::other) {
    if (flags & LocalAddressFlags::hostName) selected.emplace(LocalAddressKind::other, hostName());
    if (flags & LocalAddressFlags::hostNameLocal) selected.emplace(LocalAddressKind::other, hostName() + ".local");
  }
  std::vector<LocalAddress> result;
  result.reserve(selected.size());
  for (const auto& [kind, address] : selected) {
    result.push_back(LocalAddress{static_cast<int32_t>(kind), address});
  }
  return result;
}

}  // namespace detail

namespace {

// The unicast addresses of all adapters from getifaddrs. Linux keeps no DNS suffix
// or description per adapter, so those stay empty.
std::vector<detail::AdapterAddress> adapterAddresses() {
  std::vector<detail::AdapterAddress> adapters;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return adapters;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr, which must be skipped before the family
    // is read.
    if (entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    detail::AdapterAddress adapter;
    adapter.up = (entry->ifa_flags & IFF_UP) && (entry->ifa_flags & IFF_RUNNING);
    adapter.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    adapter.ipv6 = family == AF_INET6;
    std::array<char, NI_MAXHOST> text{};
    const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // NI_NUMERICHOST gives the address in numeric form without a name lookup. On failure address
    // stays empty, and selectLocalAddresses logs and skips the entry if it passes the filters.
    if (::getnameinfo(entry->ifa_addr, length, text.data(), text.size(), nullptr, 0, NI_NUMERICHOST) == 0) {
      adapter.address = std::string(text.data());
    }
    adapters.push_back(std::move(adapter));
  }
  ::freeifaddrs(list);
  return adapters;
}

}  // namespace

std::vector<LocalAddress> localAddresses(int kindMask, int flags) {
  return detail::selectLocalAddresses(adapterAddresses(), kindMask, flags, localHostName);
}

std::string localHostName() {
  // The kernel keeps the name as bytes; invalid UTF-8 sequences are left out.
  const std::string name = asio::ip::host_name();
  // A name made only of invalid bytes ends up empty here, so it also becomes "unknown".
  std::string utf8 = boost::locale::conv::utf_to_utf<char>(name, boost::locale::conv::skip);
  if (utf8.empty()) return "unknown";
  return utf8;
}

// ---------------------------------------------------------------------------
// MulticastDiscoveryInterface

struct MulticastDiscoveryInterface::Impl {
  Impl(asio::io_context& io, const asio::ip::address& localAddress)
      : socket(io),
        localEndpoint(localAddress, 0),
        group(localAddress.is_loopback() ? asio::ip::address(asio::ip::address_v4::loopback())
                                         : asio::ip::address(asio::ip::make_address_v4(kGroup))) {}

  udp::socket socket;
  udp::endpoint localEndpoint;
  // The pending receive writes to senderEndpoint and receiveBuffer, so both must live until it
  // completes; the shared pointer in its handler sees to that.
  udp::endpoint senderEndpoint;
  asio::ip::address group;
  std::array<char, kReceiveBufferSize> receiveBuffer{};
};

MulticastDiscoveryInterface::MulticastDiscoveryInterface(asio::io_context& io,
                                                         const asio::ip::address& localAddress,
                                                         uint64_t multicastHops, const DiscoveryRequest& request,
                                                         DatagramLimits limits)
    : impl_(std::make_unique<Impl>(io, localAddress)),
      request_(&request),
      multicastHops_(multicastHops),
      limits_(limits) {}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
MulticastDiscoveryInterface::~MulticastDiscoveryInterface() = default;

uint16_t MulticastDiscoveryInterface::localPort() const {
  boost::system::error_code error;
  const udp::endpoint bound = impl_->socket.local_endpoint(error);
  return error ? 0 : bound.port();
}

void MulticastDiscoveryInterface::open() {
  udp::socket& socket = impl_->socket;
  boost::system::error_code error;
  const char* step = nullptr;  // the step that failed: "open", "set_option" or "bind"
  // Keeps only the name of the first failed step. Once error is set, no later call runs to
  // overwrite it, so the following checks stay true: after a failed open, failed("set_option")
  // leaves step at "open".
  const auto failed = [&error, &step](const char* name) {
    if (error && step == nullptr) step = name;
    return bool(error);
  };
  try {
    socket.open(impl_->localEndpoint.protocol(), error);
    // Values 0 and 1 set nothing and leave the system's multicast default of one hop in place.
    if (!failed("open") && multicastHops_ > 1) {
      // Caught below, so it is logged without a step name and the socket is closed as after the
      // other failures.
      if (multicastHops_ > 255) throw std::out_of_range("multicast hop limit out of range");
      socket.set_option(asio::ip::multicast::hops(static_cast<int>(multicastHops_)), error);
    }
    if (!failed("set_option")) {
      socket.set_option(asio::socket_base::receive_buffer_size(kSocketReceiveBufferSize), error);
    }
    if (!failed("set_option")) socket.bind(impl_->localEndpoint, error);
    // The address is marked reusable only once the socket has its own port: Linux
    // may give a socket that binds to port 0 with the mark already set a port that
    // another marked socket holds, and then one of the two takes the other's answers.
    if (!failed("bind")) socket.set_option(asio::socket_base::reuse_address(true), error);
    if (!failed("set_option")) {
      startReceive();
      return;
    }
    VORLIX_LOG(error) << "Failed to bind socket for discovery on interface " << impl_->localEndpoint << ": " << step
                      << ": " << error.message();
  } catch (const std::exception& exception) {
    VORLIX_LOG(error) << "Failed to bind socket for discovery: " << boost::diagnostic_information(exception);
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

bool MulticastDiscoveryInterface::isOpen() const { return impl_->socket.is_open(); }

bool MulticastDiscoveryInterface::isLoopback() const { return impl_->localEndpoint.address().is_loopback(); }

void MulticastDiscoveryInterface::send(uint16_t port) {
  // Clearing first keeps answers to an earlier request out of this run's store and starts both
  // counts again from zero.
  datagrams_.clear();
  receivedCount_ = 0;
  storedBytes_ = 0;
  const std::string text = request_->toJson();
  boost::system::error_code error;
  impl_->socket.send_to(asio::buffer(text), udp::endpoint(impl_->group, port), 0, error);
  if (error) {
    VORLIX_LOG(warning) << "Failed to send discovery request: " << error.message();
  }
}

void MulticastDiscoveryInterface::close() { impl_->socket.close(); }

void MulticastDiscoveryInterface::parseDiscoveryAnswer() {
  // The qualifier picks the free function; without it the name would resolve to this member, which
  // takes no arguments.
  vorlix::parseDiscoveryAnswer(datagrams_, *request_, devices_, servers_);
}

void MulticastDiscoveryInterface::startReceive() {
  auto self = shared_from_this();
  impl_->socket.async_receive_from(
      asio::buffer(impl_->receiveBuffer), impl_->senderEndpoint,
      [self](const boost::system::error_code& error, size_t bytes) { self->onReceive(bool(error), bytes); });
}

void MulticastDiscoveryInterface::onReceive(bool failed, size_t bytes) {
  // An error (the close at the end of a run among them) ends reception on this socket.
  if (failed) return;
  ++receivedCount_;
  // An empty datagram leaves the buffer as it was, so without the size check the first byte of an
  // earlier datagram would be tested.
  if (bytes > 0 && impl_->receiveBuffer[0] == '{') {
    // Returning without a new receive ends the chain. With maxBytes 10, a 6-byte answer is stored,
    // a second one would make 12 and stops reception, and a later 3-byte one is not read although
    // it would fit.
    if (storedBytes_ + bytes > limits_.maxBytes) {
      VORLIX_LOG(warning) << "Discovery answers on " << impl_->localEndpoint.address() << ":" << localPort()
                          << " exceed " << limits_.maxBytes << " bytes; further answers of this run are ignored.";
      return;
    }
    // The bytes are copied out before the next receive reuses the buffer. Adding at the front puts
    // the newest answer first.
    datagrams_.push_front(
        ReceivedDatagram{impl_->senderEndpoint.address().to_string(), std::string(impl_->receiveBuffer.data(), bytes)});
    storedBytes_ += bytes;
  }
  // Every datagram counts, stored or not, so that a flood cannot keep the run busy.
  if (receivedCount_ >= limits_.maxDatagrams) {
    VORLIX_LOG(warning) << "Discovery answers on " << impl_->localEndpoint.address() << ":" << localPort()
                        << " reached the limit of " << limits_.maxDatagrams
                        << " datagrams; further answers of this run are ignored.";
    return;
  }
  startReceive();
}

}  // namespace vorlix
