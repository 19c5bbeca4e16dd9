// PyDiscovery: the object behind the Python class qzDiscovery. It finds devices
// on the local network through the discovery facade it owns, without a data
// server connection, and converts what the facade answers into Python objects.
//
// Every method runs on the calling Python thread with the interpreter lock held,
// the discovery included (up to the facade's discovery time). One object serves
// one thread at a time. Failures of the facade are exceptions of the QZException
// family, translated into the errors classes.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "discovery/core_default_device_connectivity.h"

namespace vorlix {

class PyDiscovery {
 public:
  PyDiscovery() = default;
  PyDiscovery(const PyDiscovery&) = delete;
  PyDiscovery& operator=(const PyDiscovery&) = delete;

  // The ids of every device found, in the facade's (sorted) order.
  pybind11::list findAll();
  // The id of the one device named by a serial, device name, host or address.
  pybind11::str find(const std::string& dev);
  // The properties of a device the last find or findAll saw, as a dict;
  // QZAPIException "Device not found." (0x801B) for any other.
  pybind11::object get(const std::string& dev);
  // Starts the diagnostic log under "qzPythonDiscovery" (until a start
  // succeeded), then sets the console and file thresholds.
  void setDebugLevel(uint64_t severity);

  // The facade itself, for tests that shorten its discovery time.
  CoreDefaultDeviceConnectivity& connectivity() noexcept { return connectivity_; }

 private:
  CoreDefaultDeviceConnectivity connectivity_;
  bool loggingStarted_ = false;
};

}  // namespace vorlix
