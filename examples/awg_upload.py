#!/usr/bin/env python3
"""Compile a sequencer program with the AWG module, upload it to an AWG core and
print the status texts.

    PYTHONPATH=build/python /usr/bin/python3 examples/awg_upload.py [HOST PORT]

The program plays a generated Gaussian pulse and the wave "ramp" of
examples/waves/ramp.csv, which is copied into the module's wave folder
(DIRECTORY/awg/waves, here a temporary DIRECTORY). The module compiles for AWG
core 0 of the first device and uploads the image; the compiler's status text, the
upload's status and progress and the image's checksum are printed. Without HOST
and PORT it starts the simulated data server with a lock-in that has the AWG
option (--device dev1:VeskLI:AWG).
"""
import pathlib
import shutil
import sys
import tempfile

import vorlix.core

from simulated_server import data_server, first_progress, wait_until

PROGRAM = """\
wave pulse = gauss(256, 128, 32);
while (true) {
  playWave(pulse);
  playWave("ramp");
}
"""
SIMULATED_AWG = ("--device", "dev1:VeskLI:AWG")
ELF_STATUS = {0: "uploaded", 1: "upload failed", 2: "uploading"}


def text(module, path):
    value = module.getString(path)
    return value.decode() if isinstance(value, bytes) else value


def main(arguments):
    with data_server(arguments, *SIMULATED_AWG) as (host, port), tempfile.TemporaryDirectory() as folder:
        waves = pathlib.Path(folder) / "awg" / "waves"
        waves.mkdir(parents=True)
        shutil.copy(pathlib.Path(__file__).resolve().parent / "waves" / "ramp.csv", waves)

        daq = vorlix.core.qzDAQServer(host, port, 6)
        device = daq.getString("/qz/devices/connected").split(",")[0]
        print(f"Connected to {host}:{port}, compiling for AWG core 0 of {device}")
        awg = daq.awgModule()
        try:
            awg.set("directory", folder)
            awg.set("device", device)
            awg.set("index", 0)
            awg.set("compiler/upload", 1)  # upload as soon as the compile succeeded
            awg.execute()
            awg.set("compiler/sourcestring", PROGRAM)
            if not wait_until(lambda: awg.getInt("compiler/status") != -1):
                print("The compiler did not finish.")
                return 1
            status = awg.getInt("compiler/status")
            print(f"Compiler status {status}:")
            print("\n".join("  " + line for line in text(awg, "compiler/statusstring").splitlines()))
            if status == 1:
                return 1
            uploaded = wait_until(lambda: awg.getInt("elf/status") != 2 and awg.getDouble("progress") == 1.0)
            elf_status = awg.getInt("elf/status")
            print(f"Upload of {text(awg, 'elf/file')}: {ELF_STATUS.get(elf_status, elf_status)}, "
                  f"progress {first_progress(awg):.0%}, checksum 0x{awg.getInt('elf/checksum'):04X}")
            if not uploaded or elf_status != 0:
                return 1
        finally:
            awg.clear()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
