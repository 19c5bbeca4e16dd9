/*
 * Turns one discovery record into a Python dictionary by pairing two parallel arrays, values and
 * keys, by position. An entry added, removed or moved in one array needs the same change in the
 * other, because nothing checks that a name and its value belong together.
 */
#include "python/discovery_dict.h"

#include "discovery/core_discovery_property.h"
#include "python/chunk_dict.h"

namespace vorlix {

namespace py = pybind11;

py::dict discoveryPropertiesToPython(const CoreDiscoveryProperty& p) {
  // Every value first, so that a failed conversion leaves no partial dictionary.
  py::object values[] = {
      py::int_(p.timestamp),       py::str(p.deviceid),   py::str(p.devicetype),
      py::str(p.serveraddress),    py::int_(p.serverport), py::int_(p.apilevel),
      py::str(p.serverversion),    py::int_(p.minclientrev), py::bool_(p.discoverable),
      stringListToPython(p.interfaces), py::str(p.connected), py::bool_(p.available),
      py::str(p.owner),            py::str(p.status),     py::int_(p.statusflags),
      stringListToPython(p.options), py::int_(p.firmwarerev), py::int_(p.minserverrev),
  };
  static constexpr const char* kKeys[] = {
      "timestamp",     "deviceid",     "devicetype",  "serveraddress", "serverport", "apilevel",
      "serverversion", "minclientrev", "discoverable", "interfaces",   "connected",  "available",
      "owner",         "status",       "statusflags", "options",       "firmwarerev", "minserverrev",
  };
  // Fixes the number of keys only. The loop below takes its bound from the keys, so the values
  // array must hold at least as many elements.
  static_assert(std::size(kKeys) == 18);
  py::dict d;
  // Python dictionaries keep insertion order, so iteration starts with "timestamp" and ends with
  // "minserverrev".
  for (size_t i = 0; i < std::size(kKeys); ++i) d[kKeys[i]] = std::move(values[i]);
  return d;
}

}  // namespace vorlix
