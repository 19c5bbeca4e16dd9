#!/usr/bin/env python3
"""Checks that the README gives every example program that examples/CMakeLists.txt
builds (add_executable) with its command line, build/examples/NAME followed by
its arguments.

    check_readme_commands.py README EXAMPLES_CMAKELISTS
"""
import re
import sys


def main(readme, cmakelists):
    programs = re.findall(r"^add_executable\(([\w-]+)", open(cmakelists).read(), re.MULTILINE)
    text = open(readme).read()
    missing = [name for name in programs if not re.search(rf"build/examples/{re.escape(name)} [A-Za-z]", text)]
    if not programs or missing:
        return f"the README gives no command line of {missing or 'any example'}"
    print(f"the README gives the command lines of {', '.join(programs)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
