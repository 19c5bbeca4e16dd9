// Class qzDAQServer: constructors, connection and diagnostic methods, node
// access, properties. The declaration order is part of the interface: overloads
// are tried in it.
#include <pybind11/complex.h>
#include <pybind11/pybind11.h>

#include "python/bindings/bindings.h"
#include "python/bindings/listing_docs.h"
#include "python/py_daq_server.h"

namespace vorlix {

namespace py = pybind11;

namespace {

using S = PyDaqServer;

// Python users see these texts through help(). Adjacent literals are joined with nothing between
// them, so each inner line needs its own line break at the end; leaving one out runs two lines
// together. pybind11 merges the docstrings of both constructors into one numbered list, so each
// text has to stand on its own, and a change to the host or port lines belongs in kLevelDoc too.
constexpr const char* kConstructorDoc =
    "Connect to the server by using host address and port number.\n"
    "    host: Host string e.g. '127.0.0.1' for localhost.\n"
    "    port: Port number e.g. 8004 for the qzDataServer.";
constexpr const char* kLevelDoc =
    "Connect to the server by using host address and port number.\n"
    "    host: Host string e.g. '127.0.0.1' for localhost.\n"
    "    port: Port number e.g. 8004 for the qzDataServer.\n"
    "    api_level: API level number.";
// Shared ending of the level-setting docstrings, appended by withSeverity. It starts with the
// parameter indent and ends without a line break. writeDebugLog spells out the same scale in its
// own literal, so a change to the levels has to be made in both places.
constexpr const char* kSeverity =
    "    severity: Debug level (trace:0, debug:1, info:2, status:3, warning:4,\n"
    "              error:5, fatal:6).";
// The flags are single bits to be combined: logging the plain and the synchronous double writes
// takes 0x00000001 | 0x00000010 = 0x00000011, or 17. The named bits run from 0x00000001 to
// 0x00400000, while LOG_ALL sets all 32, including bits that have no name here. The default style
// stated at the end is set separately, in the logOn binding.
constexpr const char* kLogOnDoc =
    "Enables logging of commands sent to a server.\n"
    "    flags: Flags (LOG_NONE:             0x00000000\n"
    "                  LOG_SET_DOUBLE:       0x00000001\n"
    "                  LOG_SET_INT:          0x00000002\n"
    "                  LOG_SET_BYTE:         0x00000004\n"
    "                  LOG_SET_STRING:       0x00000008\n"
    "                  LOG_SYNC_SET_DOUBLE:  0x00000010\n"
    "                  LOG_SYNC_SET_INT:     0x00000020\n"
    "                  LOG_SYNC_SET_BYTE:    0x00000040\n"
    "                  LOG_SYNC_SET_STRING:  0x00000080\n"
    "                  LOG_GET_DOUBLE:       0x00000100\n"
    "                  LOG_GET_INT:          0x00000200\n"
    "                  LOG_GET_BYTE:         0x00000400\n"
    "                  LOG_GET_STRING:       0x00000800\n"
    "                  LOG_GET_DEMOD:        0x00001000\n"
    "                  LOG_GET_DIO:          0x00002000\n"
    "                  LOG_GET_AUXIN:        0x00004000\n"
    "                  LOG_GET_COMPLEX:      0x00008000\n"
    "                  LOG_LISTNODES:        0x00010000\n"
    "                  LOG_SUBSCRIBE:        0x00020000\n"
    "                  LOG_UNSUBSCRIBE:      0x00040000\n"
    "                  LOG_GET_AS_EVENT:     0x00080000\n"
    "                  LOG_UPDATE:           0x00100000\n"
    "                  LOG_POLL_EVENT:       0x00200000\n"
    "                  LOG_POLL:             0x00400000\n"
    "                  LOG_ALL :             0xffffffff)\n"
    "    filename: Log file name.\n"
    "    style: Log style (LOG_STYLE_TELNET: 0, LOG_STYLE_MATLAB: 1,\n"
    "           LOG_STYLE_PYTHON: 2 (default)).";
constexpr const char* kHelpDoc =
    "Prints a well-formatted description of a node. Only Vesk and Lorn devices\n"
    "support this functionality.\n"
    "    path: Path for which the nodes should be listed. The path may\n"
    "          contain wildcards so that the returned nodes do not\n"
    "          necessarily have to have the same parents.";
// One text for eight setters: the three syncSet methods and setDouble, setComplex, setInt, setByte
// and setString. An edit here shows in the help of them all, so wording that fits a single type
// needs its own literal, as setVector has.
constexpr const char* kD1 = "    path:  Path string of the node.\n    value: Value of the node.";
// Used by the three asyncSet methods. It repeats the lines of kD1 after the warning, so a change
// to the path or value wording has to be made in both constants.
constexpr const char* kD2 =
    "Use with care: returns immediately, any errors silently ignored.\n"
    "    path:  Path string of the node.\n    value: Value of the node.";
// The path description is the same, word for word, as in kUnsubscribeDoc; keep the two in step,
// since both methods are described as taking one path or a list.
constexpr const char* kSubscribeDoc =
    "Subscribe to one or several nodes. Fetch data with the poll\n"
    "command. In order to avoid fetching old data that is still in the\n"
    "buffer, execute a sync command before subscribing to data streams.\n"
    "    path: Path string of the node. Use wild card to\n"
    "          select all. Alternatively also a list of path\n"
    "          strings can be specified.";
constexpr const char* kUnsubscribeDoc =
    "Unsubscribe data streams. Use this command after recording to avoid\n"
    "buffer overflows that may increase the latency of other command.\n"
    "    path: Path string of the node. Use wild card to\n"
    "          select all. Alternatively also a list of path\n"
    "          strings can be specified.";
// The '#value' rule is for a path that is both a node and the start of longer paths. With data at
// /a/b and /a/b/c, the entry for b has to be a dict that holds c, so the data of b itself sits
// beside it under '#value'. kPollDoc states the same rule and has to change with this text.
constexpr const char* kGetDoc =
    "Return a dict with all nodes from the specified sub-tree.\n"
    "Note: Flags are ignored for a path that specifies one or more leaf nodes.\n"
    "      Specifying flags, either as positional or keyword argument is\n"
    "      mandatory if an empty set would be returned given the\n"
    "      default flags (settingsonly).\n"
    "      High-speed streaming nodes (e.g. /devN/demods/0/sample) are\n"
    "      are never returned.\n\n"
    "Positional arguments:\n"
    "    paths: Path string of the node. Multiple paths can be specified\n"
    "           as a comma-separated list. Wild cards are supported to\n"
    "           select multiple matching nodes.\n"
    "Optional positional arguments:\n"
    "    flat_: Superseded by keyword argument `flat` which takes\n"
    "           precedence (see below).\n"
    "    flags: Flags to specify which type of nodes to include in the\n"
    "           result (see vorlix.qzListEnum). Flags specified as\n"
    "           keyword arguments take precedence (see below).\n\n"
    "Keyword arguments:\n"
    "    flat:  Specify which type of data structure to return.\n"
    "           Return data either as a flat dict (True) or as a nested\n"
    "           dict tree (False, default). In the nested tree, a node\n"
    "           whose path continues in longer paths keeps its own data\n"
    "           under the key '#value'.\n"
    "    all:   Return all nodes. Is evaluated first and resets the flags if\n"
    "           set to True (default: False).\n"
    "    settingsonly: Return only nodes which are marked as setting\n"
    "           (default: True).\n"
    "Moreover, all flags supported by listNodes() can be used.";
// The 0x08 named as default here is the 8u in the getList binding. Nothing ties the two together
// at compile time, so change them as a pair.
constexpr const char* kGetListDoc =
    "DEPRECATED: superseded by get(...).\n"
    "Return a list with all nodes from the specified sub-tree.\n"
    "    path:  Path string of the node. Use wild card to\n"
    "           select all.\n"
    "    flags: Specify which type of nodes to include in the\n"
    "           result. Allowed:\n"
    "           QZ_LIST_NODES_SETTINGSONLY = 0x08 (default)\n"
    "           QZ_LIST_NODES_ALL = 0x00 (all nodes)";
constexpr const char* kEchoDoc =
    "Deprecated, see the 'sync' command.\n"
    "Sends an echo command to a device and blocks until\n"
    "answer is received. This is useful to flush all\n"
    "buffers between API and device to enforce that\n"
    "further code is only executed after the device executed\n"
    "a previous command.\n"
    "    dev: Device string e.g. 'dev100'.";
constexpr const char* kSyncDoc =
    "Synchronize all data paths. Ensures that get and poll\n"
    "commands return data which was recorded after the\n"
    "setting changes in front of the sync command. This\n"
    "sync command replaces the functionality of all syncSet,\n"
    "flush, and echoDevice commands.";
constexpr const char* kPollEventDoc =
    "Return a dict, `{path: data}`, of changes that occurred in one single \n"
    "subscribed node. This is a low-level function to obtain a single event \n"
    "from the data server connection. To get all data waiting in the buffers, \n"
    "this command should be executed continuously until an empty dict is \n"
    "returned. The `poll()` function is better suited in many cases, as it \n"
    "returns the data accumulated over some time period.\n"
    "    timeout_ms: Poll timeout in [ms]. Recommended value is 500ms.";
// The flags combine by bits: THROW needs DETECT as well, so a caller passes 0x0004 | 0x0008 = 12.
// Mind the two units: poll(0.1, 500) asks for a tenth of a second of recording and a timeout of
// half a second. The defaults for flags and flat are set in the poll binding.
constexpr const char* kPollDoc =
    "Continuously check for value changes (by calling pollEvent) in all\n"
    "subscribed nodes for the specified duration and return the data. If\n"
    "no value change occurs in subscribed nodes before duration + timeout,\n"
    "poll returns no data. This function call is blocking (it is\n"
    "synchronous). However, since all value changes are returned since\n"
    "either subscribing to the node or the last poll (assuming no buffer\n"
    "overflow has occurred on the Data Server), this function may be used\n"
    "in a quasi-asynchronous manner to return data spanning a much longer\n"
    "time than the specified duration. The timeout parameter is only\n"
    "relevant when communicating in a slow network. In this case it may be\n"
    "set to a value larger than the expected round-trip time in the\n"
    "network.\n"
    "Poll returns a dict tree containing the recorded data (see `flat`).\n"
    "    recording_time_s: Recording time in [s]. The function will block\n"
    "          during that time.\n"
    "    timeout_ms: Poll timeout in [ms]. Recommended value is 500ms.\n"
    "    flags: Poll flags.\n"
    "          DEFAULT = 0x0000: Default.\n"
    "          FILL    = 0x0001: Fill holes.\n"
    "          THROW   = 0x0004: Throw EOFError exception if sample\n"
    "                            loss is detected (only possible in\n"
    "                            combination with DETECT).\n"
    "          DETECT  = 0x0008: Detect data loss holes.\n"
    "    flat: Specify which type of data structure to return.\n"
    "          Return data either as a flat dict (True) or as a nested\n"
    "          dict tree (False). Default = False. In the nested tree, a\n"
    "          node whose path continues in longer paths keeps its own\n"
    "          data under the key '#value'.";
constexpr const char* kConnectDeviceDoc =
    "Connect with the data server to a specified device over the specified\n"
    "interface. The device must be visible to the server. If the device is\n"
    "already connected the call will be ignored. The function will block\n"
    "until the device is connected and the device is ready to use. This\n"
    "method is useful for Vesk devices offering several communication\n"
    "interfaces.\n"
    "    dev: Device serial.\n"
    "    interface: Device interface.\n"
    "    params: Optional interface parameters string.";

// The std::string around head is needed because two const char pointers cannot be added. Pass head
// without a trailing line break, as one is inserted before kSeverity. The result is returned by
// value, so a c_str() pointer taken from it is valid only as long as the caller keeps the string.
std::string withSeverity(const char* head) { return std::string(head) + "\n" + kSeverity; }

}  // namespace

// Registers the class in the module and hands it back. pybind11 refuses to register the same C++
// type twice in a module, so call this once while the module is set up. Among overloads of one
// name, pybind11 makes a first pass without implicit conversions and a second pass with them, each
// in definition order; between different names the order does not affect which function is called.
py::class_<S> defineServerClass(py::module_& module) {
  // No holder type is given, so pybind11 uses std::unique_ptr<S>: the Python object owns its S and
  // destroys it when the last Python reference goes. There is no py::dynamic_attr either, so
  // assigning an unknown attribute to an instance raises AttributeError instead of creating it.
  py::class_<S> c(module, "qzDAQServer", "Class to connect with a Kestrane data server.");
  // Matches calls that give just host and port. The uint16_t keeps the port within 0 to 65535:
  // pybind11 rejects a negative or larger number instead of wrapping it, so port 70000 matches
  // neither constructor and ends in a TypeError before any S is built.
  c.def(py::init<const std::string&, uint16_t>(), py::arg("host"), py::arg("port"), kConstructorDoc);
  // Reached when api_level is given: a call with host, port and 6 has one argument too many for
  // the constructor above and lands here. py::kwargs must stay last; it collects the keywords that
  // match no named argument and passes them on to S. Extra keywords without api_level match
  // neither constructor and raise TypeError. The returned std::unique_ptr is the holder type of
  // the class, so ownership moves straight into the Python object.
  c.def(py::init([](const std::string& host, uint16_t port, uint64_t apiLevel, const py::kwargs& kwargs) {
          return std::make_unique<S>(host, port, apiLevel, kwargs);
        }),
        py::arg("host"), py::arg("port"), py::arg("api_level"), kLevelDoc);

  // Connection, diagnostics, versions, listing and help.
  static const std::string setLevelDoc =
      withSeverity("Enables debug log and sets the debug level (resets the debug levels for\nindividual sinks).");
  // These joined texts cannot be plain literals, because kSeverity is a variable. As static
  // strings they are built on the first call only, and the c_str() pointers used below stay valid
  // after this function returns.
  static const std::string consoleDoc = withSeverity("Enables debug log and sets the debug level for the console output.");
  static const std::string fileDoc = withSeverity("Enables debug log and sets the debug level for the file output.");
  // The names in py::arg are part of the Python interface: a script may call
  // setDebugLevel(severity=3), and renaming the argument breaks it although the C++ still
  // compiles.
  c.def("setDebugLevel", &S::setDebugLevel, py::arg("severity"), setLevelDoc.c_str());
  c.def("setDebugLevelConsole", &S::setDebugLevelConsole, py::arg("severity"), consoleDoc.c_str());
  c.def("setDebugLevelFile", &S::setDebugLevelFile, py::arg("severity"), fileDoc.c_str());
  c.def("setDebugLogpath", &S::setDebugLogpath, py::arg("path"),
        "Sets the path where logfiles are stored. Note, it will restart logging\n"
        "if it was already enabled via setDebugLevel().\n"
        "    path: Path to directory where logfiles are stored.");
  c.def("getDebugLogpath", &S::getDebugLogpath,
        "Returns the path where logfiles are stored. Note, it will return\n"
        "an empty string if the path has not been set or logging has not been \n"
        "enabled via setDebugLevel().");
  c.def("writeDebugLog", &S::writeDebugLog, py::arg("severity"), py::arg("message"),
        "Outputs message to the debug log (if enabled).\n"
        "    severity: Debug level (trace:0, debug:1, info:2, status:3, warning:4,\n"
        "              error:5, fatal:6).    message:  Message to output to the log.");
  // The default becomes a Python int when this line runs, so logOn(1, "commands.log") reaches
  // S::logOn with style 2. Keep it equal to the default named in kLogOnDoc.
  c.def("logOn", &S::logOn, py::arg("flags"), py::arg("filename"), py::arg("style") = 2u, kLogOnDoc);
  c.def("logOff", &S::logOff, "Disables logging of commands sent to a server.");
  // S::version is called without an object, so it is a static member. Bound directly with def, it
  // would be passed the instance as an argument it does not take, and calls from Python would fail
  // with a TypeError. The lambda accepts the instance and ignores it; revision uses the same
  // pattern.
  c.def("version", [](const S&) { return S::version(); }, "Get version string of the Python interface of Kestrane.");
  c.def("revision", [](const S&) { return S::revision(); },
        "Get the revision number of the Python interface of Kestrane.");
  // The help text is made at run time for the server variant. pybind11 copies a docstring inside
  // def, so the c_str() pointer only has to last until the end of the statement, which a temporary
  // string does.
  c.def("listNodes", &S::listNodes, py::arg("path"), listNodesDoc(ListingDocFor::server).c_str());
  c.def("listNodesJSON", &S::listNodesJSON, py::arg("path"), listNodesJsonDoc(ListingDocFor::server).c_str());
  c.def("help", &S::help, py::arg("path"), kHelpDoc);

  // Node access.
  c.def("getDouble", &S::getDouble, py::arg("path"),
        "Get a double value from the specified node.\n    path: Path string of the node.");
  // The pybind11/complex.h include at the top supplies the conversion between std::complex and the
  // Python complex type. Without it such a type still compiles, as an unregistered class, and
  // fails only when the method is called.
  c.def("getComplex", &S::getComplex, py::arg("path"),
        "Get a complex double value from the specified node.\n    path: Path string of the node.");
  c.def("getInt", &S::getInt, py::arg("path"),
        "Get a integer value from the specified node.\n    path: Path string of the node.");
  c.def("getByte", &S::getByte, py::arg("path"),
        "Get a byte array (string) value from the specified node.\n    path: Path string of the node.");
  c.def("getString", &S::getString, py::arg("path"),
        "Get a string value from the specified node.\n    path: Path string of the node.");
  // Binds the same S::getString as the entry above, so the two names differ only in their help
  // text and a change to that method affects both.
  c.def("getStringUnicode", &S::getString, py::arg("path"),
        "Get a unicode string value from the specified node.\n"
        "The returned string is unicode encoded.\n"
        "Only relevant for Python versions older than V3.0.\n"
        "For Python versions 3.0 and later, getString can be used instead.\n"
        "    path: Path string of the node.");
  c.def("subscribe", &S::subscribe, py::arg("path"), kSubscribeDoc);
  c.def("unsubscribe", &S::unsubscribe, py::arg("path"), kUnsubscribeDoc);
  c.def("getAsEvent", &S::getAsEvent, py::arg("path"),
        "Trigger an event on the specified node. The node data is returned by a\n"
        "subsequent poll command.\n"
        "    path:  Path string of the node. Note: Wildcards and paths\n"
        "           referring to streaming nodes are not permitted.");
  // The typed setters are separate names, not overloads of one name. The caller picks the type by
  // choosing the method, and pybind11 does not select one from the Python value.
  c.def("syncSetDouble", &S::syncSetDouble, py::arg("path"), py::arg("value"), kD1);
  c.def("syncSetInt", &S::syncSetInt, py::arg("path"), py::arg("value"), kD1);
  c.def("syncSetString", &S::syncSetString, py::arg("path"), py::arg("value"), kD1);
  c.def("asyncSetDouble", &S::asyncSetDouble, py::arg("path"), py::arg("value"), kD2);
  c.def("asyncSetInt", &S::asyncSetInt, py::arg("path"), py::arg("value"), kD2);
  c.def("asyncSetString", &S::asyncSetString, py::arg("path"), py::arg("value"), kD2);
  c.def("setDouble", &S::setDouble, py::arg("path"), py::arg("value"), kD1);
  c.def("setComplex", &S::setComplex, py::arg("path"), py::arg("value"), kD1);
  c.def("setInt", &S::setInt, py::arg("path"), py::arg("value"), kD1);
  c.def("setByte", &S::setByte, py::arg("path"), py::arg("value"), kD1);
  c.def("setString", &S::setString, py::arg("path"), py::arg("value"), kD1);
  c.def("setVector", &S::setVector, py::arg("path"), py::arg("value"),
        "    path:  Path string of the node.\n"
        "    value: Vector ((u)int8, (u)int16, (u)int32, (u)int64, float, double)\n"
        "           or string to write.");
  // Has a name of its own, so it takes no part in the overload search when a script calls set.
  c.def("setDeprecated", &S::setDeprecated, py::arg("items"),
        "Set multiple nodes.\n    items: A list of path/value pairs.");
  // The two set overloads are told apart by their arguments: set([("/dev100/a", 1)]) passes one
  // and lands here, while set("/dev100/a", 1) passes two, does not fit, and goes on to setValue
  // below. A new overload taking as many arguments as one of these would make the definition order
  // decide between them.
  c.def("set", &S::set, py::arg("items"),
        "Set multiple nodes. A transaction is used if more than a single\n"
        "path/value pair is specified.\n"
        "    items: A list of path/value pairs.");
  c.def("set", &S::setValue, py::arg("path"), py::arg("value"),
        "    path: Path string of the node.\n"
        "    value: (u)int8, (u)int16, (u)int32, (u)int64, float, double\n"
        "           or string to write.");
  // Only paths is named here. pybind11 checks at compile time that the names match the parameters,
  // apart from py::args and py::kwargs, so the optional arguments listed in kGetDoc have to arrive
  // through those two and be unpacked inside S::get.
  c.def("get", &S::get, py::arg("paths"), kGetDoc);
  c.def("getList", &S::getList, py::arg("path"), py::arg("flags") = 8u, kGetListDoc);
  // An alias: flush and sync both call S::sync, so any change to that method changes both names.
  c.def("flush", &S::sync, "Deprecated, see the 'sync' command.\nThe flush command is identical to the sync command.");
  c.def("echoDevice", &S::echoDevice, py::arg("dev"), kEchoDoc);
  c.def("sync", &S::sync, kSyncDoc);
  c.def("getSample", &S::getSample, py::arg("path"),
        "Returns a single demodulator sample (including DIO and AuxIn). For more\n"
        "efficient data recording use subscribe and poll methods.\n"
        "    path: Path string");
  c.def("getDIO", &S::getDIO, py::arg("path"), "Returns a single DIO sample.\n    path: Path string");
  c.def("getAuxInSample", &S::getAuxInSample, py::arg("path"),
        "Returns a single auxin sample. The auxin data is averaged in contrast to\n"
        "the auxin data embedded in the demodulator sample.\n"
        "    path: Path string");
  c.def("pollEvent", &S::pollEvent, py::arg("timeout_ms"), kPollEventDoc);
  // No call guard is given, here or on the other methods, so pybind11 enters S::poll with the
  // interpreter lock held. Other Python threads can run during the recording time only if the lock
  // is released inside the call. The defaults make poll(0.1, 500) the same as poll(0.1, 500, 0,
  // False).
  c.def("poll", &S::poll, py::arg("recording_time_s"), py::arg("timeout_ms"), py::arg("flags") = 0u,
        py::arg("flat") = false, kPollDoc);
  // Bound without a docstring, so help() shows only the signature that pybind11 generates; the
  // same holds for disconnect.
  c.def("connect", &S::connect);
  // Shares its getter with the api_level property. Scripts call this one with parentheses and read
  // the property without them, so neither can stand in for the other under the same name.
  c.def("getConnectionAPILevel", &S::apiLevel,
        "DEPRECATED, use api_levelReturns qzAPI level used for the active connection.");
  c.def("disconnect", &S::disconnect);
  c.def("update", &S::update,
        "Check if additional devices are attached. This function is not needed\n"
        "for servers running under windows as devices will be detected\n"
        "automatically.");
  // params can be left out, as in connectDevice("dev100", "usb"). It has to stay behind dev and
  // interface, which have no default.
  c.def("connectDevice", &S::connectDevice, py::arg("dev"), py::arg("interface"), py::arg("params") = "",
        kConnectDeviceDoc);
  c.def("disconnectDevice", &S::disconnectDevice, py::arg("dev"),
        "Disconnect a device on the data server. This function will return\n"
        "immediately. The disconnection of the device may not yet finished.\n"
        "    dev: Device serial string of device to disconnect.");
  c.def("programRT", &S::programRT, py::arg("dev"), py::arg("filename"),
        "Program RT.\n    dev: Device identifier e.g. 'dev99'.\n    filename: File name of the RT program.");

  // Properties.
  c.def_property_readonly("host", &S::host, "The host used for the active connection.\n\n.. versionadded:: 22.08");
  // Only a getter is given, as for host and api_level. It runs on each read, so the value is asked
  // from S every time, and an assignment from Python raises AttributeError.
  c.def_property_readonly("port", &S::port, "The port used for the active connection.\n\n.. versionadded:: 22.08");
  c.def_property_readonly("api_level", &S::apiLevel,
                          "The qzAPI level used for the active connection.\n\n.. versionadded:: 22.08");
  // The one property here that can be written: reading server._debug calls S::debug, and assigning
  // to it calls S::setDebug. By Python convention the leading underscore marks it as not part of
  // the public interface.
  c.def_property("_debug", &S::debug, &S::setDebug, "Nodes return additional debug information if enabled.");
  // The returned py::class_ is a counted reference to the Python type. The module holds its own
  // reference, so the caller may add further members through the result or drop it.
  return c;
}

}  // namespace vorlix
