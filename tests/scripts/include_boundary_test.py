#!/usr/bin/env python3
"""Nothing reaches past a layer's public headers.

Layers, lowest first: src/platform (the only code calling the OS), src/store (the xBase engine),
src/processing (the poll cycle and command processor), then src/app (the shells) and tools
(cardq). Each may include only the public headers of the layers below it; the engine's other
headers are its own; any reach past them fails this test. A public header is followed through
its own includes too, so that nothing reaches past the boundary by way of one: what it brings in
must be public as well, or be listed as seen through it, with the reason."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])

STORE_PUBLIC = {
    "kit/kit.h",               # the kit operations and the handles
    "kit/code4.h",             # the database context, its settings, result codes and error reports
    "kit/create_table.h",      # creating a table with its index, for cardq init
    "kit/field_access.h",      # the command processor's field setters and their lock retry
    "format/date4.h",          # date texts, day numbers and calendar dates
    "format/schema.h",         # a table's layout (fields, lengths), for cardq create/info/records
    "format/field_format.h",   # the text forms of stored numbers
    "format/coding.h",         # byte order, for cardq's display of binary fields
    "kit/undo_log.h",          # the undo log's units, their settling and the rules they take
    "kit/undo_group.h",        # a group commit of the undo log's units, for the poll cycle
    "format/log_format.h",     # the framing of our files beside a table, for the queue's ledger
    "table/error_locations.h", # the places the error box names, which the ledger reports under
    "recovery/kept_journal.h", # a pack journal kept aside, for cardq damaged
}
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

# Headers that are not public but that a public header includes, so that its users see them:
# header -> why. Nothing outside the layer may include them itself.
SEEN_THROUGH = {
    "store/table/table_context.h": "the context as the layers under the kit see it, Code4's "
    "private base (code4.h): its settings and hooks are Code4's public ones",
    "store/recovery/undo_rules.h": "the rules an undo log takes and the settling they see, "
    "which kit/undo_log.h offers",
    "platform/registry/registry_store.h": "the registry file's text, which registry.h's key edits",
}

# Users: folder -> which layers' headers it may include.
ALLOWED = {
    "src/store": {"store": None, "platform": {"os/file.h", "os/error.h", "os/clock.h", "os/paths.h"}},
    "src/processing": {"processing": None, "store": STORE_PUBLIC, "platform": PLATFORM_PUBLIC},
    "src/app": {"app": None, "processing": None, "store": STORE_PUBLIC, "platform": PLATFORM_PUBLIC},
    "tools": {"processing": None, "store": STORE_PUBLIC, "platform": PLATFORM_PUBLIC},
    "src/platform": {"platform": None},
}

# Reaches still to be untied (none today; a reach taken on purpose for a while goes here, with
# the file that takes it).
KNOWN = set()

include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
faults = []
seen_known = set()
for folder, rules in ALLOWED.items():
    for path in sorted((root / folder).rglob("*")):
        if path.suffix not in {".h", ".cpp"}:
            continue
        rel = str(path.relative_to(root))
        for target in include.findall(path.read_text(encoding="utf-8", errors="replace")):
            layer, _, name = target.partition("/")
            if not name or layer not in {"store", "platform", "processing", "app"}:
                continue  # a header beside the file, or a system one
            if (rel, target) in KNOWN:
                seen_known.add((rel, target))
                continue
            if layer not in rules:
                faults.append(f"{rel} includes {target}: {folder} may not use {layer}")
            elif rules[layer] is not None and name not in rules[layer]:
                faults.append(f"{rel} includes {target}: not a public header of {layer}")

# The includes of each public header, followed to the end.
public = [f"store/{name}" for name in STORE_PUBLIC] + [f"platform/{name}" for name in PLATFORM_PUBLIC]
for header in sorted(public):
    if not (root / "src" / header).exists():
        faults.append(f"{header} is listed as public but does not exist")
        continue
    seen, todo = set(), [header]
    while todo:
        current = todo.pop()
        text = (root / "src" / current).read_text(encoding="utf-8", errors="replace")
        for target in include.findall(text):
            if target.partition("/")[0] not in {"store", "platform"} or target in seen:
                continue
            seen.add(target)
            if not (root / "src" / target).exists():
                continue
            todo.append(target)
            if target in public or target in SEEN_THROUGH:
                continue
            faults.append(f"{header} brings in {target} (through {current}): not a public header")
for name in sorted(SEEN_THROUGH):
    if not (root / "src" / name).exists():
        faults.append(f"{name} is listed as seen through a public header but does not exist")

for stale in sorted(KNOWN - seen_known):
    faults.append(f"{stale[0]} no longer includes {stale[1]}: take it off the known reaches")
for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
