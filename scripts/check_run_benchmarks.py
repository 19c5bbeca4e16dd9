#!/usr/bin/env python3
"""Checks make bench's runner on fixture build folders: every benchmark program
and the soak run, each whatever the ones before it did, and the status is 0 only
when all succeeded; otherwise each one that crashed or failed is named.

    check_run_benchmarks.py RUN_BENCHMARKS FIXTURE_FOLDER

FIXTURE_FOLDER (in the build tree) is emptied and refilled for each case.
"""
import pathlib
import shutil
import subprocess
import sys

PASS = "exit 0"
CRASH = "kill -SEGV $$"
SOAK = "tools/soak/vorlix-poll-soak"

# (name, {program: shell body}, status, {program: how its failure is named})
CASES = [
    ("all succeed",
     {"src/a/passing_benchmarks": PASS, "src/b/c/nested_benchmarks": PASS, SOAK: PASS},
     0, {}),
    ("a crash, a failure and memory growth",
     {"src/a/crashing_benchmarks": CRASH, "src/a/failing_benchmarks": "exit 3",
      "src/a/passing_benchmarks": PASS, "src/b/c/nested_benchmarks": PASS, SOAK: "exit 1"},
     1, {"src/a/crashing_benchmarks": "killed by signal SEGV", "src/a/failing_benchmarks": "exit status 3",
         SOAK: "exit status 1"}),
    ("no soak built, one failure",
     {"src/a/passing_benchmarks": PASS, "src/b/c/nested_benchmarks": "exit 2"},
     1, {"src/b/c/nested_benchmarks": "exit status 2"}),
]


def make_fixture(folder, programs):
    shutil.rmtree(folder, ignore_errors=True)
    log = folder / "ran.log"
    for relative, body in programs.items():
        program = folder / relative
        program.parent.mkdir(parents=True, exist_ok=True)
        program.write_text(f'#!/bin/sh\necho "{relative} $*" >> "{log}"\n{body}\n')
        program.chmod(0o755)
    # Neither a benchmark program nor executable: never run.
    (folder / "src/a/notes_benchmarks.txt").write_text("")
    (folder / "src/a/plain_benchmarks").write_text("#!/bin/sh\nexit 1\n")
    return log


def check(runner, folder, name, programs, status, named):
    log = make_fixture(folder, programs)
    run = subprocess.run([runner, str(folder)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         timeout=120)
    errors = []
    if run.returncode != status:
        errors.append(f"status {run.returncode}, expected {status}")
    ran = log.read_text().splitlines() if log.exists() else []
    expected_runs = [f"{p} --seconds 30 --warm-up 10" if p == SOAK else f"{p} " for p in programs]
    if sorted(line.strip() for line in ran) != sorted(line.strip() for line in expected_runs):
        errors.append(f"ran {ran}, expected {expected_runs}")
    failure_lines = [line.strip() for line in run.stderr.splitlines() if line.startswith("  ")]
    expected_lines = [f"{folder / program} ({how})" for program, how in named.items()]
    if sorted(failure_lines) != sorted(expected_lines):
        errors.append(f"named {failure_lines}, expected {expected_lines}")
    if named and f"{len(named)} of {len(programs)} programs failed" not in run.stderr:
        errors.append("no count of the failed programs")
    for error in errors:
        print(f"{name}: {error}\nstdout:\n{run.stdout}\nstderr:\n{run.stderr}")
    return not errors


def main(runner, folder):
    folder = pathlib.Path(folder)
    results = [check(runner, folder, *case) for case in CASES]
    shutil.rmtree(folder, ignore_errors=True)
    if not all(results):
        return 1
    print(f"{len(CASES)} cases passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
