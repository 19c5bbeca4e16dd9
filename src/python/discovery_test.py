"""qzDiscovery against a scripted discovery responder, inside a network namespace
of the test process's own (only its loopback adapter, so no datagram can leave
the machine).

This runs on the test build of vorlix.core, which can shorten the discovery
runs of one qzDiscovery object."""
import ctypes
import json
import os
import pathlib
import socket
import subprocess
import sys

import pytest

import vorlix.core as core
from vorlix.core import errors

RESPONDER = pathlib.Path(__file__).parent / "testsupport" / "discovery_responder.py"
CLONE_NEWNET = 0x40000000

DEVICES = [
    {"serial": "DEV3000", "type": "LornLI", "connectedServerUid": "S1", "connected": "PCIe",
     "interfaces": ["PCIe", "USB"], "options": "MD\nPID", "statusFlags": "5", "owner": "lab"},
    {"serial": "DEV4100", "type": "VeskLI", "interfaces": ["1GbE"]},
]
ANSWER = json.dumps({
    "request": "qz-discovery-answer", "version": "3", "id": "$ID",
    "servers": [{"uid": "S1", "type": "dataserver", "addresses": ["127.0.0.1"], "port": 8004,
                 "serverVersion": "22.08.35048", "minClientRev": "21000", "devices": DEVICES}],
})


@pytest.fixture(scope="module", autouse=True)
def isolated_network():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        pytest.skip(f"cannot create a network namespace: {os.strerror(ctypes.get_errno())}")
    interfaces = [name for _, name in socket.if_nameindex()]
    assert interfaces == ["lo"], interfaces
    for command in (["ip", "link", "set", "lo", "up"], ["ip", "route", "add", "224.0.0.0/4", "dev", "lo"]):
        subprocess.run(command, check=True)


@pytest.fixture
def start_responder():
    """Starts the responder with the answer it gives; stopped after the test."""
    processes = []

    def start(answer):
        process = subprocess.Popen([sys.executable, str(RESPONDER), answer], stdout=subprocess.PIPE, text=True)
        processes.append(process)
        assert process.stdout.readline() == "ready\n"
        return process

    yield start
    for process in processes:
        process.kill()
        process.wait()
        process.stdout.close()


@pytest.fixture
def responder(start_responder):
    return start_responder(ANSWER)


@pytest.fixture
def discovery():
    discovery = core.qzDiscovery()
    # Long enough for the responder's answer on a loaded machine; every run
    # waits it out.
    core._testsupport.set_discovery_time(discovery, 500)
    return discovery


def test_find_all_returns_the_ids_and_get_the_properties_of_each(responder, discovery):
    assert discovery.findAll() == ["DEV3000", "DEV4100"]
    record = discovery.get("DEV3000")
    assert list(record) == ["timestamp", "deviceid", "devicetype", "serveraddress", "serverport", "apilevel",
                            "serverversion", "minclientrev", "discoverable", "interfaces", "connected",
                            "available", "owner", "status", "statusflags", "options", "firmwarerev",
                            "minserverrev"]
    assert {key: record[key] for key in ("deviceid", "devicetype", "discoverable", "interfaces", "connected",
                                         "owner", "statusflags", "options")} == {
        "deviceid": "DEV3000", "devicetype": "LornLI", "discoverable": True, "interfaces": ["PCIe", "USB"],
        "connected": "PCIe", "owner": "lab", "statusflags": 5, "options": ["MD", "PID"]}
    assert discovery.get("DEV4100")["devicetype"] == "VeskLI"


def test_an_id_that_find_all_returns_is_accepted_by_get(start_responder, discovery):
    # Serials are kept as the server reports them, in lower case too.
    start_responder(json.dumps({
        "request": "qz-discovery-answer", "version": "3", "id": "$ID",
        "servers": [{"uid": "S1", "type": "dataserver", "devices": [
            {"serial": "dev6000", "type": "VeskLI"}, {"serial": "DEV3000", "type": "LornLI"}]}],
    }))
    assert discovery.findAll() == ["DEV3000", "dev6000"]
    assert (discovery.get("dev6000")["deviceid"], discovery.get("dev6000")["devicetype"]) == ("dev6000", "VeskLI")
    assert discovery.get("dev3000")["deviceid"] == "DEV3000"
    with pytest.raises(errors.DeviceNotFoundError, match="Device not found."):
        discovery.get("DEV6000")


def test_find_resolves_a_serial_through_discovery(responder, discovery):
    assert discovery.find("dev3000") == "DEV3000"
    record = discovery.get("DEV3000")
    assert (record["serveraddress"], record["serverversion"], record["minclientrev"]) == \
        ("127.0.0.1", "22.08.35048", 21000)
    assert type(record["minclientrev"]) is int and type(record["discoverable"]) is bool
    with pytest.raises(errors.DeviceNotFoundError, match="Device not found."):
        discovery.get("DEV4100")  # not part of the last discovery


def test_nothing_answers(discovery):
    assert discovery.findAll() == []
    with pytest.raises(errors.DeviceNotFoundError) as raised:
        discovery.get("DEV3000")
    assert raised.value.code == 0x801B


def test_refusals_before_any_discovery():
    discovery = core.qzDiscovery()
    with pytest.raises(errors.DeviceNotFoundError, match="Device not found."):
        discovery.get("DEV3000")
    with pytest.raises(errors.DeviceNotFoundError) as raised:
        discovery.find("dev3000.local")
    assert raised.value.code == 0x801B
    with pytest.raises(TypeError):
        discovery.setDebugLevel(-1)
    with pytest.raises(TypeError):
        discovery.find(3000)
