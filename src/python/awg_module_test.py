"""The AWG module through vorlix.core: a program compiled for a simulated lock-in,
its image read back with pyelftools and uploaded, the checksum recomputed here."""
import pytest

import vorlix.core as core
from conftest import SimServer, eventually

PROGRAM = 'playWave("w1");'


def crc16_ccitt_false(data):
    """CRC-16/CCITT-FALSE, bit by bit: polynomial 0x1021, initial value 0xFFFF."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def text(module, path):
    value = module.getString(path)
    return value.decode() if isinstance(value, bytes) else value


@pytest.fixture
def lockin():
    server = SimServer("--device", "dev1:VeskLI:AWG")
    yield server
    server.stop()


def test_checksum_script_matches_the_reference_value():
    assert crc16_ccitt_false(b"123456789") == 0x29B1


def test_compile_then_upload(lockin, tmp_path):
    from elftools.elf.elffile import ELFFile

    waves = tmp_path / "awg" / "waves"
    waves.mkdir(parents=True)
    (waves / "w1.csv").write_text("".join("0.5\n" if i % 2 else "-0.5\n" for i in range(32)))
    daq = core.qzDAQServer(lockin.host, lockin.port, 6)
    awg = daq.awgModule()
    try:
        awg.set("directory", str(tmp_path))
        awg.set("device", "dev1")
        awg.set("compiler/upload", 0)
        awg.execute()
        awg.set("compiler/sourcestring", PROGRAM)
        assert eventually(lambda: awg.getInt("compiler/status") != -1, timeout=60.0)
        assert text(awg, "compiler/statusstring") == (
            "Compilation started\nDetected 1 devices with a total of 1 AWG cores.\n"
            "Compiling source string\nCompilation successful")
        assert awg.getInt("compiler/status") == 0
        assert text(awg, "elf/file") == "awg_default.elf"
        assert text(awg, "compiler/sourcestring") == ""

        path = tmp_path / "awg" / "elf" / "dev1_0_awg_default.elf"
        image = path.read_bytes()
        with open(path, "rb") as stream:
            names = [section.name for section in ELFFile(stream).iter_sections()]
            filename = ELFFile(stream).get_section_by_name(".filename").data()
        # The section names the file the image was written to.
        assert filename == b"dev1_0_awg_default.elf"
        # The wave first, then the program and its records in their order.
        order = [".wf_w1", ".text", ".filename", ".c", ".asm", ".linenr", ".nodes", ".channels", ".timing",
                 ".waveforms", ".arguments", ".version_json", ".version_bin"]
        assert [name for name in names if name in order] == order

        lockin.clear()
        awg.set("elf/upload", 1)
        assert eventually(lambda: awg.getInt("elf/upload") == 0 and awg.getInt("elf/status") != 2, timeout=60.0)
        assert awg.getInt("elf/status") == 0
        assert awg.getDouble("progress") == 1.0
        assert awg.getInt("elf/checksum") == crc16_ccitt_false(image)
        blocks = [value for path, value in lockin.sets() if path.lower() == "/dev1/awgs/0/elf/data"]
        assert len(blocks) > 1
        assert all(block.endswith(f"/{len(image) // 4}") and block.startswith("uint32[") for block in blocks)
        data = daq.get("/dev1/awgs/0/elf/data", flat=True)["/dev1/awgs/0/elf/data"][0]["vector"]
        assert bytes(data) == image
    finally:
        awg.clear()
