"""Saving each module kind that saves, against the simulated data server, in
the orders a user calls save and read: save and then read at once, read and then
save, save while running (under the name save/filename holds and under a new
one), and save after the end without a read. Every file is read back by an
independent reader (h5py, Python's csv module, libmatio) and holds the values
the read gave. Kinds without module saves refuse save() with an error."""
import csv
import os
import shutil
import subprocess
import time

import h5py
import numpy as np
import pytest

from conftest import SimServer, eventually
from module_saving_test import mat_doubles

import vorlix.core as core
from vorlix.core import errors

# The test build's support tells when a data acquisition grid is complete.
core._testsupport.use_library_module_kinds()

SAMPLE = "/dev1/demods/0/sample"
CLOCK = 210e6
SPACING = 12800
RATE = CLOCK / SPACING
HDF5 = 4


def wait_saved(module, timeout=30.0):
    deadline = time.monotonic() + timeout
    while module.getInt("save/save") != 0:
        assert time.monotonic() < deadline, "save/save stays 1"
        time.sleep(0.01)


def wait_finished(module, timeout=60.0):
    assert eventually(module.finished, timeout), "the module did not finish"


# ---- The kinds ------------------------------------------------------------------
# Each kind starts its server and module, runs a measurement that ends by itself
# (or is finished) or one that goes on, and names the field of its result chunks
# that the comparison uses. `path` is the result node, as read and as saved.


class Kind:
    server_options = ("--device", "dev1")
    path = SAMPLE
    field = "x"
    fileformat = HDF5

    def __init__(self, tmp_path):
        self.server = SimServer(*self.server_options)
        self.daq = self.connect()
        self.module = self.make()
        self.module.set("save/directory", str(tmp_path))
        self.module.set("save/fileformat", self.fileformat)

    def connect(self):
        """The server object the module is made through."""
        return core.qzDAQServer(self.server.host, self.server.port, 6)

    def stop(self):
        self.module.clear()
        self.server.stop()

    def run_to_end(self):
        self.configure(endless=False)
        self.start()
        wait_finished(self.module)

    def run_on(self):
        """Started and left running long enough for finished result chunks."""
        self.configure(endless=True)
        self.start()
        time.sleep(1.5)

    def saved(self, folder):
        return hdf5_chunks(folder, self.path, self.field)

    def start(self):
        self.module.subscribe(self.path)
        self.module.execute()


class Sweeper(Kind):
    field = "grid"

    def make(self):
        module = self.daq.sweep()
        module.set("device", "dev1")
        return module

    def configure(self, endless):
        for name, value in (("start", 1e3), ("stop", 1e4), ("samplecount", 4), ("settling/time", 0.0),
                            ("averaging/sample", 1), ("endless", 1 if endless else 0)):
            self.module.set(name, value)


class DataAcquisition(Kind):
    server_options = ("--device", "dev1", "--demod-tone", "0.1,10", "--node", f"{SAMPLE[:-6]}rate={RATE!r}")
    path = SAMPLE + ".x"
    field = "value"

    def make(self):
        module = self.daq.dataAcquisitionModule()
        module.set("device", "dev1")
        return module

    def configure(self, endless):
        for name, value in (("type", 0), ("grid/cols", 64), ("duration", 0.01), ("count", 2),
                            ("endless", 1 if endless else 0)):
            self.module.set(name, value)

    def run_on(self):
        """Started and left running until a grid is complete: a read would take
        the complete grids, so the module is asked how many there are."""
        self.configure(endless=True)
        self.start()
        assert eventually(lambda: core._testsupport.completed_grids(self.module) >= 1, 60.0), "no grid completed"


class Recorder(Kind):
    server_options = DataAcquisition.server_options
    count = 2

    def make(self):
        module = self.daq.record()
        module.set("device", "dev1")
        return module

    def configure(self, endless):
        for name, value in (("buffersize", 0.2), ("0/type", 0), ("0/grid/mode", 1), ("0/grid/cols", 64),
                            ("0/count", self.count), ("0/duration", 0.01), ("endless", 1 if endless else 0)):
            self.module.set(name, value)


class ZoomFFT(Kind):
    # The HDF5 files hold no spectrum columns; CSV files do.
    fileformat = 1
    server_options = ("--device", "dev1", "--demod-tone", f"2.5e-3,{100 * RATE / 1024!r}", "--node",
                      f"{SAMPLE[:-6]}rate={RATE!r}")
    field = "x"

    def make(self):
        module = self.daq.zoomFFT()
        module.set("device", "dev1")
        return module

    def saved(self, folder):
        return csv_wave_chunks(folder, self.path, self.field)

    def configure(self, endless):
        for name, value in (("bit", 8), ("mode", 0), ("loopcount", 1), ("endless", 1 if endless else 0)):
            self.module.set(name, value)


class Scope(Kind):
    server_options = ("--device", "dev1", "--scope-records", "--scope-channels", "3", "--scope-format", "4",
                      "--scope-length", "3000")
    path = "/dev1/scopes/0/wave"
    field = "wave"

    def make(self):
        module = self.daq.scopeModule()
        module.set("mode", 0)
        return module

    def configure(self, endless):
        pass

    def start(self):
        self.module.execute()
        self.module.subscribe(self.path)

    def run_to_end(self):
        self.run_on()
        self.module.finish()
        wait_finished(self.module)

    def run_on(self):
        self.start()
        assert eventually(lambda: self.module.getInt("records") >= 1, 60.0)


KINDS = {"sweeper": Sweeper, "dataAcquisition": DataAcquisition, "recorder": Recorder, "zoomFFT": ZoomFFT,
         "scope": Scope}


# ---- Reading back -----------------------------------------------------------------


def read_chunks(result, path, field):
    """The field of every chunk the read gave for the node, in order (of the
    first wave of a chunk of waves)."""
    chunks = result.get(path, [])
    if isinstance(chunks, dict):
        chunks = [chunks]
    chunks = [chunk[0] if isinstance(chunk, list) and chunk else chunk for chunk in chunks]
    return [np.asarray(chunk[field]).ravel() for chunk in chunks if isinstance(chunk, dict) and field in chunk]


def save_and_read(kind, order, name="run"):
    """Saves as `name` and reads, in the order "save_then_read" or
    "read_then_save"; the chunks the read gave."""
    module = kind.module
    if order == "save_then_read":
        module.save(name)
        return read_chunks(module.read(True), kind.path, kind.field)
    read = read_chunks(module.read(True), kind.path, kind.field)
    module.save(name)
    return read


def saved_folder(tmp_path, name):
    folders = sorted(p for p in tmp_path.iterdir() if p.is_dir() and p.name.startswith(name + "_"))
    assert folders, f"no folder of {name} in {sorted(p.name for p in tmp_path.iterdir())}"
    return folders[-1]


def hdf5_chunks(folder, path, field):
    """The field of every chunk group of the node in the save's HDF5 file, in order."""
    [file] = list(folder.glob("*.h5"))
    with h5py.File(file, "r") as f:
        groups = sorted(key for key in f.keys() if key.isdigit())
        return [np.asarray(f[f"/{g}{path}/{field}"][()]).ravel() for g in groups if f"{g}{path}/{field}" in f]


def csv_wave_chunks(folder, path, field):
    """The field's line of every chunk of a node of waves in the save's CSV
    files (chunk, timestamp, size, field name, values), in order."""
    stem = path.strip("/").replace("/", "_")
    rows = []
    for data in sorted(folder.glob(f"{stem}_0*.csv")):
        with open(data, newline="") as f:
            rows += [row for row in csv.reader(f, delimiter=";") if len(row) > 3 and row[3] == field]
    return [np.array([float(v) for v in row[4:4 + int(row[2])]]) for row in rows]


def same(saved, read):
    """The saved chunks hold the values of the read ones (texts of 6 digits in
    CSV files)."""
    assert len(saved) == len(read), (len(saved), len(read))
    for s, r in zip(saved, read):
        np.testing.assert_allclose(s, r, rtol=1e-5, atol=0, equal_nan=True)


@pytest.fixture
def kind(request, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    saves = tmp_path / "saves"
    saves.mkdir()
    made = KINDS[request.param](saves)
    made.saves = saves
    yield made
    made.stop()


ORDERS = ["save_then_read", "read_then_save", "save_after_end_without_read", "running_same_name",
          "running_new_name"]


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("kind", list(KINDS), indirect=True)
def test_a_save_writes_what_the_module_measured_whatever_the_order(kind, order):
    module = kind.module
    if order.startswith("running"):
        kind.run_on()
        name = module.getString("save/filename") if order == "running_same_name" else "other"
        module.save(name)
        wait_saved(module)
        assert not module.finished()
        read = read_chunks(module.read(True), kind.path, kind.field)
        saved = kind.saved(saved_folder(kind.saves, name))
        # Nothing recorded before the save was dropped: the save holds the first
        # chunks the read gives.
        assert saved and len(read) >= len(saved)
        same(saved[:1], read[:1])
        return
    kind.run_to_end()
    if order in ("save_then_read", "read_then_save"):
        read = save_and_read(kind, order)
    else:
        module.save("run")
        wait_saved(module)
        read = read_chunks(module.read(True), kind.path, kind.field)
    wait_saved(module)
    assert read, "the read gave no result"
    same(kind.saved(saved_folder(kind.saves, "run")), read)
    # A second read gives no more, and a save still writes what the first gave.
    module.read(True)
    module.save("again")
    wait_saved(module)
    same(kind.saved(saved_folder(kind.saves, "again")), read)


# ---- Saves asked for back to back --------------------------------------------------

BACK_TO_BACK = [("dataAcquisition", 0.0), ("dataAcquisition", 0.02), ("dataAcquisition", 0.05),
                ("dataAcquisition", "loop"), ("recorder", 0.0), ("recorder", "loop"), ("scope", 0.0),
                ("sweeper", 0.0), ("sweeper", "loop"), ("zoomFFT", 0.0)]


@pytest.mark.parametrize("kind,gap", BACK_TO_BACK, indirect=["kind"])
def test_saves_asked_for_back_to_back_each_write_their_folder(kind, gap):
    """save("a") then save("b") after `gap` seconds, or five saves in a loop, on a
    running module: each call writes a folder of its own under its own name,
    holding what the module held at that call (nothing is dropped meanwhile, so
    a later save starts with the chunks of an earlier one)."""
    module = kind.module
    kind.run_on()
    if gap == "loop":
        names = [f"loop{i}" for i in range(5)]
        for name in names:
            module.save(name)
    else:
        names = ["a", "b"]
        module.save("a")
        time.sleep(gap)
        module.save("b")
    # Several saves of some hundred grids each: under the sanitizers on a loaded
    # machine they take a while to write.
    wait_saved(module, 120.0)
    assert sorted(p.name for p in kind.saves.iterdir()) == sorted(f"{name}_000" for name in names)
    saved = [kind.saved(kind.saves / f"{name}_000") for name in names]
    for name, earlier, later in zip(names, saved, saved[1:]):
        assert earlier, f"{name} holds no chunk"
        assert len(later) >= len(earlier), name
        same(later[:1], earlier[:1])
    assert module.getString("save/filename") == names[-1]


# ---- Other formats -----------------------------------------------------------------


@pytest.fixture
def german(tmp_path_factory, monkeypatch):
    """A locale with a decimal comma and "." grouping, built into a folder of the
    test's own (LOCPATH) from the system's locale sources."""
    localedef = shutil.which("localedef")
    if localedef is None or not os.path.exists("/usr/share/i18n/locales/de_DE"):
        pytest.skip("no localedef or de_DE locale source (Debian package locales)")
    folder = tmp_path_factory.mktemp("locales")
    built = subprocess.run([localedef, "-i", "de_DE", "-f", "UTF-8", str(folder / "de_DE.UTF-8")],
                           capture_output=True)
    if not (folder / "de_DE.UTF-8").exists():
        pytest.skip(f"localedef failed: {built.stderr!r}")
    monkeypatch.setenv("LOCPATH", str(folder))
    return "de_DE.UTF-8"


def german_number(text):
    return float(text.replace(".", "").replace(",", "."))


@pytest.mark.parametrize("kind", ["recorder"], indirect=True)
def test_decimal_commas_under_a_comma_separator_keep_their_columns(kind, german):
    module = kind.module
    module.set("save/fileformat", 1)
    module.set("save/csvseparator", ",")
    module.set("save/csvlocale", german)
    kind.run_to_end()
    [frame, *_] = module.read(True)[kind.path]
    module.save("comma")
    wait_saved(module)
    folder = saved_folder(kind.saves, "comma")
    [data] = list(folder.glob("dev1_demods_0_sample_0*.csv"))
    with open(data, newline="") as f:
        rows = list(csv.reader(f, delimiter=","))
    assert rows[0] == ["chunk", "timestamp", "x", "y", "freq", "phase", "dio", "trigger", "auxin0", "auxin1"]
    assert all(len(row) == 10 for row in rows)
    first = [row for row in rows[1:] if row[0] == "0"]
    assert len(first) == np.size(frame["x"])
    np.testing.assert_allclose([german_number(row[2]) for row in first], np.ravel(frame["x"]), rtol=1e-5, atol=1e-12)
    [headers] = list(folder.glob("dev1_demods_0_sample_header_*.csv"))
    with open(headers, newline="") as f:
        assert {len(row) for row in csv.reader(f, delimiter=",")} == {36}


@pytest.mark.parametrize("kind", ["recorder"], indirect=True)
def test_a_mat_save_after_the_read_holds_what_the_read_gave(kind):
    module = kind.module
    module.set("save/fileformat", 0)
    kind.count = 1
    kind.run_to_end()
    [frame] = module.read(True)[kind.path]
    module.save("mat")
    wait_saved(module)
    folder = saved_folder(kind.saves, "mat")
    [file] = list(folder.glob("*.mat"))
    assert mat_doubles(file, "dev1", ["demods", "sample", 0, "x"]) == list(np.ravel(frame["x"]))


# ---- What a save that cannot write reports -------------------------------------------


@pytest.mark.parametrize("kind", ["dataAcquisition", "sweeper"], indirect=True)
def test_a_save_with_nothing_to_write_is_raised_by_the_next_call(kind):
    module = kind.module
    module.save("empty")
    with pytest.raises(errors.CoreError) as raised:
        wait_saved(module)
    assert str(raised.value) == f"Nothing was saved as '{kind.saves}/empty': there are no results to save."
    assert module.getInt("save/save") == 0
    assert not any(kind.saves.iterdir())


@pytest.mark.parametrize("make", ["impedanceModule", "deviceSettings"])
def test_kinds_without_module_saves_refuse_save(make, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    server = SimServer("--device", "dev1")
    try:
        daq = core.qzDAQServer(server.host, server.port, 6)
        module = getattr(daq, make)()
        with pytest.raises(errors.CoreError) as raised:
            module.save("run")
        assert "cannot save its results" in str(raised.value)
        module.clear()
    finally:
        server.stop()
