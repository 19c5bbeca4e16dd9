"""A script that ends while a daemon thread of it is inside a call of vorlix.core
that lets other threads run meanwhile (poll, pollEvent, getList, set with a
list, setDeprecated, a module's set with a list, compile_ostinal) exits with its
own status, and every save its modules accepted is written whole.

Such a thread is parked for good when it comes back from the call once the
interpreter finalizes: it never takes the interpreter lock again (the
interpreter ends the thread there by unwinding it, which would leave the call
into an abort), and it holds none of the library's locks meanwhile, so the end
of the interpreter retires the modules and writes their saves beside it. Until
then, while the script's exit callbacks run, the thread comes back from its call
as at any other time, so that an exit callback may wait for it, whether it was
registered before or after vorlix.core was imported. The same holds for a
thread inside Python code that a call runs (json.dumps in compile_ostinal, the
test of a value against numbers.Integral, a write to sys.stdout, the display of
a warning), which may let other threads run as well: it is parked there, and
never unwound through the call's frames, which hold Python objects.

Each case runs this file as a child script against the simulated server."""
import atexit
import contextlib
import os
import signal
import subprocess
import sys
import threading
import time
import types

import pytest

from conftest import SimServer
from module_end_saves_test import GRIDS, SAMPLE, chunk_groups, library_core, measured_module

RATE_PATH = SAMPLE[:-6] + "rate"
RATE = 210e6 / 12800
SAVES = 30


@pytest.fixture
def server():
    server = SimServer("--device", "dev1", "--demod-tone", "0.1,10", "--node", f"{RATE_PATH}={RATE!r}")
    yield server
    server.stop()


def run_script(server, *arguments, status=0, timeout=600):
    done = subprocess.run([sys.executable, __file__, server.host, str(server.port), *map(str, arguments)],
                          capture_output=True, text=True, timeout=timeout)
    assert done.returncode == status, done.stderr
    return done.stdout


def set_refresh_rate(daq, module, core):
    module.set([["refreshrate", 5.0]])


# What the daemon thread calls over and over, with the server object, a module
# (the one whose saves are pending, or another one for "other module set") and
# core.
CALLS = {
    "poll": lambda daq, module, core: daq.poll(0.05, 20, 0, True),
    "pollEvent": lambda daq, module, core: daq.pollEvent(20),
    "getList": lambda daq, module, core: daq.getList(RATE_PATH),
    "setDeprecated": lambda daq, module, core: daq.setDeprecated([[RATE_PATH, RATE]]),
    "server set": lambda daq, module, core: daq.set([[RATE_PATH, RATE], [SAMPLE[:-6] + "enable", 1]]),
    "module set": set_refresh_rate,
    "other module set": set_refresh_rate,
    "compile_ostinal": lambda daq, module, core: core.compile_ostinal("wait(1);", "DORVANSG8"),
}


@pytest.mark.parametrize("call", ["poll", "pollEvent", "getList", "setDeprecated", "compile_ostinal"])
def test_a_daemon_thread_inside_a_call_lets_the_script_exit(server, tmp_path, call):
    assert run_script(server, tmp_path, call, "without saves") == ""


def test_the_script_keeps_its_own_exit_status(server, tmp_path):
    assert run_script(server, tmp_path, "poll", "exiting with 3", status=3) == ""


@pytest.mark.parametrize("call", ["poll", "module set", "other module set", "server set"])
def test_a_daemon_thread_inside_a_call_keeps_no_save_from_being_written(server, tmp_path, call):
    names = run_script(server, tmp_path, call, "with saves").split()
    assert len(names) == SAVES
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(f"{name}_000" for name in names)
    for name in names:
        assert chunk_groups(tmp_path / f"{name}_000") == GRIDS, name


def test_an_exit_callback_registered_before_the_import_may_still_call(server, tmp_path):
    """Exit callbacks run last-registered first: one registered before vorlix.core
    was imported runs after those the import registered, in the thread that
    ends the interpreter, and its calls go through."""
    assert run_script(server, tmp_path, "server set", "in an exit callback") == "set at exit\n"


@pytest.mark.parametrize("registered", ["before the import", "after the import"])
@pytest.mark.parametrize("wait", ["join", "lock"])
@pytest.mark.parametrize("call", ["poll", "server set", "module set", "getList", "compile_ostinal"])
def test_an_exit_callback_may_wait_for_a_thread_inside_a_call(server, tmp_path, call, wait, registered):
    """An exit callback stops a daemon thread that keeps making a call and joins
    it, or takes a lock that the thread holds around each call, as an
    application closing its instruments at exit does: the thread comes back
    from its call and lets the callback go on, and the script exits, whichever
    of the callback and vorlix.core's import came first."""
    said = {"join": "joined the thread\n", "lock": "took the lock\n"}[wait]
    assert run_script(server, tmp_path, call, f"{wait} registered {registered}", timeout=60) == said


@pytest.mark.parametrize("call", ["compile_ostinal", "module set", "help", "getList"])
def test_a_daemon_thread_inside_python_code_that_a_call_runs_is_parked_at_the_end(server, tmp_path, call):
    """Python code that a call runs may let other threads run, as a release of
    the interpreter lock does: json.dumps in compile_ostinal, the test of a
    value against numbers.Integral in set, the write of help to sys.stdout, the
    display of getList's deprecation warning. A daemon thread inside it when the
    interpreter finalizes is parked there for good, as one coming back from a
    call that released the lock is, and never ends by an unwind through the
    call, whose frames hold Python objects: the script exits with its own
    status. Here that Python code keeps the thread, sleeping, until the end."""
    assert run_script(server, tmp_path, call, "inside python code") == "parked\n"


def test_a_child_forked_beside_a_thread_inside_a_call_exits(server, tmp_path):
    """A child forked while a daemon thread goes in and out of calls exits
    normally: what the thread had begun in the parent does not hold up the
    child's end."""
    assert run_script(server, tmp_path, "pollEvent", "forking") == "3 children exited\n"


def keep_calling(call, *arguments, started, stop=None, lock=None):
    """Makes the call over and over until `stop` is set, holding `lock` around
    each call when one is given."""
    lock = lock or contextlib.nullcontext()
    while stop is None or not stop.is_set():
        with lock:
            call(*arguments)
        started.set()


def fork_children(count, limit=120.0):
    """Forks `count` children one after the other, each ending at once through
    the interpreter's end; each must exit with 0 within `limit` seconds."""
    for _ in range(count):
        pid = os.fork()
        if pid == 0:
            sys.exit(0)
        deadline = time.monotonic() + limit
        while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0:
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                raise AssertionError("a forked child did not end")
            time.sleep(0.001)
        assert os.waitstatus_to_exitcode(ended[1]) == 0
        time.sleep(0.002)
    print(f"{count} children exited", flush=True)


def hold_in_python_code(call, held):
    """Replaces the Python code that `call` runs, for the thread whose ident is
    in `held`, by code that sets held's event and then sleeps in short steps for
    good, letting the other threads run."""
    def hold():
        held["event"].set()
        while True:
            time.sleep(0.001)

    def holding():
        return threading.get_ident() == held.get("ident")

    if call == "compile_ostinal":
        import json
        dumps = json.dumps
        json.dumps = lambda *args, **kwargs: hold() if holding() else dumps(*args, **kwargs)
    elif call == "module set":
        import abc
        check = abc.ABCMeta.__instancecheck__
        abc.ABCMeta.__instancecheck__ = \
            lambda cls, instance: hold() if holding() and instance is MARK else check(cls, instance)
    elif call == "help":
        class Output:
            def write(self, text):
                return hold() if holding() else sys.__stdout__.write(text)

            def flush(self):
                sys.__stdout__.flush()

        sys.stdout = Output()
    elif call == "getList":
        import warnings
        warnings.simplefilter("always")
        show = warnings.showwarning
        warnings.showwarning = lambda *args, **kwargs: hold() if holding() else show(*args, **kwargs)


# The value the daemon thread writes with "module set" while held.
MARK = 10**6 + 7

HELD_CALLS = {
    "compile_ostinal": CALLS["compile_ostinal"],
    "module set": lambda daq, module, core: module.set("historylength", MARK),
    "help": lambda daq, module, core: daq.help(RATE_PATH),
    "getList": CALLS["getList"],
}


class ParkedOrEnded:
    """Writes on standard output, as the interpreter's end takes it (once it has
    ended or parked the other threads), whether the thread of that native id is
    parked (pausing for good) or has ended. Kept in a module of its own: the
    end does not take the script's own globals while a parked thread's frames
    refer to them."""

    def __init__(self, native_id):
        self.path = f"/proc/self/task/{native_id}/syscall"

    def __del__(self, os=os, sleep=time.sleep, monotonic=time.monotonic, error=OSError):
        state, deadline = "undecided", monotonic() + 60
        while state == "undecided" and monotonic() < deadline:
            try:
                descriptor = os.open(self.path, os.O_RDONLY)
                try:
                    syscall = os.read(descriptor, 64).split()[0]
                finally:
                    os.close(descriptor)
            except error:
                state = "ended"
                break
            if syscall == b"34":  # pause
                state = "parked"
            sleep(0.001)
        os.write(1, state.encode() + b"\n")


if __name__ == "__main__":
    # The script of the tests: host, port, directory, the call a daemon thread
    # keeps making and what the script does before it ends.
    host, port, directory, call, then = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
    # An exit callback that waits for the daemon thread: "join registered
    # before the import", "lock registered after the import", ...
    wait, _, registered = then.partition(" registered ")
    stop, lock = threading.Event(), threading.Lock()
    thread = None

    def wait_for_the_thread():
        if wait == "join":
            stop.set()
            thread.join()
            print("joined the thread", flush=True)
        else:
            lock.acquire()
            print("took the lock", flush=True)

    if then == "in an exit callback":
        atexit.register(lambda: (CALLS[call](daq, None, core), print("set at exit", flush=True)))
    elif registered == "before the import":
        atexit.register(wait_for_the_thread)
    core = library_core()
    daq = core.qzDAQServer(host, port, 6)
    daq.subscribe(SAMPLE)
    module = measured_module(daq, directory) if then == "with saves" else None
    if then == "inside python code":
        module = daq.dataAcquisitionModule()
        held = {"event": threading.Event()}
        hold_in_python_code(call, held)

        def held_call():
            held["ident"] = threading.get_ident()
            held["native id"] = threading.get_native_id()
            HELD_CALLS[call](daq, module, core)

        threading.Thread(target=held_call, daemon=True).start()
        assert held["event"].wait(60), "the thread did not reach the Python code of its call"
        watch = types.ModuleType("watch of the held thread")
        watch.watcher = ParkedOrEnded(held["native id"])
        sys.modules[watch.__name__] = watch
        del watch
    elif then != "in an exit callback":
        if "module set" in call and (call == "other module set" or module is None):
            called = daq.dataAcquisitionModule()
        else:
            called = module
        started = threading.Event()
        waits = {"stop": stop, "lock": lock} if registered else {}
        thread = threading.Thread(target=keep_calling, args=(CALLS[call], daq, called, core),
                                  kwargs={"started": started, **waits}, daemon=True)
        thread.start()
        assert started.wait(60), "the thread's first call did not return"
    if registered == "after the import":
        atexit.register(wait_for_the_thread)
    if then == "with saves":
        names = [f"s{i:02d}" for i in range(SAVES)]
        for name in names:
            module.save(name)
        print(" ".join(names), flush=True)
    elif then == "forking":
        fork_children(3)
    elif then == "exiting with 3":
        sys.exit(3)
