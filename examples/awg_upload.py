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
option (--device dev1:VeskLI:AWG). A device without AWG cores (such as the
lock-in of a simulated server started alone) is named and nothing is compiled.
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
# Where core 0 lies below a device, by kind of instrument; each has an enable node.
AWG_CORE_ZERO = ("awgs/0", "sgchannels/0/awg", "qachannels/0/generator")
ELF_STATUS = {0: "uploaded", 1: "upload failed", 2: "uploading"}


def text(module, path):
    value = module.getString(path)
    return value.decode() if isinstance(value, bytes) else value


def has_awg_core(daq, device):
    """Whether the device has AWG core 0 (its enable node) in any of its kinds."""
    return any("enable" in (name.lower() for name in daq.listNodes(f"/{device}/{core}", 0))
               for core in AWG_CORE_ZERO)


def main(arguments):
    with data_server(arguments, *SIMULATED_AWG) as (host, port), tempfile.TemporaryDirectory() as folder:
        waves = pathlib.Path(folder) / "awg" / "waves"
        waves.mkdir(parents=True)
        shutil.copy(pathlib.Path(__file__).resolve().parent / "waves" / "ramp.csv", waves)

        daq = vorlix.core.qzDAQServer(host, port, 6)
        device = daq.getString("/qz/devices/connected").split(",")[0]
        if not has_awg_core(daq, device):
            print(f"Device {device} at {host}:{port} has no AWG cores (no /{device}/awgs/0/enable or the like): "
                  f"there is nothing to compile for or upload to.")
            print(f"The simulated data server has a lock-in with AWG cores when started with "
                  f"{' '.join(SIMULATED_AWG)}.")
            return 1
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
