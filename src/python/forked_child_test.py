"""A child made with os.fork() by a script whose server object has modules ends
at once with its own status, however it ends: sys.exit, the end of its code or
an uncaught exception. The modules, saves and connections it inherited are the
parent's: its end waits for none of their threads, writes none of their saves,
closes none of their connections and reports none of their failures. The
parent goes on with them: each of its saves is written once, whole, and each of
its failures is raised once, by its own next module call. A module the child
makes itself, through the inherited server object, is the child's: its end
writes that module's saves. The HDF5 library is free in the child although the
parent's save thread was writing at the fork: the child's own save and the
clean-up of h5py (which the script imports) at its end go through.

Each case runs this file as a child script against the simulated server: a data
acquisition module that measured is asked for saves that keep its save thread
busy, another module's save fails and waits for a next module call, and then the
script forks."""
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

from conftest import SimServer
from failures_at_the_end_test import measured_and_failing_modules, not_made, wait_pending
from module_end_saves_test import GRIDS, RATE, SAMPLE, ask_saves, check_written, chunk_groups, library_core, \
    measured_module

RATE_PATH = SAMPLE[:-6] + "rate"


@pytest.fixture
def server():
    server = SimServer("--device", "dev1", "--demod-tone", "0.1,10", "--node", f"{RATE_PATH}={RATE!r}")
    yield server
    server.stop()


# How the child ends, and the exit status it ends with.
ENDS = {
    "sys.exit(5)": 5,
    "the end of its code": 0,
    "an uncaught exception": 1,
    "sys.exit(0) after saving with a module of its own": 0,
}


@pytest.mark.parametrize("end", ENDS)
def test_a_forked_child_ends_at_once_and_leaves_the_parents_modules_to_it(server, tmp_path, end):
    done = subprocess.run([sys.executable, __file__, server.host, str(server.port), str(tmp_path), end],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 4 and lines[1] == f"the child ended with {ENDS[end]}", (done.stdout, done.stderr)
    # The parent's failure, raised by the parent's call and nowhere else.
    assert lines[2].startswith("raised by the parent: ") and not_made(tmp_path, "b") in lines[2], lines[2]
    assert (done.stdout + done.stderr).count(not_made(tmp_path, "b")) == 1, done.stderr
    assert lines[3] == "the parent went on"
    # The parent's saves, each once and whole: the child wrote none of them.
    check_written(tmp_path / "saves", lines[0].split())
    if end == "an uncaught exception":
        assert "RuntimeError: the child's own failure" in done.stderr
    if "module of its own" in end:
        assert chunk_groups(tmp_path / "child" / "child_000") == GRIDS


def wait_for_child(pid, limit):
    """The exit status of the child, which must end within `limit` seconds; a
    child that does not is killed, and the script fails."""
    deadline = time.monotonic() + limit
    while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0:
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            raise AssertionError(f"the child did not end within {limit} s")
        time.sleep(0.001)
    return os.waitstatus_to_exitcode(ended[1])


if __name__ == "__main__":
    # The script of the tests: host, port, directory, how the child ends and
    # how long the parent waits for it (seconds). Prints the names of the saves
    # asked for, the child's exit status, the failure the parent's next module
    # call raised and that the parent went on.
    host, port, directory, end = sys.argv[1], int(sys.argv[2]), pathlib.Path(sys.argv[3]), sys.argv[4]
    limit = float(sys.argv[5]) if len(sys.argv) > 5 else 60.0
    core = library_core()
    daq, module, other = measured_and_failing_modules(core, host, port, directory)
    names = ask_saves(module)
    other.save("x")
    wait_pending(core, daq, 1)
    print(" ".join(names), flush=True)

    pid = os.fork()
    if pid != 0:
        print(f"the child ended with {wait_for_child(pid, limit)}", flush=True)
        try:
            module.getInt("save/save")
        except core.errors.CoreError as error:
            print("raised by the parent:", error, flush=True)
        # Its connections serve it as before, and its save thread goes on
        # writing: its end writes what is left.
        daq.getDouble(RATE_PATH)
        module.getInt("save/save")
        print("the parent went on", flush=True)
    elif end == "sys.exit(5)":
        sys.exit(5)
    elif end == "an uncaught exception":
        raise RuntimeError("the child's own failure")
    elif "module of its own" in end:
        (directory / "child").mkdir()
        own = measured_module(daq, directory / "child")
        own.save("child")
        sys.exit(0)
    # "the end of its code": the child ends here.
