"""The simulated data server's start options as tests use them: the devices served
with their type and options, start values of nodes, and the trace of every set with
its value."""
import os
import subprocess

import numpy as np
import pytest

from conftest import SimServer


@pytest.fixture
def server(request):
    server = SimServer(*request.param)
    yield server
    server.stop()


def connect(server):
    import vorlix.core

    return vorlix.core.qzDAQServer(server.host, server.port, 6)


@pytest.mark.parametrize("server", [("--device", "dev2:TamberLI:PID", "--device", "dev1234",
                                     "--node", "/dev2/oscs/0/freq=1e6",
                                     "--node", "/dev2/system/properties/maxfreq=5e8",
                                     "--node", "/dev2/status/time=42",
                                     "--node", "/dev2/made/label=two words")], indirect=True)
def test_devices_report_their_type_options_and_start_values(server):
    daq = connect(server)
    assert daq.getString("/qz/devices/connected") == "dev2,dev1234"
    assert (daq.getString("/dev2/features/devtype"), daq.getString("/dev2/features/options")) == ("TamberLI", "PID")
    assert (daq.getString("/dev1234/features/devtype"),
            daq.getString("/dev1234/features/options")) == ("VeskLI", "MF\nPID\nMOD")
    # Start values, read-only nodes too; the other device keeps its defaults.
    assert daq.getDouble("/dev2/oscs/0/freq") == 1e6
    assert daq.getDouble("/dev1234/oscs/0/freq") == 100e3
    assert daq.getDouble("/dev2/system/properties/maxfreq") == 5e8
    assert daq.getInt("/dev2/status/time") == 42
    assert daq.getString("/dev2/made/label") == "two words"


@pytest.mark.parametrize("server", [("--device", "dev2:TamberLI:PID", "--node", "/dev2/oscs/0/freq=1e6")],
                         indirect=True)
def test_given_devices_replace_the_default_one(server):
    daq = connect(server)
    assert daq.getString("/qz/devices/connected") == "dev2"
    assert daq.getDouble("/dev2/oscs/0/freq") == 1e6


@pytest.mark.parametrize("server", [("--device", "dev2:TamberLI:PID",)], indirect=True)
def test_trace_gives_every_set_with_its_value_in_order(server):
    daq = connect(server)
    dev = "/dev2"
    server.clear()
    daq.setDouble(f"{dev}/oscs/0/freq", 1e6)
    daq.setInt(f"{dev}/sigouts/0/on", -3)
    daq.setString(f"{dev}/system/name", " µ two\nlines ")
    daq.setComplex(f"{dev}/sigouts/0/complexgain", 0.5 - 2j)
    # The rate is clamped by the device, the trace shows what was asked for.
    assert daq.syncSetDouble(f"{dev}/demods/0/rate", 1e9) == 14.0625e6
    daq.set([(f"{dev}/oscs/1/freq", 0.1), (f"{dev}/sigouts/1/on", 1)])
    daq.setVector(f"{dev}/awgs/0/waveform/waves/0", np.array([1, 2, 3], dtype=np.uint16))
    daq.getDouble(f"{dev}/oscs/0/freq")
    assert server.sets() == [
        (f"{dev}/oscs/0/freq", 1e6),
        (f"{dev}/sigouts/0/on", -3),
        (f"{dev}/system/name", " µ two\nlines "),
        (f"{dev}/sigouts/0/complexgain", 0.5 - 2j),
        (f"{dev}/demods/0/rate", 1e9),
        (f"{dev}/oscs/1/freq", 0.1),
        (f"{dev}/sigouts/1/on", 1),
        (f"{dev}/awgs/0/waveform/waves/0", "uint16[3]@0/3"),
    ]
    # The requests keep their (type, path) form, sets included.
    requests = server.requests()
    assert requests[0] == (SimServer.SET_DOUBLE, f"{dev}/oscs/0/freq")
    assert requests[-1][1] == f"{dev}/oscs/0/freq"


@pytest.mark.parametrize("arguments, message", [
    (["--device", "dev2::PID"], "no type"),
    (["--device", "dev2", "--device", "DEV2:LornLI"], "device 'dev2' is given twice"),
    (["--node", "/dev1234/oscs/0/freq=fast"], "takes a number"),
    (["--node", "oscs=1"], "not acceptable"),
    (["--samples-per-frame", "0"], "not acceptable"),
    (["--scope-shots", "-1"], "not acceptable"),
    (["--flood", "--frobnicate"], "unknown argument '--frobnicate'"),
    (["--trace", "--port"], "needs N"),
])
def test_bad_arguments_end_the_program_with_a_reason(arguments, message):
    program = os.environ.get("VORLIX_SIMSERVER")
    if not program:
        pytest.skip("VORLIX_SIMSERVER names no simulated server")
    result = subprocess.run([program, *arguments], capture_output=True, text=True, timeout=30)
    assert result.returncode == 2
    assert message in result.stderr
    assert result.stdout == ""


def test_help_lists_the_options_of_every_feature():
    program = os.environ.get("VORLIX_SIMSERVER")
    if not program:
        pytest.skip("VORLIX_SIMSERVER names no simulated server")
    result = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0
    for option in ("--device devN[:TYPE[:OPT,...]]", "--node PATH=VALUE", "--trace", "--flood",
                   "--samples-per-frame N"):
        assert f"\n  {option}\n" in result.stdout
