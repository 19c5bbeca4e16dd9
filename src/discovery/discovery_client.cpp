/*
 * Runs one discovery from start to finish on the caller's thread. A run clears the earlier
 * records, lists the local addresses, builds one request, opens a socket per address and port, and
 * polls the shared io_context until the answer time is over. Only then are the sockets closed,
 * drained and asked for their answers, so parsing works on a fixed set of datagrams. The records
 * reach devices() and servers() in the last step, which leaves both lists empty after a run that
 * throws.
 */
#include "discovery/discovery_client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cstdint>

#include "discovery/discovery_messages.h"
#include "discovery/multicast_discovery_interface.h"
#include "foundation/deadline.h"
#include "foundation/logger.h"
#include "foundation/timing.h"

namespace vorlix {

namespace asio = boost::asio;

using InterfaceList = std::vector<std::shared_ptr<MulticastDiscoveryInterface>>;

DiscoveryClient::DiscoveryClient(int addressKinds, std::vector<uint16_t> ports, uint64_t multicastHops)
    : io_(std::make_unique<asio::io_context>()),
      addressKinds_(addressKinds),
      ports_(std::move(ports)),
      hostName_(localHostName()),
      random_(std::make_unique<boost::uuids::random_generator_pure>()),
      multicastHops_(multicastHops),
      addressSource_(localAddresses) {}

DiscoveryClient::~DiscoveryClient() = default;

void DiscoveryClient::discoverDevice(const std::string& serial, uint64_t timeoutMs) {
  discover(DiscoverySections::servers, {serial}, {}, static_cast<int64_t>(timeoutMs));
}

void DiscoveryClient::discoverAll(uint64_t timeoutMs) {
  discover(DiscoverySections::servers, {}, {}, static_cast<int64_t>(timeoutMs));
}

std::string DiscoveryClient::makeRequestId() {
  const boost::uuids::uuid uuid = (*random_)();
  return hostName_ + "-" + boost::uuids::to_string(uuid);
}

void DiscoveryClient::pollOnce() {
  // An io_context that has run out of work stays stopped, and poll() would then return at once
  // without running anything; restart() lifts that.
  io_->restart();
  if (io_->poll() == 0) sleepMilliseconds(pollInterval_.count());
}

void DiscoveryClient::discover(int sections, const std::vector<std::string>& deviceFilter,
                               const std::vector<std::string>& serverFilter, int64_t timeoutMs) {
  // The records of an earlier run must never be taken for answers to this one.
  devices_.clear();
  servers_.clear();

  const std::vector<LocalAddress> addresses =
      addressSource_(addressKinds_, LocalAddressFlags::ipv4 | LocalAddressFlags::loopback);
  // The lists were cleared above, so a run without addresses ends with empty results instead of
  // old ones.
  if (addresses.empty()) {
    VORLIX_LOG(debug) << "No local adresses to discover on";
    return;
  }

  // All sockets of a run send this one request, so a single id is enough to recognise the answers
  // on each of them.
  const DiscoveryRequest request =
      makeDiscoveryRequest(kDiscoveryVersion, makeRequestId(), sections, deviceFilter, serverFilter);

  InterfaceList interfaces;
  const auto drain = [this, &interfaces] {
    // A receive completion that has not run yet still holds its interface.
    while (std::any_of(interfaces.begin(), interfaces.end(),
                       [](const auto& interface) { return interface.use_count() > 1; })) {
      pollOnce();
    }
  };
  try {
    openInterfaces(request, addresses, interfaces);

    const auto time = TimeTracker::make(clock_);
    constexpr int64_t kNanosecondsPerMillisecond = 1000000;
    // Milliseconds become nanoseconds without overflow: 2000 gives 2000000000, a negative time
    // counts as 0, and above 9223372036854 ms the product would not fit, so INT64_MAX is used.
    Deadline deadline(time, timeoutMs > INT64_MAX / kNanosecondsPerMillisecond
                                ? INT64_MAX
                                : std::max<int64_t>(timeoutMs, 0) * kNanosecondsPerMillisecond);
    deadline.restart();
    while (time->update() < deadline.deadline()) pollOnce();

    // All sockets are closed before the first wait, since the drain loop ends only when no
    // completion shares ownership of an interface.
    for (const auto& interface : interfaces) interface->close();
    drain();
  } catch (...) {
    for (const auto& interface : interfaces) {
      // A failing close must not keep the remaining sockets open or replace the exception that is
      // rethrown below.
      try {
        interface->close();
      } catch (const std::exception&) {
      }
    }
    drain();
    throw;
  }
  collectAnswers(interfaces);
}

void DiscoveryClient::openInterfaces(const DiscoveryRequest& request, const std::vector<LocalAddress>& addresses,
                                     InterfaceList& interfaces) {
  for (const LocalAddress& local : addresses) {
    // Throws when the text is no IP address. Sockets opened for earlier addresses are already in
    // the caller's list, so discover can still close them.
    const asio::ip::address address = asio::ip::make_address(local.address);
    for (const uint16_t port : ports_) {
      auto interface = MulticastDiscoveryInterface::make(*io_, address, multicastHops_, request, limits_);
      interface->open();
      if (interface->isOpen()) {
        interface->send(port);
        interfaces.push_back(std::move(interface));
      } else {
        VORLIX_LOG(debug) << "Discovery interface " << local.address << " not connected";
      }
    }
  }
}

void DiscoveryClient::collectAnswers(const InterfaceList& interfaces) {
  std::vector<DeviceEntry> allDevices;
  std::vector<ServerEntry> allServers;
  for (const auto& interface : interfaces) {
    interface->parseDiscoveryAnswer();
    const auto& devices = interface->devices();
    const auto& servers = interface->servers();
    // Answers taken on a loopback socket come first.
    if (interface->isLoopback()) {
      // Inserting at the front also reverses the loopback sockets among themselves: opened as A
      // then B, their records end up as B, A. The order within one socket is kept.
      allDevices.insert(allDevices.begin(), devices.begin(), devices.end());
      allServers.insert(allServers.begin(), servers.begin(), servers.end());
    } else {
      allDevices.insert(allDevices.end(), devices.begin(), devices.end());
      allServers.insert(allServers.end(), servers.begin(), servers.end());
    }
  }
  devices_ = std::move(allDevices);
  servers_ = std::move(allServers);
}

}  // namespace vorlix
