#!/usr/bin/env python3
"""Runs an example against the simulated data server started alone, as the README
starts it (vorlix-simserver --port 0: one lock-in without AWG cores and without
trigger marks), with the server's host and port in place of the words HOST and
PORT on the example's command line, and checks how it ends: its exit status, a
whole line of its output (standard output and standard error) that matches the
pattern, and no line of standard output left half-printed. The example runs in a
temporary folder; the server is the program VORLIX_SIMSERVER names.

    check_plain_server.py STATUS PATTERN COMMAND...
"""
import re
import subprocess
import sys
import tempfile

from simulated_server import data_server


def main(status, pattern, *command):
    with data_server([]) as (host, port), tempfile.TemporaryDirectory() as folder:
        words = [{"HOST": host, "PORT": str(port)}.get(word, word) for word in command]
        run = subprocess.run(words, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             timeout=300)
    print(f"$ {' '.join(words)}\n--- standard output\n{run.stdout}--- standard error\n{run.stderr}---")
    if run.returncode != int(status):
        return f"ended with status {run.returncode}, expected {status}"
    if not re.search(pattern, run.stdout + run.stderr, re.MULTILINE):
        return f"printed no line /{pattern}/"
    if run.stdout and not run.stdout.endswith("\n"):
        return "left a half-printed line on standard output"
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
