"""A module parameter write that the module thread refuses (a vector written to
an integer parameter) is raised by the first call that waited for that write:
get and its typed forms, read, subscribe, unsubscribe, execute, finish and
clear, in the call right after the write. Where no call waits for it, it waits
for the next module call like a failure of the module's thread: disconnect()
raises it, and the end of the script, or deleting the module object and then
the end, writes it on standard error, once.

The module is the library's data acquisition module; each end of a script runs
this file as a child script against the simulated server."""
import subprocess
import sys

import numpy as np
import pytest

from conftest import SimServer
from module_end_saves_test import library_core

REFUSED = "Cannot set a Vector to a Integer (64 bit) module parameter for the node /grid/cols."
WAITING_REPORT = "Error: A module failed and no call raised it: "


@pytest.fixture(scope="module")
def server():
    server = SimServer("--device", "dev1")
    yield server
    server.stop()


@pytest.fixture
def daq(server):
    core = library_core()
    daq = core.qzDAQServer(server.host, server.port, 6)
    yield daq
    daq.disconnect()


CALLS = {
    "get": lambda module: module.get("grid/cols"),
    "getInt": lambda module: module.getInt("grid/cols"),
    "getDouble": lambda module: module.getDouble("grid/cols"),
    "getString": lambda module: module.getString("save/filename"),
    "read": lambda module: module.read(),
    "subscribe": lambda module: module.subscribe("grid/cols"),
    "unsubscribe": lambda module: module.unsubscribe("grid/cols"),
    "execute": lambda module: module.execute(),
    "finish": lambda module: module.finish(),
    "clear": lambda module: module.clear(),
}


@pytest.mark.parametrize("call", CALLS)
def test_the_call_right_after_a_refused_write_raises_it(daq, call):
    import vorlix.core as core

    module = daq.dataAcquisitionModule()
    module.set("device", "dev1")
    cols = module.getInt("grid/cols")
    module.execute()  # so that finish waits for the write
    module.set("grid/cols", np.arange(5))
    with pytest.raises(core.errors.CoreError) as raised:
        CALLS[call](module)
    assert str(raised.value) == REFUSED
    # Raised once; the value stayed.
    if call == "clear":
        with pytest.raises(core.errors.CoreError, match="Illegal handle."):
            module.getInt("grid/cols")
    else:
        assert module.getInt("grid/cols") == cols
        module.clear()
    assert core._testsupport.pending_module_failures(daq) == 0


# How the child script goes on after the refused write, with the call that
# raises the failure (None: none does, and the end writes it on standard error).
ENDS = {
    "disconnect": "disconnect",
    "end": None,
    "delete module": None,
    "progress, then end": None,
}


@pytest.mark.parametrize("end", ENDS)
def test_a_refused_write_no_call_waited_for_is_raised_or_written_at_the_end(server, end):
    done = subprocess.run([sys.executable, __file__, server.host, str(server.port), end],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert (done.stdout + done.stderr).count(REFUSED) == 1, (done.stdout, done.stderr)
    raised = [line for line in done.stdout.splitlines() if line.startswith("raised by ")]
    call = ENDS[end]
    if call:
        assert raised == [f"raised by {call}: {REFUSED}"]
        assert WAITING_REPORT not in done.stderr
    else:
        assert raised == []
        assert f"{WAITING_REPORT}{REFUSED}\n" in done.stderr, done.stderr


if __name__ == "__main__":
    # The script of the tests: host, port and how it goes on after the write.
    host, port, end = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    core = library_core()
    daq = core.qzDAQServer(host, port, 6)
    module = daq.dataAcquisitionModule()
    module.set("grid/cols", np.arange(5))
    try:
        if end == "disconnect":
            daq.disconnect()
        elif end == "delete module":
            del module
        elif end == "progress, then end":
            # A call that does not wait for the write: it stays waiting.
            module.progress()
    except core.errors.CoreError as error:
        print(f"raised by {end}:", error, flush=True)
