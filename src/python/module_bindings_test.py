"""What vorlix.core declares: every class with its callables in declaration order,
their signature lines (argument names, types, defaults, results) and overload
order, the module factories with their generated docstrings, and qzListEnum.

The tables are the interface as published; the checks read only what Python
sees (the class dictionaries and the docstrings pybind11 generates)."""
import re

import pytest

import vorlix.core as core
from vorlix.core import errors

DAQ = "vorlix.core.qzDAQServer"

# qzDAQServer: (name, [argument lists of its overloads, in the order they are
# tried], result), in declaration order; the factories follow the properties.
SERVER = [
    ("__init__", ["host: str, port: int", "host: str, port: int, api_level: int, **kwargs"], "None"),
    ("setDebugLevel", ["severity: int"], "None"),
    ("setDebugLevelConsole", ["severity: int"], "None"),
    ("setDebugLevelFile", ["severity: int"], "None"),
    ("setDebugLogpath", ["path: str"], "None"),
    ("getDebugLogpath", [""], "str"),
    ("writeDebugLog", ["severity: int, message: str"], "None"),
    ("logOn", ["flags: int, filename: str, style: int = 2"], "None"),
    ("logOff", [""], "None"),
    ("version", [""], "str"),
    ("revision", [""], "int"),
    ("listNodes", ["path: str, *args, **kwargs"], "list"),
    ("listNodesJSON", ["path: str, *args, **kwargs"], "str"),
    ("help", ["path: str"], "None"),
    ("getDouble", ["path: str"], "float"),
    ("getComplex", ["path: str"], "complex"),
    ("getInt", ["path: str"], "int"),
    ("getByte", ["path: str"], "object"),
    ("getString", ["path: str"], "object"),
    ("getStringUnicode", ["path: str"], "object"),
    ("subscribe", ["path: object"], "None"),
    ("unsubscribe", ["path: object"], "None"),
    ("getAsEvent", ["path: str"], "None"),
    ("syncSetDouble", ["path: str, value: float"], "float"),
    ("syncSetInt", ["path: str, value: int"], "int"),
    ("syncSetString", ["path: str, value: object"], "None"),
    ("asyncSetDouble", ["path: str, value: float"], "None"),
    ("asyncSetInt", ["path: str, value: int"], "None"),
    ("asyncSetString", ["path: str, value: object"], "None"),
    ("setDouble", ["path: str, value: float"], "None"),
    ("setComplex", ["path: str, value: complex"], "None"),
    ("setInt", ["path: str, value: int"], "None"),
    ("setByte", ["path: str, value: object"], "None"),
    ("setString", ["path: str, value: object"], "None"),
    ("setVector", ["path: str, value: object"], "None"),
    ("setDeprecated", ["items: object"], "None"),
    ("set", ["items: object", "path: str, value: object"], "None"),
    ("get", ["paths: str, *args, **kwargs"], "object"),
    ("getList", ["path: str, flags: int = 8"], "object"),
    ("flush", [""], "None"),
    ("echoDevice", ["dev: str"], "None"),
    ("sync", [""], "None"),
    ("getSample", ["path: str"], "object"),
    ("getDIO", ["path: str"], "object"),
    ("getAuxInSample", ["path: str"], "object"),
    ("pollEvent", ["timeout_ms: int"], "dict"),
    ("poll", ["recording_time_s: float, timeout_ms: int, flags: int = 0, flat: bool = False"], "object"),
    ("connect", [""], "None"),
    ("getConnectionAPILevel", [""], "int"),
    ("disconnect", [""], "None"),
    ("update", [""], "None"),
    ("connectDevice", ["dev: str, interface: str, params: str = ''"], "None"),
    ("disconnectDevice", ["dev: str"], "None"),
    ("programRT", ["dev: str, filename: str"], "None"),
]

# Read-only properties and the one that can be written, with their types.
PROPERTIES = [("host", "str", False), ("port", "int", False), ("api_level", "int", False), ("_debug", "bool", True)]

# The factories: method, class, in declaration order; the five names with a
# second, deprecated overload, and its arguments.
FACTORIES = [
    ("sweep", "SweeperModule"),
    ("zoomFFT", "ZoomFFTModule"),
    ("record", "RecorderModule"),
    ("pidAdvisor", "PidAdvisorModule"),
    ("precompensationAdvisor", "PrecompensationAdvisorModule"),
    ("deviceSettings", "DeviceSettingsModule"),
    ("awgModule", "AwgModule"),
    ("impedanceModule", "ImpedanceModule"),
    ("multiDeviceSyncModule", "MultiDeviceSyncModule"),
    ("scopeModule", "ScopeModule"),
    ("dataAcquisitionModule", "DataAcquisitionModule"),
    ("quantumAnalyzerModule", "QuantumAnalyzerModule"),
]
DEPRECATED_FACTORY_ARGUMENTS = {
    "record": "duration_s: float, timeout_ms: int, flags: int = 1",
    "sweep": "timeout_ms: int",
    "zoomFFT": "timeout_ms: int",
    "deviceSettings": "timeout_ms: int",
    "pidAdvisor": "timeout_ms: int",
}

# ModuleBase; `save` names its argument per class (see MODULE_CLASSES).
MODULE_BASE = [
    ("execute", [""], "None"),
    ("trigger", [""], "None"),
    ("finished", [""], "bool"),
    ("finish", [""], "None"),
    ("progress", [""], "object"),
    ("clear", [""], "None"),
    ("read", ["flat: bool = False"], "object"),
    ("get", ["path: str, flat: bool = False"], "object"),
    ("getInt", ["path: str"], "int"),
    ("getDouble", ["path: str"], "float"),
    ("getString", ["path: str"], "object"),
    ("getStringUnicode", ["path: str"], "object"),
    ("set", ["path: str, value: object", "items: object"], "None"),
    ("subscribe", ["path: str"], "None"),
    ("unsubscribe", ["path: str"], "None"),
    ("save", ["filename: str"], "None"),
    ("help", ["path: str = '*'"], "None"),
    ("listNodes", ["path: str, *args, **kwargs"], "list"),
    ("listNodesJSON", ["path: str, *args, **kwargs"], "str"),
]
ALL = [name for name, _, _ in MODULE_BASE]
BUT_READ = [name for name in ALL if name != "read"]
PRECOMPENSATION = ["get", "getInt", "getDouble", "getString", "getStringUnicode", "set", "subscribe", "unsubscribe",
                   "help", "listNodes", "listNodesJSON"]

# Module classes in declaration order: the methods each defines itself, and the
# argument name of its own save.
MODULE_CLASSES = [
    ("RecorderModule", ALL, "filename"),
    ("SweeperModule", ALL, "filename"),
    ("ZoomFFTModule", ALL, "filename"),
    ("DeviceSettingsModule", ALL, "path"),
    ("PidAdvisorModule", ALL, "filename"),
    ("PrecompensationAdvisorModule", PRECOMPENSATION, None),
    ("AwgModule", BUT_READ, "path"),
    ("ImpedanceModule", BUT_READ, "filename"),
    ("MultiDeviceSyncModule", BUT_READ, "filename"),
    ("ScopeModule", ALL, "filename"),
    ("DataAcquisitionModule", ALL, "filename"),
    ("QuantumAnalyzerModule", [], None),
]

DISCOVERY = [
    ("__init__", [""], "None"),
    ("findAll", [""], "list"),
    ("find", ["dev: str"], "str"),
    ("get", ["dev: str"], "object"),
    ("setDebugLevel", ["severity: int"], "None"),
]

LIST_ENUM = [
    ("all", 0), ("none", 0), ("recursive", 1), ("absolute", 2), ("leavesonly", 4), ("leafsonly", 4),
    ("settingsonly", 8), ("streamingonly", 16), ("subscribedonly", 32), ("basechannel", 64), ("getonly", 128),
    ("excludestreaming", 0x100000), ("excludevectors", 0x1000000),
]


def signatures(function):
    """The signature lines of a bound callable, one per overload in the order
    they are tried."""
    lines = function.__doc__.splitlines()
    if len(lines) > 1 and lines[1] == "Overloaded function.":
        return [m.group(1) for line in lines if (m := re.match(r"\d+\. (.+\) -> .+)$", line))]
    return [lines[0]]


def expected(name, owner, arguments, result):
    self = f"self: vorlix.core.{owner}"
    return f"{name}({self}{', ' + arguments if arguments else ''}) -> {result}"


def declared(cls):
    """The names a class declares itself, in declaration order (its constructor
    apart)."""
    return [name for name in vars(cls) if not name.startswith("__")]


def test_module_declares_its_classes_in_order():
    names = [name for name in vars(core) if not name.startswith("_") and name != "errors"]
    classes = ["qzDiscovery", "qzDAQServer", "ModuleBase"] + [name for name, _, _ in MODULE_CLASSES] + ["qzListEnum"]
    assert [name for name in names if name != "compile_ostinal"] == classes
    assert core.qzDiscovery.__doc__ == "Class to find devices and get their connectivity properties."
    assert core.qzDAQServer.__doc__ == "Class to connect with a Kestrane data server."


@pytest.mark.parametrize("cls,table", [(core.qzDAQServer, SERVER), (core.qzDiscovery, DISCOVERY)],
                         ids=["qzDAQServer", "qzDiscovery"])
def test_callables_of_server_and_discovery(cls, table):
    factories = [name for name, _ in FACTORIES]
    properties = [name for name, _, _ in PROPERTIES] if cls is core.qzDAQServer else []
    assert declared(cls) == [name for name, _, _ in table if name != "__init__"] + properties + (
        factories if cls is core.qzDAQServer else [])
    for name, overloads, result in table:
        assert signatures(getattr(cls, name)) == [expected(name, cls.__name__, a, result) for a in overloads], name


def test_server_properties():
    for name, result, writable in PROPERTIES:
        prop = vars(core.qzDAQServer)[name]
        assert isinstance(prop, property), name
        assert signatures(prop.fget)[0].endswith(f": {DAQ}) -> {result}"), name
        assert (prop.fset is not None) == writable, name


def test_factories_name_their_classes_and_keep_the_deprecated_forms_second():
    for method, cls in FACTORIES:
        lines = [expected(method, "qzDAQServer", "", f"vorlix.core.{cls}")]
        if method in DEPRECATED_FACTORY_ARGUMENTS:
            lines.append(expected(method, "qzDAQServer", DEPRECATED_FACTORY_ARGUMENTS[method], f"vorlix.core.{cls}"))
        function = getattr(core.qzDAQServer, method)
        assert signatures(function) == lines, method
        assert (f"Create a {cls} object. This will start a thread for\nrunning an asynchronous module."
                in function.__doc__), method
    assert "DEPRECATED, use record() without arguments.\n" in core.qzDAQServer.record.__doc__
    for missing in ("pllAdvisor", "saveEngine", "trigger"):
        assert not hasattr(core.qzDAQServer, missing)


def test_module_base_callables():
    assert declared(core.ModuleBase) == ALL
    assert core.ModuleBase.__doc__ is None
    for name, overloads, result in MODULE_BASE:
        assert signatures(getattr(core.ModuleBase, name)) == [expected(name, "ModuleBase", a, result)
                                                                for a in overloads], name


@pytest.mark.parametrize("name,own,save_argument", MODULE_CLASSES, ids=[c[0] for c in MODULE_CLASSES])
def test_module_classes_define_their_own_methods_and_inherit_the_rest(name, own, save_argument):
    cls = getattr(core, name)
    assert cls.__bases__ == (core.ModuleBase,)
    assert cls.__doc__ is None
    assert declared(cls) == own
    table = {method: (overloads, result) for method, overloads, result in MODULE_BASE}
    for method in ALL:
        function = getattr(cls, method)
        if method in own:
            overloads, result = table[method]
            if method == "save":
                overloads = [f"{save_argument}: str"]
            assert signatures(function) == [expected(method, name, a, result) for a in overloads], method
        else:
            assert function is getattr(core.ModuleBase, method), method


@pytest.mark.parametrize("cls,method,text", [
    (core.ModuleBase, "execute",
     "Start the module execution. Subscription or unsubscription is not\npossible until the execution is finished."),
    (core.ScopeModule, "finished", "Scope module is always running, use progress instead"),
    (core.ZoomFFTModule, "save", "Save zoom FFT data to file.\n    path: File name string (without extension)."),
    (core.DeviceSettingsModule, "subscribe", "Not relevant for the deviceSettings module."),
    (core.PidAdvisorModule, "progress", "Reports the progress of the command with a number between 0 and 1."),
    (core.SweeperModule, "getStringUnicode", "Return the unicode encoded string value for the specified path."),
    (core.ScopeModule, "get", "Return a dict with all nodes from the specified sub-tree.\n"
                              "    path: Path string of the node. Use a wildcard to\n"),
])
def test_docstrings_follow_the_signature_line(cls, method, text):
    doc = getattr(cls, method).__doc__
    assert doc.split("\n\n", 1)[1].startswith(text)


@pytest.mark.parametrize("cls", [core.ModuleBase, core.SweeperModule, core.QuantumAnalyzerModule])
def test_module_classes_have_no_constructor(cls):
    with pytest.raises(TypeError, match="No constructor defined!"):
        cls()


def test_list_enum():
    e = core.qzListEnum
    assert list(e.__members__) == [name for name, _ in LIST_ENUM]
    for name, value in LIST_ENUM:
        assert int(getattr(e, name)) == value and getattr(e, name) == value, name
        assert not hasattr(core, name), name
    assert e.__doc__.startswith("Enumeration for listNodes")
    assert "leafsonly : Alias for vorlix.core.qzListEnum.leavesonly, deprecated." in e.__doc__
    # A shared value is named after the member declared first.
    assert e.none.name == "all" and e.none == e.all
    assert e.leafsonly.name == "leavesonly" and e.leafsonly == e.leavesonly
    assert repr(e.recursive) == "<qzListEnum.recursive: 1>" and str(e.none) == "qzListEnum.all"
    # Arithmetic: members combine like ints and ints build members.
    assert e.recursive | e.absolute == 3
    assert e.excludevectors & 0x1000000 == 0x1000000
    assert e.leavesonly ^ e.leavesonly == 0
    assert ~e.all == -1
    assert e.absolute.__index__() == 2
    assert e(8) == e.settingsonly and e(3).name == "???"
    with pytest.raises(TypeError):
        e(2 ** 31)


def test_factories_follow_the_kind_table(simserver, daq):
    """A factory whose kind the library's kind table lists makes its module; every
    other one opens the module's session, is refused, and the session goes again."""
    import conversion_hooks

    built = {name for _, name in conversion_hooks.built_module_kinds()}
    for method, cls in FACTORIES:
        if method in built:
            module = getattr(daq, method)()
            assert type(module) is getattr(core, cls), method
            module.clear()
        else:
            with pytest.raises(errors.CoreError, match=f"^Module type {method} is not available in this build.$") \
                    as raised:
                getattr(daq, method)()
            assert raised.value.code == 0x8000
    assert simserver.wait_sessions(1)
    # The impedance module's internal sweeper opens a session of its own.
    extra = 1 if "impedanceModule" in built else 0
    assert simserver.opened_sessions() == 1 + len(FACTORIES) + extra
    if "record" not in built:
        with pytest.warns(DeprecationWarning):
            with pytest.raises(errors.CoreError, match="Module type record is not available in this build."):
                daq.record(1.0, 500)
        assert simserver.wait_sessions(1)
