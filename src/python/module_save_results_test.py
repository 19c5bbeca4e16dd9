"""What a module's save writes when a read brings nothing, against the
simulated data server: a save on read of a read that brings nothing writes
nothing and raises nothing in every format."""
import pytest

from conftest import dicts_with
from module_save_orders_test import SAMPLE, DataAcquisition, Kind, Scope, wait_saved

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
