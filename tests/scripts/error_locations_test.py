#!/usr/bin/env python3
"""The kit's error locations (the number on the second line of the error box) name one place.

Every location is a named constant of src/store/include/store/error_locations.h (the engine's) or
src/processing/ledger_locations.h (the queue ledger's), five digits from 90000 on. Each number and
each name stands in them once, every constant is used, and no engine source
writes a location as a bare number (it would escape this check): a number named twice, or
written at its use, could stand for two places."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1]) / "src"
header = root / "store/include/store/error_locations.h"
headers = [header, root / "processing/ledger_locations.h"]
constants = []
faults = []
for named in headers:
    found = re.findall(r"inline constexpr int (k\w+) = (\d+);", named.read_text(encoding="utf-8"))
    if not found:
        faults.append(f"{named} names no location: the pattern no longer matches it")
    constants += found

by_number, by_name = {}, {}
for name, number in constants:
    by_number.setdefault(number, []).append(name)
    by_name.setdefault(name, []).append(number)
    if not re.fullmatch(r"9\d{4}", number):
        faults.append(f"location {name} = {number} is not a five-digit number from 90000 on")
for number, names in sorted(by_number.items()):
    if len(names) > 1:
        faults.append(f"location {number} is named {', '.join(names)}")
for name, numbers in sorted(by_name.items()):
    if len(numbers) > 1:
        faults.append(f"{name} is defined {len(numbers)} times")

# Numbers once given and retired stay retired: a box read out from an older release must not
# point at another place.
retired_text = re.search(r"never to be given again:([^(]*)", header.read_text(encoding="utf-8"))
retired = set(re.findall(r"9\d{4}", retired_text.group(1))) if retired_text else set()
for number in sorted(retired & set(by_number)):
    faults.append(f"location {number} was retired and is given again to {by_number[number][0]}")

bare = re.compile(r"(?<![\w.])(9\d{4})(?!\d)")
used = set()
# The engine, and the poll cycle's own files of ours beside the queue (its ledger).
for path in sorted([*(root / "store").rglob("*"), *(root / "processing").rglob("*")]):
    if path.suffix not in {".cpp", ".h"} or path in headers:
        continue
    text = path.read_text(encoding="utf-8", errors="replace")
    used.update(re.findall(r"\bloc::(k\w+)", text))
    for line_number, line in enumerate(text.splitlines(), 1):
        code = line.split("//", 1)[0]
        for number in bare.findall(code):
            faults.append(f"{path.relative_to(root)}:{line_number}: location {number} written bare")
for name in sorted(set(by_name) - used):
    faults.append(f"location {name} is used nowhere")
for name in sorted(used - set(by_name)):
    faults.append(f"loc::{name} is used but not named in {header.name} or {headers[1].name}")

for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
