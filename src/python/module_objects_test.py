"""Module objects against the simulated data server: the factories, the module
methods, the cleared and orphaned states and how a module object ends its
module.

This runs on the test build of vorlix.core, in which every module class makes
a test module kind: its loop makes one demodulator sample and one impedance
sample on a 1 x 1 grid per turn (read() returns them, the save parameters save
them) and its parameters "progress", "fail"
(the next turn throws), "setdelay" (later writes wait that long), "value",
"count", "label", "grid", "duration" and "flags" (what the recorder was made
with) and "triggers" (the triggers given) let a test drive it."""
import csv
import gc
import json
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import vorlix.core as core
from vorlix.core import errors
from conftest import eventually

REMOVED = "Main vorlix.core interface was removed. Calls to module are illegal."
ARGUMENTS_DEPRECATED = "Warning: Use of arguments during module creation is deprecated, timeout value ignored."
RECORDER_ARGUMENTS = "         For duration and flags set 'buffersize' and 'flags' params on the created module."

FACTORIES = [
    ("sweep", core.SweeperModule),
    ("zoomFFT", core.ZoomFFTModule),
    ("record", core.RecorderModule),
    ("pidAdvisor", core.PidAdvisorModule),
    ("precompensationAdvisor", core.PrecompensationAdvisorModule),
    ("deviceSettings", core.DeviceSettingsModule),
    ("awgModule", core.AwgModule),
    ("impedanceModule", core.ImpedanceModule),
    ("multiDeviceSyncModule", core.MultiDeviceSyncModule),
    ("scopeModule", core.ScopeModule),
    ("dataAcquisitionModule", core.DataAcquisitionModule),
    ("quantumAnalyzerModule", core.QuantumAnalyzerModule),
]

# Every module method with arguments that would work on a live module.
CALLS = [
    ("execute", ()), ("trigger", ()), ("finished", ()), ("finish", ()), ("progress", ()), ("read", ()),
    ("get", ("count",)), ("getInt", ("count",)), ("getDouble", ("value",)), ("getString", ("label",)),
    ("getStringUnicode", ("label",)), ("set", ("count", 1)), ("set", ([["count", 1]],)),
    ("subscribe", ("/dev1234/demods/0/sample",)), ("unsubscribe", ("/dev1234/demods/0/sample",)),
    ("save", ("name",)), ("help", ()), ("listNodes", ("*",)), ("listNodesJSON", ("*",)),
]


@pytest.fixture(scope="module", autouse=True)
def home(tmp_path_factory):
    """Modules keep their default folders below a home folder of the test's own."""
    core._testsupport.set_home(str(tmp_path_factory.mktemp("home")))


def raised_text(call):
    with pytest.raises(errors.CoreError) as raised:
        call()
    assert raised.value.code == 0x8000
    return str(raised.value)


def fail_thread_of(daq, module):
    """Makes the module's loop throw and waits until its failure waits in the
    server's session."""
    before = core._testsupport.pending_module_failures(daq)
    module.set("fail", 1)
    assert eventually(lambda: core._testsupport.pending_module_failures(daq) == before + 1)


@pytest.mark.parametrize("method,cls", FACTORIES, ids=[f[0] for f in FACTORIES])
def test_factory_makes_a_module_with_a_connection_of_its_own(simserver, daq, method, cls):
    module = getattr(daq, method)()
    assert type(module) is cls and isinstance(module, core.ModuleBase)
    assert simserver.wait_sessions(2)
    progress = module.progress()
    assert isinstance(progress, np.ndarray) and progress.shape == (1,) and progress.dtype == np.float64
    assert progress[0] == 0.0
    with pytest.raises(AttributeError):
        module.extra = 1
    del module
    assert simserver.wait_sessions(1)


@pytest.mark.parametrize("method,args,cls", [
    ("sweep", (500,), core.SweeperModule),
    ("zoomFFT", (500,), core.ZoomFFTModule),
    ("deviceSettings", (500,), core.DeviceSettingsModule),
    ("pidAdvisor", (-1,), core.PidAdvisorModule),
])
def test_deprecated_factory_forms_warn_and_ignore_the_timeout(simserver, daq, capfd, method, args, cls):
    with pytest.warns(DeprecationWarning, match=ARGUMENTS_DEPRECATED):
        module = getattr(daq, method)(*args)
    assert type(module) is cls
    assert simserver.wait_sessions(2)
    # Without a diagnostic log the text also goes to the process's standard error.
    assert capfd.readouterr().err == ARGUMENTS_DEPRECATED + "\n"


def test_deprecated_recorder_takes_duration_and_flags(simserver, daq, capfd):
    with pytest.warns(DeprecationWarning, match=ARGUMENTS_DEPRECATED):
        recorder = daq.record(1.5, 500)
    assert (recorder.getDouble("duration"), recorder.getInt("flags")) == (1.5, 1)
    assert capfd.readouterr().err == f"{ARGUMENTS_DEPRECATED}\n{ARGUMENTS_DEPRECATED}\n{RECORDER_ARGUMENTS}\n"
    with pytest.warns(DeprecationWarning):
        recorder = daq.record(duration_s=2.0, timeout_ms=0, flags=9)
    assert (recorder.getDouble("duration"), recorder.getInt("flags")) == (2.0, 9)
    with pytest.warns(DeprecationWarning):
        assert type(daq.sweep(timeout_ms=500)) is core.SweeperModule
    # The plain factory makes the recorder as the module factory does.
    recorder = daq.record()
    assert (recorder.getDouble("duration"), recorder.getInt("flags")) == (0.0, 1)


@pytest.mark.parametrize("method,args", [
    ("record", (1.0, -1)),
    ("record", (1.0, 2 ** 32)),
    ("record", (1.0, 500, -1)),
    ("record", (1.0, 500, 2 ** 32)),
    ("record", ("1.0", 500)),
    ("sweep", (2 ** 63,)),
    ("sweep", (1.5,)),
    ("pidAdvisor", (None,)),
    ("sweep", (1, 2)),
])
def test_factory_arguments_outside_their_width_match_no_overload(simserver, daq, method, args):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(daq, method)(*args)
    assert simserver.opened_sessions() == 1


def test_a_warning_filter_that_raises_stops_the_deprecated_form_before_anything_is_made(simserver, daq):
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning, match=ARGUMENTS_DEPRECATED):
            daq.sweep(500)
    assert simserver.opened_sessions() == 1


def test_parameters_are_set_by_the_kind_of_the_value(daq):
    module = daq.dataAcquisitionModule()
    module.set("count", 5)
    assert module.getInt("count") == 5
    module.set("count", True)
    assert module.getInt("count") == 1
    module.set("count", np.int16(-7))
    assert module.getInt("count") == -7
    module.set("value", np.float64(2.5))
    assert module.getDouble("value") == 2.5
    module.set("value", 3)  # an integer to a double parameter
    assert module.getDouble("value") == 3.0
    module.set("label", "abc\0def")
    assert module.getString("label") == "abc" and module.getStringUnicode("label") == "abc"
    module.set("dataAcquisitionModule/label", "ünï")
    assert module.getString("label") == "ünï"
    module.set("grid", np.array([1.0, 2.5, -3.0]))
    assert list(module.get("grid", flat=True)["/grid"][0]["vector"]) == [1.0, 2.5, -3.0]
    # A complex value takes the complex setter, which a double parameter refuses
    # on the module thread (the get that waits for the write raises it).
    module.set("value", 1 + 2j)
    with pytest.raises(errors.CoreError, match="Cannot set a Complex to a Double module parameter"):
        module.getDouble("value")
    assert raised_text(lambda: module.set("value", [1, 2])) == "Illegal type"
    assert raised_text(lambda: module.set("grid", np.zeros((2, 2)))) == \
        "Illegal number of dimensions in array (ndim != 1)"
    with pytest.raises(TypeError):
        module.set("value", None)
    with pytest.raises(TypeError):
        module.set(["count"], 1)


def test_items_are_converted_first_then_set_in_order(daq):
    module = daq.sweep()
    module.set([["count", 3], [["va", "lue"], 1.25], ("label", "x")])
    assert (module.getInt("count"), module.getDouble("value"), module.getString("label")) == (3, 1.25, "x")
    # A pair that is no pair, or no sequence at all, sets nothing.
    assert raised_text(lambda: module.set([["count", 4], ["value", 2.0, 3.0]])) == \
        "Path and value must form a pair in the list."
    with pytest.raises(TypeError, match="Object of type 'int' is not an instance of 'iterable'"):
        module.set([["count", 4], 7])
    with pytest.raises(TypeError):
        module.set([["count", 4], ["value", object()]])
    assert (module.getInt("count"), module.getDouble("value")) == (3, 1.25)
    module.set([])
    # The first refused write ends the call; the pairs before it stay set.
    with pytest.raises(errors.CoreError):
        module.set([["count", 8], ["nosuchparameter", 1], ["value", 9.0]])
    assert (module.getInt("count"), module.getDouble("value")) == (8, 1.25)


def test_operations_reach_the_module(simserver, daq):
    module = daq.dataAcquisitionModule()
    module.set("progress", 0.5)
    assert eventually(lambda: module.progress()[0] == 0.5)
    assert float(module.progress()) == 0.5
    assert module.finished()
    module.execute()
    assert not module.finished()
    module.trigger()
    module.trigger()
    assert module.getInt("triggers") == 2
    module.finish()
    assert module.finished()
    # The module thread subscribes on the module's own session, and unsubscribes.
    simserver.clear()
    module.subscribe("/dev1234/demods/0/sample")
    module.unsubscribe("/dev1234/demods/0/sample")
    subscriptions = [request for request in simserver.requests()
                     if request[0] in (simserver.SUBSCRIBE, simserver.UNSUBSCRIBE)]
    assert subscriptions == [(simserver.SUBSCRIBE, "/dev1234/demods/0/sample"),
                             (simserver.UNSUBSCRIBE, "/dev1234/demods/0/sample")]
    with pytest.raises(TypeError):
        module.subscribe(["/dev1234/demods/0/sample"])

    # Results and parameters, nested or flat.
    nested = module.read()
    assert nested["dev1234"]["demods"]["0"]["sample"]["timestamp"][0] > 0
    assert nested["save"]["fileformat"][0] == 0 and nested["value"][0] == 0.0
    flat = module.read(flat=True)
    assert flat["/dev1234/demods/0/sample"]["timestamp"][0] > nested["dev1234"]["demods"]["0"]["sample"]["timestamp"][0]
    parameters = module.get("save/*")
    assert list(parameters) == ["save"] and parameters["save"]["filename"] == ["dataAcquisitionModule"]
    assert list(module.get("save/*", True)) == ["/save/csvlocale", "/save/csvseparator", "/save/directory",
                                                "/save/fileformat", "/save/filename", "/save/save",
                                                "/save/saveonread"]


def test_parameter_listing_and_help(daq, capsys):
    module = daq.dataAcquisitionModule()
    save = ["/save/csvlocale", "/save/csvseparator", "/save/directory", "/save/fileformat", "/save/filename",
            "/save/save", "/save/saveonread"]
    # Without flags the listing is absolute and not recursive.
    assert module.listNodes("save") == []
    assert module.listNodes("save", core.qzListEnum.recursive) == save
    assert module.listNodes("save", recursive=True) == save
    assert module.listNodes("save", 1, recursive=False) == []
    assert module.listNodes("save", 1, all=True) == []
    assert module.listNodes("save", all=True, recursive=True) == save
    assert json.loads(module.listNodesJSON("save/fileformat"))["save/fileformat"]["Type"] == "Integer (enumerated)"
    assert list(json.loads(module.listNodesJSON("save", settingsonly=True))) == save

    with pytest.raises(TypeError, match=r"^listNodes\(\) takes 1 optional positional arguments but more were given$"):
        module.listNodes("save", 1, 2)
    with pytest.raises(TypeError,
                       match=r"^listNodesJSON\(\) takes 1 optional positional arguments but more were given$"):
        module.listNodesJSON("save", 0, 0)
    for call in (lambda: module.listNodesJSON("save", recursive=True), lambda: module.listNodes("save", nosuch=1)):
        with pytest.raises(TypeError, match="got an unexpected flag"):
            call()
    with pytest.raises(RuntimeError, match="Unable to cast Python instance"):
        module.listNodes("save", 1.5)

    module.help("save/fileformat")
    printed = capsys.readouterr().out
    assert printed.startswith("\nsave/fileformat\nThe format of the file for saving data.\n")
    assert '  4 = "hdf5": HDF5\n' in printed
    module.help()
    assert "\n/value\n" in capsys.readouterr().out
    module.help("nosuchparameter")
    assert capsys.readouterr().out == "\nNo corresponding node has been found. \n\n"


def test_failures_of_module_operations_are_translated(daq):
    module = daq.sweep()
    with pytest.raises(errors.NotFoundError):
        module.getInt("nosuchparameter")
    assert "Illegal data type" in raised_text(lambda: module.getInt("label"))


def test_a_module_thread_failure_surfaces_at_the_next_call_of_any_module(daq):
    failing, other = daq.sweep(), daq.scopeModule()
    fail_thread_of(daq, failing)
    assert raised_text(other.finished) == "Module thread failure in sweep."
    assert other.finished()  # raised once


def test_clear_ends_the_module_and_leaves_an_empty_handle(simserver, daq):
    first, second = daq.sweep(), daq.sweep()
    assert simserver.wait_sessions(3)
    first.clear()
    assert simserver.wait_sessions(2)
    for name, args in CALLS:
        assert raised_text(lambda: getattr(first, name)(*args)) == "Illegal handle.", name
    first.clear()
    second.set("count", 2)
    assert second.getInt("count") == 2
    del first
    assert simserver.wait_sessions(2)


def test_a_module_object_that_is_not_kept_clears_its_module(simserver, daq):
    daq.scopeModule()
    assert simserver.opened_sessions(at_least=2) == 2
    assert simserver.wait_sessions(1)


def test_a_dropped_server_orphans_its_module_objects(simserver):
    server = core.qzDAQServer(simserver.host, simserver.port, 6)
    live, cleared = server.sweep(), server.record()
    cleared.clear()
    assert simserver.wait_sessions(2)
    # The module objects do not keep the server: dropping it ends its session
    # and its modules.
    del server
    gc.collect()
    assert simserver.wait_sessions(0)
    for module in (live, cleared):
        for name, args in CALLS + [("clear", ())]:
            assert raised_text(lambda: getattr(module, name)(*args)) == REMOVED, name
    del live, cleared
    gc.collect()


def test_a_module_dropped_while_another_module_failed_still_ends(simserver, daq):
    """Letting go of the last module object removes its module even while
    another module's failure waits in the session, and leaves that failure for
    the next module call."""
    failing, dropped = daq.sweep(), daq.scopeModule()
    assert simserver.wait_sessions(3)
    fail_thread_of(daq, failing)
    del dropped
    assert simserver.wait_sessions(2)
    assert raised_text(failing.finished) == "Module thread failure in sweep."


def test_a_server_dropped_during_a_module_write_lives_until_the_write_ends(simserver):
    """Another thread drops the server while set(items) runs without the
    interpreter lock: the write stops at the next pair with the "removed" error,
    and the session is taken apart only when the write has let go of it."""
    server = core.qzDAQServer(simserver.host, simserver.port, 6)
    module = server.sweep()
    module.set("setdelay", 500)
    assert module.getInt("setdelay") == 500
    outcome = []
    writing = threading.Event()

    def write():
        writing.set()
        try:
            module.set([["value", float(i)] for i in range(20)])
            outcome.append("done")
        except errors.CoreError as error:
            outcome.append(str(error))

    writer = threading.Thread(target=write)
    writer.start()
    writing.wait()
    time.sleep(1.0)  # within the second of twenty writes of 500 ms each
    assert sys.getrefcount(server) == 2  # the name and the argument: del ends the object
    del server
    # The writer, waiting in a write, still holds the session: both connections
    # stay up meanwhile.
    assert simserver.sessions() == 2
    writer.join(timeout=10)
    assert outcome == [REMOVED]
    assert simserver.wait_sessions(0)


def test_saving_from_python_goes_through_the_save_parameters(daq, tmp_path):
    module = daq.dataAcquisitionModule()
    module.set([["save/directory", str(tmp_path)], ["save/fileformat", 1]])
    module.save("pysaved")
    assert eventually(lambda: module.getInt("save/save") == 0)
    assert module.getString("save/filename") == "pysaved"
    files = sorted(p.name for p in (tmp_path / "pysaved_000").iterdir())
    assert "dev1234_demods_0_sample_00000.csv" in files
    with open(tmp_path / "pysaved_000" / "dev1234_demods_0_sample_00000.csv", newline="") as f:
        rows = list(csv.reader(f, delimiter=";"))
    assert rows[0][:3] == ["chunk", "timestamp", "x"]
    assert int(rows[1][1]) > 0 and float(rows[1][2]) == 1.0

    module.set("save/saveonread", 1)
    module.read()
    assert eventually(lambda: (tmp_path / "pysaved_001").is_dir())


# Last in this file: it starts the diagnostic log of the process, which the
# standard-error checks above need off.
def test_deprecated_factory_forms_log_their_warnings_while_the_log_runs(daq, tmp_path, capfd):
    daq.setDebugLogpath(str(tmp_path))
    daq.setDebugLevelConsole(6)
    daq.setDebugLevelFile(4)
    capfd.readouterr()
    with pytest.warns(DeprecationWarning):
        daq.record(1.0, 500)
    with pytest.warns(DeprecationWarning):
        daq.zoomFFT(500)
    assert capfd.readouterr().err == ""
    text = "".join(p.read_text() for p in tmp_path.glob("qzPython_*.log"))
    lines = [line.split("] [", 2)[2] for line in text.splitlines() if "Use of arguments" in line or "For duration" in line]
    assert lines == [
        "warning] Use of arguments during module creation is deprecated, timeout value ignored.",
        "warning] For duration and flags set 'buffersize' and 'flags' params on the created module.",
        "warning] Use of arguments during module creation is deprecated, timeout value ignored.",
    ]
