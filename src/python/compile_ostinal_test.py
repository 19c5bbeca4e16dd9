"""compile_ostinal: the arguments as the compile entry receives them (through the
recording seam of the test extension), real images read back with pyelftools, the
errors and their classes, the lock released while compiling, and the function as
Python introspection shows it."""
import io
import json
import re
import threading

import pytest
from elftools.elf.elffile import ELFFile

import conversion_hooks as hooks
import vorlix.core as core
from vorlix.core import errors

CAST_ERROR = "Unable to cast Python instance to C++ type (compile in debug mode for details)"

DOCSTRING = (
    "Compile the sequencer code.\n\n.. versionadded:: 22.08\n\nArgs:\n    code (str): Ostinal input\n"
    "    devtype (str): target device type, e.g., Pralo8, DorvanQC\n    options (str or list): list of device "
    "options, or string of\n        options separated by newlines as returned by node \n        /dev.../features/"
    "options.\n    index (int): index of the AWG core\n\nKeyword Args:\n    samplerate (float): target sample rate "
    "of the sequencer\n        Mandatory and only respected for Pralo. Should match the\n        value set on the "
    "device:\n        `/dev.../system/clocks/sampleclock/freq`.\n    sequencer (str): one of 'qa', 'sg', or 'auto'."
    "\n        Mandatory for DorvanQC.\n    wavepath (str): path to directory with waveforms. Defaults to\n        "
    "path used by Tellis UI or AWG Module.\n    waveforms (str): list of CSV waveform files separated by ';'.\n"
    "        Defaults to all CSV files in `wavepath`.\n    output (str): name of embedded ELF filename.\n\nReturns:\n"
    "    Tuple (elf, extra) of binary ELF data for sequencer and extra\n    dictionary with compiler output.\n")


@pytest.mark.parametrize("options,index,keywords,expected_options,expected_keywords", [
    ("", 0, {}, "", {}),
    (["AWG", "MD"], 0, {"samplerate": 2.4e9}, "AWG\nMD\n", {"samplerate": 2.4e9}),
    ("AWG\nMD", 3, {}, "AWG\nMD", {}),
    ((b"AWG", "µ"), 2**64 - 1, {"sequencer": "qa"}, "AWG\nµ\n", {"sequencer": "qa"}),
    (b"RAW", 1, {}, "RAW", {}),
    (iter(["A"]), 0, {}, "A\n", {}),
    ([], 0, {}, "", {}),
], ids=["defaults", "list", "text", "tuple_bytes_utf8", "bytes", "iterator", "empty_list"])
def test_entry_receives_the_converted_arguments(options, index, keywords, expected_options, expected_keywords):
    elf, extra = hooks.compile_recorded("playZero(32);", "Pralo8", options, index, **keywords)
    assert (elf, extra) == (b"\x7fELF\x00", {"messages": "", "maxelfsize": 1})
    code, devtype, options_text, entry_index, keyword_text = hooks.last_compile_inputs()
    assert (code, devtype, options_text, entry_index) == (
        b"playZero(32);", b"Pralo8", expected_options.encode(), index)
    assert json.loads(keyword_text) == expected_keywords
    if "samplerate" in expected_keywords:
        # A JSON real, which the entry demands for the sample rate.
        assert b'"samplerate": 2400000000.0' in keyword_text


@pytest.mark.parametrize("call,error,text", [
    (lambda: hooks.compile_recorded("", "VESKLI", ["AWG", 5]), RuntimeError, re.escape(CAST_ERROR)),
    (lambda: hooks.compile_recorded("", "VESKLI", 5), TypeError, "not iterable"),
    (lambda: hooks.compile_recorded("", "VESKLI", samplerate={1.0}), TypeError, "not JSON serializable"),
    (lambda: hooks.compile_recorded("", "VESKLI", "", -1), TypeError, "incompatible function arguments"),
], ids=["number_in_options", "options_not_iterable", "set_keyword", "negative_index"])
def test_argument_errors_come_before_the_entry(call, error, text):
    hooks.last_compile_inputs()
    with pytest.raises(error, match=text):
        call()
    assert hooks.last_compile_inputs() is None


def test_negative_index_fails_in_the_real_function():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        core.compile_ostinal("playZero(32);", "VESKLI", "", -1)


def test_image_and_result_of_a_real_compile():
    elf, extra = core.compile_ostinal("playZero(32);", "VESKLI")
    assert type(elf) is bytes and type(extra) is dict
    assert extra == {"messages": "", "maxelfsize": 268435456}
    assert len(elf) % 4 == 0
    image = ELFFile(io.BytesIO(elf))
    assert image.elfclass == 32 and image.little_endian
    assert image.header.e_entry == 0xD0000000
    assert image.get_section_by_name(".text").data_size > 0
    assert image.get_section_by_name(".filename").data() == b"output"


@pytest.mark.parametrize("keywords", [{"filename": "mine"}, {"output": "mine"}, {"output": "mine", "filename": "mine"}],
                         ids=["filename", "output", "both"])
def test_output_and_filename_name_the_embedded_file(keywords):
    named, _ = core.compile_ostinal("playZero(32);", "VESKLI", **keywords)
    assert ELFFile(io.BytesIO(named)).get_section_by_name(".filename").data() == b"mine"


def test_pralo_options_reach_the_result():
    _, extra = core.compile_ostinal("playZero(32);", "Pralo8", ["AWG", "ME"], samplerate=2.4e9)
    assert extra["maxelfsize"] == 2147483648


KNOWN = "; the keywords are 'sequencer', 'samplerate', 'filename', 'output', 'wavepath', 'waveforms'."


@pytest.mark.parametrize("devtype,keywords,error,start", [
    ("DORVANQC", {"sequencer": "xx"}, errors.InvalidArgumentError, "'sequencer' must be one of 'qa', 'sg', or 'auto'."),
    ("PRALO8", {}, errors.InvalidArgumentError, "'samplerate' is mandatory for Pralo."),
    ("VESKLI", {}, errors.CoreError, "Compilation failed: "),
    ("PRALO8", {"sample_rate": 2.4e9}, errors.InvalidArgumentError, "Unknown keyword argument 'sample_rate'" + KNOWN),
    ("VESKLI", {"outptu": "x.elf"}, errors.InvalidArgumentError, "Unknown keyword argument 'outptu'" + KNOWN),
    ("VESKLI", {"output": "x.elf", "filename": "y.elf"}, errors.InvalidArgumentError,
     "'filename' and 'output' name the same file and must be equal when both are given."),
], ids=["sequencer", "samplerate", "program", "misspelt_samplerate", "misspelt_output", "output_and_filename"])
def test_entry_errors_arrive_translated(devtype, keywords, error, start):
    code = "playZero(131072);" if error is errors.CoreError else "playZero(32);"
    with pytest.raises(errors.CoreError) as raised:
        core.compile_ostinal(code, devtype, **keywords)
    assert type(raised.value) is error
    assert str(raised.value).startswith(start)


def test_other_threads_run_while_compiling():
    finished = threading.Event()
    released = []

    def other():
        while not finished.is_set():
            if hooks.release_parked_compile():
                released.append(True)
                return

    thread = threading.Thread(target=other)
    thread.start()
    try:
        elf, extra = hooks.compile_parked("playZero(32);\n" * 200, "VESKLI")
    finally:
        finished.set()
        thread.join()
    assert released == [True]
    assert extra["messages"] == "" and len(elf) % 4 == 0


def test_introspection():
    function = core.compile_ostinal
    assert function.__doc__.splitlines()[0] == (
        "compile_ostinal(code: str, devtype: str, options: object = '', index: int = 0, **kwargs) -> tuple")
    # pybind11 ends every docstring it generates with a line feed of its own.
    assert function.__doc__.split("\n", 2)[2] == DOCSTRING + "\n"
    assert function.__name__ == "compile_ostinal"
