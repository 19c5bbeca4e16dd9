// PyDaqServer: the object behind the Python class qzDAQServer, one connection of
// a Python program to one data server. It owns the session facade through which
// every node operation passes, converts Python arguments and results, starts the
// diagnostic log on demand and tells module objects whether it still lives.
//
// A server object that outlives the interpreter (a thread still refers to it,
// or to one of its module objects, when the program ends) is never destroyed:
// its modules are retired at the very end of the interpreter's finalization,
// writing every save they accepted, as deleting the objects would.
//
// Every method runs on the calling Python thread with the interpreter lock held;
// poll, pollEvent, getList, set(items) and setDeprecated release it around their
// session work only. One object serves one thread at a time. Failures are
// exceptions of the QZException family (translated into the errors classes),
// argument-shape errors Python's TypeError or ValueError.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <complex>
#include <cstdint>
#include <memory>
#include <string>

namespace vorlix {

class ApiSession;
class ClientConnection;

// True while the server object lives; shared with the module objects made from
// it. Atomic: a module's set(items) reads it without the interpreter lock while
// another thread may destroy the server.
struct PyDaqServerAlive {
  std::atomic<bool> alive{true};
};

// The connection chosen by the keywords of the constructor: "use_broker" true
// gives the broker connection, else "capnp" true the Cap'n Proto one, else the
// binary protocol. Keyword values without a truth value count as absent.
std::unique_ptr<ClientConnection> connectionFactoryFromKwargs(const pybind11::dict& kwargs);

class PyDaqServer {
 public:
  // Binary protocol at API level 6, after a DeprecationWarning.
  PyDaqServer(const std::string& host, uint16_t port);
  PyDaqServer(const std::string& host, uint16_t port, uint64_t apiLevel, const pybind11::dict& kwargs);
  // Tells the module objects that the server is gone, then ends the session.
  ~PyDaqServer();
  PyDaqServer(const PyDaqServer&) = delete;
  PyDaqServer& operator=(const PyDaqServer&) = delete;

  const std::shared_ptr<ApiSession>& session() const noexcept { return session_; }
  const std::shared_ptr<PyDaqServerAlive>& alive() const noexcept { return alive_; }

  // ---- Properties
  std::string host() const;
  uint16_t port() const;
  uint64_t apiLevel() const;
  bool debug() const noexcept { return debug_; }
  void setDebug(bool debug) noexcept { debug_ = debug; }

  // ---- Connection, logs, versions
  void connect();
  void disconnect();
  void setDebugLevel(uint64_t severity);
  void setDebugLevelConsole(uint64_t severity);
  void setDebugLevelFile(uint64_t severity);
  void setDebugLogpath(const std::string& path);
  std::string getDebugLogpath() const;
  void writeDebugLog(uint64_t severity, const std::string& message);
  void logOn(uint32_t flags, const std::string& filename, uint32_t style);
  void logOff();
  static std::string version();
  static int64_t revision();

  // ---- Listing and help
  pybind11::list listNodes(const std::string& path, const pybind11::args& args, const pybind11::kwargs& kwargs);
  pybind11::str listNodesJSON(const std::string& path, const pybind11::args& args, const pybind11::kwargs& kwargs);
  void help(const std::string& path);

  // ---- Single values
  double getDouble(const std::string& path);
  std::complex<double> getComplex(const std::string& path);
  int64_t getInt(const std::string& path);
  pybind11::object getByte(const std::string& path);
  pybind11::object getString(const std::string& path);
  pybind11::object getSample(const std::string& path);
  pybind11::object getDIO(const std::string& path);
  pybind11::object getAuxInSample(const std::string& path);
  void getAsEvent(const std::string& path);
  void subscribe(const pybind11::object& path);
  void unsubscribe(const pybind11::object& path);

  // ---- Writes
  double syncSetDouble(const std::string& path, double value);
  int64_t syncSetInt(const std::string& path, int64_t value);
  void syncSetString(const std::string& path, const pybind11::object& value);
  void asyncSetDouble(const std::string& path, double value);
  void asyncSetInt(const std::string& path, int64_t value);
  void asyncSetString(const std::string& path, const pybind11::object& value);
  void setDouble(const std::string& path, double value);
  void setComplex(const std::string& path, std::complex<double> value);
  void setInt(const std::string& path, int64_t value);
  void setByte(const std::string& path, const pybind11::object& value);
  void setString(const std::string& path, const pybind11::object& value);
  void setVector(const std::string& path, const pybind11::object& value);
  // The value's kind picks the setter: integer, double, complex, text, vector.
  void setValue(const std::string& path, const pybind11::object& value);
  // Each pair on its own.
  void setDeprecated(const pybind11::object& items);
  // Two or more pairs in one transaction, after refusing device-reset nodes; the
  // pairs are checked before the transaction begins, so a refused pair leaves
  // nothing queued.
  void set(const pybind11::object& items);

  // ---- Reads of several nodes
  pybind11::object get(const std::string& paths, const pybind11::args& args, const pybind11::kwargs& kwargs);
  pybind11::object getList(const std::string& path, uint32_t flags);
  pybind11::dict pollEvent(uint32_t timeoutMs);
  pybind11::object poll(double recordingTimeS, uint32_t timeoutMs, uint32_t flags, bool flat);

  // ---- Synchronisation and devices
  void sync();
  void echoDevice(const std::string& dev);
  void update();
  void connectDevice(const std::string& dev, const std::string& interface, const std::string& params);
  void disconnectDevice(const std::string& dev);
  void programRT(const std::string& dev, const std::string& filename);

 private:
  void open(const std::string& host, uint16_t port, std::unique_ptr<ClientConnection> connection,
            uint64_t apiLevel);
  void ensureLogging();
  ApiSession& api() const { return *session_; }

  std::shared_ptr<ApiSession> session_;
  std::shared_ptr<PyDaqServerAlive> alive_;
  bool loggingStarted_ = false;
  bool debug_ = false;
};

}  // namespace vorlix
