// ModuleBase, the twelve module classes and the module factories of
// qzDAQServer. Every class wraps PyModuleBase; the classes differ in their native
// type, in which of the twenty ModuleBase definitions they make again and in
// their docstrings. The declaration order is part of the interface: overloads
// are tried in it, and a factory can name its result class only once that class
// exists.
#include <pybind11/pybind11.h>

#include <map>
#include <set>
#include <string>

#include "python/bindings/bindings.h"
#include "python/bindings/listing_docs.h"
#include "python/py_daq_server.h"
#include "python/py_module.h"
#include "session/core_module_factory.h"

namespace vorlix {

namespace py = pybind11;

namespace {

using T = CoreModuleType;

// Passed to moduleTypeToName in defineFactory, whose result becomes the Python name of each
// factory method.
constexpr int32_t kPythonFlavour = 1;

// The twenty definitions of ModuleBase, in declaration order.
enum class Def {
  execute,
  trigger,
  finished,
  finish,
  progress,
  clear,
  read,
  get,
  getInt,
  getDouble,
  getString,
  // Bound to the same native function as getString; only the Python name and the docstring differ.
  getStringUnicode,
  // This and setItems both become the Python method "set", one taking a path and a value, the
  // other a list of pairs.
  setValue,
  setItems,
  subscribe,
  unsubscribe,
  save,
  help,
  listNodes,
  listNodesJSON,
};

// Both definition loops walk this array, so it fixes the order of registration. A Def that is
// added to the enum but not here is never bound, even if a class's table names it.
constexpr Def kAllDefs[] = {Def::execute,  Def::trigger,   Def::finished,  Def::finish,
                            Def::progress, Def::clear,     Def::read,      Def::get,
                            Def::getInt,   Def::getDouble, Def::getString, Def::getStringUnicode,
                            Def::setValue, Def::setItems,  Def::subscribe, Def::unsubscribe,
                            Def::save,     Def::help,      Def::listNodes, Def::listNodesJSON};

// Has no final newline and starts with its own indentation, so it belongs at the end of a
// docstring, after text that ends in a newline.
constexpr const char* kFlatDoc =
    "    flat: Specify which type of data structure to return.\n"
    "          Return data either as a flat dict (True) or as a nested\n"
    "          dict tree (False). Default = False.";
constexpr const char* kPathListDoc =
    "    path: Path string of the node. Use wild card to\n"
    "          select all. Alternatively also a list of path\n"
    "          strings can be specified.";

// Needed because the compiler merges only adjacent literals, not a literal and a named constant
// such as kFlatDoc.
std::string joined(std::initializer_list<const char*> parts) {
  std::string text;
  for (const char* part : parts) text += part;
  return text;
}

// The docstrings of ModuleBase; a module class's own definition carries the same
// text unless its table gives another.
const std::map<Def, std::string>& baseDocs() {
  // Built on the first call and kept for the process. Each Def needs an entry here: the definition
  // loops read it with at(), which throws for a missing key, and the import then fails with an
  // ImportError.
  static const std::map<Def, std::string> docs = {
      {Def::execute,
       "Start the module execution. Subscription or unsubscription is not\npossible until the execution is "
       "finished."},
      {Def::trigger, "Execute a manual trigger, if applicable."},
      {Def::finished, "Check if the execution has finished. Returns True if finished."},
      {Def::finish, "Stop the execution. The execution may be restarted by calling\n'execute' again."},
      {Def::progress, "Reports the progress of the execution with a number between\n0 and 1."},
      {Def::clear, "End the module thread."},
      {Def::read, joined({"Read the module output data. If the module execution is still ongoing\n"
                          "only a subset of data is returned. If huge data sets are produced call\n"
                          "this method to keep memory usage reasonable.\n",
                          kFlatDoc})},
      {Def::get, joined({"Return a dict with all nodes from the specified sub-tree.\n"
                         "    path: Path string of the node. Use wild card to\n"
                         "          select all.\n",
                         kFlatDoc})},
      {Def::getInt, "Return the integer value for the specified path.\n    path: Path string of the node."},
      {Def::getDouble,
       "Return the floating point double value for the specified path.\n    path: Path string of the node."},
      {Def::getString, "Return the string value for the specified path.\n    path: Path string of the node."},
      {Def::getStringUnicode,
       "Return the unicode encoded string value for the specified path.\n"
       "Only relevant for Python versions older than V3.0.\n"
       "For Python versions 3.0 and later, getString can be used instead.\n"
       "    path: Path string of the node."},
      {Def::setValue,
       "Set the specified module parameter value. Use 'help' to learn more\n"
       "about available parameters.\n"
       "    path:  Path string of the node.\n"
       "    value: Value of the node."},
      {Def::setItems, "    items: A list of path/value pairs."},
      {Def::subscribe, joined({"Subscribe to one or several nodes. After subscription the module\n"
                               "execution can be started with the 'execute' command. During the\n"
                               "module execution paths can not be subscribed or unsubscribed.\n",
                               kPathListDoc})},
      {Def::unsubscribe, joined({"Unsubscribe from one or several nodes. During the\n"
                                 "module execution paths can not be subscribed or unsubscribed.\n",
                                 kPathListDoc})},
      {Def::save, "Save measured data to file.\n    filename: File name string (without extension)."},
      {Def::help,
       "Prints a well-formatted description of a module parameter.\n"
       "    path: Path for which the nodes should be listed. The path may\n"
       "          contain wildcards so that the returned nodes do not\n"
       "          necessarily have to have the same parents."},
      {Def::listNodes, listNodesDoc(ListingDocFor::module)},
      {Def::listNodesJSON, listNodesJsonDoc(ListingDocFor::module)},
  };
  return docs;
}

// Texts that several module classes share.
constexpr const char* kManualTrigger = "Execute a manual trigger.";
// Replaces the docstring only. The method is still bound and calls the same native function as in
// the other classes.
constexpr const char* kNotApplicable = "Not applicable to this module.";
constexpr const char* kCommandFinished = "Check if the command execution has finished. Returns True if finished.";
constexpr const char* kMeasurementProgress = "Reports the progress of the measurement with a number between\n0 and 1.";
constexpr const char* kCommandProgress = "Reports the progress of the command with a number between 0 and 1.";
// Several classes give this text for getStringUnicode in place of ModuleBase's. Those that do not,
// such as RecorderModule, keep the base wording.
constexpr const char* kUnicode =
    "Get a unicode string value from the specified node.\n"
    "The returned string is unicode encoded.\n"
    "Only relevant for Python versions older than V3.0.\n"
    "For Python versions 3.0 and later, getString can be used instead.\n"
    "    path: Path string of the node.";
constexpr const char* kSubscribeShort = "Subscribe to one or several nodes.";
constexpr const char* kUnsubscribeShort = "Unsubscribe from one or several nodes.";

// The first word ends a line and the second starts one. With "sweep" for both, the text reads
// "After subscription the sweep", a line break, "process can be started", and later "During the",
// a line break, "sweep process paths can not be subscribed".
std::string subscribeDoc(const char* process, const char* what) {
  return std::string("Subscribe to one or several nodes. After subscription the ") + process +
         "\nprocess can be started with the 'execute' command. During the\n" + what +
         " process paths can not be subscribed or unsubscribed.\n" + kPathListDoc;
}

// The counterpart of subscribeDoc, with one word to fill in because unsubscribing does not mention
// starting the process.
std::string unsubscribeDoc(const char* what) {
  return std::string("Unsubscribe from one or several nodes. During the\n") + what +
         " process paths can not be subscribed or unsubscribed.\n" + kPathListDoc;
}

// The head must end in a newline, or the description of flat would run into its last line.
// ScopeModule uses this for get as well, since that method takes flat too.
std::string readDoc(const char* head) { return std::string(head) + kFlatDoc; }

// What one module class defines itself: the definitions, their docstrings where
// they differ from ModuleBase's, and the parameter name of its save.
struct ClassSpec {
  // A Def left out of this set is not bound on the class, and Python finds ModuleBase's method by
  // inheritance instead.
  std::set<Def> defines;
  // An entry counts only if its Def is also in defines; otherwise defineModuleClass never looks it
  // up.
  std::map<Def, std::string> docs;
  // Callers can see this name, because it is the keyword for save: DeviceSettingsModule and
  // AwgModule accept save(path=...), while the others take save(filename=...). A table that omits
  // it gets "filename".
  const char* saveArgument = "filename";
};

// Written as an exclusion because most classes define nearly everything. An empty argument gives
// all twenty definitions, and {Def::read} gives nineteen.
std::set<Def> allDefsBut(std::set<Def> left) {
  std::set<Def> defs;
  for (Def def : kAllDefs) {
    if (!left.count(def)) defs.insert(def);
  }
  return defs;
}

// Serves ModuleBase and the module classes alike, always binding members of PyModuleBase. Binding
// a method again on a derived class changes no behaviour; it gives that class its own docstring
// and, for save, its own argument name.
template <class Class>
void define(Class& c, Def def, const std::string& docText, const char* saveArgument) {
  // The pointer is needed only during the def call, since pybind11 copies the docstring. Callers
  // may therefore pass text from a short-lived table.
  const char* doc = docText.c_str();
  using B = PyModuleBase;
  // There is no default case, so a compiler that checks enum switches can point out a Def that
  // lacks a binding.
  switch (def) {
    case Def::execute:
      c.def("execute", &B::execute, doc);
      break;
    case Def::trigger:
      c.def("trigger", &B::trigger, doc);
      break;
    case Def::finished:
      c.def("finished", &B::finished, doc);
      break;
    case Def::finish:
      c.def("finish", &B::finish, doc);
      break;
    case Def::progress:
      c.def("progress", &B::progress, doc);
      break;
    case Def::clear:
      c.def("clear", &B::clear, doc);
      break;
    case Def::read:
      // Because flat has a default, read() without arguments returns the nested form.
      c.def("read", &B::read, py::arg("flat") = false, doc);
      break;
    case Def::get:
      c.def("get", &B::get, py::arg("path"), py::arg("flat") = false, doc);
      break;
    case Def::getInt:
      c.def("getInt", &B::getInt, py::arg("path"), doc);
      break;
    case Def::getDouble:
      c.def("getDouble", &B::getDouble, py::arg("path"), doc);
      break;
    case Def::getString:
      c.def("getString", &B::getString, py::arg("path"), doc);
      break;
    case Def::getStringUnicode:
      // Deliberately binds getString under a second name; there is no separate native function for
      // it.
      c.def("getStringUnicode", &B::getString, py::arg("path"), doc);
      break;
    case Def::setValue:
      // The first of the two overloads of set. A class that binds one of them has to bind the
      // other, because a set of its own hides both of ModuleBase's.
      c.def("set", &B::setValue, py::arg("path"), py::arg("value"), doc);
      break;
    case Def::setItems:
      // Reached when the two-argument form does not fit: set([("a", 1)]) passes one argument, so
      // pybind11 rejects setValue and tries this one.
      c.def("set", &B::set, py::arg("items"), doc);
      break;
    case Def::subscribe:
      c.def("subscribe", &B::subscribe, py::arg("path"), doc);
      break;
    case Def::unsubscribe:
      c.def("unsubscribe", &B::unsubscribe, py::arg("path"), doc);
      break;
    case Def::save:
      // The only argument whose name depends on the class; it comes from ClassSpec::saveArgument.
      c.def("save", &B::save, py::arg(saveArgument), doc);
      break;
    case Def::help:
      // Calling help() without a path uses the wildcard "*".
      c.def("help", &B::help, py::arg("path") = "*", doc);
      break;
    case Def::listNodes:
      // Only path is named here. The flags and keywords appear to Python users through the
      // docstring alone.
      c.def("listNodes", &B::listNodes, py::arg("path"), doc);
      break;
    case Def::listNodesJSON:
      c.def("listNodesJSON", &B::listNodesJSON, py::arg("path"), doc);
      break;
  }
}

// Registers PyModule<N> under the given name, then binds the definitions its table lists. The
// template argument ties the Python class to the native type that the matching factory looks up
// later.
template <T N>
void defineModuleClass(py::module_& module, const char* name, const ClassSpec& spec) {
  // PyModuleBase must already be registered, or pybind11 raises an error for an unknown base. No
  // constructor is defined, so Python code cannot create an instance by calling the class and has
  // to use a factory of the server.
  py::class_<PyModule<N>, PyModuleBase> c(module, name);
  // Walks kAllDefs rather than the set, so every class registers its methods in the same order as
  // ModuleBase.
  for (Def def : kAllDefs) {
    if (!spec.defines.count(def)) continue;
    const auto own = spec.docs.find(def);
    // The class's own text wins, and ModuleBase's text fills the gap. RecorderModule, for example,
    // has no entry for getInt, so its getInt is bound again with the base wording.
    define(c, def, own != spec.docs.end() ? own->second : baseDocs().at(def), spec.saveArgument);
  }
}

// The common table for modules on which subscribing and saving have no use. The text becomes the
// docstring of subscribe, unsubscribe and save. Callers then add their own execute, finish and
// clear texts, which would otherwise fall back to ModuleBase's wording.
ClassSpec notRelevant(const char* text, const char* saveArgument) {
  // Leaves out read, so these classes inherit it from ModuleBase along with its docstring.
  ClassSpec spec{allDefsBut({Def::read}), {}, saveArgument};
  spec.docs = {{Def::trigger, kNotApplicable},
               {Def::finished, kCommandFinished},
               {Def::progress, kCommandProgress},
               {Def::getStringUnicode, kUnicode},
               {Def::subscribe, text},
               {Def::unsubscribe, text},
               {Def::save, text}};
  return spec;
}

// The module classes, in declaration order.
void defineModuleClasses(py::module_& module) {
  // The full set, shared by the tables below that bind every method again.
  const std::set<Def> all = allDefsBut({});

  // The table gives only the set and the texts, so save keeps the default argument name
  // "filename". Methods without an entry, such as get and help, are bound with ModuleBase's
  // docstrings.
  defineModuleClass<T::record>(
      module, "RecorderModule",
      {all,
       {{Def::execute,
         "Start the recorder. After that command any trigger will start\nthe measurement. Subscription or "
         "unsubscription is not\npossible until the recording is finished."},
        {Def::trigger, kManualTrigger},
        {Def::progress, kMeasurementProgress},
        {Def::finished, "Check if the recording has finished. Returns True if finished."},
        {Def::finish, "Stop recording. The recording may be restarted by calling\n'execute' again."},
        {Def::clear, "End the recording thread."},
        {Def::read, readDoc("Read recorded data. If the recording is still ongoing only a subset\n"
                            "of recorded data is returned. If many triggers or huge data sets\n"
                            "are recorded call this method to keep memory usage reasonable.\n")},
        {Def::subscribe, subscribeDoc("recording", "recording")},
        {Def::unsubscribe, unsubscribeDoc("recording")},
        {Def::save, "Save trigger data to file.\n    filename: File name string (without extension)."}}});

  // Has the same shape as the recorder's table, with the wording of a sweep. The class is named
  // SweeperModule, but its type is T::sweep, and that type is what its factory is looked up by.
  defineModuleClass<T::sweep>(
      module, "SweeperModule",
      {all,
       {{Def::execute,
         "Start the sweeper. Subscription or unsubscription is not\npossible until the sweep is finished."},
        {Def::trigger, kManualTrigger},
        {Def::progress, kMeasurementProgress},
        {Def::finished, "Check if the sweep has finished. Returns True if finished."},
        {Def::finish, "Stop sweeping. The sweeping may be restarted by calling\n'execute' again."},
        {Def::clear, "End the sweeper thread."},
        {Def::read, readDoc("Read sweep data. If the sweeping is still ongoing only a subset\n"
                            "of sweep data is returned. If huge data sets are recorded call\n"
                            "this method to keep memory usage reasonable.\n")},
        {Def::subscribe, subscribeDoc("sweep", "sweep")},
        {Def::unsubscribe, unsubscribeDoc("sweep")},
        {Def::save, "Save sweeper data to file.\n    filename: File name string (without extension)."}}});

  // Also replaces the getStringUnicode text, which the recorder and the sweeper leave as it is in
  // ModuleBase.
  defineModuleClass<T::zoomFFT>(
      module, "ZoomFFTModule",
      {all,
       {{Def::execute,
         "Start the zoom FFT. Subscription or unsubscription is not\npossible until the zoom FFT is finished."},
        {Def::trigger, kManualTrigger},
        {Def::progress, kMeasurementProgress},
        {Def::getStringUnicode, kUnicode},
        {Def::finished, "Check if the zoom FFT has finished. Returns True if finished."},
        {Def::finish, "Stop the zoom FFT. The zoom FFT may be restarted by calling\n'execute' again."},
        {Def::clear, "End the zoom FFT thread."},
        {Def::read, readDoc("Read zoom FFT data. If the zoom FFT is still ongoing only a subset\n"
                            "of zoom FFT data is returned.\n")},
        {Def::subscribe, subscribeDoc("zoom FFT", "zoom FFT")},
        {Def::unsubscribe, unsubscribeDoc("zoom FFT")},
        {Def::save, "Save zoom FFT data to file.\n    path: File name string (without extension)."}}});

  // One text for subscribe, unsubscribe and save, which stay callable on this class.
  const char* deviceSettingsNotRelevant = "Not relevant for the deviceSettings module.";
  // The last element of the table is saveArgument, so save takes the keyword "path" here. Changing
  // it would break callers that pass the argument by name.
  defineModuleClass<T::deviceSettings>(
      module, "DeviceSettingsModule",
      {all,
       {{Def::execute, "Execute the save/load command."},
        {Def::trigger, kNotApplicable},
        {Def::finished, kCommandFinished},
        {Def::getStringUnicode, kUnicode},
        {Def::finish, "Stop the load/save command. The command may be restarted by calling\n'execute' again."},
        {Def::progress, "Reports the progress of the command with a number between\n0 and 1."},
        {Def::clear, "End the deviceSettings thread."},
        {Def::read, readDoc("Read device settings. Only relevant for the save command.\n")},
        {Def::subscribe, deviceSettingsNotRelevant},
        {Def::unsubscribe, deviceSettingsNotRelevant},
        {Def::save, deviceSettingsNotRelevant}},
       "path"});

  // Binds every method, read included, and so does not use notRelevant: its subscribe, unsubscribe
  // and save have real descriptions.
  defineModuleClass<T::pidAdvisor>(
      module, "PidAdvisorModule",
      {all,
       {{Def::execute, "Starts the pidAdvisor if not yet running."},
        {Def::trigger, kNotApplicable},
        {Def::finished, kCommandFinished},
        {Def::progress, kCommandProgress},
        {Def::getStringUnicode, kUnicode},
        {Def::subscribe, kSubscribeShort},
        {Def::unsubscribe, kUnsubscribeShort},
        {Def::finish, "Stop the pidAdvisor."},
        {Def::clear, "End the pidAdvisor thread."},
        {Def::read, readDoc("Read pidAdvisor data. If the simulation is still ongoing, only a subset\n"
                            "of the data is returned.\n")},
        {Def::save, "Save PID advisor data to file.\n    filename: File name string (without extension)."}}});

  // Binds twelve of the twenty definitions. The eight excluded ones, from execute to read plus
  // save, remain callable through inheritance and show ModuleBase's docstrings; the exclusion does
  // not remove them.
  defineModuleClass<T::precompensationAdvisor>(
      module, "PrecompensationAdvisorModule",
      {allDefsBut(
           {Def::execute, Def::trigger, Def::finished, Def::finish, Def::progress, Def::clear, Def::read, Def::save}),
       {{Def::getStringUnicode, kUnicode}, {Def::subscribe, kSubscribeShort}, {Def::unsubscribe, kUnsubscribeShort}}});

  // The second argument names the parameter of save, "path" here as in DeviceSettingsModule. The
  // three assignments below add keys that notRelevant leaves unset.
  ClassSpec awg = notRelevant("Not relevant for the awgModule module.", "path");
  awg.docs[Def::execute] = "Starts the awgModule if not yet running.";
  awg.docs[Def::finish] = "Stop the awgModule.";
  awg.docs[Def::clear] = "End the awgModule thread.";
  defineModuleClass<T::awgModule>(module, "AwgModule", awg);

  // Built like the awgModule table, but save keeps the keyword "filename".
  ClassSpec impedance = notRelevant("Not relevant for the ImpedanceModule.", "filename");
  impedance.docs[Def::execute] = "Starts the ImpedanceModule if not yet running.";
  impedance.docs[Def::finish] = "Stop the ImpedanceModule.";
  impedance.docs[Def::clear] = "End the ImpedanceModule thread.";
  defineModuleClass<T::impedanceModule>(module, "ImpedanceModule", impedance);

  // Must be complete before defineModuleClass runs, because the docstrings are copied into the
  // bindings at that point and later changes to the table have no effect.
  ClassSpec sync = notRelevant("Not relevant for the multiDeviceSyncModule.", "filename");
  sync.docs[Def::execute] = "Starts the MultiDeviceSyncModule if not yet running.";
  sync.docs[Def::finish] = "Stop the MultiDeviceSync module.";
  sync.docs[Def::clear] = "End the MultiDeviceSyncModule thread.";
  defineModuleClass<T::multiDeviceSyncModule>(module, "MultiDeviceSyncModule", sync);

  // The only class here with its own text for get. It also describes subscribe and unsubscribe in
  // full rather than through subscribeDoc and unsubscribeDoc, as the wording speaks of a module
  // run instead of a process.
  defineModuleClass<T::scopeModule>(
      module, "ScopeModule",
      {all,
       {{Def::execute, "Starts the ScopeModule if not yet running."},
        {Def::trigger, kNotApplicable},
        {Def::progress, kCommandProgress},
        {Def::getStringUnicode, kUnicode},
        {Def::finished, "Scope module is always running, use progress instead"},
        {Def::finish, "Stop the ScopeModule module."},
        {Def::clear, "End the ScopeModule thread."},
        {Def::read, readDoc("Read scope data. If the recording is still ongoing only a subset\n"
                            "of data is returned.\n")},
        {Def::get, readDoc("Return a dict with all nodes from the specified sub-tree.\n"
                           "    path: Path string of the node. Use a wildcard to\n"
                           "          select all.\n")},
        {Def::subscribe,
         "Subscribe to one or several scope nodes. After subscription the scope\n"
         "module can be started with the 'execute' command. During the\n"
         "module run paths can not be subscribed or unsubscribed.\n"
         "    path: Path string of the node. Wildcards allowed.\n"
         "          Alternatively also a list of path\n"
         "          strings can be specified."},
        {Def::unsubscribe,
         "Unsubscribe from one or several nodes. During the\n"
         "module run paths can not be subscribed or unsubscribed.\n"
         "    path: Path string of the node. Use wildcard to\n"
         "          unsibscribe all. Alternatively also a list of path\n"
         "          strings can be specified."},
        {Def::save, "Save scope data to file.\n    filename: File name string (without extension)."}}});

  // Its wording follows the recorder's, with "acquisition" filled into the subscribe and
  // unsubscribe texts.
  defineModuleClass<T::dataAcquisitionModule>(
      module, "DataAcquisitionModule",
      {all,
       {{Def::execute,
         "Start the data acquisition. After that command any\ntrigger will start the measurement.\n"
         "Subscription or unsubscription is not\npossible until the acquisition is finished."},
        {Def::trigger, kManualTrigger},
        {Def::progress, kMeasurementProgress},
        {Def::finished, "Check if the acquisition has finished. Returns True if finished."},
        {Def::finish, "Stop acquisition. The acquisition may be restarted by calling\n'execute' again."},
        {Def::clear, "End the acquisition thread."},
        {Def::read, readDoc("Read acquired data. If the acquisition is still ongoing only a subset\n"
                            "of the data is returned. If many triggers or huge data sets\n"
                            "are acquired call this method to keep memory usage reasonable.\n")},
        {Def::subscribe, subscribeDoc("acquisition", "acquisition")},
        {Def::unsubscribe, unsubscribeDoc("acquisition")},
        {Def::save, "Save trigger data to file.\n    filename: File name string (without extension)."}}});

  // An empty table binds nothing on the class, so every method is inherited and help() in Python
  // shows ModuleBase's docstrings.
  defineModuleClass<T::quantumAnalyzerModule>(module, "QuantumAnalyzerModule", {});
}

// ---------------------------------------------------------------------------
// Factories

template <T N>
void defineFactory(py::class_<PyDaqServer>& server) {
  // The class must exist already: the lookup raises otherwise, and the import fails.
  const py::object cls = py::type::of<PyModule<N>>();
  // Takes the name from the registered class, so the text follows a renaming: for T::sweep it
  // begins "Create a SweeperModule object."
  const std::string doc = "Create a " + py::cast<std::string>(cls.attr("__name__")) +
                          " object. This will start a thread for\nrunning an asynchronous module.";
  // The Python method name comes from moduleTypeToName, not from the class name. No argument names
  // are given. pybind11 copies both strings, so the temporaries may end with this statement.
  server.def(moduleTypeToName(N, kPythonFlavour).c_str(), &makeModule<N>, doc.c_str());
}

// The shared ending of the four single-argument docstrings below; the text for record describes
// its arguments itself.
constexpr const char* kTimeoutDeprecated =
    "    timeout_ms: Timeout in [ms]. Recommended value is 500ms.\n"
    "          DEPRECATED, ignored";

}  // namespace

// Registers ModuleBase and then, in the same call, the classes derived from it. The order cannot
// be swapped, because each derived class names PyModuleBase as its base.
void defineModuleBaseClass(py::module_& module) {
  py::class_<PyModuleBase> base(module, "ModuleBase");
  // Binds all twenty definitions, so any method that a module class leaves out is still found
  // here.
  for (Def def : kAllDefs) define(base, def, baseDocs().at(def), "filename");
  defineModuleClasses(module);
}

// Must run after defineModuleBaseClass, because each defineFactory looks up a finished class. It
// adds to the server class that defineServerClass has already returned, and registers the forms
// without arguments first so that pybind11 tries them first.
void defineModuleFactories(py::class_<PyDaqServer>& server) {
  // The order of these calls differs from that of the classes. That is harmless, since all the
  // classes exist by now and each factory has a different module type.
  defineFactory<T::sweep>(server);
  defineFactory<T::zoomFFT>(server);
  defineFactory<T::record>(server);
  defineFactory<T::pidAdvisor>(server);
  defineFactory<T::precompensationAdvisor>(server);
  defineFactory<T::deviceSettings>(server);
  defineFactory<T::awgModule>(server);
  defineFactory<T::impedanceModule>(server);
  defineFactory<T::multiDeviceSyncModule>(server);
  defineFactory<T::scopeModule>(server);
  defineFactory<T::dataAcquisitionModule>(server);
  // This factory has no deprecated form below; those exist only for record, sweep, zoomFFT,
  // deviceSettings and pidAdvisor.
  defineFactory<T::quantumAnalyzerModule>(server);

  // The forms with the arguments of an older interface, each the second
  // overload of its name.
  server.def("record", &makeRecorderDeprecated, py::arg("duration_s"), py::arg("timeout_ms"), py::arg("flags") = 1u,
             "DEPRECATED, use record() without arguments.\n"
             "    duration_s: Maximum recording time for single triggers in [s].\n"
             "           DEPRECATED, set 'buffersize' param instead.\n"
             "    timeout_ms: Timeout in [ms]. Recommended value is 500ms.\n"
             "           DEPRECATED, ignored.\n"
             "    flags: Record flags.\n"
             "           DEPRECATED, set 'flags' param instead.\n"
             "           FILL  = 0x0001 : Fill holes.\n"
             "           ALIGN = 0x0002 : Align data that contains a\n"
             "                            timestamp.\n"
             "           THROW = 0x0004 : Throw EOFError exception if\n"
             "                            sample loss is detected.\n"
             "           DETECT = 0x0008: Detect data loss holes.\n");
  // A local string is enough for this and the following texts, as pybind11 copies each docstring
  // during def.
  const std::string sweepDoc = std::string(
                                   "DEPRECATED, use sweep() without arguments.\n"
                                   "Create a sweeper class. This will start a thread for asynchronous\n"
                                   "sweeping.\n") +
                               kTimeoutDeprecated;
  // The literal has to equal the name that moduleTypeToName gives for T::sweep, or this becomes a
  // separate method instead of an overload. A call such as sweep(500) does not fit the first form
  // and ends up here.
  server.def("sweep", &makeModuleDeprecated<T::sweep>, py::arg("timeout_ms"), sweepDoc.c_str());
  const std::string zoomDoc = std::string(
                                  "DEPRECATED, use zoomFFT() without arguments.\n"
                                  "Create a ZoomFFTModule class. This will start a thread for running an\n"
                                  "asynchronous ZoomFFTModule.\n") +
                              kTimeoutDeprecated;
  // timeout_ms has no default, so zoomFFT() without arguments cannot match this form and stays
  // with the current one.
  server.def("zoomFFT", &makeModuleDeprecated<T::zoomFFT>, py::arg("timeout_ms"), zoomDoc.c_str());
  const std::string settingsDoc = std::string(
                                      "DEPRECATED, use deviceSettings() without arguments.\n"
                                      "Create a DeviceSettingsModule class. This will start a thread for running\n"
                                      "an asynchronous DeviceSettingsModule.\n") +
                                  kTimeoutDeprecated;
  // Returns to the same module type as the form without arguments, through makeModuleDeprecated
  // rather than makeModule.
  server.def("deviceSettings", &makeModuleDeprecated<T::deviceSettings>, py::arg("timeout_ms"), settingsDoc.c_str());
  const std::string pidDoc = std::string(
                                 "DEPRECATED, use pidAdvisor() without arguments.\n"
                                 "Create a PidAdvisorModule class. This will start a thread for running an\n"
                                 "asynchronous PidAdvisorModule.\n") +
                             kTimeoutDeprecated;
  // As the docstring says, the timeout is ignored; the argument remains so that older calls still
  // match a signature.
  server.def("pidAdvisor", &makeModuleDeprecated<T::pidAdvisor>, py::arg("timeout_ms"), pidDoc.c_str());
}

}  // namespace vorlix
