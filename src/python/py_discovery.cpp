/*
 * Passes each lookup to the one facade the object owns and turns the answer into a Python list,
 * string or dict; only the log level keeps state here.
 */
#include "python/py_discovery.h"

#include "discovery/core_discovery_property.h"
#include "foundation/logger.h"
#include "python/argument_conversion.h"
#include "python/chunk_dict.h"
#include "python/discovery_dict.h"

namespace vorlix {

namespace py = pybind11;

py::list PyDiscovery::findAll() { return stringListToPython(connectivity_.findAll()); }

py::str PyDiscovery::find(const std::string& dev) { return stringToPython(connectivity_.find(dev)); }

py::object PyDiscovery::get(const std::string& dev) { return discoveryPropertiesToPython(connectivity_.get(dev)); }

void PyDiscovery::setDebugLevel(uint64_t severity) {
  // A failed start leaves the flag false, so the next call tries again; the threshold below is set
  // either way.
  if (!loggingStarted_) loggingStarted_ = logging::initLogging("qzPythonDiscovery");
  logging::setLogLevel(logSeverityOf(severity));
}

}  // namespace vorlix
