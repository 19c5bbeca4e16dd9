#!/usr/bin/env python3
"""Saves of module histories from Python, as a user's script makes them: a
module of vorlix.core, fed by the simulated data server, fills a history of
1000 entries; then the script saves it with save/fileformat HDF5 (4) and with
MAT (0), each save awaited until save/save reads 0 again, and the HDF5 seconds
are compared with the MAT seconds of the same history, folder and process.

Shapes (the history a module keeps, as users save it):
- daq_1x64, daq_16x64: data acquisition of one demodulator signal, grids of one
  row and of 16 rows of 64 columns;
- recorder: 256 demodulator samples per entry;
- scope: one record of 2048 float samples per entry.
The sweeper is not measured here: the simulated server takes some 25 ms a
sweep point, so a history of 1000 sweeps of 100 points would take most of an
hour to fill per interpreter (the save benchmark of src/save measures its
history). The zoom FFT and quantum analyzer modules are not measured here: their results
(spectra, result vectors) are of kinds HDF5 files do not hold, and their HDF5
saves fail with that reason.

Every shape runs under three allocator states (GLIBC_TUNABLES unset,
glibc.malloc.mmap_threshold=33554432, glibc.malloc.trim_threshold=2000000000;
a state is fixed when a process starts) and on two folders: "disk", below
$HOME/.cache on the file system that holds the user's home, where a user's
saves go, and "ram", a RAM disk (/dev/shm). Each case runs two fresh
interpreters that start their own server and fill the module's history: one
saves with HDF5 first (the cold HDF5 save), then a round not counted, then the
warm rounds, each saving with both formats (the order alternating); the other
saves with MAT first (the cold MAT save) and ends.

Figures per case, ratios as HDF5 seconds / MAT seconds (1 is as fast; the goal
is 10 at most): cold_vs_mat, warm_median_vs_mat and warm_worst_vs_mat (of the
rounds' ratios), and the seconds of the cold saves, of the median and worst
warm HDF5 saves and of the median and worst warm MAT saves. A save that fails,
or an HDF5 file that does not hold every entry, fails the case; the program
ends with status 1 naming every failed case.

    module_history_saves_benchmark.py [--filter REGEX] [--rounds N]

Runs with vorlix.core and h5py on PYTHONPATH and VORLIX_SIMSERVER naming the
simulated server (make bench's wrapper sets both).
"""
import argparse
import json
import math
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

HDF5, MAT = 4, 0
FORMATS = {"hdf5": HDF5, "mat": MAT}
HISTORY = 1000
ALLOCATOR_STATES = [("no_tunable", None),
                    ("mmap_threshold_32M", "glibc.malloc.mmap_threshold=33554432"),
                    ("trim_threshold_2G", "glibc.malloc.trim_threshold=2000000000")]
FOLDERS = ("disk", "ram")
# A child that takes longer than this has hung.
CHILD_LIMIT = 900.0

CLOCK = 210e6
SPACING = 1600  # ticks between two demodulator samples
RATE = CLOCK / SPACING
SAMPLE = "/dev1/demods/0/sample"


# ---- The shapes -----------------------------------------------------------------------
# Each shape names the server's start options, makes its module, fills the history
# and says how many entries the history then holds.


class Shape:
    server_options = ("--device", "dev1", "--demod-tone", "0.1,10", "--node", f"{SAMPLE[:-6]}rate={RATE!r}")
    entries = HISTORY

    def __init__(self, name):
        self.name = name

    def set_all(self, module, values):
        for path, value in values:
            module.set(path, value)


class DataAcquisition(Shape):
    def __init__(self, name, rows):
        super().__init__(name)
        self.rows = rows

    def make(self, daq):
        return daq.dataAcquisitionModule()

    def fill(self, module):
        # Continuous triggers: rows of 64 columns back to back, each from about
        # 65 samples.
        self.set_all(module, [("device", "dev1"), ("type", 0), ("grid/cols", 64),
                              ("grid/rows", self.rows), ("duration", 64.5 / RATE), ("count", HISTORY),
                              ("historylength", HISTORY), ("endless", 0)])
        module.subscribe(SAMPLE + ".x")
        module.execute()
        wait_finished(module)


class Recorder(Shape):
    def make(self, daq):
        return daq.record()

    def fill(self, module):
        # Continuous frames of 256 samples back to back, one entry each.
        self.set_all(module, [("device", "dev1"), ("buffersize", 0.2), ("0/type", 0), ("0/grid/mode", 1),
                              ("0/grid/cols", 256), ("0/duration", 256.5 / RATE), ("0/count", HISTORY),
                              ("historylength", HISTORY), ("endless", 0)])
        module.subscribe(SAMPLE)
        module.execute()
        wait_finished(module)


class Scope(Shape):
    server_options = ("--device", "dev1", "--scope-records", "--scope-format", "2", "--scope-length", "2048",
                      "--scope-shots", str(HISTORY))

    def make(self, daq):
        return daq.scopeModule()

    def fill(self, module):
        self.set_all(module, [("mode", 0), ("historylength", HISTORY)])
        module.execute()
        module.subscribe("/dev1/scopes/0/wave")
        wait_for(lambda: module.getInt("records") >= HISTORY, "the scope module did not get its records")
        module.finish()
        wait_finished(module)


SHAPES = {shape.name: shape for shape in (DataAcquisition("daq_1x64", 1), DataAcquisition("daq_16x64", 16),
                                           Recorder("recorder"), Scope("scope"))}


def wait_for(condition, failure, limit=CHILD_LIMIT):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError(failure)
        time.sleep(0.01)


def wait_finished(module):
    wait_for(module.finished, "the module did not finish")


# ---- A child: one fresh interpreter ------------------------------------------------------


def start_server(options):
    """The simulated server on an ephemeral loopback port, in the allocator's
    default state (it is not the process measured)."""
    environment = {key: value for key, value in os.environ.items() if key != "GLIBC_TUNABLES"}
    server = subprocess.Popen([os.environ["VORLIX_SIMSERVER"], "--port", "0", *options], stdout=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, text=True, env=environment)
    line = server.stdout.readline()
    if not line.startswith("listening on "):
        server.kill()
        raise RuntimeError(f"the simulated server did not start: {line!r}")
    return server, int(line.split()[2])


def timed_save(module, fileformat, name):
    """The seconds from the call that asks for the save until save/save reads 0,
    as a script awaits a save; a failed save is raised by the calls after it."""
    module.set("save/fileformat", fileformat)
    start = time.perf_counter()
    module.save(name)
    while module.getInt("save/save") != 0:
        time.sleep(0.001)
    seconds = time.perf_counter() - start
    # A failure written just before save/save dropped comes with the next call.
    module.getInt("save/save")
    return seconds


def saved_file(folder, name, suffix):
    [saved] = [p for p in Path(folder).iterdir() if p.is_dir() and p.name.startswith(name + "_")]
    files = [p for p in saved.rglob("*" + suffix) if p.stat().st_size > 0]
    if not files:
        raise RuntimeError(f"the save {name} wrote no {suffix} file: {sorted(p.name for p in saved.rglob('*'))}")
    return saved, files


def run_child(spec):
    """Fills the shape's history and saves: "cold:hdf5" saves with HDF5 first and
    then runs the rounds, "cold:mat" saves with MAT once. Prints a JSON line per
    save."""
    shape = SHAPES[spec["shape"]]
    folder = spec["folder"]
    server, port = start_server(shape.server_options)
    try:
        import vorlix.core as core

        daq = core.qzDAQServer("127.0.0.1", port, 6)
        module = shape.make(daq)
        module.set("save/directory", folder)
        start = time.perf_counter()
        shape.fill(module)
        print(json.dumps({"fill": time.perf_counter() - start}), flush=True)

        def save(writer, round_, keep=False):
            name = f"{writer}{round_}"
            seconds = timed_save(module, FORMATS[writer], name)
            saved, _ = saved_file(folder, name, "." + ("h5" if writer == "hdf5" else "mat"))
            if not keep:
                shutil.rmtree(saved)
            print(json.dumps({"writer": writer, "round": round_, "seconds": seconds}), flush=True)

        first = spec["mode"].split(":")[1]
        save(first, "cold", keep=True)
        if first == "hdf5":
            for round_ in range(spec["rounds"] + 1):
                order = ("hdf5", "mat") if round_ % 2 == 0 else ("mat", "hdf5")
                for writer in order:
                    save(writer, round_)
        module.clear()
    finally:
        server.terminate()
        server.wait(timeout=30)


# ---- The parent ----------------------------------------------------------------------------


def scratch_folder(medium):
    if medium == "ram":
        base = Path("/dev/shm") if Path("/dev/shm").is_dir() else Path(os.environ.get("TMPDIR", "/tmp"))
    else:
        home = os.environ.get("HOME")
        if not home:
            raise RuntimeError("HOME is not set: no folder on the disk of the user's home")
        base = Path(home) / ".cache"
    folder = base / f"vorlix-module-saves-bench-{os.getpid()}"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    return folder


def run_in_child(spec, tunables):
    environment = {key: value for key, value in os.environ.items() if key != "GLIBC_TUNABLES"}
    if tunables:
        environment["GLIBC_TUNABLES"] = tunables
    child = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", json.dumps(spec)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment,
                           timeout=CHILD_LIMIT)
    lines = [json.loads(line) for line in child.stdout.splitlines() if line.startswith("{")]
    if child.returncode != 0:
        raise RuntimeError(f"{spec['mode']} ended with status {child.returncode}: {child.stderr.strip()[-2000:]}")
    return lines


def hdf5_entries(folder):
    """The history entries (top-level groups "000", "001" ...) of the cold HDF5
    save, read back by h5py."""
    import h5py

    saved, [file] = saved_file(folder, "hdf5cold", ".h5")
    with h5py.File(file, "r") as f:
        return sum(1 for key in f.keys() if key.isdigit())


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def run_case(shape, state, tunables, medium, rounds):
    folder = scratch_folder(medium)
    try:
        spec = {"shape": shape.name, "folder": str(folder), "rounds": rounds}
        hdf5 = run_in_child(dict(spec, mode="cold:hdf5"), tunables)
        entries = hdf5_entries(folder)
        if entries != shape.entries:
            raise RuntimeError(f"the cold HDF5 save holds {entries} entries, not {shape.entries}")
        mat = run_in_child(dict(spec, mode="cold:mat"), tunables)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    saves = [line for line in hdf5 + mat if "writer" in line]
    cold = {line["writer"]: line["seconds"] for line in saves if line["round"] == "cold"}
    warm = {}
    for line in saves:
        if isinstance(line["round"], int) and line["round"] > 0:
            warm.setdefault(line["round"], {})[line["writer"]] = line["seconds"]
    ratios = [round_["hdf5"] / round_["mat"] for round_ in warm.values()]
    hdf5_warm = [round_["hdf5"] for round_ in warm.values()]
    mat_warm = [round_["mat"] for round_ in warm.values()]
    return {
        "cold_vs_mat": cold["hdf5"] / cold["mat"],
        "warm_median_vs_mat": median(ratios),
        "warm_worst_vs_mat": max(ratios),
        "hdf5_cold_s": cold["hdf5"],
        "mat_cold_s": cold["mat"],
        "hdf5_warm_median_s": median(hdf5_warm),
        "hdf5_warm_worst_s": max(hdf5_warm),
        "mat_warm_median_s": median(mat_warm),
        "mat_warm_worst_s": max(mat_warm),
        "fill_s": max(line["fill"] for line in hdf5 + mat if "fill" in line),
    }


def figure(value):
    return f"{value:.3g}" if math.isfinite(value) else str(value)


def main(arguments):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--filter", default="", help="runs the cases whose name this regular expression finds")
    parser.add_argument("--rounds", type=int, default=5, help="warm rounds counted per case")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    options = parser.parse_args(arguments)
    if options.child:
        run_child(json.loads(options.child))
        return 0
    for variable in ("VORLIX_SIMSERVER",):
        if not os.environ.get(variable):
            print(f"{variable} is not set", file=sys.stderr)
            return 2

    pattern = re.compile(options.filter)
    cases = [(shape, state, tunables, medium) for shape in SHAPES.values()
             for state, tunables in ALLOCATOR_STATES for medium in FOLDERS
             if pattern.search(f"{shape.name}/{state}/{medium}")]
    print(f"Module history saves from Python, {HISTORY} entries, {options.rounds} warm rounds; "
          f"disk: {Path(os.environ.get('HOME', '?')) / '.cache'}, ram: /dev/shm; "
          f"load average at start {os.getloadavg()[0]:.1f}", flush=True)
    failed = []
    for shape, state, tunables, medium in cases:
        name = f"PyHistorySave/{shape.name}/{state}/{medium}"
        try:
            figures = run_case(shape, state, tunables, medium, options.rounds)
        except (RuntimeError, subprocess.TimeoutExpired, OSError) as failure:
            failed.append(name)
            print(f"{name:<48} ERROR OCCURRED: '{failure}'", flush=True)
            continue
        print(f"{name:<48} " + " ".join(f"{key}={figure(value)}" for key, value in figures.items()), flush=True)
    if failed:
        print(f"{len(failed)} of {len(cases)} cases failed:", file=sys.stderr)
        for name in failed:
            print(f"  {name}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
