"""What a module's save writes when a read brings nothing or the file format
holds only some of the results, against the simulated data server: a save on
read of a read that brings nothing writes nothing and raises nothing in every
format; an HDF5 save of results that HDF5 files do not hold (zoom FFT spectra,
quantum analyzer vectors) fails with the reason and the formats that hold
them; a save of results of which HDF5 holds some writes those (read back with
h5py) and logs the others once."""
import h5py
import numpy as np
import pytest

from conftest import SimServer, dicts_with, eventually
from module_save_orders_test import SAMPLE, DataAcquisition, Kind, Recorder, Scope, ZoomFFT, saved_folder, wait_saved

import vorlix.core as core
from vorlix.core import errors

MAT, CSV, HDF5 = 0, 1, 4
RESULT = "/dev4/qas/0/result/data/0/wave"


class QuantumAnalyzer(Kind):
    server_options = ("--device", "dev4:DorvanQA2")
    path = RESULT
    field = "vector"

    def make(self):
        return self.daq.quantumAnalyzerModule()

    def configure(self, endless):
        pass

    def start(self):
        self.module.execute()
        self.module.subscribe(self.path)


# ---- A save on read of a read that brings nothing ------------------------------------
# Each case leaves its module where a read brings nothing new.


def qa_without_vectors(kind):
    kind.start()


def daq_before_its_first_grid(kind):
    # An edge the demodulator's tone never reaches: no grid ever completes.
    for name, value in (("grid/cols", 64), ("duration", 0.01), ("triggernode", SAMPLE + ".x"), ("type", 1),
                        ("edge", 1), ("level", 100.0), ("hysteresis", 0.01), ("endless", 1)):
        kind.module.set(name, value)
    kind.start()


def scope_after_its_record_was_read(kind):
    kind.run_on()
    assert dicts_with(kind.module.read(True), "wave"), "the record was not read"


EMPTY_READS = {"quantumAnalyzer": (QuantumAnalyzer, qa_without_vectors),
               "dataAcquisition": (DataAcquisition, daq_before_its_first_grid),
               "scope": (Scope, scope_after_its_record_was_read)}


@pytest.fixture
def made(tmp_path, monkeypatch):
    """Makes a kind with its server and module, saving below tmp_path/saves."""
    monkeypatch.setenv("HOME", str(tmp_path))
    saves = tmp_path / "saves"
    saves.mkdir()
    kinds = []

    def make(cls):
        kinds.append(cls(saves))
        kinds[-1].saves = saves
        return kinds[-1]
    yield make
    for kind in kinds:
        kind.stop()


@pytest.mark.parametrize("fileformat", [MAT, CSV, HDF5], ids=["mat", "csv", "hdf5"])
@pytest.mark.parametrize("case", list(EMPTY_READS))
def test_a_save_on_a_read_that_brings_nothing_writes_nothing_and_raises_nothing(made, case, fileformat):
    cls, prepare = EMPTY_READS[case]
    kind = made(cls)
    module = kind.module
    module.set("save/fileformat", fileformat)
    prepare(kind)
    module.set("save/saveonread", 1)
    for _ in range(3):
        assert not dicts_with(module.read(True), "wave", "vector", "value"), "the read brought something"
    # A save that failed would be raised by the calls after it was written.
    wait_saved(module)
    module.read(True)
    assert module.getInt("save/save") == 0
    assert not any(kind.saves.iterdir()), sorted(p.name for p in kind.saves.rglob("*"))


# ---- HDF5 saves of results that HDF5 files do not hold -------------------------------


def qa_with_a_vector(kind):
    kind.start()
    kind.daq.setVector(RESULT, np.array([1 + 0j, 2 + 0j]))
    assert eventually(lambda: dicts_with(kind.module.read(True), "vector"), 30.0), "no vector was read"


def zoom_fft_run_to_end(kind):
    kind.run_to_end()


@pytest.mark.parametrize("cls, prepare", [(QuantumAnalyzer, qa_with_a_vector), (ZoomFFT, zoom_fft_run_to_end)],
                         ids=["quantumAnalyzer", "zoomFFT"])
def test_an_hdf5_save_of_results_hdf5_does_not_hold_fails_and_names_the_formats_that_do(made, cls, prepare):
    kind = made(cls)
    module = kind.module
    prepare(kind)
    module.set("save/fileformat", HDF5)
    module.save("results")
    with pytest.raises(errors.CoreError) as raised:
        wait_saved(module)
    assert str(raised.value) == (f"Nothing was saved as '{kind.saves}/results': no result is of a kind the HDF5 "
                                 "format stores. The MAT and CSV formats store them.")
    assert module.getInt("save/save") == 0
    assert not any(kind.saves.iterdir())
    # The formats named hold them.
    for fileformat in (MAT, CSV):
        module.set("save/fileformat", fileformat)
        module.save("results")
        wait_saved(module)
    assert len([p for p in kind.saves.iterdir() if any(p.iterdir())]) == 2


# ---- Results of which HDF5 files hold some ---------------------------------------------

AUXIN = "/dev1/auxins/0/sample"


class RecorderWithAuxInputs(Recorder):
    server_options = Recorder.server_options + ("--auxin-rate", "1000")
    count = 1

    def start(self):
        self.module.subscribe(self.path)
        self.module.subscribe(AUXIN)
        self.module.execute()


def test_an_hdf5_save_writes_the_results_it_holds_and_logs_the_others_once(made, tmp_path):
    kind = made(RecorderWithAuxInputs)
    module = kind.module
    logs = tmp_path / "logs"
    logs.mkdir()
    kind.daq.setDebugLogpath(str(logs))
    kind.daq.setDebugLevelFile(2)
    kind.run_to_end()
    read = module.read(True)
    [frame] = read[SAMPLE]
    assert read[AUXIN], "no auxiliary inputs were recorded"
    module.save("mixed")
    wait_saved(module)
    folder = saved_folder(kind.saves, "mixed")
    [file] = list(folder.glob("*.h5"))
    with h5py.File(file, "r") as f:
        [group] = [key for key in f.keys() if key.isdigit()]
        assert list(f[group]["dev1"].keys()) == ["demods"]
        np.testing.assert_allclose(f[f"/{group}{SAMPLE}/x"][()], np.ravel(frame["x"]), rtol=1e-12)
    target = kind.saves / "mixed"
    logged = "".join(p.read_text() for p in logs.rglob("*.log"))
    assert logged.count(f"The save as '{target}' leaves out {AUXIN}: it is of a kind the HDF5 format does not store. "
                        "The MAT and CSV formats store them.") == 1, logged[-2000:]
