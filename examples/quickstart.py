#!/usr/bin/env python3
"""A first vorlix program: connect to a data server, set and read a few nodes,
record one second of demodulator samples and tell what arrived, then record
the same stream with the data acquisition module, save it as an HDF5 file and
print what h5py reads back.

    PYTHONPATH=build/python /usr/bin/python3 examples/quickstart.py [HOST PORT]

Without HOST and PORT it starts the simulated data server of the build tree (the
program named by the environment variable VORLIX_SIMSERVER, else
build/tools/simserver/vorlix-simserver) on a free loopback port and stops it at the end.
"""
import pathlib
import sys
import tempfile

import h5py

import numpy as np

import vorlix.core

from simulated_server import data_server, wait_until


def main(arguments):
    with data_server(arguments) as (host, port):
        daq = vorlix.core.qzDAQServer(host, port, 6)
        device = daq.getString("/qz/devices/connected").split(",")[0]
        print(f"Connected to {host}:{port} (data server {daq.getString('/qz/about/version')}), device {device}")

        # Two settings in one transaction, then read back.
        daq.set([(f"/{device}/oscs/0/freq", 1.25e6), (f"/{device}/demods/0/enable", 1)])
        print(f"Oscillator 0: {daq.getDouble(f'/{device}/oscs/0/freq'):.0f} Hz, "
              f"demodulator 0 enabled: {daq.getInt(f'/{device}/demods/0/enable')}")

        # Record one second of the demodulator's samples.
        path = f"/{device}/demods/0/sample"
        daq.sync()
        daq.subscribe(path)
        data = daq.poll(1.0, 500, flat=True).get(path)
        daq.unsubscribe(path)
        if not data or len(data["timestamp"]) < 2:
            print("No demodulator samples arrived.")
            return 1

        clockbase = daq.getDouble("/qz/clockbase")
        timestamps = data["timestamp"]
        seconds = float(timestamps[-1] - timestamps[0]) / clockbase
        amplitude = np.abs(data["x"] + 1j * data["y"])
        print(f"Received {len(timestamps)} samples over {seconds:.3f} s "
              f"({(len(timestamps) - 1) / seconds:.1f} samples/s), mean amplitude {amplitude.mean():.3e} V, "
              f"sample loss: {'yes' if data['time']['dataloss'] else 'none'}")

        # The same stream through the data acquisition module: one grid of
        # consecutive samples, saved as HDF5 and read back.
        if not record_grid(daq, device, path):
            print("The data acquisition module saved nothing.")
            return 1
        return 0


def record_grid(daq, device, path):
    """Records one continuous grid of the demodulator's x with the data
    acquisition module, saves it as an HDF5 file and prints what h5py reads."""
    module = daq.dataAcquisitionModule()
    try:
        module.set("device", device)
        module.set("type", 0)  # continuous: consecutive frames, no trigger
        module.set("count", 1)
        module.subscribe(f"{path}.x")
        module.execute()
        if not wait_until(module.finished, 30):
            return False
        with tempfile.TemporaryDirectory() as folder:
            module.set("save/fileformat", 4)  # 4: HDF5
            module.set("save/directory", folder)
            module.set("save/save", 1)
            if not wait_until(lambda: module.getInt("save/save") == 0, 30):
                return False
            files = sorted(pathlib.Path(folder).rglob("*.h5"))
            if not files:
                return False
            print(f"Data acquisition grid saved as {files[0].name}, read back with h5py:")
            with h5py.File(files[0], "r") as f:
                def show(name, item):
                    if isinstance(item, h5py.Dataset) and item.dtype.names is None and item.size > 0:
                        print(f"  {name}: shape {item.shape}, first values {item[()].ravel()[:3]}")
                f.visititems(show)
        return True
    finally:
        module.clear()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
