#!/usr/bin/env python3
"""The kit's error locations (the number on the second line of the error box) name one place.

Every location is a five-digit number from 90000 on, written where the error is reported; each
source file of the engine owns its numbers (create_table.cpp 971xx, write_unit.cpp 95xxx ...),
so one number standing in two files means two places share it. A number may repeat inside one
file only where it names one step taken on several paths."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1]) / "src"
# A location is the argument after the error code, or the last argument of a call that hands
# one on (settle(95309), journal.start(..., 91708)).
location = re.compile(r"(?<![\w.])(9\d{4})(?!\d)")
owners = {}
for path in sorted(root.rglob("*.cpp")) + sorted(root.rglob("*.h")):
    text = path.read_text(encoding="utf-8", errors="replace")
    for number in set(location.findall(text)):
        owners.setdefault(number, set()).add(str(path.relative_to(root)))

shared = {n: files for n, files in owners.items() if len(files) > 1}
for number, files in sorted(shared.items()):
    print(f"error location {number} is used in {', '.join(sorted(files))}")
if not owners:
    print("no error locations found: the pattern no longer matches the sources")
    sys.exit(1)
sys.exit(1 if shared else 0)
