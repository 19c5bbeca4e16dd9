#!/usr/bin/env python3
"""Runs the two compile examples (Python and C) on the wave folder shipped beside
them (examples/waves, as the README runs them) and checks the images they write:
pyelftools reads both, finds the sections in the order a device expects with the
ramp's wave section first, and both images are equal byte for byte.

    check_compile_examples.py PYTHON_EXAMPLE C_EXAMPLE
"""
import pathlib
import subprocess
import sys
import tempfile

from elftools.elf.elffile import ELFFile

TRAILER = [".text", ".filename", ".c", ".asm", ".linenr", ".nodes", ".channels", ".timing", ".waveforms",
           ".arguments", ".version_json", ".version_bin"]


def sections(path):
    with open(path, "rb") as stream:
        return [(section.name, section.data_size) for section in ELFFile(stream).iter_sections()]


def main(python_example, c_example):
    waves = pathlib.Path(python_example).resolve().parent / "waves"
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        images = []
        for kind, command in [("python", [sys.executable, python_example]), ("c", [c_example])]:
            image = folder / f"{kind}.elf"
            subprocess.run(command + [str(waves), str(image)], check=True)
            images.append(image)

        for image in images:
            found = sections(image)
            names = [name for name, _ in found]
            assert names[:2] == ["", ".shstrtab"], names
            waves_found = [name for name in names[2:names.index(".text")]]
            assert ".wf_ramp" in waves_found and all(name.startswith((".wf_", ".dd_")) for name in waves_found), names
            assert names[names.index(".text"):] == TRAILER, names
            assert dict(found)[".wf_ramp"] >= 128 * 2, found
        assert images[0].read_bytes() == images[1].read_bytes(), "the two images differ"
    print("both images read back and equal")


if __name__ == "__main__":
    main(*sys.argv[1:])
