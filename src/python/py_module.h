// PyModuleBase: the object behind the Python class ModuleBase and the module
// classes. It names one module of its server object's session by the module's
// handle; the module itself, its thread and its own session belong to that
// session. PyModule<N> gives every module kind a native type of its own, so that
// each kind has its own Python class.
//
// A module object shares its handle with its copies: the module is cleared when
// the last of them goes while the server object lives (never by swallowing a
// failure that another module queued); the saves that fail as it goes then go
// to sys.unraisablehook, since nothing can raise them. It shares the server's alive flag: once
// the server object is destroyed every call fails with QZException "Main
// vorlix.core interface was removed. Calls to module are illegal.". It refers to
// the session weakly and holds it for the length of each call, so a server
// object destroyed by another thread meanwhile is taken apart only when the call
// is done.
//
// Every method runs on the calling Python thread with the interpreter lock held;
// set(items) releases it while the parameters are written. Failures are
// exceptions of the QZException family (translated into the errors classes),
// argument-shape errors Python's TypeError.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "session/core_module.h"

namespace vorlix {

class ApiSession;
class PyDaqServer;
struct PyDaqServerAlive;

class PyModuleBase {
 public:
  PyModuleBase(std::weak_ptr<ApiSession> session, uint64_t handle, std::shared_ptr<PyDaqServerAlive> alive);
  // The sole holder of a handle removes its module, while the server lives.
  // Never throws.
  virtual ~PyModuleBase();
  // A copy shares the handle and the flag; a move takes them over.
  PyModuleBase(const PyModuleBase&) = default;
  PyModuleBase(PyModuleBase&&) noexcept = default;
  PyModuleBase& operator=(const PyModuleBase&) = delete;
  PyModuleBase& operator=(PyModuleBase&&) = delete;

  void execute();
  void trigger();
  bool finished();
  void finish();
  // A one-element float64 array.
  pybind11::object progress();
  // Removes the module and lets go of the handle; nothing when none is held.
  void clear();
  pybind11::object read(bool flat);
  pybind11::object get(const std::string& path, bool flat);
  int64_t getInt(const std::string& path);
  double getDouble(const std::string& path);
  pybind11::object getString(const std::string& path);
  // One parameter, set by the kind of the value: integer, double, complex, text
  // (cut at its first NUL), vector.
  void setValue(const std::string& path, const pybind11::object& value);
  // (path, value) pairs: all converted first, then set in order without the
  // interpreter lock; the first failure ends the call.
  void set(const pybind11::object& items);
  void subscribe(const std::string& path);
  void unsubscribe(const std::string& path);
  void save(const std::string& filename);
  // Prints the description of the parameters that match the path.
  void help(const std::string& path);
  pybind11::list listNodes(const std::string& path, const pybind11::args& args, const pybind11::kwargs& kwargs);
  pybind11::str listNodesJSON(const std::string& path, const pybind11::args& args, const pybind11::kwargs& kwargs);
  // The module behind the object (the test build's support looks into it).
  std::shared_ptr<CoreModule> coreModuleForTesting() const;

 private:
  // QZException "Main vorlix.core interface was removed. Calls to module are
  // illegal." once the server object is gone.
  void checkServerAlive() const;
  // The handle; QZException "Illegal handle." after clear.
  uint64_t handle() const;
  // The session, held for one call; refused like checkServerAlive when gone.
  std::shared_ptr<ApiSession> session() const;
  // Both checks, then the session for one call.
  std::shared_ptr<ApiSession> sessionForCall(uint64_t& handle) const;

  std::weak_ptr<ApiSession> session_;
  std::shared_ptr<uint64_t> handle_;
  std::shared_ptr<PyDaqServerAlive> alive_;
};

template <CoreModuleType N>
class PyModule : public PyModuleBase {
 public:
  explicit PyModule(PyModuleBase&& made) noexcept : PyModuleBase(std::move(made)) {}
  ~PyModule() override = default;
  PyModule(const PyModule&) = default;
  PyModule(PyModule&&) noexcept = default;
};

// A module of kind N made through the server's session: a second connection to
// the data server and a running module thread.
PyModuleBase makeModuleOf(PyDaqServer& server, CoreModuleType type);
template <CoreModuleType N>
PyModule<N> makeModule(PyDaqServer& server) {
  return PyModule<N>(makeModuleOf(server, N));
}

// The factories with the arguments of an older interface: they warn that the
// arguments are deprecated, ignore the time-out and make the module as above; the
// recorder takes its recording duration and flags.
PyModuleBase makeModuleDeprecatedOf(PyDaqServer& server, CoreModuleType type);
template <CoreModuleType N>
PyModule<N> makeModuleDeprecated(PyDaqServer& server, int64_t /*timeoutMs*/) {
  return PyModule<N>(makeModuleDeprecatedOf(server, N));
}
PyModule<CoreModuleType::record> makeRecorderDeprecated(PyDaqServer& server, double durationS, uint32_t timeoutMs,
                                                        uint32_t flags);

}  // namespace vorlix
