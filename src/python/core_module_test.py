"""Importing vorlix.core: attributes, the interpreter check and the errors submodule."""
import builtins
import importlib
import re
import sys

import pytest

import conversion_hooks as hooks
import vorlix.core as core
from vorlix.core import errors


def test_module_attributes_and_second_import():
    assert core.__doc__ == "Kestrane Tellis Python API Driver."
    assert core.__version__ == "22.08.35048"
    assert re.fullmatch(r"[0-9a-f]{40}", core.__commit_hash__)
    assert importlib.import_module("vorlix.core") is core
    assert importlib.import_module("vorlix.core.errors") is core.errors
    assert sys.modules["vorlix.core.errors"] is errors


@pytest.mark.parametrize("running,accepted", [
    ("3.11.2 (main, Mar 13 2023) [GCC 12.2.0]", True),
    ("3.11", True),
    ("3.110.0", False),
    ("3.1", False),
    ("3.10.12", False),
    ("3.12.0", False),
])
def test_interpreter_check(running, accepted):
    refusal = hooks.interpreter_version_mismatch("3.11", running)
    if accepted:
        assert refusal is None
    else:
        assert refusal == ("Python version mismatch: module was compiled for Python 3.11, but the interpreter "
                           f"version is incompatible: {running}.")


ERROR_CLASSES = [
    ("CoreError", (RuntimeError,), "Base error class for all vorlix.core exceptions."),
    ("TimeoutError", (builtins.TimeoutError, errors.CoreError), "Timeout expired."),
    ("ConnectionError", (builtins.ConnectionError, errors.CoreError), "Connection error."),
    ("ReadOnlyError", (errors.CoreError,), "Attempted to write to a read-only node."),
    ("NotFoundError", (errors.CoreError,), "Value or node not found."),
    ("DeviceInUseError", (errors.CoreError,), "Device is already in use."),
    ("DeviceNotFoundError", (errors.CoreError,), "Device not found."),
    ("InvalidArgumentError", (errors.CoreError,), "Invalid argument received."),
    ("InvalidKeywordError", (errors.CoreError,), "Unknown keyword."),
    ("DeviceInterfaceError", (errors.CoreError,), "Device does not support the specified interface."),
    ("SampleLossError", (EOFError, errors.CoreError), "Sample loss found."),
]


@pytest.mark.parametrize("name,bases,doc", ERROR_CLASSES, ids=[c[0] for c in ERROR_CLASSES])
def test_error_classes(name, bases, doc):
    cls = getattr(errors, name)
    assert cls.__bases__ == bases
    assert cls.__doc__ == doc
    assert cls.__module__ == "vorlix.core.errors" and cls.__name__ == name
    assert cls.code.__doc__ == "Error code.\n\n:rtype: int"


def test_errors_made_by_python_code():
    assert (str(errors.CoreError("text")), errors.CoreError("text").code) == ("text", None)
    assert (str(errors.CoreError()), errors.CoreError().code) == ("", None)
    assert errors.CoreError("text", 16387).code == 16387
    with pytest.raises(AttributeError):
        errors.CoreError("text", 1).code = 2
    assert sorted(name for name in vars(errors) if not name.startswith("__")) == sorted(c[0] for c in ERROR_CLASSES)


@pytest.mark.parametrize("kind,code,expected", [
    ("qz", 0x4003, "NotFoundError"),
    ("qz", 0x4005, "InvalidKeywordError"),
    ("qz", 0x800C, "ConnectionError"),
    ("qz", 0x801D, "ConnectionError"),
    ("qz", 0x800D, "TimeoutError"),
    ("qz", 0x8017, "TimeoutError"),
    ("qz", 0x8013, "ReadOnlyError"),
    ("qz", 0x8014, "DeviceNotFoundError"),
    ("qz", 0x801B, "DeviceNotFoundError"),
    ("qz", 0x8015, "DeviceInUseError"),
    ("qz", 0x8016, "DeviceInterfaceError"),
    ("qz", 0x801C, "InvalidArgumentError"),
    ("qz", 0x801F, "InvalidArgumentError"),
    ("qz", 0x8000, "CoreError"),
    ("qz", 0x9001, "CoreError"),
    ("qz", 0x0000, "CoreError"),
    ("sampleloss", None, "SampleLossError"),
    ("timeout", 0x8000, "TimeoutError"),
])
def test_library_exceptions_are_raised_as_error_classes(kind, code, expected):
    with pytest.raises(errors.CoreError) as raised:
        hooks.raise_library_error(kind, code or 0, "µ failure")
    assert type(raised.value) is getattr(errors, expected)
    message = "Sample loss in 'µ failure' detected." if kind == "sampleloss" else "µ failure"
    code = raised.value.args[1] if code is None else code
    assert raised.value.args == (message, code) and type(code) is int
    assert str(raised.value) == message and raised.value.code == code


def test_other_exceptions_keep_their_standard_translation():
    with pytest.raises(RuntimeError) as raised:
        hooks.raise_library_error("std", 0, "plain")
    assert not isinstance(raised.value, errors.CoreError)
