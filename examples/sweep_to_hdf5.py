#!/usr/bin/env python3
"""Sweep a frequency with the sweeper module, save the result as an HDF5 file and
read it back.

    PYTHONPATH=build/python /usr/bin/python3 examples/sweep_to_hdf5.py [HOST PORT]

Sweeps oscillator 0 of the first device from 1 kHz to 100 kHz in 20 steps spaced
logarithmically while demodulator 0 measures, showing the sweeper's progress. The
result is saved with save/fileformat 4 (HDF5) below the current folder and read
back with h5py. Where matplotlib is installed, sweep.png in the current folder
shows the amplitude over frequency. Without HOST and PORT it uses the simulated
data server of the build tree (simulated_server.py).
"""
import pathlib
import sys

import h5py
import numpy as np

import vorlix.core

from simulated_server import data_server, plot_to_png, wait_until, wait_with_progress

POINTS = 20


def save_as_hdf5(sweep, folder):
    """Saves what the sweeper holds as HDF5 below folder; the file written, or
    None when none appeared in time."""
    before = set(folder.rglob("*.h5"))
    sweep.set("save/fileformat", 4)  # 4: HDF5
    sweep.set("save/directory", str(folder))
    sweep.set("save/filename", "sweep")
    sweep.set("save/save", 1)
    if not wait_until(lambda: sweep.getInt("save/save") == 0, 30):
        return None
    written = sorted(set(folder.rglob("*.h5")) - before)
    return written[0] if written else None


def main(arguments):
    with data_server(arguments) as (host, port):
        daq = vorlix.core.qzDAQServer(host, port, 6)
        device = daq.getString("/qz/devices/connected").split(",")[0]
        sample = f"/{device}/demods/0/sample"
        daq.setInt(f"/{device}/demods/0/enable", 1)
        print(f"Connected to {host}:{port}, sweeping oscillator 0 of {device}")

        sweep = daq.sweep()
        try:
            sweep.set("device", device)
            sweep.set("gridnode", "oscs/0/freq")
            sweep.set("start", 1e3)
            sweep.set("stop", 1e5)
            sweep.set("samplecount", POINTS)
            sweep.set("xmapping", 1)  # 1: logarithmic
            sweep.subscribe(sample)
            sweep.execute()
            if not wait_with_progress(sweep, "Sweep"):
                print("The sweep did not finish.")
                return 1
            # Saved first: reading hands the result over and leaves none to save.
            folder = pathlib.Path.cwd()
            path = save_as_hdf5(sweep, folder)
            if path is None:
                print("The sweeper saved no HDF5 file.")
                return 1
            # One list of waves per loop of the sweep, one wave per signal.
            loops = sweep.read(True).get(sample)
            if not loops or not loops[-1]:
                print("The sweeper returned no result.")
                return 1
            wave = loops[-1][-1]
            frequency, amplitude = np.asarray(wave["grid"]), np.asarray(wave["r"])
            print(f"Measured {len(frequency)} points from {frequency[0]:.0f} Hz to {frequency[-1]:.0f} Hz, "
                  f"amplitude {amplitude.min():.3e} V to {amplitude.max():.3e} V")
            print(f"Saved as {path.relative_to(folder)}, read back with h5py:")
            with h5py.File(path, "r") as f:
                found = {name: item[()] for name, item in datasets(f)}
            grids = [name for name in found if name.endswith("/grid")]
            if not grids:
                print("The file holds no sweep.")
                return 1
            group = grids[-1][:-len("/grid")]
            print(f"  {group}: {sum(name.startswith(group + '/') for name in found)} datasets")
            for name in ("grid", "r", "phase"):
                values = np.ravel(found.get(f"{group}/{name}", []))
                print(f"  {group}/{name}: {len(values)} values, first {values[:3]}")
            if not (np.allclose(np.ravel(found[f"{group}/grid"]), frequency)
                    and np.allclose(np.ravel(found[f"{group}/r"]), amplitude)):
                print("The file does not hold what the sweeper returned.")
                return 1
            print("The file holds the swept frequencies and amplitudes that read() returned.")

            def draw(axes):
                axes.loglog(frequency, amplitude, marker="o")
                axes.set_xlabel("frequency (Hz)")
                axes.set_ylabel("demodulator amplitude R (V)")
                axes.set_title(f"{device}: sweep of oscillator 0")
            if plot_to_png("sweep.png", draw):
                print("Plot written to sweep.png")
        finally:
            sweep.clear()
    return 0


def datasets(group):
    """(path, dataset) of every dataset below the group."""
    found = []
    group.visititems(lambda name, item: found.append((name, item)) if isinstance(item, h5py.Dataset) else None)
    return found


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
