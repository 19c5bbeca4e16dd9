"""The properties of a discovered device as a Python dictionary."""
import pytest

import conversion_hooks as hooks

KEYS = ["timestamp", "deviceid", "devicetype", "serveraddress", "serverport", "apilevel", "serverversion",
        "minclientrev", "discoverable", "interfaces", "connected", "available", "owner", "status", "statusflags",
        "options", "firmwarerev", "minserverrev"]


def test_every_entry_in_order_with_plain_python_values():
    record = dict(timestamp=2**64 - 1, deviceid="DEV1234", devicetype="VESKLI", serveraddress="127.0.0.1",
                  serverport=65535, apilevel=6, serverversion="22.08", minclientrev=2**32 - 1, discoverable=True,
                  interfaces=["1GbE", "USB"], connected="127.0.0.1", available=False, owner="µ-user",
                  status="ok", statusflags=5, options=["MD", "PID"], firmwarerev=70000, minserverrev=1)
    result = hooks.discovery_properties(record)
    assert list(result) == KEYS
    assert result == record
    for key in KEYS:
        assert type(result[key]) is type(record[key]), key


def test_empty_record_has_all_keys():
    result = hooks.discovery_properties({})
    assert list(result) == KEYS
    assert [result[k] for k in ("deviceid", "owner", "interfaces", "options")] == ["", "", [], []]
    assert result["discoverable"] is False and result["available"] is False


def test_text_that_is_not_utf8_fails():
    with pytest.raises(UnicodeDecodeError):
        hooks.discovery_properties({"owner": b"\xff"})
    with pytest.raises(RuntimeError, match="Could not allocate string object!"):
        hooks.discovery_properties({"options": [b"\xff"]})
