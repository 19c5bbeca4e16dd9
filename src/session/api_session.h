// ApiSession: the facade behind one Python server object and one C connection
// handle. Once opened it owns the ClientSession of the caller's own node
// operations and the registry of the modules created through it; for its whole
// life it owns the exception carrier through which module threads hand their
// failures back to the next module operation.
//
// In a process made by fork from the one that opened it, the facade's session,
// its modules and what they queued are the parent's: ending them there (the
// destructor, disconnect, modClear, modRemove, retireModulesUnraised, a second
// open) waits for no thread, writes no save, closes no connection and reports
// no failure of the parent's; it only lets go of them (ModuleRegistry,
// leaveBehind). Modules the child made through the facade are its own and end
// as anywhere.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/exception_carrier.h"
#include "foundation/vector_element_type.h"
#include "nodedata/core_node_tree.h"
#include "nodedata/core_samples.h"
#include "nodedata/qz_api_version.h"
#include "nodedata/qz_event.h"
#include "session/core_module.h"

namespace vorlix {

class ClientConnection;
class ClientSession;
class ModuleRegistry;
class PointerRepository;
class QzNode;

// The process-wide API flavour (0 the C face, 1 the Python face): the first call
// fixes it, later calls change nothing.
void setApiFlavour(int32_t flavour);
int32_t apiFlavour() noexcept;
// The decimal revision of the library's version 22.8.35048.
uint32_t libraryRevision() noexcept;
// "22.08".
std::string libraryVersionText();

class ApiSession {
 public:
  // Capacity of the carrier of module-thread failures.
  static constexpr uint64_t kCarrierCapacity = 1024;

  ApiSession();
  // Stops and retires the modules before their sessions go and disconnects;
  // never throws. No call is left to raise what failed, so it is reported,
  // each failure once: those module threads queued for a next module call
  // (reportWaitingFailures), then those of the saves written as the modules go
  // (as reportUnraised says), then what modules that did not end handed on.
  ~ApiSession();
  ApiSession(const ApiSession&) = delete;
  ApiSession& operator=(const ApiSession&) = delete;

  // ---- Lifecycle
  // Builds a new session over the connection and a new module registry, replaces
  // (and ends) what an earlier open built, connects, and refuses a data server
  // older than build 15729 when the connection checks server revisions.
  void open(const std::string& host, uint16_t port, std::unique_ptr<ClientConnection> connection,
            QZAPIVersion_enum apiLevel, const std::string& moduleBaseFolder);
  // Starts afresh: takes out what module threads queued for a next module call,
  // which no call raises any more, and reports it (as reportWaitingFailures
  // does), accepts new failures and connects the session again (nothing more
  // when it is connected). Throws what connecting throws.
  void reconnect();
  // Stops, retires and removes the modules, closes the carrier and disconnects
  // the session. Then it raises the oldest failure module threads queued for a
  // next module call, as that call would have raised it, and reports the
  // others, which no call raises any more (as reportWaitingFailures does),
  // with the failures of the saves written as the modules went (as
  // reportUnraised says); without a queued failure it raises those of the
  // saves, if any. From the start of the call on, the modules' failed saves are
  // kept for it rather than handed to the carrier. A module that does not end
  // (its join times out) is raised at once: every module stays as it was, and
  // so do the carrier, open, with what it holds, and the session. In a process
  // made by fork from the one that opened it, the session is let go of rather
  // than disconnected, and the facade is left unopened.
  void disconnect();
  // Retires and removes every module (each writes every save it accepted) where
  // nothing can be raised, at the end of the program: what module threads
  // queued for a next module call is reported (reportWaitingFailures), and so
  // is what fails of the saves (as reportUnraised says). The session stays as
  // it is. Never throws.
  void retireModulesUnraised() noexcept;

  // The command log: 0 Telnet, 1 MATLAB, 2 Python, 3 .NET.
  void logOn(uint32_t mask, const std::string& fileName, int32_t style);
  void logOff();

  QZAPIVersion_enum apiLevel() const;
  std::string host() const;
  uint16_t port() const;
  bool isOpen() const noexcept { return static_cast<bool>(impl_); }

  // ---- Node operations: paths are normalised, then handed to the session.
  double getDouble(const std::string& path);
  int64_t getInt(const std::string& path);
  std::complex<double> getComplex(const std::string& path);
  std::string getString(const std::string& path);
  std::vector<uint8_t> getByte(const std::string& path);
  CoreDemodSample getSample(const std::string& path);
  CoreAuxInSample getAuxInSample(const std::string& path);
  CoreDioSample getDio(const std::string& path);
  void getAsEvent(const std::string& path);
  void asyncGetValueAsPollData(const std::string& path, uint32_t tag);
  std::vector<std::unique_ptr<QzNode>> get(const std::string& paths, uint32_t flags);

  void setDouble(const std::string& path, double value);
  void setInt(const std::string& path, int64_t value);
  void setComplex(const std::string& path, std::complex<double> value);
  void setString(const std::string& path, const std::string& value);
  void setByte(const std::string& path, const std::vector<uint8_t>& value);
  // A path with '*' throws QZInternalException; nothing is sent.
  void setVector(const std::string& path, const void* data, QZVectorElementType_enum elementType, uint64_t count);
  double syncSetDouble(const std::string& path, double value);
  int64_t syncSetInt(const std::string& path, int64_t value);
  void syncSetString(const std::string& path, const std::string& value);
  void syncSetByte(const std::string& path, const std::vector<uint8_t>& value);
  void asyncSetDouble(const std::string& path, double value);
  void asyncSetInt(const std::string& path, int64_t value);
  void asyncSetString(const std::string& path, const std::string& value);
  void asyncSetByteArray(const std::string& path, const std::vector<uint8_t>& value);

  void beginTransaction();
  void transactionalSetDouble(const std::string& path, double value);
  void transactionalSetInt(const std::string& path, int64_t value);
  void transactionalSetComplex(const std::string& path, std::complex<double> value);
  void transactionalSetBytes(const std::string& path, const std::vector<uint8_t>& value);
  void transactionalSetVector(const std::string& path, const void* data, QZVectorElementType_enum elementType,
                              uint64_t count);
  void endTransaction();

  void subscribe(const std::string& path);
  void unsubscribe(const std::string& path);
  void asyncSubscribe(const std::string& path, uint32_t tag);
  void asyncUnsubscribe(const std::string& path, uint32_t tag);
  CoreNodeTree poll(double recordingTimeSeconds, uint64_t timeoutMilliseconds, uint32_t flags);
  std::shared_ptr<QzNode> pollEvent(uint64_t timeoutMilliseconds);
  // Fills the caller's record with at most one value; returns its valid data bytes.
  uint64_t pollDataEx(QZEvent& event, uint64_t timeoutMilliseconds);

  std::vector<std::string> listNodes(const std::string& paths, uint32_t flags);
  std::string listNodesJson(const std::string& paths, uint32_t flags);
  void sync();
  void connectDevice(const std::string& serial, const std::string& interface, const std::string& parameters);
  void disconnectDevice(const std::string& serial);
  void echoDevice(const std::string& serial);
  void updateDevices();
  void programRt(const std::string& device, const std::string& memFileName);

  // ---- Modules. Every operation that takes a handle first rethrows the oldest
  // failure a module thread queued (the parameter sets and modSave after their
  // value was set or their save was asked for).
  uint64_t modCreate(const std::string& name);
  uint64_t modCreateByType(CoreModuleType type);
  // The recorder with a recording duration (seconds) and flags.
  uint64_t record(double duration, uint32_t flags);
  CoreModuleType moduleTypeFromName(const std::string& name) const;
  // The module of a handle; throws QZException "No module found for the handle
  // specified." for an unknown one.
  std::shared_ptr<CoreModule> module(uint64_t handle);
  // How many module-thread failures wait to be raised by module operations.
  uint64_t pendingModuleFailures() { return carrier_.size(); }

  // Retires the module of a handle (stopped and joined, every queued write
  // applied and every save it accepted written before this returns) and removes
  // it with its session; then raises the oldest failure waiting in the carrier,
  // where the module hands on its writes that failed and that no call raised
  // yet, together with the failures of the saves written as it went (one
  // failure standing for all), which no later call raises. A failure queued
  // before the call is raised instead, and the module stays as it was: the
  // failures of its saves written meanwhile and later go to the carrier, for
  // the next module operation, as before the call (CoreModule::cancelRetire).
  void modClear(uint64_t handle);
  // Whether a module is registered under the handle; looks at nothing else.
  bool hasModule(uint64_t handle) const;
  // Retires and removes the module of a handle like modClear, without rethrowing
  // what module threads queued (those failures stay for the next module
  // operation), and returns the failures of its saves instead of raising them;
  // an unknown handle does nothing. For owners that let go of a module and must
  // not swallow another module's failure on the way.
  std::exception_ptr modRemove(uint64_t handle);
  void modExecute(uint64_t handle);
  void modFinish(uint64_t handle);
  bool modFinished(uint64_t handle);
  double modProgress(uint64_t handle);
  void modTrigger(uint64_t handle);
  void modSubscribe(uint64_t handle, const std::string& path);
  void modUnsubscribe(uint64_t handle, const std::string& path);
  CoreNodeTree modGet(uint64_t handle, const std::string& path);
  double modGetDouble(uint64_t handle, const std::string& path);
  int64_t modGetInt(uint64_t handle, const std::string& path);
  std::string modGetString(uint64_t handle, const std::string& path);
  // Copies the vector into the caller's buffer. When it does not fit, the needed
  // size goes to bufferSize, count becomes 0 and ApiLengthException is thrown.
  void modGetVector(uint64_t handle, const std::string& path, void* buffer, uint32_t& bufferSize,
                    QZVectorElementType_enum& elementType, uint32_t& count);
  void modSetDouble(uint64_t handle, const std::string& path, double value);
  void modSetInt(uint64_t handle, const std::string& path, int64_t value);
  void modSetString(uint64_t handle, const std::string& path, const std::string& value);
  void modSetComplex(uint64_t handle, const std::string& path, std::complex<double> value);
  void modSetVector(uint64_t handle, const std::string& path, const void* data,
                    QZVectorElementType_enum elementType, uint64_t count);
  std::vector<std::string> modListNodes(uint64_t handle, const std::string& path, uint32_t flags);
  std::string modListNodesJson(uint64_t handle, const std::string& path, uint32_t flags);
  void modRead(uint64_t handle, CoreNodeTree& tree);
  void modReadToEvents(uint64_t handle, const std::string& path);
  void modNextNode(uint64_t handle, std::string& path, QZValueType_enum& type, uint64_t& chunkCount);
  // Runs `use` on the current entry of the walk under the module's API mutex.
  void modCurrentNode(uint64_t handle, const std::function<void(const CoreNodeTree::value_type& entry)>& use);
  PointerRepository& modPointerRepository(uint64_t handle);
  // Asks the module to save as fileName (written at once when its loop has
  // ended), then raises a failure that was queued before the call, if any. A
  // save that cannot be asked for throws its own error, and the queued failure
  // waits for the next module operation; a write that fails is raised by the
  // next module operation.
  void modSave(uint64_t handle, const std::string& fileName);

  // ---- Help texts
  std::string help(const std::string& paths);
  std::string modHelp(uint64_t handle, const std::string& path);

 private:
  struct Impl;

  Impl& impl() const;
  ClientSession& session() const;
  // The module of a handle for a parameter set, without looking at the carrier.
  std::shared_ptr<CoreModule> moduleForSet(uint64_t handle, const std::string& path);
  // Takes every failure module threads queued for a next module call out of
  // the carrier, where no call is left to raise them, and reports each: logged
  // at error as module-thread failures are and, while the log is off, written
  // on standard error ("Error: A module failed and no call raised it: " and
  // its text).
  void reportWaitingFailures() noexcept;

  // The carrier is declared first so that it outlives the modules: a module
  // thread still being joined when the implementation goes may push into it.
  threading::ExceptionCarrier carrier_{kCarrierCapacity};
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorlix
