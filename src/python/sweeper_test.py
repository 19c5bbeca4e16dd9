"""The sweeper module through the Python face, against the simulated server
with Vesk devices dev1 and dev2 (dev2 reaching 5 MHz only), a DorvanLI dev3 and a
DorvanQA2 dev4."""
import json
import math

import pytest

from conftest import SimServer

import vorlix.core as core
from vorlix.core import errors

NOT_SET = ("Device has not been set. The parameter 'device' must be set to a device ID in order for the sweeper "
           "module to work.")

PATHS = ["/averaging/sample", "/averaging/tc", "/averaging/time", "/awgcontrol", "/bandwidth", "/bandwidthcontrol",
         "/bandwidthoverlap", "/clearhistory", "/device", "/endless", "/filtermode", "/gridnode", "/historylength",
         "/loopcount", "/maxbandwidth", "/omegasuppression", "/order", "/phaseunwrap", "/remainingtime",
         "/samplecount", "/save/csvlocale", "/save/csvseparator", "/save/directory", "/save/fileformat",
         "/save/filename", "/save/save", "/save/saveonread", "/scan", "/settling/inaccuracy", "/settling/tc",
         "/settling/time", "/sincfilter", "/start", "/stop", "/xmapping"]


@pytest.fixture(scope="module")
def server():
    server = SimServer("--device", "dev1", "--device", "dev2", "--device", "dev3:DorvanLI", "--device",
                       "dev4:DorvanQA2", "--node", "/dev2/system/properties/maxfreq=5e6")
    yield server
    server.stop()


@pytest.fixture
def sweep(server, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    daq = core.qzDAQServer(server.host, server.port, 6)
    module = daq.sweep()
    yield module
    module.clear()


def raised_text(call):
    with pytest.raises(errors.CoreError) as raised:
        call()
    return str(raised.value)


def reaction_failure(module):
    """What a parameter reaction refused: the module thread applies a write
    after the set returns, and the call that waits for it raises the
    failure."""
    return raised_text(lambda: module.getString("device"))


def test_without_a_device_the_parameters_are_listed_and_nothing_else_works(sweep):
    assert sweep.listNodes("*", recursive=True) == PATHS
    assert json.loads(sweep.listNodesJSON("remainingtime"))["remainingtime"]["Properties"] == "Read"
    assert json.loads(sweep.listNodesJSON("start"))["start"]["Properties"] == "Read, Write"
    assert raised_text(lambda: sweep.get("start")) == NOT_SET
    assert raised_text(sweep.progress) == NOT_SET


@pytest.mark.parametrize("devices, text", [
    ("dev1,", "One or more device serials in device list 'dev1,' is ill-formed"),
    ("dev1,dev3", "The sweep cannot sweep simultaneously a set of {Vesk,Dorvan} devices."),
])
def test_a_refused_device_list_leaves_no_device(sweep, devices, text):
    assert raised_text(lambda: sweep.set("device", devices)) == text
    assert raised_text(lambda: sweep.getString("device")) == NOT_SET
    sweep.set("device", "dev1")
    assert sweep.getString("device") == "dev1"


def test_the_general_sweeper_corrects_its_parameters(sweep):
    sweep.set("device", "dev1,dev2")
    sweep.set("stop", 10e6)
    assert sweep.getDouble("stop") == 5e6
    sweep.set("start", 5e6)
    assert sweep.getDouble("start") == pytest.approx(4999999.99, abs=1e-6)
    assert sweep.getDouble("stop") == 5e6
    sweep.set("settling/tc", 4)
    assert sweep.getDouble("settling/inaccuracy") == pytest.approx(math.exp(-4))
    sweep.set("gridnode", "awgs/0/sweep/awgtrigs/3")
    assert sweep.getInt("awgcontrol") == 1
    assert math.isnan(sweep.getDouble("remainingtime"))
    assert sweep.progress() == 0.0
    sweep.set("device", "dev1,dev3")
    assert reaction_failure(sweep) == (
        "The sweep does not support changing the set of device families from {Vesk} to {Vesk,Dorvan}. "
        "A new sweep must be instantiated.")


def test_the_dorvan_sweeper_refuses_other_types_and_parameters(server, sweep):
    sweep.set("device", "dev3")
    sweep.set("bandwidth", 200)
    assert reaction_failure(sweep) == "Unsupported node in the Dorvan sweeper."
    assert raised_text(sweep.progress) == "Unimplemented function in the Dorvan sweeper: doProgress"

    daq = core.qzDAQServer(server.host, server.port, 6)
    other = daq.sweep()
    other.set("device", "dev4")
    assert reaction_failure(other) == "The sweep does not support the device type: DorvanQA2."
    other.clear()
