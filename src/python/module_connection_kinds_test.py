"""Modules of a server object of each connection kind, against the simulated
data server: the sweeper, data acquisition, recorder, zoom FFT and scope modules
of a server object that speaks the binary protocol, Cap'n Proto ("capnp") or
goes through an orchestrator ("use_broker") start, read, save what they read
and run a second time alike. A module speaks the binary protocol to its data
server whatever its server object speaks: to the same host and port for a Cap'n
Proto server object (whose own connection sends nothing here, as it opens its
link at its first request), to the host and port the orchestrator names for its
device for a server object that uses the broker."""
import pytest

from conftest import SimServer
from module_save_orders_test import KINDS, read_chunks, same, saved_folder, wait_saved

import vorlix.core as core

ROADS = ["binary", "capnp", "broker"]


def devices_of(options):
    """The serials the server's options make ("dev1" of "dev1:DorvanQA2")."""
    return [value.split(":")[0] for name, value in zip(options, options[1:]) if name == "--device"]


def on_road(cls, road):
    """The kind `cls` with its server object made for the road."""

    class OnRoad(cls):
        def connect(self):
            server = self.server
            if road == "capnp":
                return core.qzDAQServer(server.host, server.port, 6, capnp=True)
            if road == "broker":
                self.orchestrator = core._testsupport.Orchestrator()
                for device in devices_of(self.server_options):
                    self.orchestrator.set_kernel(device, server.host, server.port)
                self.orchestrator.set_self_kernel(server.host, server.port)
                return core.qzDAQServer("127.0.0.1", self.orchestrator.port, 6, use_broker=True)
            return super().connect()

        def stop(self):
            super().stop()
            if road == "broker":
                self.orchestrator.stop()

    return OnRoad


@pytest.fixture
def saves(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    folder = tmp_path / "saves"
    folder.mkdir()
    return folder


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("name", list(KINDS))
def test_a_module_starts_reads_saves_and_runs_again_whatever_its_server_object_speaks(name, road, saves):
    kind = on_road(KINDS[name], road)(saves)
    kind.saves = saves
    try:
        module = kind.module
        for run in ("first", "second"):
            if run == "second" and name == "scope":
                # The simulated server sends one scope shot per subscription.
                module.unsubscribe(kind.path)
            kind.run_to_end()
            read = read_chunks(module.read(True), kind.path, kind.field)
            assert read, f"the {run} run gave no result"
            module.save(run)
            wait_saved(module)
            same(kind.saved(saved_folder(saves, run)), read)
        # The server's binary clients: the module's session, and the server
        # object's own where it speaks the binary protocol.
        clients = 2 if road == "binary" else 1
        assert kind.server.opened_sessions(at_least=clients) == clients
        if road == "broker":
            assert any(request.startswith("getKernelInfo dev1 ") for request in kind.orchestrator.requests())
    finally:
        kind.stop()
