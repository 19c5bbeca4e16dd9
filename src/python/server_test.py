"""qzDAQServer against the simulated data server: construction, properties, diagnostics, listings."""
import json
import pathlib
import warnings

import pytest

import vorlix.core as core
from vorlix.core import errors


def test_constructor_without_api_level_warns_and_uses_level_6(simserver):
    with pytest.warns(DeprecationWarning, match="^Warning: Initializing a qzDAQServer without specifying the api "
                                                 "level is not recommended. Use qzDAQServer\\(host, port, api_level\\)"):
        daq = core.qzDAQServer(simserver.host, simserver.port)
    assert daq.api_level == 6 and daq.getConnectionAPILevel() == 6
    assert (daq.host, daq.port) == (simserver.host, simserver.port)


def test_constructor_with_api_level_does_not_warn(simserver):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        daq = core.qzDAQServer(simserver.host, simserver.port, 5)
    assert daq.api_level == 5


@pytest.mark.parametrize("kwargs", [{}, {"use_broker": "yes", "foo": 1}, {"capnp": "yes"}, {"capnp": None},
                                    {"use_broker": False, "capnp": 0}])
def test_keywords_that_select_no_other_protocol_keep_the_binary_protocol(simserver, kwargs):
    daq = core.qzDAQServer(simserver.host, simserver.port, 6, **kwargs)
    assert daq.getDouble(f"/{simserver.device}/oscs/0/freq") == 100e3


@pytest.mark.parametrize("args", [("localhost", 70000), ("localhost", -1), ("localhost", 8004, -1),
                                  ("localhost", 8004.0), ("localhost", 8004, 6.0)])
def test_arguments_out_of_range_match_no_constructor(args):
    with pytest.raises(TypeError):
        core.qzDAQServer(*args)


def test_refused_connection_raises_a_connection_error():
    with pytest.raises(errors.CoreError, match="Could not connect to a Kestrane data server on host '127.0.0.1'"):
        core.qzDAQServer("127.0.0.1", 1, 6)


def test_properties_versions_and_debug_flag(daq):
    assert daq.version() == "22.08"
    assert daq.revision() == 22 * 10**7 + 8 * 10**5 + 35048
    assert daq._debug is False
    daq._debug = 1
    assert daq._debug is True
    with pytest.raises(TypeError):
        daq._debug = "yes"
    with pytest.raises(AttributeError):
        daq.host = "other"


def test_diagnostic_log(daq, tmp_path, capsys):
    # Before any debug level is set the log is off: nothing is written, nothing raised.
    daq.writeDebugLog(4, "before logging")
    assert daq.getDebugLogpath() == ""
    daq.setDebugLogpath(str(tmp_path))
    assert daq.getDebugLogpath() == str(tmp_path)
    daq.setDebugLevel(4)
    daq.setDebugLevelConsole(6)
    daq.setDebugLevelFile(2)
    daq.writeDebugLog(4, "written while logging")
    daq.writeDebugLog(1, "below the threshold")
    text = "".join(p.read_text() for p in tmp_path.glob("qzPython_*.log"))
    assert "[warning] written while logging" in text
    assert "below the threshold" not in text and "before logging" not in text


def test_command_log(daq, tmp_path, simserver):
    log = tmp_path / "commands.log"
    daq.logOn(0xFFFFFFFF, str(log))
    daq.setDouble(f"/{simserver.device}/oscs/0/freq", 2e5)
    daq.logOff()
    daq.setDouble(f"/{simserver.device}/oscs/1/freq", 3e5)
    text = log.read_text()
    assert "oscs/0/freq" in text and "oscs/1/freq" not in text


def test_list_nodes_flags(daq, simserver):
    base = f"/{simserver.device}/oscs"
    assert daq.listNodes(base) == [f"{base}/0", f"{base}/1"]
    assert daq.listNodes(base, recursive=True, leavesonly=True) == [f"{base}/0/freq", f"{base}/1/freq"]
    assert daq.listNodes(base, 7) == daq.listNodes(base, recursive=True, leavesonly=True)
    assert daq.listNodes(base, 0) == ["0", "1"]
    assert daq.listNodes(base, 7, all=True) == ["0", "1"]
    with pytest.raises(TypeError, match="^listNodes\\(\\) takes 1 optional positional argument but more were given$"):
        daq.listNodes(base, 1, 2)
    with pytest.raises(TypeError, match="^got an unexpected flag 'recursve'$"):
        daq.listNodes(base, recursve=True)
    with pytest.raises(RuntimeError, match="Unable to cast Python instance"):
        daq.listNodes(base, 1.5)


def test_list_nodes_json(daq, simserver):
    described = json.loads(daq.listNodesJSON(f"/{simserver.device}/oscs/0/freq"))
    assert described[f"/{simserver.device}/oscs/0/freq"]["Unit"] == "Hz"
    assert json.loads(daq.listNodesJSON(f"/{simserver.device}/oscs/0/freq", 2)) == described
    with pytest.raises(TypeError, match="^got an unexpected flag 'absolute'$"):
        daq.listNodesJSON(f"/{simserver.device}/oscs", absolute=True)
    with pytest.raises(TypeError, match="^listNodesJSON\\(\\) takes 1 optional positional argument but more"):
        daq.listNodesJSON(f"/{simserver.device}/oscs", 1, 2)


def test_help_prints_to_standard_output(daq, simserver, capsys):
    daq.help(f"/{simserver.device}/oscs/0/freq")
    printed = capsys.readouterr().out
    assert f"/{simserver.device}/oscs/0/freq" in printed and "Frequency of the oscillator." in printed
    daq.help("/nothing/here")
    assert capsys.readouterr().out == "\nNo corresponding node has been found. \n\n"


def test_disconnect_and_connect(daq, simserver):
    path = f"/{simserver.device}/oscs/0/freq"
    daq.disconnect()
    with pytest.raises(errors.CoreError):
        daq.getDouble(path)
    daq.connect()
    daq.connect()
    assert daq.getDouble(path) == 100e3


def test_docstrings_carry_signatures_in_declaration_order():
    doc = core.qzDAQServer.set.__doc__
    assert doc.index("set(self: vorlix.core.qzDAQServer, items: object)") < doc.index(
        "set(self: vorlix.core.qzDAQServer, path: str, value: object)")
    assert core.qzDAQServer.poll.__doc__.startswith(
        "poll(self: vorlix.core.qzDAQServer, recording_time_s: float, timeout_ms: int, flags: int = 0, "
        "flat: bool = False) -> object")
    assert "Class to connect with a Kestrane data server." == core.qzDAQServer.__doc__
