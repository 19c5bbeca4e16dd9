"""Saving a module's results from Python against the simulated data server, in
every file format and under save names that are no XML names, each file read
back by an independent reader: xml.etree for structure.xml, Python's csv
module, h5py, libmatio (through ctypes), and plain parsing of the ZView and SXM
texts. A save that fails is raised by the module's next call.

This runs on the test build of vorlix.core, whose module classes make a test
module kind with one demodulator sample and one impedance sample on a 1 x 1
grid per turn."""
import csv
import ctypes
import ctypes.util
import time
import xml.etree.ElementTree as ET

import h5py
import pytest

import vorlix.core as core
from vorlix.core import errors

DEMOD = "/dev1234/demods/0/sample"
IMPEDANCE = "/dev1234/imps/0/sample"
FORMATS = [(0, "mat"), (1, "csv"), (2, "zview"), (3, "sxm"), (4, "hdf5")]
# Save name, and the folder stem the names give (XML-escaped).
NAMES = [("my run", "my run"), ("2024-01-05", "2024-01-05"), ("x&y", "x&amp;y")]


@pytest.fixture(scope="module", autouse=True)
def home(tmp_path_factory):
    core._testsupport.set_home(str(tmp_path_factory.mktemp("home")))


def wait_saved(module, timeout=10.0):
    deadline = time.monotonic() + timeout
    while module.getInt("save/save") != 0:
        assert time.monotonic() < deadline, "save/save stays 1"
        time.sleep(0.01)


# ---- libmatio through ctypes --------------------------------------------------


class MatVar(ctypes.Structure):
    _fields_ = [("nbytes", ctypes.c_size_t), ("rank", ctypes.c_int), ("data_type", ctypes.c_int),
                ("data_size", ctypes.c_int), ("class_type", ctypes.c_int), ("isComplex", ctypes.c_int),
                ("isGlobal", ctypes.c_int), ("isLogical", ctypes.c_int), ("dims", ctypes.POINTER(ctypes.c_size_t)),
                ("name", ctypes.c_char_p), ("data", ctypes.c_void_p), ("mem_conserve", ctypes.c_int),
                ("compression", ctypes.c_int), ("internal", ctypes.c_void_p)]


MAT_C_CELL = 1
MAT_C_DOUBLE = 6
MAT_C_INT16 = 10
MAT_NUMBERS = {MAT_C_DOUBLE: ctypes.c_double, MAT_C_INT16: ctypes.c_int16}


def libmatio():
    name = ctypes.util.find_library("matio")
    if name is None:
        pytest.skip("libmatio is not installed")
    lib = ctypes.CDLL(name)
    lib.Mat_Open.restype = ctypes.c_void_p
    lib.Mat_Open.argtypes = [ctypes.c_char_p, ctypes.c_int]
    lib.Mat_VarRead.restype = ctypes.POINTER(MatVar)
    lib.Mat_VarRead.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    lib.Mat_VarGetStructFieldByName.restype = ctypes.POINTER(MatVar)
    lib.Mat_VarGetStructFieldByName.argtypes = [ctypes.POINTER(MatVar), ctypes.c_char_p, ctypes.c_size_t]
    lib.Mat_VarGetCell.restype = ctypes.POINTER(MatVar)
    lib.Mat_VarGetCell.argtypes = [ctypes.POINTER(MatVar), ctypes.c_int]
    lib.Mat_VarFree.argtypes = [ctypes.POINTER(MatVar)]
    lib.Mat_Close.argtypes = [ctypes.c_void_p]
    return lib


def mat_read(path, variable, fields, read):
    """Calls read(lib, var) on the variable at variable.field1.field2... of a MAT
    file as libmatio reads it and returns its result; an integer among the
    fields picks that element of a cell array."""
    lib = libmatio()
    mat = lib.Mat_Open(str(path).encode(), 0)
    assert mat, f"libmatio cannot open {path}"
    try:
        top = lib.Mat_VarRead(mat, variable.encode())
        assert top, f"no variable {variable}"
        try:
            var = top
            for field in fields:
                if isinstance(field, int):
                    var = lib.Mat_VarGetCell(var, field)
                    assert var, f"no cell {field}"
                    continue
                var = lib.Mat_VarGetStructFieldByName(var, field.encode(), 0)
                assert var, f"no field {field}"
            return read(lib, var)
        finally:
            lib.Mat_VarFree(top)
    finally:
        lib.Mat_Close(mat)


def mat_element_count(var):
    count = 1
    for k in range(var.contents.rank):
        count *= var.contents.dims[k]
    return count


def mat_numbers(var):
    """The numbers of a double or int16 variable, in the file's (column) order."""
    kind = MAT_NUMBERS.get(var.contents.class_type)
    assert kind is not None, f"class {var.contents.class_type} holds no numbers read here"
    return list((kind * mat_element_count(var)).from_address(var.contents.data))


def mat_doubles(path, variable, fields):
    """The double values at variable.field1.field2... of a MAT file, as libmatio
    reads them; an integer among the fields picks that element of a cell array."""

    def read(lib, var):
        assert var.contents.class_type == MAT_C_DOUBLE
        return mat_numbers(var)
    return mat_read(path, variable, fields, read)


def mat_cell_numbers(path, variable, fields, field):
    """The numbers of `field` in every element of the cell array at
    variable.field1.field2... that has the field, in order."""

    def read(lib, cells):
        assert cells.contents.class_type == MAT_C_CELL
        values = []
        for index in range(mat_element_count(cells)):
            element = lib.Mat_VarGetCell(cells, index)
            assert element, f"no cell {index}"
            var = lib.Mat_VarGetStructFieldByName(element, field.encode(), 0)
            if var:
                values.append(mat_numbers(var))
        return values
    return mat_read(path, variable, fields, read)


# ---- The readers of each format ------------------------------------------------


def check_mat(folder, stem):
    assert sorted(p.name for p in folder.iterdir()) == [f"{stem}_00000.mat"]
    path = folder / f"{stem}_00000.mat"
    assert mat_doubles(path, "dev1234", ["demods", "sample", "x"]) == [1.0]
    assert mat_doubles(path, "dev1234", ["imps", "sample", "frequency"]) == [1e5]


def check_csv(folder, stem):
    root = ET.parse(folder / "structure.xml").getroot()
    assert root.tag == "root"
    assert [child.tag for child in root][0] == "header"
    folders = [child for child in root if child.tag != "header"]
    assert len(folders) == 1
    keys = {}
    for node in folders[0]:
        files = (node.find("files").text or "").split()
        assert files, node.get("key")
        for name in files:
            assert (folder / name).is_file(), name
        keys[node.get("key")] = files
    assert sorted(keys) == [DEMOD, IMPEDANCE]
    with open(folder / keys[DEMOD][0], newline="") as f:
        rows = list(csv.reader(f, delimiter=";"))
    assert rows[0] == ["chunk", "timestamp", "x", "y", "freq", "phase", "dio", "trigger", "auxin0", "auxin1"]
    assert [float(v) for v in rows[1][2:6]] == [1.0, 2.0, 3.0, 4.0]
    with open(folder / keys[IMPEDANCE][0], newline="") as f:
        rows = list(csv.reader(f, delimiter=";"))
    assert rows[0][:4] == ["chunk", "timestamp", "realz", "imagz"]
    assert float(rows[1][4]) == 1e5


def check_zview(folder, stem):
    assert sorted(p.name for p in folder.iterdir()) == ["dev1234_imps_0_sample_00000.txt"]
    lines = (folder / "dev1234_imps_0_sample_00000.txt").read_text(encoding="latin-1").splitlines()
    assert lines[0] == "ZPLOT2 ASCII"
    data = lines[lines.index("End Comments") + 1:]
    assert len(data) == 1
    values = [float(v) for v in data[0].split("\t")]
    assert values[0] == 1e5 and values[4] == 1e3 and values[5] == -2e3


def check_sxm(folder, stem):
    assert sorted(p.name for p in folder.iterdir()) == ["dev1234_imps_0_sample_00000.sxm"]
    data = (folder / "dev1234_imps_0_sample_00000.sxm").read_bytes()
    end = data.index(b":SCANIT_END:\n") + len(b":SCANIT_END:\n")
    assert data[end:end + 2] == b"\x1a\x04"
    header = data[:end].decode("latin-1").split("\n")
    assert header[header.index(":SCAN_PIXELS:") + 1].split() == ["1", "1"]


def check_hdf5(folder, stem):
    assert sorted(p.name for p in folder.iterdir()) == [f"{stem}_00000.h5"]
    with h5py.File(folder / f"{stem}_00000.h5", "r") as f:
        assert list(f[f"/000{DEMOD}/x"][:]) == [1.0]
        assert list(f[f"/000{IMPEDANCE}/frequency"][:]) == [1e5]


CHECKS = {"mat": check_mat, "csv": check_csv, "zview": check_zview, "sxm": check_sxm, "hdf5": check_hdf5}


@pytest.mark.parametrize("name,stem", NAMES, ids=[n[0] for n in NAMES])
def test_every_format_writes_files_their_readers_open(daq, tmp_path, name, stem):
    module = daq.dataAcquisitionModule()
    module.set("save/directory", str(tmp_path))
    for index, (fileformat, kind) in enumerate(FORMATS):
        module.set("save/fileformat", fileformat)
        module.save(name)
        wait_saved(module)
        folder = tmp_path / f"{stem}_{index:03d}"
        assert folder.is_dir(), (kind, sorted(p.name for p in tmp_path.iterdir()))
        CHECKS[kind](folder, stem)


def test_a_failed_save_is_raised_at_the_modules_next_call(daq, tmp_path):
    # A folder below a regular file cannot be made, whoever runs the test.
    (tmp_path / "file").write_text("x")
    target = tmp_path / "file" / "saves"
    module = daq.dataAcquisitionModule()
    module.set("save/directory", str(target))
    module.save("run")
    deadline = time.monotonic() + 10
    with pytest.raises(errors.CoreError) as raised:
        while time.monotonic() < deadline:
            module.getInt("save/save")
            time.sleep(0.01)
    assert raised.value.code == 0x8011
    assert str(raised.value) == f"Could not create directory '{target}': Not a directory."
    # Raised once; save/save is back at 0 and the module works on.
    assert module.getInt("save/save") == 0
    module.set("save/directory", str(tmp_path / "good"))
    module.save("run")
    wait_saved(module)
    assert (tmp_path / "good" / "run_000").is_dir()
