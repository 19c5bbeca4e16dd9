// Class qzDiscovery: finds devices on the local network and reads their
// connectivity properties, without a data server connection.
#include <pybind11/pybind11.h>

#include "python/bindings/bindings.h"
#include "python/py_discovery.h"

namespace vorlix {

namespace py = pybind11;

void defineDiscoveryClass(py::module_& module) {
  using D = PyDiscovery;
  py::class_<D> c(module, "qzDiscovery", "Class to find devices and get their connectivity properties.");
  c.def(py::init<>());
  c.def("findAll", &D::findAll, "Return a list of all discoverable devices.\n");
  c.def("find", &D::find, py::arg("dev"),
        "Return the device id for a given device address.\n    dev: Device address string e.g. Vesk-DEV2000.");
  c.def("get", &D::get, py::arg("dev"),
        "Return the device properties for a given device id.\n    dev: Device id string e.g. DEV2000.");
  c.def("setDebugLevel", &D::setDebugLevel, py::arg("severity"), "Set debug level.\n    severity: debug level.");
}

}  // namespace vorlix
