"""The kinds that save, whose server connection is lost while they measure (the
simulated server is killed): what they measured before the loss stays readable
and saveable, whichever comes first of read and save and whether the save was
asked for just before the loss or after it. The loss reaches the caller once,
save/save never stays 1, and every file is read back by an independent reader
(h5py, libmatio, Python's csv module) and holds what the read gave. The first
save after the loss writes the file and raises the loss. A module that measured
nothing before the loss says so when asked to save.

This runs on the test build of vorlix.core with the library's own module kinds
put back, so that a test can wait for the loss without raising it."""
import csv

import numpy as np
import pytest

from conftest import eventually
from module_save_orders_test import (  # noqa: F401 (kind is a fixture)
    DataAcquisition, Recorder, Scope, Sweeper, csv_wave_chunks, hdf5_chunks, kind, read_chunks, save_and_read,
    saved_folder, same, wait_saved)
from module_saving_test import mat_cell_numbers, mat_doubles

import vorlix.core as core
from vorlix.core import errors

core._testsupport.use_library_module_kinds()


def lose_connection(kind):
    """Kills the server and waits until the module's thread has ended by it:
    the next module call raises the loss, once; returns it."""
    kind.server.stop()
    raised = []

    def ended():
        try:
            kind.module.finished()
        except errors.CoreError as error:
            raised.append(error)
            return True
        return False

    assert eventually(ended, 30.0), "the module did not notice the loss"
    return raised[0]


def lose_connection_unraised(kind):
    """Kills the server and waits until the module's thread has handed the loss
    over, without a module call that would raise it."""
    kind.server.stop()
    assert eventually(lambda: core._testsupport.pending_module_failures(kind.daq) == 1, 30.0), \
        "the module did not notice the loss"


ORDERS = ["save_just_before", "save_after", "save_then_read", "read_then_save"]


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("kind", ["dataAcquisition", "recorder", "scope", "sweeper"], indirect=True)
def test_what_was_measured_before_the_loss_is_read_and_saved(kind, order):
    module = kind.module
    kind.run_on()
    if order == "save_just_before":
        module.save("run")
    loss = lose_connection(kind)
    if order == "save_after":
        module.save("run")
    elif order in ("save_then_read", "read_then_save"):
        read = save_and_read(kind, order)
    if order == "save_just_before":
        # The save thread may still be writing the save when the loss is raised:
        # save/save reads 1 until it is written, as a user polling it sees.
        wait_saved(module, 120.0)
    else:
        # Without a module thread the call that asks for the save writes it.
        assert module.getInt("save/save") == 0
    if order in ("save_just_before", "save_after"):
        read = read_chunks(module.read(True), kind.path, kind.field)
    assert read, "the read after the loss gave nothing"
    saved = kind.saved(saved_folder(kind.saves, "run"))
    if order == "save_just_before":
        # The save took what there was when it was asked for; the loop may have
        # added more before the loss, and filled in the points of the chunk it
        # was measuring then (NaN in the save).
        assert 0 < len(saved) <= len(read)
        same(saved[:-1], read[:len(saved) - 1])
        last, later = saved[-1], read[len(saved) - 1]
        measured = ~np.isnan(last)
        np.testing.assert_allclose(last[measured], later[:len(last)][measured], rtol=1e-5, atol=0)
    else:
        same(saved, read)
    # The loss was raised once (no call since raised it again); a second read
    # gives no more, and a save still writes what the first gave.
    assert loss.args[1] != 0
    module.read(True)
    module.save("again")
    assert module.getInt("save/save") == 0
    same(kind.saved(saved_folder(kind.saves, "again")), read)


@pytest.mark.parametrize("fileformat", ["mat", "csv"])
@pytest.mark.parametrize("kind", ["recorder"], indirect=True)
def test_a_save_after_the_loss_writes_every_format(kind, fileformat):
    module = kind.module
    module.set("save/fileformat", {"mat": 0, "csv": 1}[fileformat])
    kind.run_on()
    lose_connection(kind)
    frames = module.read(True)[kind.path]
    module.save("lost")
    assert module.getInt("save/save") == 0
    folder = saved_folder(kind.saves, "lost")
    if fileformat == "mat":
        [file] = list(folder.glob("*.mat"))
        for index in (0, len(frames) - 1):
            assert mat_doubles(file, "dev1", ["demods", "sample", index, "x"]) == list(np.ravel(frames[index]["x"]))
    else:
        [data] = list(folder.glob("dev1_demods_0_sample_0*.csv"))
        with open(data, newline="") as f:
            rows = list(csv.reader(f, delimiter=";"))
        assert rows[0][:3] == ["chunk", "timestamp", "x"]
        chunks = sorted({int(row[0]) for row in rows[1:]})
        assert len(chunks) == len(frames)
        first = [float(row[2]) for row in rows[1:] if row[0] == str(chunks[0])]
        np.testing.assert_allclose(first, np.ravel(frames[0]["x"]), rtol=1e-5, atol=1e-12)


# ---- The first save after the loss ---------------------------------------------------
# Each format's reader gives the kind's field of every chunk of its result node in
# the save's folder, in order.

MAT, CSV, HDF5 = 0, 1, 4


def mat_chunks(kind, folder):
    """libmatio: the node is a cell array at the path's levels without their
    indices (a dot as an underscore), a chunk per cell."""
    [file] = list(folder.glob("*.mat"))
    variable, *levels = [level for level in kind.path.replace(".", "_").strip("/").split("/") if not level.isdigit()]
    return [np.array(values) for values in mat_cell_numbers(file, variable, levels, kind.field)]


def csv_rows(kind, folder):
    """The header and the lines of the node's data files, in order."""
    stem = kind.path.strip("/").replace("/", "_").replace(".", "_")
    header, rows = None, []
    for data in sorted(folder.glob(f"{stem}_0*.csv")):
        with open(data, newline="") as f:
            header, *lines = list(csv.reader(f, delimiter=";"))
        rows += lines
    assert header, f"no data file of {stem} in {sorted(p.name for p in folder.iterdir())}"
    return header, rows


def csv_sample_chunks(kind, folder):
    """A sample per line: the field's column, gathered by chunk number."""
    header, rows = csv_rows(kind, folder)
    column = header.index(kind.field)
    chunks = {}
    for row in rows:
        chunks.setdefault(int(row[0]), []).append(float(row[column]))
    return [np.array(chunks[number]) for number in sorted(chunks)]


def csv_record_chunks(kind, folder):
    """A scope record per line: its settings, then samplecount values from the
    field's column on."""
    header, rows = csv_rows(kind, folder)
    first, count = header.index(kind.field), header.index("samplecount")
    return [np.array([float(v) for v in row[first:first + int(row[count])]]) for row in rows]


CSV_LAYOUTS = {DataAcquisition: csv_sample_chunks, Recorder: csv_sample_chunks, Scope: csv_record_chunks,
               Sweeper: lambda kind, folder: csv_wave_chunks(folder, kind.path, kind.field)}
FORMATS = {"hdf5": (HDF5, lambda kind, folder: hdf5_chunks(folder, kind.path, kind.field)),
           "mat": (MAT, mat_chunks),
           "csv": (CSV, lambda kind, folder: CSV_LAYOUTS[type(kind)](kind, folder))}


# How the first save after the loss is asked for: save(), or save/save set to 1
# (save/filename set before the loss).
CALLS = [("save", "hdf5"), ("save", "mat"), ("save", "csv"), ("parameter", "hdf5")]


@pytest.mark.parametrize("call,fileformat", CALLS, ids=[f"{c}-{f}" for c, f in CALLS])
@pytest.mark.parametrize("kind", ["dataAcquisition", "recorder", "scope", "sweeper"], indirect=True)
def test_the_first_save_after_the_loss_writes_what_was_measured_and_raises_the_loss(kind, call, fileformat):
    number, saved = FORMATS[fileformat]
    module = kind.module
    module.set("save/fileformat", number)
    module.set("save/filename", "first")
    kind.run_on()
    lose_connection_unraised(kind)
    with pytest.raises(errors.CoreError) as raised:
        if call == "save":
            module.save("first")
        else:
            module.set("save/save", 1)
    assert str(raised.value).startswith("Connection lost."), str(raised.value)
    # Raised once, and the file is written already.
    assert module.getInt("save/save") == 0
    read = read_chunks(module.read(True), kind.path, kind.field)
    assert read, "the read after the loss gave nothing"
    same(saved(kind, saved_folder(kind.saves, "first")), read)
    # With the loss raised, a save writes the same and raises nothing.
    module.save("again")
    same(saved(kind, saved_folder(kind.saves, "again")), read)


@pytest.mark.parametrize("loss", ["raised_before", "raised_by_the_save"])
@pytest.mark.parametrize("kind", ["dataAcquisition", "recorder"], indirect=True)
def test_after_a_loss_before_any_result_a_save_says_there_is_nothing(kind, loss):
    module = kind.module
    kind.configure(endless=True)
    # The settings are applied before the loss (a change action of one applied
    # after it would fail on the lost connection, and say so).
    module.getInt("save/save")
    nothing = f"Nothing was saved as '{kind.saves}/empty': there are no results to save."
    if loss == "raised_before":
        lose_connection(kind)
        module.save("empty")
    else:
        lose_connection_unraised(kind)
        with pytest.raises(errors.CoreError) as raised:
            module.save("empty")
        assert str(raised.value).startswith("Connection lost."), str(raised.value)
        # What a save's write reports comes with the call after it: the second
        # save raises what the first found, and leaves its own for the next call.
        with pytest.raises(errors.CoreError) as raised:
            module.save("empty")
        assert str(raised.value) == nothing
    with pytest.raises(errors.CoreError) as raised:
        module.getInt("save/save")
    assert str(raised.value) == nothing
    assert module.getInt("save/save") == 0
    assert not any(kind.saves.iterdir())
