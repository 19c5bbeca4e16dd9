#include "python/py_module.h"

#include <cstring>
#include <iostream>
#include <optional>
#include <variant>

#include "foundation/logger.h"
#include "foundation/qz_exception.h"
#include "foundation/report_unraised.h"
#include "nodedata/core_node_tree.h"
#include "python/argument_conversion.h"
#include "python/chunk_dict.h"
#include "python/py_daq_server.h"
#include "python/python_code.h"
#include "python/release_gil.h"
#include "python/result_shapes.h"
#include "session/api_session.h"

namespace vorlix {

namespace py = pybind11;

namespace {

constexpr const char* kServerRemoved = "Main vorlix.core interface was removed. Calls to module are illegal.";
constexpr const char* kArgumentsDeprecated =
    "Use of arguments during module creation is deprecated, timeout value ignored.";
constexpr const char* kRecorderArguments =
    "For duration and flags set 'buffersize' and 'flags' params on the created module.";

void setParameter(ApiSession& session, uint64_t handle, const std::string& path, const NodeValue& value) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, int64_t>) {
          session.modSetInt(handle, path, v);
        } else if constexpr (std::is_same_v<V, double>) {
          session.modSetDouble(handle, path, v);
        } else if constexpr (std::is_same_v<V, std::complex<double>>) {
          session.modSetComplex(handle, path, v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          session.modSetString(handle, path, v);
        } else {
          session.modSetVector(handle, path, v.data, v.elementType, v.count);
        }
      },
      value);
}

// The warning of the factories with arguments: a DeprecationWarning, a log
// record, and the text on the process's standard error while nothing logs.
void warnModuleArgumentsDeprecated() {
  const std::string warning = std::string("Warning: ") + kArgumentsDeprecated;
  // A filter that turns the warning into an error raises it, before anything is made.
  if (withPythonCode([&] { return PyErr_WarnEx(PyExc_DeprecationWarning, warning.c_str(), 1); }) < 0) {
    throw py::error_already_set();
  }
  VORLIX_LOG(warning) << kArgumentsDeprecated;
  if (!logging::isLoggingEnabled()) std::cerr << warning << std::endl;
}

// A failure of the saves a module wrote as its object went, which nothing can
// raise any more: handed, as its errors class, to the interpreter's hook for
// what a finalizer could not raise (sys.unraisablehook, which prints it on
// standard error by default). Never throws.
void discardAsUnraisable(const std::exception_ptr& failure, const char* context) noexcept {
  try {
    if (!Py_IsInitialized() || !PyGILState_Check()) {
      reportUnraised(failure, std::string("Saves failed while ") + context);
      return;
    }
    // Raised through a function of the module, so that the one translation
    // table of the Python face gives it its class.
    const py::cpp_function raise([failure] { std::rethrow_exception(failure); });
    std::optional<py::error_already_set> raised;
    try {
      raise();
    } catch (py::error_already_set& error) {
      raised.emplace(std::move(error));
    }
    if (!raised) return;
    // The hook runs Python code: outside the handler, through withPythonCode.
    const py::str where(context);
    raised->restore();
    withPythonCode([&] { PyErr_WriteUnraisable(where.ptr()); });
  } catch (...) {
  }
}

}  // namespace

PyModuleBase::PyModuleBase(std::weak_ptr<ApiSession> session, uint64_t handle, std::shared_ptr<PyDaqServerAlive> alive)
    : session_(std::move(session)), handle_(std::make_shared<uint64_t>(handle)), alive_(std::move(alive)) {}

PyModuleBase::~PyModuleBase() {
  std::exception_ptr failedSaves;
  try {
    if (handle_ && handle_.use_count() == 1 && alive_ && alive_->alive) {
      // Removed directly: a failure another module queued stays for that
      // module's next call instead of ending up here and leaving this module
      // running.
      if (std::shared_ptr<ApiSession> session = session_.lock()) failedSaves = session->modRemove(*handle_);
    }
  } catch (...) {
  }
  if (failedSaves) discardAsUnraisable(failedSaves, "clearing the module of a deleted module object");
}

void PyModuleBase::checkServerAlive() const {
  if (!alive_ || !alive_->alive) VORLIX_THROW(QZException(kServerRemoved));
}

uint64_t PyModuleBase::handle() const {
  if (!handle_) VORLIX_THROW(QZException("Illegal handle."));
  return *handle_;
}

std::shared_ptr<ApiSession> PyModuleBase::session() const {
  std::shared_ptr<ApiSession> session = session_.lock();
  if (!session) VORLIX_THROW(QZException(kServerRemoved));
  return session;
}

std::shared_ptr<ApiSession> PyModuleBase::sessionForCall(uint64_t& handleValue) const {
  checkServerAlive();
  handleValue = handle();
  return session();
}

std::shared_ptr<CoreModule> PyModuleBase::coreModuleForTesting() const {
  uint64_t h = 0;
  return sessionForCall(h)->module(h);
}

void PyModuleBase::execute() {
  uint64_t h = 0;
  sessionForCall(h)->modExecute(h);
}

void PyModuleBase::trigger() {
  uint64_t h = 0;
  sessionForCall(h)->modTrigger(h);
}

bool PyModuleBase::finished() {
  uint64_t h = 0;
  return sessionForCall(h)->modFinished(h);
}

void PyModuleBase::finish() {
  uint64_t h = 0;
  sessionForCall(h)->modFinish(h);
}

py::object PyModuleBase::progress() {
  uint64_t h = 0;
  return scalarToArray(sessionForCall(h)->modProgress(h));
}

void PyModuleBase::clear() {
  checkServerAlive();
  if (!handle_) return;
  const std::shared_ptr<ApiSession> held = session();
  try {
    held->modClear(*handle_);
  } catch (...) {
    // Saves that failed as the module went: it is gone all the same. A failure
    // queued before the call leaves it as it was, for its next calls.
    if (!held->hasModule(*handle_)) handle_.reset();
    throw;
  }
  handle_.reset();
}

py::object PyModuleBase::read(bool flat) {
  uint64_t h = 0;
  CoreNodeTree tree;
  sessionForCall(h)->modRead(h, tree);
  return nodeTreeToPython(tree, flat, false);
}

py::object PyModuleBase::get(const std::string& path, bool flat) {
  uint64_t h = 0;
  return nodeTreeToPython(sessionForCall(h)->modGet(h, path), flat, false);
}

int64_t PyModuleBase::getInt(const std::string& path) {
  uint64_t h = 0;
  return sessionForCall(h)->modGetInt(h, path);
}

double PyModuleBase::getDouble(const std::string& path) {
  uint64_t h = 0;
  return sessionForCall(h)->modGetDouble(h, path);
}

py::object PyModuleBase::getString(const std::string& path) {
  uint64_t h = 0;
  return stringToPython(sessionForCall(h)->modGetString(h, path));
}

void PyModuleBase::setValue(const std::string& path, const py::object& value) {
  // The kind tests (and the integer conversion) come before the checks, the
  // vector conversion after them.
  std::optional<NodeValue> scalar = classifyScalarValue(value);
  uint64_t h = 0;
  const std::shared_ptr<ApiSession> session = sessionForCall(h);
  NodeValue converted = scalar ? std::move(*scalar) : NodeValue(numpyArrayToVector(value));
  if (auto* text = std::get_if<std::string>(&converted)) text->resize(std::strlen(text->c_str()));
  setParameter(*session, h, path, converted);
}

void PyModuleBase::set(const py::object& items) {
  checkServerAlive();
  const std::vector<SetItem> converted = convertItems(items);
  const std::shared_ptr<uint64_t> handle = handle_;
  std::weak_ptr<ApiSession> weak = session_;
  const std::shared_ptr<PyDaqServerAlive> alive = alive_;
  ReleaseGil unlocked;
  // Held inside the unlocked scope: when the server object went meanwhile, its
  // session is taken apart here, with the lock still released.
  std::shared_ptr<ApiSession> session = weak.lock();
  for (const SetItem& item : converted) {
    if (!alive || !alive->alive || !session) VORLIX_THROW(QZException(kServerRemoved));
    if (!handle) VORLIX_THROW(QZException("Illegal handle."));
    setParameter(*session, *handle, item.path, item.value);
  }
}

void PyModuleBase::subscribe(const std::string& path) {
  uint64_t h = 0;
  sessionForCall(h)->modSubscribe(h, path);
}

void PyModuleBase::unsubscribe(const std::string& path) {
  uint64_t h = 0;
  sessionForCall(h)->modUnsubscribe(h, path);
}

void PyModuleBase::save(const std::string& filename) {
  uint64_t h = 0;
  sessionForCall(h)->modSave(h, filename);
}

void PyModuleBase::help(const std::string& path) {
  uint64_t h = 0;
  printLine(sessionForCall(h)->modHelp(h, path));
}

py::list PyModuleBase::listNodes(const std::string& path, const py::args& args, const py::kwargs& kwargs) {
  checkServerAlive();
  const uint32_t flags = listingFlags(ListingKind::nodes, args, kwargs,
                                      "listNodes() takes 1 optional positional arguments but more were given");
  uint64_t h = 0;
  py::list result;
  for (const std::string& node : sessionForCall(h)->modListNodes(h, path, flags)) result.append(py::str(node));
  return result;
}

py::str PyModuleBase::listNodesJSON(const std::string& path, const py::args& args, const py::kwargs& kwargs) {
  checkServerAlive();
  const uint32_t flags = listingFlags(ListingKind::json, args, kwargs,
                                      "listNodesJSON() takes 1 optional positional arguments but more were given");
  uint64_t h = 0;
  return stringToPython(sessionForCall(h)->modListNodesJson(h, path, flags));
}

// ---------------------------------------------------------------------------
// Factories

PyModuleBase makeModuleOf(PyDaqServer& server, CoreModuleType type) {
  const uint64_t handle = server.session()->modCreateByType(type);
  return PyModuleBase(server.session(), handle, server.alive());
}

PyModuleBase makeModuleDeprecatedOf(PyDaqServer& server, CoreModuleType type) {
  warnModuleArgumentsDeprecated();
  return makeModuleOf(server, type);
}

PyModule<CoreModuleType::record> makeRecorderDeprecated(PyDaqServer& server, double durationS, uint32_t /*timeoutMs*/,
                                                        uint32_t flags) {
  warnModuleArgumentsDeprecated();
  VORLIX_LOG(warning) << kRecorderArguments;
  if (!logging::isLoggingEnabled()) {
    std::cerr << "Warning: " << kArgumentsDeprecated << "\n         " << kRecorderArguments << std::endl;
  }
  const uint64_t handle = server.session()->record(durationS, flags);
  return PyModule<CoreModuleType::record>(PyModuleBase(server.session(), handle, server.alive()));
}

}  // namespace vorlix
