#!/usr/bin/env python3
"""Compile a sequencer program for an AWG core without any instrument and write
the ELF image that a device would load.

    PYTHONPATH=build/python /usr/bin/python3 examples/compile_ostinal.py examples/waves build/ramp.elf

The program plays a generated Gaussian pulse and the wave "ramp", which the
compiler reads from WAVEPATH/ramp.csv (one sample per line, between -1 and 1;
examples/waves holds one).
The image is written to OUTPUT; the compiler's messages are printed.
examples/qzapi_compile.c does the same through the C interface.
"""
import pathlib
import sys

import vorlix.core

PROGRAM = """\
wave pulse = gauss(256, 128, 32);
while (true) {
  playWave(pulse);
  playWave("ramp");
}
"""


def main(arguments):
    if len(arguments) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    wavepath, output = arguments
    elf, extra = vorlix.core.compile_ostinal(PROGRAM, "VESKLI", wavepath=wavepath)
    pathlib.Path(output).write_bytes(elf)
    print(f"wrote {len(elf)} bytes to {output} (the device takes at most {extra['maxelfsize']})")
    if extra["messages"]:
        print(extra["messages"])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
