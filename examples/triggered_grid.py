#!/usr/bin/env python3
"""Record a triggered grid with the data acquisition module and print the trigger
time of each row.

    PYTHONPATH=build/python /usr/bin/python3 examples/triggered_grid.py [HOST PORT]

Each row of the grid is the x component of demodulator 0 around one rising edge of
trigger input 1 (a hardware trigger on the sample's trigger field), one column
per sample, 25 of them before the trigger. The simulated data server started without HOST and
PORT marks every 1000th demodulator sample with that trigger. Shows the module's
progress, then prints each row's trigger time (the timestamp of the trigger's
column) and the time since the row before. Where matplotlib is installed,
triggered_grid.png in the current folder shows the rows.

With HOST and PORT the triggers must come from the instrument: an instrument
with nothing wired to trigger input 1, like a simulated data server started
alone (vorlix-simserver --port 0), gives none, and the example ends after 60 s
(VORLIX_EXAMPLE_WAIT seconds when set) saying that no trigger arrived. The
simulated server gives these triggers when started with
--trigger-every 1000,4 (every 1000th sample carries trigger input 1).
"""
import sys

import numpy as np

import vorlix.core

from simulated_server import data_server, first_progress, plot_to_png, wait_limit, wait_with_progress

ROWS = 4
COLUMNS = 256
BEFORE = 25  # of the columns before the trigger
# The simulated server's trigger marks: every 1000th sample carries bit 4, which
# the trigger field of a sample reads as trigger input 1.
SIMULATED_MARKS = ("--trigger-every", "1000,4")


def main(arguments):
    with data_server(arguments, *SIMULATED_MARKS) as (host, port):
        daq = vorlix.core.qzDAQServer(host, port, 6)
        device = daq.getString("/qz/devices/connected").split(",")[0]
        sample = f"/{device}/demods/0/sample"
        daq.setInt(f"/{device}/demods/0/enable", 1)
        clockbase = daq.getDouble("/qz/clockbase")
        # One column per sample: a row lasts COLUMNS samples, BEFORE of them
        # before the trigger.
        rate = daq.getDouble(f"/{device}/demods/0/rate")
        print(f"Connected to {host}:{port}, recording {ROWS} triggered rows of {sample}.x")

        module = daq.dataAcquisitionModule()
        try:
            for path, value in (("device", device), ("triggernode", f"{sample}.trigin1"),
                                ("type", 6),  # 6: hardware trigger
                                ("edge", 1),  # 1: rising
                                ("grid/mode", 4),  # 4: exact, one column per sample
                                ("grid/rows", ROWS), ("grid/cols", COLUMNS), ("duration", COLUMNS / rate),
                                ("delay", -BEFORE / rate), ("holdoff/time", 0.0), ("count", 1)):
                module.set(path, value)
            module.subscribe(f"{sample}.x")
            module.execute()
            trigger = f"trigger input 1 ({sample}.trigin1)"
            limit = wait_limit()
            print(f"Waiting up to {limit:g} s for {ROWS} rising edges of {trigger}, one per row")
            if not wait_with_progress(module, "Acquisition", limit):
                triggered = round(first_progress(module) * ROWS)
                if triggered == 0:
                    print(f"The acquisition did not finish: no trigger arrived on {trigger} within {limit:g} s.")
                    print(f"The simulated data server gives these triggers when started with "
                          f"{' '.join(SIMULATED_MARKS)}.")
                else:
                    print(f"The acquisition did not finish: {triggered} of {ROWS} rows were triggered "
                          f"within {limit:g} s.")
                return 1
            grids = module.read(True).get(f"{sample}.x")
            if not grids:
                print("The module recorded no grid.")
                return 1
            grid = grids[-1]
            values = np.asarray(grid["value"])
            timestamps = np.asarray(grid["timestamp"])
            rows, columns = values.shape
            # The trigger lies the delay after the row's start.
            delay = module.getDouble("delay")
            duration = module.getDouble("duration")
            column = min(columns - 1, max(0, round(-delay / duration * columns)))
            print(f"Grid of {rows} rows and {columns} columns, {duration * 1e3:.1f} ms per row, "
                  f"trigger at column {column}")
            previous = None
            for row in range(rows):
                trigger = int(timestamps[row][column])
                since = "" if previous is None else f", {(trigger - previous) / clockbase * 1e3:.3f} ms after the last"
                print(f"  row {row}: trigger at timestamp {trigger} ({trigger / clockbase:.6f} s){since}")
                previous = trigger

            def draw(axes):
                seconds = (np.arange(columns) - column) * duration / columns * 1e3
                for row in range(rows):
                    axes.plot(seconds, values[row], label=f"row {row}")
                axes.axvline(0, color="grey", linestyle=":")
                axes.set_xlabel("time from the trigger (ms)")
                axes.set_ylabel("demodulator x (V)")
                axes.legend()
            if plot_to_png("triggered_grid.png", draw):
                print("Plot written to triggered_grid.png")
        finally:
            module.clear()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
