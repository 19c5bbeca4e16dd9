#!/usr/bin/env python3
"""Checks that shipped shared objects leave no name open to a hook: every
undefined dynamic symbol of each is defined by a library it needs (ldd), or,
for a Python extension, by the interpreter that loads it. A name that nothing
they load defines is bound to whatever object defines it first (the program,
or any object loaded with RTLD_GLOBAL), whose code then runs inside the
library; a weak reference tested for null does that without failing the load.

    check_shipped_symbols.py [--interpreter PROGRAM] OBJECT...

--interpreter adds the symbols of PROGRAM and of the libraries it needs to
those that may define the names.
"""
import argparse
import re
import subprocess
import sys

# Weak references the compiler's start files put into every shared object
# (profiling, transactional memory); no program is expected to define them.
TOOLCHAIN_WEAK = {"__gmon_start__", "_ITM_registerTMCloneTable", "_ITM_deregisterTMCloneTable"}

# "Num: Value Size Type Bind Vis Ndx Name" of readelf --dyn-syms -W.
SYMBOL = re.compile(r"^\s*\d+:\s+[0-9a-f]+\s+\S+\s+(\w+)\s+(\w+)\s+\w+\s+(\S+)\s+(\S+)")


def dynamic_symbols(path):
    """(name, bind, section) of each named dynamic symbol of the object at path."""
    listing = subprocess.run(["readelf", "--dyn-syms", "-W", path], check=True, capture_output=True,
                             text=True).stdout
    symbols = []
    for line in listing.splitlines():
        match = SYMBOL.match(line)
        if match and match.group(1) not in ("SECTION", "FILE"):
            symbols.append((match.group(4).split("@")[0], match.group(2), match.group(3)))
    return symbols


def needed_libraries(path):
    listing = subprocess.run(["ldd", path], check=True, capture_output=True, text=True).stdout
    libraries = []
    for line in listing.splitlines():
        match = re.search(r"=>\s+(/\S+)", line) or re.match(r"\s*(/\S+)", line)
        if match:
            libraries.append(match.group(1))
    return libraries


def defined(paths):
    return {name for path in paths for name, _bind, section in dynamic_symbols(path) if section != "UND"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--interpreter")
    parser.add_argument("objects", nargs="+")
    arguments = parser.parse_args()
    providers = set()
    if arguments.interpreter:
        providers = defined([arguments.interpreter] + needed_libraries(arguments.interpreter))
    failed = False
    for path in arguments.objects:
        available = providers | defined(needed_libraries(path))
        open_names = sorted({name for name, bind, section in dynamic_symbols(path)
                             if section == "UND" and name not in available
                             and not (bind == "WEAK" and name in TOOLCHAIN_WEAK)})
        for name in open_names:
            print(f"{path}: {name} is undefined and nothing it loads defines it")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
