"""The data server the Python examples use: HOST and PORT from their command line,
or the simulated data server of the build tree started for the run.

The simulated server is the program named by the environment variable
VORLIX_SIMSERVER, else build/tools/simserver/vorlix-simserver beside this folder;
it listens on a free loopback port and stops when the example ends.

The examples wait for their modules for at most 60 s, or for the seconds that the
environment variable VORLIX_EXAMPLE_WAIT gives.
"""
import contextlib
import os
import pathlib
import subprocess
import time


@contextlib.contextmanager
def data_server(arguments, *options):
    """(host, port) of the data server to use: arguments are [HOST PORT] from the
    command line; without them the simulated server starts with the given start
    options (see vorlix-simserver --help)."""
    if len(arguments) == 2:
        yield arguments[0], int(arguments[1])
        return
    if arguments:
        raise SystemExit("expected no arguments or HOST PORT")
    default = pathlib.Path(__file__).resolve().parent.parent / "build/tools/simserver/vorlix-simserver"
    program = os.environ.get("VORLIX_SIMSERVER", str(default))
    server = subprocess.Popen([program, "--port", "0", *options], stdout=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()  # "listening on PORT"
        if not line.startswith("listening on "):
            raise SystemExit(f"the simulated data server {program} did not start")
        yield "127.0.0.1", int(line.split()[-1])
    finally:
        server.terminate()
        server.wait()


def wait_limit():
    """The seconds the examples wait for a module: VORLIX_EXAMPLE_WAIT, else 60."""
    return float(os.environ.get("VORLIX_EXAMPLE_WAIT", "60"))


def wait_until(condition, limit=None, step=0.05):
    """Calls condition until it is true; False when limit seconds (default
    wait_limit()) passed first."""
    deadline = time.monotonic() + (wait_limit() if limit is None else limit)
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


def wait_with_progress(module, what, limit=None):
    """Waits until the module has finished, printing its progress (progress()) as
    it moves; False when it did not finish within limit seconds (default
    wait_limit())."""
    shown = [-1]

    def finished():
        percent = 100 if module.finished() else int(100 * first_progress(module))
        if percent != shown[0]:
            print(f"\r{what}: {percent:3d} %", end="\n" if percent == 100 else "", flush=True)
            shown[0] = percent
        return percent == 100

    if wait_until(finished, limit, 0.1):
        return True
    print()
    return False


def first_progress(module):
    """The module's progress from 0 to 1; modules with one progress per signal
    give a sequence, of which the first counts."""
    progress = module.progress()
    try:
        return float(progress[0])
    except (TypeError, IndexError):
        return float(progress)


def plot_to_png(path, draw):
    """Draws with matplotlib into the PNG file path when matplotlib is installed;
    draw(axes) does the drawing. Returns whether a file was written."""
    try:
        import matplotlib
    except ImportError:
        return False
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots()
    draw(axes)
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)
    return True
