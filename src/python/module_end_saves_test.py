"""Every save() that returned is written before its module goes, however the
module goes: clear(), disconnect(), deleting the module object, deleting the
server object, or the end of the script, also while a thread still refers to
the module (or to the module and the server object) then. What fails of those
saves is raised by the call that ends the module, and by no other module's
call; where nothing can raise it, it goes to sys.unraisablehook (deleting the
module object) or to standard error (deleting the server object).

A data acquisition module measures grids of 64 columns until it finishes and is
then asked for more saves back to back than its save thread writes in its join
time-out, which the test build shortens to JOIN_TIMEOUT_MS; every folder is then
read back with h5py and holds what the module measured."""
import math
import subprocess
import sys
import threading
import time

import h5py
import pytest

from conftest import SimServer

SAMPLE = "/dev1/demods/0/sample"
RATE = 210e6 / 12800
HDF5, ZVIEW = 4, 2
GRIDS = 60
JOIN_TIMEOUT_MS = 100
# The saves asked for take at least this long to write: twice the join time-out.
WRITING_SECONDS = 2 * JOIN_TIMEOUT_MS / 1000


def library_core():
    """vorlix.core with the library's own module kinds and the short join time-out."""
    import vorlix.core as core

    core._testsupport.use_library_module_kinds()
    core._testsupport.set_save_join_timeout(JOIN_TIMEOUT_MS)
    return core


@pytest.fixture
def core():
    return library_core()


@pytest.fixture
def server():
    server = SimServer("--device", "dev1", "--demod-tone", "0.1,10", "--node", f"{SAMPLE[:-6]}rate={RATE!r}")
    yield server
    server.stop()


def wait_saved(module, timeout=120.0):
    deadline = time.monotonic() + timeout
    while module.getInt("save/save") != 0:
        assert time.monotonic() < deadline, "save/save stays 1"
        time.sleep(0.01)


def measured_module(daq, directory):
    """A data acquisition module on `daq` saving HDF5 files into `directory`, which
    has measured GRIDS grids and finished."""
    module = daq.dataAcquisitionModule()
    for name, value in (("device", "dev1"), ("save/directory", str(directory)), ("save/fileformat", HDF5),
                        ("type", 0), ("grid/cols", 64), ("duration", 0.01), ("count", GRIDS), ("endless", 0),
                        ("historylength", 1000)):
        module.set(name, value)
    module.subscribe(SAMPLE + ".x")
    module.execute()
    deadline = time.monotonic() + 120
    while not module.finished():
        assert time.monotonic() < deadline, "the measurement did not finish"
        time.sleep(0.01)
    return module


def ask_saves(module, writing_seconds=WRITING_SECONDS):
    """Times one save ("probe"), then asks for as many saves ("s000", ...) as take
    longer than `writing_seconds` to write, without waiting for them. Returns
    their names."""
    started = time.monotonic()
    module.save("probe")
    wait_saved(module)
    one = max(time.monotonic() - started, 1e-3)
    names = [f"s{i:03d}" for i in range(min(400, max(4, math.ceil(writing_seconds / one) + 2)))]
    for name in names:
        module.save(name)
    return names


def chunk_groups(folder):
    [file] = list(folder.glob("*.h5"))
    with h5py.File(file, "r") as f:
        return sum(1 for key in f.keys() if key.isdigit())


def check_written(directory, names):
    assert sorted(p.name for p in directory.iterdir()) == sorted(["probe_000"] + [f"{name}_000" for name in names])
    probe = chunk_groups(directory / "probe_000")
    assert probe > 0
    for name in names:
        assert chunk_groups(directory / f"{name}_000") == probe, name


@pytest.mark.parametrize("end", ["clear", "delete module", "delete server"])
def test_saves_that_returned_are_written_before_the_module_goes(core, server, tmp_path, end):
    daq = core.qzDAQServer(server.host, server.port, 6)
    module = measured_module(daq, tmp_path)
    names = ask_saves(module)
    if end == "clear":
        module.clear()
    elif end == "delete module":
        del module
    else:
        del daq
        del module
    check_written(tmp_path, names)


def hold(*objects):
    """A daemon thread of the script: refers to the objects until the process ends."""
    while True:
        time.sleep(0.05)


@pytest.mark.parametrize("holder", ["nothing", "module", "module and server"])
def test_saves_that_returned_are_written_before_the_script_ends(server, tmp_path, holder):
    """The script asks for the saves and ends there, while a daemon thread still
    holds what `holder` says (or without one): it exits normally once every save
    is written."""
    done = subprocess.run([sys.executable, __file__, server.host, str(server.port), str(tmp_path), holder],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    check_written(tmp_path, done.stdout.split())


# A read-only directory in which no one makes folders, root included.
UNWRITABLE = "/proc/self/fdinfo"


def ask_failing_saves(module, directory, writing_seconds=WRITING_SECONDS):
    """Behind saves that keep the save thread busy for `writing_seconds` (written
    whole, as the one asked for last), saves that fail: into a directory that
    cannot be made, in a format that stores none of the results, under a name
    too long for the file system. Returns the names of the saves that are
    written and a part of each failure's text."""
    names = ask_saves(module, writing_seconds)
    module.set("save/directory", UNWRITABLE)
    module.save("unwritable")
    module.set("save/directory", str(directory))
    module.set("save/fileformat", ZVIEW)
    module.save("zview")
    module.set("save/fileformat", HDF5)
    module.save("x" * 300)
    module.save("last")
    return names + ["last"], [f"'{UNWRITABLE}", "/zview': no result is of a kind the ZView format stores",
                              "File name too long"]


@pytest.fixture
def saves(tmp_path):
    directory = tmp_path / "saves"
    directory.mkdir()
    return directory


@pytest.mark.parametrize("end", ["clear", "disconnect"])
def test_saves_that_fail_as_the_module_goes_are_raised_by_the_call_that_ends_it(core, server, saves, end):
    daq = core.qzDAQServer(server.host, server.port, 6)
    other = daq.dataAcquisitionModule()
    module = measured_module(daq, saves)
    written, failures = ask_failing_saves(module, saves)
    with pytest.raises(core.errors.CoreError) as raised:
        getattr(module if end == "clear" else daq, end)()
    for failure in failures:
        assert failure in str(raised.value)
    check_written(saves, written)
    assert core._testsupport.pending_module_failures(daq) == 0
    if end == "clear":
        # Gone, and the failures are raised by no later call.
        module.clear()
        assert other.getInt("save/save") == 0
        other.clear()
    else:
        daq.connect()
        assert daq.dataAcquisitionModule().getInt("save/save") == 0


def test_saves_that_fail_as_a_deleted_module_object_goes_reach_the_unraisable_hook(core, server, saves, monkeypatch):
    daq = core.qzDAQServer(server.host, server.port, 6)
    other = daq.dataAcquisitionModule()
    module = measured_module(daq, saves)
    written, failures = ask_failing_saves(module, saves)
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    del module
    [report] = reported
    assert isinstance(report.exc_value, core.errors.CoreError)
    for failure in failures:
        assert failure in str(report.exc_value)
    check_written(saves, written)
    assert core._testsupport.pending_module_failures(daq) == 0
    assert other.getInt("save/save") == 0


def test_saves_that_fail_as_a_deleted_server_object_goes_are_written_on_standard_error(core, server, saves, capfd):
    daq = core.qzDAQServer(server.host, server.port, 6)
    module = measured_module(daq, saves)
    written, failures = ask_failing_saves(module, saves)
    capfd.readouterr()
    del daq
    del module
    error = capfd.readouterr().err
    assert error.startswith("Error: Saves failed as the modules went: "), error
    for failure in failures:
        assert failure in error
    check_written(saves, written)


def wait_pending(core, daq, count):
    """Waits until `count` module failures wait to be raised by module calls."""
    deadline = time.monotonic() + 60
    while core._testsupport.pending_module_failures(daq) < count:
        assert time.monotonic() < deadline, "the failed save was not handed over"
        time.sleep(0.001)
    assert core._testsupport.pending_module_failures(daq) == count


def test_a_clear_that_raises_an_earlier_failure_leaves_the_module_as_it_was(core, server, saves):
    """A clear that raises a failure queued before it (here another module's
    save that had nothing to save) leaves its module running as it was, with
    the saves it was writing: each of its saves that fails afterwards is raised
    by the module's next call, whichever it is, once; the next clear ends the
    module and raises nothing more. The module's saves fail only once the clear
    has raised, so that which failure each call raises is known."""
    daq = core.qzDAQServer(server.host, server.port, 6)
    module = measured_module(daq, saves)
    written = ask_saves(module)
    other = daq.dataAcquisitionModule()
    other.save("nothing")
    wait_pending(core, daq, 1)
    with pytest.raises(core.errors.CoreError, match="/nothing': there are no results to save"):
        module.clear()
    assert core._testsupport.pending_module_failures(daq) == 0
    calls = [("getInt", lambda: module.getInt("save/save")), ("read", module.read), ("progress", module.progress),
             ("finished", module.finished), ("save", lambda: module.save("again"))]
    for name, call in calls:
        # A folder of its own, which the failure names.
        module.set("save/directory", f"{UNWRITABLE}/{name}")
        module.save("unwritable")
        wait_pending(core, daq, 1)
        with pytest.raises(core.errors.CoreError, match=f"'{UNWRITABLE}/{name}'"):
            call()
    # The save that raised the last failure failed in turn.
    wait_pending(core, daq, 1)
    with pytest.raises(core.errors.CoreError, match=f"'{UNWRITABLE}/save'"):
        module.progress()
    assert core._testsupport.pending_module_failures(daq) == 0
    module.clear()
    check_written(saves, written)
    assert other.getInt("save/save") == 0
    other.clear()


if __name__ == "__main__":
    # The script of test_saves_that_returned_are_written_before_the_script_ends:
    # host, port, directory and what a daemon thread holds when the script ends;
    # prints the names of the saves it asked for and ends without waiting for
    # them.
    host, port, directory, holder = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    core = library_core()
    daq = core.qzDAQServer(host, port, 6)
    module = measured_module(daq, directory)
    names = ask_saves(module)
    held = {"nothing": None, "module": (module,), "module and server": (module, daq)}[holder]
    if held:
        threading.Thread(target=hold, args=held, daemon=True).start()
    print(" ".join(names), flush=True)
