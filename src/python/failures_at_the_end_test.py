"""A save that failed before the end of a connection or of the script is never
lost in silence. Its failure waits for the next module call; when none comes,
disconnect() raises it (the oldest of those waiting, as that call would; the
others are written on standard error), and where nothing can raise it (deleting
the server object, the end of the script) every failure still waiting is
written on standard error, once. connect() starts afresh: what waited is written
on standard error then, and no later call raises it. Every save accepted before
is written.

Each case runs this file as a child script against the simulated server: a data
acquisition module that measured is asked for saves that keep its save thread
busy, then for a save into a folder below a regular file, which cannot be made
("a"); another module saves into another such folder ("b") at once. Once both
failures wait, the script ends the connection as the case says."""
import pathlib
import subprocess
import sys
import time

import pytest

from conftest import SimServer
from module_end_saves_test import RATE, SAMPLE, ask_saves, check_written, library_core, measured_module


@pytest.fixture
def server():
    server = SimServer("--device", "dev1", "--demod-tone", "0.1,10", "--node", f"{SAMPLE[:-6]}rate={RATE!r}")
    yield server
    server.stop()


def not_made(directory, name):
    """The failure of a save into the folder `name` below the regular file."""
    return f"Could not create directory '{directory / 'file' / name}': Not a directory."


# How the script ends, with the call that raises one of the failures (None:
# none is raised), and the failures it causes.
ENDS = {
    "disconnect": ("disconnect", ["a", "b"]),
    "connect while connected": (None, ["a", "b"]),
    "delete server": (None, ["a", "b"]),
    "end": (None, ["a", "b"]),
    "end after a clear that raised a failure": ("clear", ["a", "b"]),
    "end just after the save": (None, ["a"]),
}


@pytest.mark.parametrize("end", ENDS)
def test_a_failed_save_is_raised_or_written_on_standard_error_at_the_end(server, tmp_path, end):
    done = subprocess.run([sys.executable, __file__, server.host, str(server.port), str(tmp_path), end],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    call, failures = ENDS[end]
    lines = done.stdout.splitlines()
    # Each failure once: raised by the call, or else written on standard error.
    for name in failures:
        assert (done.stdout + done.stderr).count(not_made(tmp_path, name)) == 1, (name, done.stdout, done.stderr)
    raised = [line for line in lines if line.startswith("raised by ")]
    assert [line.partition(": ")[0] for line in raised] == ([f"raised by {call}"] if call else [])
    if end != "end just after the save":
        # What waited for a next call, and says so.
        reported = [line for line in done.stderr.splitlines() if line.startswith("Error: ")]
        assert len(reported) == len(failures) - len(raised), done.stderr
        assert all(line.startswith("Error: A module failed and no call raised it: ") for line in reported)
    if end == "delete server":
        # Written as the object went, not later.
        assert done.stderr.endswith("deleted\n"), done.stderr
    if end == "connect while connected":
        # Written by connect(); the module calls after it raise nothing.
        assert done.stderr.endswith("connected again\n"), done.stderr
        assert lines[-1] == "nothing more raised"
    if end == "disconnect":
        # The call after it raises nothing.
        assert lines[-2:] == ["connected again", "nothing more raised"]
    check_written(tmp_path / "saves", lines[0].split())


def measured_and_failing_modules(core, host, port, directory):
    """A server object with a data acquisition module that measured, saving into
    directory/saves, and another module whose saves go into a folder below a
    regular file, which cannot be made ("b")."""
    daq = core.qzDAQServer(host, port, 6)
    (directory / "file").touch()
    (directory / "saves").mkdir()
    module = measured_module(daq, directory / "saves")
    other = daq.dataAcquisitionModule()
    other.set("save/directory", str(directory / "file" / "b"))
    return daq, module, other


def wait_pending(core, daq, count):
    deadline = time.monotonic() + 60
    while core._testsupport.pending_module_failures(daq) < count:
        assert time.monotonic() < deadline, "the failed saves were not handed over"
        time.sleep(0.001)


if __name__ == "__main__":
    # The script of the tests: host, port, directory and how the script ends.
    # Prints the names of the saves asked for first.
    host, port, directory, end = sys.argv[1], int(sys.argv[2]), pathlib.Path(sys.argv[3]), sys.argv[4]
    core = library_core()
    daq, module, other = measured_and_failing_modules(core, host, port, directory)

    def raising(name, call):
        try:
            call()
        except core.errors.CoreError as error:
            print(f"raised by {name}:", error, flush=True)

    names = ask_saves(module)
    print(" ".join(names), flush=True)
    module.set("save/directory", str(directory / "file" / "a"))
    module.save("x")
    if end != "end just after the save":
        # The module's save fails once the saves before it are written; the
        # other module's at once.
        other.save("x")
        wait_pending(core, daq, 2)
    if end == "end after a clear that raised a failure":
        raising("clear", module.clear)
    elif end == "disconnect":
        raising("disconnect", daq.disconnect)
        daq.connect()
        print("connected again", flush=True)
        raising("the next call", lambda: daq.dataAcquisitionModule().getInt("save/save"))
        print("nothing more raised", flush=True)
    elif end == "delete server":
        del daq
        print("deleted", file=sys.stderr, flush=True)
    elif end == "connect while connected":
        daq.connect()
        print("connected again", file=sys.stderr, flush=True)
        raising("the next call", lambda: module.getInt("save/save"))
        raising("the next call", lambda: other.getInt("save/save"))
        print("nothing more raised", flush=True)
