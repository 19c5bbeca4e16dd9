"""A save() that returned is written before its module goes, however the module
goes: clear(), deleting the module object, deleting the server object, or the
end of the script. The data acquisition module measures grids of 64 columns,
finishes, and is asked for more saves back to back than its save thread writes
in the 10 s it waits for a thread to end; every folder is then read back with
h5py and holds what the module measured."""
import math
import subprocess
import sys
import time

import h5py
import pytest

from conftest import SimServer

SAMPLE = "/dev1/demods/0/sample"
RATE = 210e6 / 12800
HDF5 = 4
# The saves asked for take at least this long to write: twice the 10 s join
# time-out of the save thread.
WRITING_SECONDS = 20.0


def server_options():
    return ("--device", "dev1", "--demod-tone", "0.1,10", "--node", f"{SAMPLE[:-6]}rate={RATE!r}")


def wait_saved(module, timeout=120.0):
    deadline = time.monotonic() + timeout
    while module.getInt("save/save") != 0:
        assert time.monotonic() < deadline, "save/save stays 1"
        time.sleep(0.01)


def measure_and_save(daq, directory):
    """Makes a data acquisition module on `daq`, measures and finishes, times one
    save ("probe"), then asks for as many saves ("s000", ...) as take longer
    than WRITING_SECONDS to write, without waiting for them. Returns the module
    and the names of those saves."""
    module = daq.dataAcquisitionModule()
    for name, value in (("device", "dev1"), ("save/directory", str(directory)), ("save/fileformat", HDF5),
                        ("type", 0), ("grid/cols", 64), ("duration", 0.01), ("count", 2), ("endless", 1),
                        ("historylength", 1000)):
        module.set(name, value)
    module.subscribe(SAMPLE + ".x")
    module.execute()
    time.sleep(2.0)
    module.finish()
    started = time.monotonic()
    module.save("probe")
    wait_saved(module)
    one = max(time.monotonic() - started, 1e-3)
    names = [f"s{i:03d}" for i in range(min(400, max(4, math.ceil(WRITING_SECONDS / one) + 2)))]
    for name in names:
        module.save(name)
    return module, names


def chunk_groups(folder):
    [file] = list(folder.glob("*.h5"))
    with h5py.File(file, "r") as f:
        return sum(1 for key in f.keys() if key.isdigit())


def check_written(directory, names):
    assert sorted(p.name for p in directory.iterdir()) == ["probe_000"] + [f"{name}_000" for name in names]
    probe = chunk_groups(directory / "probe_000")
    assert probe > 0
    for name in names:
        assert chunk_groups(directory / f"{name}_000") == probe, name


@pytest.mark.parametrize("end", ["clear", "delete module", "delete server"])
def test_saves_that_returned_are_written_before_the_module_goes(tmp_path, end):
    import vorlix.core as core

    server = SimServer(*server_options())
    try:
        daq = core.qzDAQServer(server.host, server.port, 6)
        module, names = measure_and_save(daq, tmp_path)
        if end == "clear":
            module.clear()
        elif end == "delete module":
            del module
        else:
            del daq
            del module
        check_written(tmp_path, names)
    finally:
        server.stop()


def test_saves_that_returned_are_written_before_the_script_ends(tmp_path):
    """The script asks for the saves and ends there: it exits normally once every
    save is written."""
    server = SimServer(*server_options())
    try:
        done = subprocess.run([sys.executable, __file__, server.host, str(server.port), str(tmp_path)],
                              capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stderr
        check_written(tmp_path, done.stdout.split())
    finally:
        server.stop()


if __name__ == "__main__":
    # The script of the last test: host, port and directory; prints the names of
    # the saves it asked for and ends without waiting for them.
    import vorlix.core as core

    host, port, directory = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    daq = core.qzDAQServer(host, port, 6)
    module, names = measure_and_save(daq, directory)
    print(" ".join(names), flush=True)
