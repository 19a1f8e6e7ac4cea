#!/usr/bin/env python3
"""What the build cannot check of the layers' boundary.

Layers, lowest first: src/platform (the only code calling the OS), src/store (the xBase engine),
src/processing (the poll cycle and command processor), then src/app (the shells) and tools
(cardq). The engine's boundary is the build's: its public headers are the folder
src/store/include/store/, the only part of the engine on the include path of the code outside
it, so a reach past them does not compile (the include_boundary_enforced test proves it). What
is left to check here:
  - a public header of the engine includes only public headers (the build sees that only when
    some file outside the engine includes it);
  - the platform layer's public headers, which share one folder with its internal ones: the code
    above it includes only those listed, and what they include is listed too (or is seen
    through one of them, with the reason);
  - no layer includes one above it."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])

STORE_PUBLIC = {p.name for p in (root / "src/store/include/store").glob("*.h")}
PLATFORM_PUBLIC = {
    "os/clock.h",            # the local date and time of day, waiting
    "os/paths.h",            # table names mapped to files
    "os/file.h",             # a file of ours beside the queue (its ledger)
    "os/error.h",            # what a failed file call says
    "os/lock_file.h",        # a lock file of ours, for the instance hold on a data folder
    "os/process.h",          # this process's host name and number, for the holder's line
    "os/terminal.h",         # whether standard error is a terminal (progress lines)
    "registry/registry.h",   # the application's settings
    "service/service.h",     # stop signals, the wait between passes, the notify socket
    "tray/systray.h",        # the notification-area icon (Qt)
    "tray/systray_win.h",    # the notification-area icon (Win32)
}
# Platform headers that are not public but that a public one includes, so that its users see
# them: header -> why. Nothing outside the layer may include them itself.
SEEN_THROUGH = {
    "platform/registry/registry_store.h": "the registry file's text, which registry.h's key edits",
}
# What the engine itself may use of the platform layer.
ENGINE_USES = {"os/file.h", "os/error.h", "os/clock.h", "os/paths.h"}

# Users: folder -> which layers' headers it may include (None: all of that layer's).
ALLOWED = {
    "src/platform": {"platform": None},
    "src/store": {"store": None, "platform": ENGINE_USES},
    "src/processing": {"processing": None, "store": None, "platform": PLATFORM_PUBLIC},
    "src/app": {"app": None, "processing": None, "store": None, "platform": PLATFORM_PUBLIC},
    "tools": {"processing": None, "store": None, "platform": PLATFORM_PUBLIC},
}

include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
faults = []
for folder, rules in ALLOWED.items():
    for path in sorted((root / folder).rglob("*")):
        if path.suffix not in {".h", ".cpp"}:
            continue
        rel = str(path.relative_to(root))
        for target in include.findall(path.read_text(encoding="utf-8", errors="replace")):
            layer, _, name = target.partition("/")
            if not name or layer not in {"store", "platform", "processing", "app"}:
                continue  # a header beside the file, or a system one
            if layer not in rules:
                faults.append(f"{rel} includes {target}: {folder} may not use {layer}")
            elif rules[layer] is not None and name not in rules[layer]:
                faults.append(f"{rel} includes {target}: not a public header of {layer}")

# The engine's public headers include only public headers.
for header in sorted((root / "src/store/include/store").glob("*.h")):
    for target in include.findall(header.read_text(encoding="utf-8", errors="replace")):
        layer, _, name = target.partition("/")
        if layer == "store" and name not in STORE_PUBLIC:
            faults.append(f"public header {header.name} includes {target}: not a public header")
        elif layer == "platform" and name not in PLATFORM_PUBLIC | ENGINE_USES:
            faults.append(f"public header {header.name} includes {target}: not a public header")

# The includes of each public platform header, followed to the end.
for name in sorted(PLATFORM_PUBLIC):
    header = f"platform/{name}"
    if not (root / "src" / header).exists():
        faults.append(f"{header} is listed as public but does not exist")
        continue
    seen, todo = set(), [header]
    while todo:
        current = todo.pop()
        text = (root / "src" / current).read_text(encoding="utf-8", errors="replace")
        for target in include.findall(text):
            if target.partition("/")[0] != "platform" or target in seen:
                continue
            seen.add(target)
            if not (root / "src" / target).exists():
                continue
            todo.append(target)
            if target.partition("/")[2] in PLATFORM_PUBLIC or target in SEEN_THROUGH:
                continue
            faults.append(f"{header} brings in {target} (through {current}): not a public header")
for name in sorted(SEEN_THROUGH):
    if not (root / "src" / name).exists():
        faults.append(f"{name} is listed as seen through a public header but does not exist")

for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
