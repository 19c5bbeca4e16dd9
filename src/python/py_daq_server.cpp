/*
 * Implements the server object that Python programs use, on top of one ApiSession: arguments are
 * converted, the session does the work, and its results become Python objects. getList, pollEvent
 * and poll hold their own reference to the session and release the interpreter lock while it
 * works. Each session is also entered in a process-wide list before it is opened, so that its
 * modules can still be retired at interpreter exit if the server object is never destroyed. set
 * converts and checks a whole group of items before it begins a transaction.
 */
#include "python/py_daq_server.h"

#include <boost/filesystem/path.hpp>
#include <boost/locale/generator.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <vector>

#include "connection/client_connection.h"
#include "foundation/logger.h"
#include "foundation/path_patterns.h"
#include "foundation/qz_exception.h"
#include "nodedata/qz_node.h"
#include "python/argument_conversion.h"
#include "python/chunk_dict.h"
#include "python/chunk_to_python.h"
#include "python/list_nodes_flags.h"
#include "python/python_code.h"
#include "python/python_visitor.h"
#include "python/release_gil.h"
#include "python/result_shapes.h"
#include "session/api_session.h"
#include "session/client_connection_factory.h"

namespace vorlix {

namespace py = pybind11;

namespace {

constexpr const char* kApiLevelWarning =
    "Warning: Initializing a qzDAQServer without specifying the api level is not recommended. Use "
    "qzDAQServer(host, port, api_level) instead. To find more about API levels please refer to the section "
    "'API levels' of the programming manual.";

constexpr uint32_t kAllListFlags = 0xFFFFFFFFu;

// PyErr_WarnEx returns a negative value when the warning filters turn the warning into an error.
// The Python error is then set and leaves as a C++ exception. Stack level 1 attributes the warning
// to the Python code that is calling into this module.
void warnDeprecated(const char* text) {
  // Showing a warning runs Python code.
  if (withPythonCode([&] { return PyErr_WarnEx(PyExc_DeprecationWarning, text, 1); }) < 0) {
    throw py::error_already_set();
  }
}

// Once per process: file paths take their narrow text in the system's locale.
void initPathLocale() {
  // exchange sets the flag and returns its old value in one step, so when several threads arrive
  // together just one of them goes on to imbue the locale.
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  boost::filesystem::path::imbue(boost::locale::generator()(""));
}

// Calls `call` for a single text, or in order for each element of an object that has a length and
// integer indexing. An empty list makes no call, and a set raises its Python error because it
// cannot be indexed. Elements are converted one at a time: when the third of four is no text, the
// calls for the first two have already been made.
template <class Call>
void forEachPath(const py::object& paths, Call call) {
  if (auto path = pathOrArrayArgument(paths)) {
    call(*path);
    return;
  }
  const Py_ssize_t n = PyObject_Length(paths.ptr());
  if (n < 0) throw py::error_already_set();
  for (Py_ssize_t i = 0; i < n; ++i) {
    const auto path = pathOrArrayArgument(paths[py::int_(i)]);
    if (!path) VORLIX_THROW(QZException("Illegal type"));
    call(*path);
  }
}

// Pieces of a path list, cut at commas and line breaks and trimmed.
std::vector<std::string> splitPathList(const std::string& paths) {
  std::vector<std::string> pieces;
  size_t begin = 0;
  // The bound includes the end, so the text after the last separator counts even when it is empty:
  // "/a, /b" gives "/a" and "/b", "/a," gives "/a" and an empty piece, and an empty text gives one
  // empty piece.
  while (begin <= paths.size()) {
    size_t end = paths.find_first_of(",\n\r", begin);
    // npos has to be replaced before begin becomes end + 1: npos + 1 wraps to 0 and the loop would
    // start over without end.
    if (end == std::string::npos) end = paths.size();
    std::string piece = paths.substr(begin, end - begin);
    const size_t first = piece.find_first_not_of(" \t\r\n");
    const size_t last = piece.find_last_not_of(" \t\r\n");
    pieces.push_back(first == std::string::npos ? std::string() : piece.substr(first, last - first + 1));
    begin = end + 1;
  }
  return pieces;
}

// The sessions of this process's server objects, for the end of the
// interpreter: a server or module object that something still refers to then
// (a thread that never ended) is never destroyed, and its modules would go
// with the process, cut off in the middle of their saves.
struct LiveSessions {
  // Guards both fields below.
  std::mutex lock;
  // Weak references, so that the list itself keeps no session alive and deleting a server object
  // can still destroy its session.
  std::vector<std::weak_ptr<ApiSession>> sessions;
  // Whether the interpreter's end calls retireLiveModules.
  bool hooked = false;
};

LiveSessions& liveSessions() {
  static LiveSessions* const value = new LiveSessions;  // outlives every object
  return *value;
}

// Called by the interpreter at the very end of its finalization, once it has
// destroyed every object it could and with the signals at their default
// actions again (Ctrl-C ends the process): retires the modules of the sessions
// still alive as deleting their objects would, writing every save they
// accepted. Python is not used here.
void retireLiveModules() {
  // Filled under the lock but used after it is released, so the list is not locked while modules
  // finish their saves. The strong references keep the sessions alive through the second loop.
  std::vector<std::shared_ptr<ApiSession>> alive;
  {
    LiveSessions& live = liveSessions();
    std::lock_guard<std::mutex> guard(live.lock);
    // The exit registration is used up by this call. An interpreter started again in the same
    // process needs a new one, which the next added session makes.
    live.hooked = false;
    for (const std::weak_ptr<ApiSession>& session : live.sessions) {
      if (std::shared_ptr<ApiSession> held = session.lock()) alive.push_back(std::move(held));
    }
    live.sessions.clear();
  }
  for (const std::shared_ptr<ApiSession>& session : alive) session->retireModulesUnraised();
}

// With the interpreter lock held.
void addLiveSession(const std::shared_ptr<ApiSession>& session) {
  LiveSessions& live = liveSessions();
  std::lock_guard<std::mutex> guard(live.lock);
  // Drops the entries of destroyed sessions first, so the list does not keep growing in a program
  // that opens and deletes many servers.
  live.sessions.erase(std::remove_if(live.sessions.begin(), live.sessions.end(),
                                     [](const std::weak_ptr<ApiSession>& held) { return held.expired(); }),
                      live.sessions.end());
  live.sessions.push_back(session);
  // Py_AtExit returns 0 on success and -1 when it has no room left. After a failure hooked stays
  // false and the next session tries again.
  if (!live.hooked) live.hooked = Py_AtExit(&retireLiveModules) == 0;
}

}  // namespace

// Picks the connection by a fixed precedence: use_broker before capnp, and binmsg when neither is
// true. With both set to True, the broker branch is taken and no protocol is named. Other keywords
// are not looked at here.
std::unique_ptr<ClientConnection> connectionFactoryFromKwargs(const py::dict& kwargs) {
  const auto isTrue = [&](const char* key) {
    if (!kwargs.contains(key)) return false;
    const std::optional<bool> truth = keywordTruth(kwargs[key]);
    // A value without a clear truth counts as false, just like a missing key.
    return truth.value_or(false);
  };
  if (isTrue("use_broker")) return makeClientConnection(std::nullopt);
  if (isTrue("capnp")) return makeClientConnection(ClientWireProtocol::capnp);
  return makeClientConnection(ClientWireProtocol::binmsg);
}

// The warning comes first: if the filters turn it into an error, the constructor ends before a
// session or connection exists. This form fixes the protocol to binmsg and the API level to 6.
PyDaqServer::PyDaqServer(const std::string& host, uint16_t port) {
  warnDeprecated(kApiLevelWarning);
  open(host, port, makeClientConnection(ClientWireProtocol::binmsg), 6);
}

// The connection is made while the arguments of open are evaluated, so a failure there leaves no
// session in the live list.
PyDaqServer::PyDaqServer(const std::string& host, uint16_t port, uint64_t apiLevel, const py::dict& kwargs) {
  open(host, port, connectionFactoryFromKwargs(kwargs), apiLevel);
}

void PyDaqServer::open(const std::string& host, uint16_t port, std::unique_ptr<ClientConnection> connection,
                       uint64_t apiLevel) {
  alive_ = std::make_shared<PyDaqServerAlive>();
  session_ = std::make_shared<ApiSession>();
  // Entered before the connection is opened. If opening throws, the constructor's failure destroys
  // session_, and the weak entry left behind does not keep the session alive.
  addLiveSession(session_);
  // The inner cast keeps the low 32 bits of the level, so 4294967302 would be passed on as 6.
  session_->open(host, port, std::move(connection), static_cast<QZAPIVersion_enum>(static_cast<uint32_t>(apiLevel)),
                 "");
  initPathLocale();
}

PyDaqServer::~PyDaqServer() {
  // The flag is cleared in the shared object before the session is let go. Whoever else holds that
  // object keeps it, but reads false from now on.
  if (alive_) alive_->alive = false;
  alive_.reset();
  session_.reset();
}

std::string PyDaqServer::host() const { return api().host(); }
uint16_t PyDaqServer::port() const { return api().port(); }
uint64_t PyDaqServer::apiLevel() const { return api().apiLevel(); }

// The constructor has already opened the session, so connecting from Python means reconnecting it.
void PyDaqServer::connect() { api().reconnect(); }
void PyDaqServer::disconnect() { api().disconnect(); }

void PyDaqServer::ensureLogging() {
  // The flag takes the result of initLogging, so after a false result the next level change tries
  // again, while a true one makes later calls do nothing.
  if (!loggingStarted_) loggingStarted_ = logging::initLogging("qzPython");
}

// The level is set through a free function that is not given this object, so it is not a setting
// of one server alone. The same holds for the console and file levels and the log path.
void PyDaqServer::setDebugLevel(uint64_t severity) {
  ensureLogging();
  logging::setLogLevel(logSeverityOf(severity));
}

void PyDaqServer::setDebugLevelConsole(uint64_t severity) {
  ensureLogging();
  logging::setConsoleLogLevel(logSeverityOf(severity));
}

void PyDaqServer::setDebugLevelFile(uint64_t severity) {
  ensureLogging();
  logging::setFileLogLevel(logSeverityOf(severity));
}

void PyDaqServer::setDebugLogpath(const std::string& path) { logging::setLogPath(path); }
std::string PyDaqServer::getDebugLogpath() const { return logging::getLogPath(); }

void PyDaqServer::writeDebugLog(uint64_t severity, const std::string& message) {
  VORLIX_LOG_AT(logSeverityOf(severity)) << message;
}

void PyDaqServer::logOn(uint32_t flags, const std::string& filename, uint32_t style) {
  api().logOn(flags, filename, static_cast<int32_t>(style));
}

void PyDaqServer::logOff() { api().logOff(); }
std::string PyDaqServer::version() { return libraryVersionText(); }
int64_t PyDaqServer::revision() { return libraryRevision(); }

py::list PyDaqServer::listNodes(const std::string& path, const py::args& args, const py::kwargs& kwargs) {
  // The flags are worked out before the session is asked, so a wrong argument raises without any
  // listing being made.
  const uint32_t flags = listingFlags(ListingKind::nodes, args, kwargs,
                                     "listNodes() takes 1 optional positional argument but more were given");
  py::list result;
  for (const std::string& node : api().listNodes(path, flags)) result.append(py::str(node));
  return result;
}

py::str PyDaqServer::listNodesJSON(const std::string& path, const py::args& args, const py::kwargs& kwargs) {
  const uint32_t flags = listingFlags(ListingKind::json, args, kwargs,
                                     "listNodesJSON() takes 1 optional positional argument but more were given");
  // The listing is handed over as JSON text; decoding it is left to the caller.
  return stringToPython(api().listNodesJson(path, flags));
}

void PyDaqServer::help(const std::string& path) { printLine(api().help(path)); }

// Plain numbers are returned as C++ values and converted by the binding, while the getters for
// bytes, text and samples build their Python objects here.
double PyDaqServer::getDouble(const std::string& path) { return api().getDouble(path); }
std::complex<double> PyDaqServer::getComplex(const std::string& path) { return api().getComplex(path); }
int64_t PyDaqServer::getInt(const std::string& path) { return api().getInt(path); }

py::object PyDaqServer::getByte(const std::string& path) {
  const std::vector<uint8_t> bytes = api().getByte(path);
  // The string is built from the iterator range and not from a C string, so zero bytes inside the
  // data are kept.
  return stringToPython(std::string(bytes.begin(), bytes.end()));
}

py::object PyDaqServer::getString(const std::string& path) { return stringToPython(api().getString(path)); }
py::object PyDaqServer::getSample(const std::string& path) { return sampleToPython(api().getSample(path)); }
py::object PyDaqServer::getDIO(const std::string& path) { return sampleToPython(api().getDio(path)); }
py::object PyDaqServer::getAuxInSample(const std::string& path) {
  return sampleToPython(api().getAuxInSample(path));
}
void PyDaqServer::getAsEvent(const std::string& path) { api().getAsEvent(path); }

void PyDaqServer::subscribe(const py::object& path) {
  forEachPath(path, [&](const std::string& one) { api().subscribe(one); });
}

void PyDaqServer::unsubscribe(const py::object& path) {
  forEachPath(path, [&](const std::string& one) { api().unsubscribe(one); });
}

// The sync, async and plain setters differ in the session call they choose. Text values pass
// through textArgument first, so one that it refuses raises before the session is reached.
double PyDaqServer::syncSetDouble(const std::string& path, double value) { return api().syncSetDouble(path, value); }
int64_t PyDaqServer::syncSetInt(const std::string& path, int64_t value) { return api().syncSetInt(path, value); }
void PyDaqServer::syncSetString(const std::string& path, const py::object& value) {
  api().syncSetString(path, textArgument(value));
}
void PyDaqServer::asyncSetDouble(const std::string& path, double value) { api().asyncSetDouble(path, value); }
void PyDaqServer::asyncSetInt(const std::string& path, int64_t value) { api().asyncSetInt(path, value); }
void PyDaqServer::asyncSetString(const std::string& path, const py::object& value) {
  api().asyncSetString(path, textArgument(value));
}
void PyDaqServer::setDouble(const std::string& path, double value) { api().setDouble(path, value); }
void PyDaqServer::setComplex(const std::string& path, std::complex<double> value) { api().setComplex(path, value); }
void PyDaqServer::setInt(const std::string& path, int64_t value) { api().setInt(path, value); }

void PyDaqServer::setByte(const std::string& path, const py::object& value) {
  // Kept in a variable because the two iterators below must come from the same string.
  const std::string text = textArgument(value);
  api().setByte(path, std::vector<uint8_t>(text.begin(), text.end()));
}

void PyDaqServer::setString(const std::string& path, const py::object& value) {
  api().setString(path, textArgument(value));
}

void PyDaqServer::setVector(const std::string& path, const py::object& value) {
  // The vector points into the memory of value without a copy. The value argument keeps that
  // object alive until setVector has returned.
  const VectorArgument vector = numpyArrayToVector(value);
  api().setVector(path, vector.data, vector.elementType, vector.count);
}

// classifyValue sorts the Python value into one alternative of a variant, and the visitor is
// compiled once per alternative with just the matching setter. The last branch takes whatever is
// not named above it, so a new alternative without data, elementType and count needs its own
// branch to compile.
void PyDaqServer::setValue(const std::string& path, const py::object& value) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, int64_t>) {
          api().setInt(path, v);
        } else if constexpr (std::is_same_v<V, double>) {
          api().setDouble(path, v);
        } else if constexpr (std::is_same_v<V, std::complex<double>>) {
          api().setComplex(path, v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          api().setString(path, v);
        } else {
          api().setVector(path, v.data, v.elementType, v.count);
        }
      },
      classifyValue(value));
}

// Converts and writes without a transaction. set uses this path too when it has fewer than two
// items.
void PyDaqServer::setDeprecated(const py::object& items) { writeItems(session_, convertItems(items), false); }

void PyDaqServer::set(const py::object& items) {
  const Py_ssize_t n = PyObject_Length(items.ptr());
  if (n < 0) throw py::error_already_set();
  // Zero or one entry needs no grouping, so no transaction is opened for it.
  if (n < 2) {
    setDeprecated(items);
    return;
  }
  auto pairs = itemPairs(items);
  std::vector<std::string> paths;
  // The paths are copied out before convertPairs moves the pairs away, which lets the check for
  // reset nodes run ahead of any value conversion.
  for (const auto& pair : pairs) paths.push_back(pair.first);
  refuseResetNodes(paths);
  // Every pair is converted and every path checked before the transaction
  // begins: a pair that the session would refuse leaves no transaction behind
  // whose queued values a later command would send.
  const std::vector<SetItem> converted = convertPairs(std::move(pairs));
  checkItemPaths(converted);
  // From here on each way out has to end the transaction: the handler below does so when a write
  // throws, the last line when all writes succeed.
  api().beginTransaction();
  try {
    writeItems(session_, converted, true);
  } catch (...) {
    // The protocol has no way to take queued values back: end the transaction
    // now rather than leave it open for whatever command comes next. The
    // failure of the writes is what the caller sees.
    try {
      api().endTransaction();
    } catch (...) {
    }
    throw;
  }
  // Stands outside the try block, so a failure here reaches the caller and is not followed by a
  // second attempt to end the same transaction.
  api().endTransaction();
}

// Settles its options in layers: the defaults are flat=False and settings only, positional
// arguments replace them, and keywords are applied last. Thus get(p, True, flat=False) is not
// flat.
py::object PyDaqServer::get(const std::string& paths, const py::args& args, const py::kwargs& kwargs) {
  bool flat = false;
  uint32_t flags = QZ_LIST_NODES_SETTINGSONLY;
  bool flagsPresent = false;
  if (!args.empty()) {
    // Insists on a real bool, so a flag number such as 8 given in first place by mistake is
    // refused and not read as flat=True.
    if (!PyBool_Check(args[0].ptr())) throw py::type_error("first optional positional argument of get() must be boolean");
    flat = args[0].ptr() == Py_True;
  }
  if (args.size() >= 2) {
    flags = py::cast<uint32_t>(args[1]);
    flagsPresent = true;
  }
  if (args.size() > 2) throw py::type_error("get() takes from 1 to 2 optional positional arguments but more were given");
  py::dict keywords(kwargs);
  // flat is taken out before the remaining keywords are counted and parsed as list flags. get(p,
  // flat=True) therefore still counts as a call with default flags and gets the check for missing
  // nodes below.
  if (keywords.contains("flat")) {
    flat = py::cast<bool>(keywords["flat"]);
    PyDict_DelItemString(keywords.ptr(), "flat");
  }
  if (!flagsPresent) flagsPresent = !keywords.empty();
  flags = parseListFlagKeywords(flags, keywords, kAllListFlags);

  std::vector<std::unique_ptr<QzNode>> nodes = api().get(paths, flags);
  // With the default flags a path can come back empty just because its nodes are no settings, so
  // each piece must match at least one returned node. A caller who gave flags gets the result as
  // it is, even when it is empty.
  if (!flagsPresent) {
    for (const std::string& piece : splitPathList(paths)) {
      // Node paths come back normalised: compare with the piece in that form.
      std::string normalised = piece.empty() || piece.front() == '/' ? piece : "/" + piece;
      // "dev1/a/" has become "/dev1/a/" and now loses its last slash. The size test keeps the root
      // path "/" from turning into an empty text.
      if (normalised.size() > 1 && normalised.back() == '/') normalised.pop_back();
      const boost::regex pattern = pathToRegex(normalised);
      // regex_match demands that the whole node path fits the pattern; a match inside a longer
      // path is not enough.
      const bool found = std::any_of(nodes.begin(), nodes.end(),
                                     [&](const auto& node) { return boost::regex_match(node->path(), pattern); });
      if (!found) {
        // Quotes the piece as the caller wrote it, trimmed but not normalised.
        throw py::type_error("get() failed to return any node for path '" + piece +
                             "' with default flags (settingsonly=True).");
      }
    }
  }
  return getResultToPython(std::move(nodes), flat, debug_);
}

py::object PyDaqServer::getList(const std::string& path, uint32_t flags) {
  warnDeprecated("getList(...) is deprecated in favor of get(...)");
  std::vector<std::unique_ptr<QzNode>> nodes;
  {
    // Copied while the interpreter lock is still held. Once it is released, another Python thread
    // may delete this server object, and the copy keeps the session alive until the request is
    // done.
    const std::shared_ptr<ApiSession> session = session_;
    ReleaseGil unlocked;
    nodes = session->get(path, flags);
  }
  py::list result;
  for (const auto& node : nodes) {
    py::list entry;
    // Each entry is a list of two elements, path and value, so a path that occurs in several nodes
    // keeps one entry per node, which a dictionary would merge.
    entry.append(py::str(node->path()));
    entry.append(nodeToPython(*node, debug_));
    result.append(std::move(entry));
  }
  return result;
}

py::dict PyDaqServer::pollEvent(uint32_t timeoutMs) {
  std::shared_ptr<QzNode> node;
  {
    // The same pattern as in getList: an own reference to the session first, then the wait without
    // the lock, so other Python threads can run meanwhile. The dictionary is built after the
    // block, with the lock held again.
    const std::shared_ptr<ApiSession> session = session_;
    ReleaseGil unlocked;
    node = session->pollEvent(timeoutMs);
  }
  py::dict result;
  // A null node or one without data adds nothing, so the caller then gets an empty dictionary and
  // no exception.
  if (node && !node->empty()) result[py::str(node->path())] = nodeToPython(*node, debug_);
  return result;
}

py::object PyDaqServer::poll(double recordingTimeS, uint32_t timeoutMs, uint32_t flags, bool flat) {
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  // The limits 0 and 36000 themselves are accepted, as is a timeout of exactly 100000.
  if (!(recordingTimeS >= 0.0 && recordingTimeS <= 36000.0)) VORLIX_THROW(QZException("Illegal duration"));
  if (timeoutMs > 100000) VORLIX_THROW(QZException("Illegal timeout value"));
  CoreNodeTree tree;
  {
    // The session reference is again taken under the lock. The tree is a plain C++ value filled
    // without it, and is turned into Python objects only after the block.
    const std::shared_ptr<ApiSession> session = session_;
    ReleaseGil unlocked;
    tree = session->poll(recordingTimeS, timeoutMs, flags);
  }
  return nodeTreeToPython(tree, flat, debug_);
}

// The remaining calls pass their arguments straight on and return nothing, so a caller learns of a
// failure only through an exception.
void PyDaqServer::sync() { api().sync(); }
void PyDaqServer::echoDevice(const std::string& dev) { api().echoDevice(dev); }
void PyDaqServer::update() { api().updateDevices(); }
void PyDaqServer::connectDevice(const std::string& dev, const std::string& interface, const std::string& params) {
  api().connectDevice(dev, interface, params);
}
void PyDaqServer::disconnectDevice(const std::string& dev) { api().disconnectDevice(dev); }
void PyDaqServer::programRT(const std::string& dev, const std::string& filename) { api().programRt(dev, filename); }

}  // namespace vorlix
