#!/usr/bin/env python3
"""Runs a Python example against the simulated data server in a temporary folder
(its working folder, where it writes its files) and checks what it did: it ends
with status 0, its output matches the expected pattern and, where matplotlib is
installed, it wrote the named PNG plot.

    check_example_run.py EXAMPLE PATTERN [PNG]
"""
import importlib.util
import pathlib
import re
import subprocess
import sys
import tempfile


def main(example, pattern, png=None):
    with tempfile.TemporaryDirectory() as folder:
        run = subprocess.run([sys.executable, str(pathlib.Path(example).resolve())], cwd=folder,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
        print(run.stdout)
        if run.returncode != 0:
            return f"{example} ended with status {run.returncode}"
        if not re.search(pattern, run.stdout, re.MULTILINE):
            return f"{example} did not print /{pattern}/"
        if png is not None:
            plotted = pathlib.Path(folder) / png
            if importlib.util.find_spec("matplotlib") is None:
                if plotted.exists():
                    return f"{png} was written without matplotlib"
                print(f"matplotlib is not installed: no {png} expected")
            elif not plotted.is_file() or plotted.read_bytes()[:8] != b"\x89PNG\r\n\x1a\n":
                return f"{example} wrote no PNG file {png}"
            else:
                print(f"{png} written")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
