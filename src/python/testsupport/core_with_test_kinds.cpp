// The test build of vorlix.core: the same module, with the test module kind
// installed for every kind that has a Python class and a private submodule
// "_testsupport" for what the tests set up (the user's home folder, shorter
// discovery runs, reply waits, save-thread joins and compensation block waits,
// the library's own kinds back, an orchestrator on loopback for server objects
// that use the broker) and look into (the failures module threads queued, the
// grids a data acquisition module completed). Built only with the tests, into a
// folder of its own; never installed.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <memory>
#include <string>

#include "connection/binmsg/binmsg_connection.h"
#include "connection/broker/testsupport/test_orchestrator.h"
#include "foundation/qz_folder.h"
#include "modules/daq/data_acquisition_module.h"
#include "modules/framework/module_save.h"
#include "modules/impedance/impedance_module.h"
#include "python/bindings/bindings.h"
#include "python/py_daq_server.h"
#include "python/py_discovery.h"
#include "python/py_module.h"
#include "session/api_session.h"
#include "python/testsupport/test_module_kinds.h"

namespace {

namespace py = pybind11;

// Adds the submodule to the freshly created core module. A registration that fails leaves as
// py::error_already_set, which PyInit_core turns back into a Python error. The functions that take
// no server, discovery or module object change state of the whole process, which outlasts the test
// that set it.
void defineTestSupport(py::module_& core) {
  py::module_ support = core.def_submodule("_testsupport", "Set-up of the Python face's tests.");
  support.def(
      "set_home", [](const std::string& path) { vorlix::QzFolder::setHomeFolderForTesting(path); }, py::arg("path"),
      "Folder that stands in for the user's home folder.");
  support.def(
      "set_discovery_time",
      [](vorlix::PyDiscovery& discovery, int64_t milliseconds) {
        discovery.connectivity().setDiscoveryTime(std::chrono::milliseconds(milliseconds));
        // The poll interval is 5 ms whatever run time was given, so that a short run still gets
        // several polls in: 50 ms leave room for about ten.
        discovery.connectivity().discoveryClient().setPollInterval(std::chrono::milliseconds(5));
      },
      py::arg("discovery"), py::arg("milliseconds"), "How long the discovery runs of one qzDiscovery object wait.");
  support.def(
      "pending_module_failures",
      [](const vorlix::PyDaqServer& server) { return server.session()->pendingModuleFailures(); },
      py::arg("server"), "How many module-thread failures wait to be raised by the server's module calls.");
  support.def(
      "completed_grids",
      [](const vorlix::PyModuleBase& module) {
        // The cast yields null for a module of another kind, which Python sees as a TypeError. The
        // test kind is no DataAcquisitionModule either, so the module has to be made after
        // use_library_module_kinds.
        const auto acquisition = std::dynamic_pointer_cast<vorlix::DataAcquisitionModule>(module.coreModule());
        if (!acquisition) throw py::type_error("completed_grids takes a data acquisition module");
        return acquisition->completedGrids();
      },
      py::arg("module"), "How many grids a data acquisition module completed since its measurement (re)started.");
  support.def(
      "reconnect_with_reply_timeout",
      [](const vorlix::PyDaqServer& server, int64_t milliseconds) {
        auto connection = std::make_unique<vorlix::BinmsgConnection>();
        // Taken before the move below empties the unique_ptr. Moving the pointer leaves the
        // connection object at its address, so the reference stays good once the session owns it.
        vorlix::BinmsgConnection& binmsg = *connection;
        vorlix::ApiSession& session = *server.session();
        session.open(session.host(), session.port(), std::move(connection), session.apiLevel(), "");
        binmsg.setReplyTimeout(std::chrono::milliseconds(milliseconds));
        return py::cpp_function(
            [&binmsg](int64_t replyMilliseconds) { binmsg.setReplyTimeout(std::chrono::milliseconds(replyMilliseconds)); });
      },
      // The function returned keeps the server object, which owns the connection, alive.
      py::keep_alive<0, 1>(), py::arg("server"), py::arg("milliseconds"),
      "Opens the server's session anew over the binary protocol, with the usual time-outs for the connect and this "
      "reply time-out after it. Returns a function that sets the reply time-out of that connection (milliseconds), "
      "valid until the session is opened anew.");
  support.def(
      "set_save_join_timeout",
      [](int64_t milliseconds) { vorlix::ModuleSave::setJoinTimeoutForTesting(std::chrono::milliseconds(milliseconds)); },
      py::arg("milliseconds"), "The join time-out of the save threads of modules made from now on.");
  support.def(
      "set_impedance_read_block_wait",
      [](int64_t milliseconds) { vorlix::ImpedanceModule::setReadBlockWaitOfNewModules(milliseconds); },
      py::arg("milliseconds"),
      "How long the user compensation reads of impedance modules made from now on wait for each block (0: the "
      "usual wait).");
  // No function here leads back: the test kinds are installed once per process, so a test that
  // needs them has to make its modules before this call.
  support.def(
      "use_library_module_kinds", [] { vorlix::testsupport::useLibraryModuleKinds(); },
      "Modules made from now on are the library's own kinds instead of the test kind.");

  using vorlix::testsupport::TestKernel;
  using vorlix::testsupport::TestOrchestrator;
  // The Python object owns the orchestrator. requests and stop release the interpreter lock for
  // the C++ call, so other Python threads keep running if it blocks; the lock is held again before
  // the result becomes Python values. Ports are uint16_t, so pybind11 refuses 65536 with a
  // TypeError.
  py::class_<TestOrchestrator>(support, "Orchestrator",
                               "An orchestrator on 127.0.0.1 that names the data server of each device from a table.")
      .def(py::init<>())
      .def_property_readonly("port", &TestOrchestrator::port)
      .def(
          "set_kernel",
          [](TestOrchestrator& orchestrator, const std::string& device, const std::string& host, uint16_t port,
             uint16_t protocol) { orchestrator.setKernel(device, TestKernel{host, port, protocol}); },
          py::arg("device"), py::arg("host"), py::arg("port"), py::arg("protocol") = 0,
          "Names the data server of a device (\"dev1\"): host, port and protocol (0 binary, 1 Cap'n Proto).")
      .def(
          "set_self_kernel",
          [](TestOrchestrator& orchestrator, const std::string& host, uint16_t port, uint16_t protocol) {
            orchestrator.setSelfKernel(TestKernel{host, port, protocol});
          },
          py::arg("host"), py::arg("port"), py::arg("protocol") = 0,
          "Names the data server of the server's own nodes (\"/qz/...\").")
      .def("requests", &TestOrchestrator::requests, py::call_guard<py::gil_scoped_release>(),
           "The lookups received, in order (\"getKernelInfo dev1 interface=4 autoLaunchDisabled=0\").")
      .def("stop", &TestOrchestrator::stop, py::call_guard<py::gil_scoped_release>());
}

}  // namespace

// The interpreter finds this function by the module's name on import. The test kinds go in before
// the import returns, so Python code cannot make a module through core ahead of them. The
// reference in created belongs to this function until it is returned or dropped.
extern "C" PYBIND11_EXPORT PyObject* PyInit_core() {
  PyObject* created = vorlix::createCoreModule();
  if (created == nullptr) return nullptr;
  try {
    vorlix::testsupport::installPythonTestModuleKinds();
    // Borrowing adds a reference that core gives back at the end of the try block, say from 1 to 2
    // and back to 1. Stealing would end at 0 and free the module about to be returned.
    py::module_ core = py::reinterpret_borrow<py::module_>(created);
    defineTestSupport(core);
  } catch (py::error_already_set& error) {
    // Makes the caught exception the interpreter's current error again; returning null with none
    // set would surface as a SystemError instead of the real cause.
    error.restore();
    Py_DECREF(created);
    return nullptr;
  }
  return created;
}
