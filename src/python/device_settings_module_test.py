"""The device settings module against two simulated Lorn lock-ins: a save writes
the settings of one into an XML file, a load writes them into the other."""
import os
import pwd
import time
import xml.etree.ElementTree as ET

import numpy as np
import pytest

from conftest import SimServer
from vorlix.core import errors
import vorlix.core as core

LARGE = 2**53 + 1
SET_INTEGER, SET_DOUBLE, SET_INTEGER_SYNC, SET_DOUBLE_SYNC, SYNC = 7, 8, 19, 20, 26


@pytest.fixture
def simserver():
    server = SimServer("--device", "dev1:LornLI:PID,IA", "--device", "dev2:LornLI:PID,IA")
    yield server
    server.stop()


@pytest.fixture
def daq(simserver):
    return core.qzDAQServer(simserver.host, simserver.port, 6)


@pytest.fixture
def module(daq, tmp_path):
    module = daq.deviceSettings()
    module.set("path", str(tmp_path))
    yield module
    module.clear()


def run(module, command, device):
    module.set("device", device)
    module.set("command", command)
    module.execute()
    deadline = time.monotonic() + 30
    while not module.finished():
        assert time.monotonic() < deadline, "the command did not finish"
        time.sleep(0.01)


def run_failing(module, command, device):
    """Runs a command whose error leaves the turn; returns what the module raises."""
    module.set("device", device)
    module.set("command", command)
    module.execute()
    with pytest.raises(errors.CoreError) as raised:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            module.finished()
            time.sleep(0.01)
    return raised.value


def write_values(daq, dev):
    daq.setDouble(f"/{dev}/demods/0/rate", 1000.5)
    daq.setDouble(f"/{dev}/sigouts/0/amplitudes/0", 0.1)
    daq.setInt(f"/{dev}/extrefs/0/demodselect", 1)
    daq.setInt(f"/{dev}/extrefs/0/enable", 1)
    daq.setInt(f"/{dev}/pids/0/enable", 1)
    daq.setInt(f"/{dev}/sigouts/1/autorange", 1)
    daq.setVector(f"/{dev}/system/userdata/bytes", np.array([1, 2, 255], dtype=np.uint8))
    daq.setVector(f"/{dev}/system/userdata/label", "abc")
    daq.setVector(f"/{dev}/system/userdata/values", np.array([0.1, 0.123456789]))
    daq.setInt(f"/{dev}/system/userdata/widecount", LARGE)
    daq.sync()


def vector_of(daq, path):
    [value] = daq.get(path, flat=True, settingsonly=False)[path]
    return value["vector"]


def test_save_writes_the_devices_settings(daq, module, tmp_path):
    write_values(daq, "dev1")
    module.set("filename", "mine")
    run(module, "save", "dev1")
    assert module.getString("errortext") == ""

    root = ET.parse(tmp_path / "mine.xml").getroot()
    assert root.tag == "settings" and root.get("format") == "6"
    head = root.find("head")
    assert (head.findtext("version"), head.findtext("revision")) == ("22.8", "35048")
    assert int(head.findtext("modified")) > 1_700_000_000
    [section] = root.findall("deviceSettings")
    assert (section.get("deviceType"), section.get("deviceSerial")) == ("LornLI", "dev1")
    assert sorted(option.text for option in section.find("options")) == ["IA", "PID"]
    nodes = section.find("nodes")
    assert nodes.findtext("demods/ch0/rate") == "1000.5"
    assert nodes.findtext("sigouts/ch0/amplitudes/ch0") == "0.10000000000000001"
    user = nodes.find("system/userdata")
    assert (user.findtext("bytes"), user.find("bytes").get("vectortype")) == ("1,2,255", "uint8")
    assert (user.findtext("label"), user.find("label").get("vectortype")) == ("abc", "6")
    assert (user.findtext("values"), user.find("values").get("vectortype")) == ("0.1,0.123456789", "double")
    assert user.findtext("widecount") == str(LARGE)
    # Read-only nodes are no settings.
    assert nodes.find("features") is None


def test_load_writes_the_file_into_another_device(daq, module, simserver):
    write_values(daq, "dev1")
    run(module, "save", "dev1")
    simserver.clear()
    run(module, "load", "dev2")
    assert module.getString("errortext") == ""

    sets = [(path.lower(), value) for path, value in simserver.sets()]
    requests = [(kind, path.lower()) for kind, path in simserver.requests()]
    paths = [path for path, _ in sets]
    disabled = ["/dev2/extrefs/0/enable", "/dev2/extrefs/1/enable", "/dev2/imps/0/calib/internal/enable",
                "/dev2/imps/0/calib/user/enable", "/dev2/imps/0/enable", "/dev2/pids/0/enable",
                "/dev2/plls/0/autobw", "/dev2/plls/0/autocoeff", "/dev2/plls/0/enable", "/dev2/sigouts/0/autorange",
                "/dev2/sigouts/1/autorange"]
    assert sets[:len(disabled)] == [(path, 0) for path in disabled]
    written = paths[len(disabled):]
    assert written.index("/dev2/extrefs/0/demodselect") < written.index("/dev2/extrefs/0/enable")
    # Every listed node in list order, as the server lists them.
    listed = [p.lower() for p in daq.listNodes("/dev2", recursive=True, absolute=True, leavesonly=True,
                                                settingsonly=True)]
    assert [p for p in listed if p in written] == [p for p in written if p in listed]
    # Scalars asynchronously but the last listed one, then a sync.
    scalars = [(kind, path) for kind, path in requests
               if kind in (SET_INTEGER, SET_DOUBLE, SET_INTEGER_SYNC, SET_DOUBLE_SYNC)]
    # The last listed node is the wide integer, sent as an integer.
    assert scalars[-1] == (SET_INTEGER_SYNC, listed[-1])
    assert all(kind in (SET_INTEGER, SET_DOUBLE) for kind, _ in scalars[:-1])
    assert requests[-1][0] == SYNC

    assert daq.getDouble("/dev2/demods/0/rate") == 1000.5
    assert daq.getDouble("/dev2/sigouts/0/amplitudes/0") == 0.1
    assert daq.getInt("/dev2/pids/0/enable") == 1
    assert daq.getInt("/dev2/extrefs/0/enable") == 1
    assert daq.getInt("/dev2/system/userdata/widecount") == LARGE
    assert vector_of(daq, "/dev2/system/userdata/bytes").tolist() == [1, 2, 255]
    assert vector_of(daq, "/dev2/system/userdata/values").tolist() == [0.1, 0.123456789]
    # The module hands the text with its terminating zero to the session (see
    # device_settings_file_test.cpp); the connection sends the text up to it.
    assert ("/dev2/system/userdata/label", "asciiz[3]@0/3") in sets
    assert vector_of(daq, "/dev2/system/userdata/label") == "abc"


@pytest.mark.parametrize("name,file", [("../x", "x.xml"), ("a&b", "a&amp;b.xml")])
def test_file_names_lose_separators_and_escape_xml(daq, module, tmp_path, name, file):
    module.set("filename", name)
    run(module, "save", "dev1")
    assert (tmp_path / file).is_file()


def test_a_device_list_that_is_no_list_is_refused(module):
    # The set is applied on the module's thread; the get that waits for it
    # raises its failure, and the value stays.
    module.set("device", "dev1,foo")
    with pytest.raises(errors.CoreError, match="^One or more device serials in device list 'dev1,foo' is ill formed$"):
        module.getString("device")
    assert module.getString("device") == "dev1,foo"


def test_an_unknown_command_runs_nothing_but_finishes(module, simserver):
    simserver.clear()
    run(module, "Save", "dev1")
    assert module.getInt("finished") == 1
    assert not any(kind in (SET_INTEGER, SET_DOUBLE) for kind, _ in simserver.requests())


def test_without_throwing_a_missing_section_is_logged_and_the_next_device_loads(daq, module, tmp_path):
    write_values(daq, "dev2")
    run(module, "save", "dev2")
    daq.setDouble("/dev2/demods/0/rate", 7.0)
    module.set("throwonerror", 0)
    run(module, "load", "dev1,dev2")
    assert module.getString("errortext") == ""
    assert daq.getDouble("/dev2/demods/0/rate") == 1000.5


NESTED = {
    "unclosed": "<settings>" + "<a>" * 100000,
    # The XML reader ends these at their first '>', whatever quotes they hold.
    "declaration": '<settings><!x "> ' + "<a>" * 200000 + "x" + "</a>" * 200000 + ' "></settings>',
    "doctype": "<!DOCTYPE settings '>" + "<a>" * 200000 + "x" + "</a>" * 200000 + "'><settings/>",
}


@pytest.mark.parametrize("text", NESTED.values(), ids=NESTED.keys())
def test_a_settings_file_nested_without_end_is_refused_and_replaced(daq, module, tmp_path, text):
    (tmp_path / "settings.xml").write_text(text)
    module.set("throwonerror", 0)
    run(module, "load", "dev1")
    assert module.getString("errortext") == "Error loading settings."
    # Thrown, the refusal reaches the next call with the reader's message.
    module.set("throwonerror", 1)
    assert "nesting too deep (more than 64 levels)" in str(run_failing(module, "load", "dev1"))
    # The module goes on serving: a save reads the damaged file as empty and
    # replaces it, and a load of that file works.
    daq.setDouble("/dev1/demods/0/rate", 1000.5)
    daq.sync()
    run(module, "save", "dev1")
    assert module.getString("errortext") == ""
    root = ET.parse(tmp_path / "settings.xml").getroot()
    assert [section.get("deviceSerial") for section in root.iter("deviceSettings")] == ["dev1"]
    daq.setDouble("/dev1/demods/0/rate", 7.0)
    run(module, "load", "dev1")
    assert module.getString("errortext") == ""
    assert daq.getDouble("/dev1/demods/0/rate") == 1000.5


def test_a_fresh_module_loads_from_the_default_folder(daq):
    module = daq.deviceSettings()
    # The home folder: HOME where it is an absolute path, else the user database's.
    home = os.environ.get("HOME", "")
    if not home.startswith("/"):
        home = pwd.getpwuid(os.getuid()).pw_dir
    expected = os.path.join(home, ".config", "Kestrane", "Tellis", "WebServer", "setting", "settings.xml")
    if os.path.exists(expected):
        pytest.skip("this user has a default settings file")
    assert str(run_failing(module, "load", "dev1")).startswith(
        f"Error during loading of settings: Exception: Settings file {expected} does not exist.")
    module.clear()


def test_a_second_save_without_read_holds_the_current_values(daq, module, tmp_path):
    daq.setDouble("/dev1/demods/0/rate", 100.0)
    run(module, "save", "dev1")
    daq.setDouble("/dev1/demods/0/rate", 200.0)
    run(module, "save", "dev1")
    root = ET.parse(tmp_path / "settings.xml").getroot()
    assert root.findtext("deviceSettings/nodes/demods/ch0/rate") == "200"
    # read() hands out the nodes of the last command once.
    first = module.read(flat=True)
    assert "/dev1/demods/0/rate" in first
    assert "/dev1/demods/0/rate" not in module.read(flat=True)
