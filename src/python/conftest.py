"""Shared pytest fixtures of the Python face."""
import pathlib

import pytest


class LogFile:
    """The diagnostic log of the test extension, read back line by line."""

    def __init__(self, directory):
        self.directory = pathlib.Path(directory)
        self.seen = 0

    def lines(self):
        text = "".join(p.read_text() for p in sorted(self.directory.glob("*.log")))
        return text.splitlines()

    def take(self):
        """The messages written since the last call, as '[severity] message'."""
        lines = self.lines()
        new, self.seen = lines[self.seen:], len(lines)
        return ["[" + line.split("] [", 2)[2] for line in new if line.count("] [") >= 2]


@pytest.fixture(scope="session")
def conversion_log(tmp_path_factory):
    """Starts the diagnostic log of the conversion test extension (once per process)."""
    import conversion_hooks

    directory = tmp_path_factory.mktemp("log")
    assert conversion_hooks.start_logging(str(directory))
    log = LogFile(directory)
    log.take()
    return log
