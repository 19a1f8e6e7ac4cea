#!/usr/bin/env python3
"""No include cycle among the engine's modules, beyond the knots listed below, and no folder
including a header of a layer above it.

A module is a header of src/store and the .cpp of the same stem beside it (table/data4.h and
table/data4.cpp); module A uses module B when A's header or source includes B's header. The
modules that use one another, directly or round a longer loop, form a knot (a strongly
connected component of that graph, found with Tarjan's algorithm). Every knot must be listed in
KNOWN_KNOTS, each with what ties it; a listed knot that no longer exists as listed fails too,
so the list can only shrink: when a knot is untied or loses a member, write down what is left."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
store = root / "src" / "store"

# Knots still to be untied, each a set of modules (paths under src/store without extension),
# with what ties it. None today.
KNOWN_KNOTS = []

# The engine's layers, lowest first: each folder may include its own headers and those of the
# folders listed for it, never one above it (the libraries of src/store/CMakeLists.txt link in
# this order). expr/ and cdx/ stand side by side over format/.
MAY_USE = {
    "format": set(),
    "expr": {"format"},
    "cdx": {"format"},
    "table": {"format"},
    "index": {"format", "expr", "cdx", "table"},
    "recovery": {"format", "expr", "cdx", "table", "index"},
    "kit": {"format", "expr", "cdx", "table", "index", "recovery"},
}

# A public header (include/store/NAME.h, included as "store/NAME.h") belongs to the layer whose
# folder holds its NAME.cpp; the few without one are named here.
PUBLIC_WITHOUT_SOURCE = {
    "kit": "kit",
    "coding": "format",
    "log_format": "format",
    "error_locations": "table",
    "undo_rules": "recovery",
    "kept_journal": "recovery",
}

include = re.compile(r'^\s*#\s*include\s+"store/([^"]+)\.h"', re.M)
public = store / "include" / "store"
files = {}  # module -> its files
for path in sorted(store.rglob("*")):
    if path.suffix in {".h", ".cpp"} and public not in path.parents:
        files.setdefault(str(path.relative_to(store).with_suffix("")), []).append(path)
faults = []
public_module = {}  # NAME as included -> module
for path in sorted(public.glob("*.h")):
    name = path.stem
    homes = [m for m in files if m.split("/")[-1] == name and m.count("/") == 1]
    if len(homes) == 1:
        public_module[name] = homes[0]
    elif name in PUBLIC_WITHOUT_SOURCE:
        public_module[name] = PUBLIC_WITHOUT_SOURCE[name] + "/" + name
    else:
        faults.append(f"public header {name}.h: say which layer it belongs to")
        continue
    files.setdefault(public_module[name], []).append(path)
modules = {stem: set() for stem in files}
for stem, paths in files.items():
    for path in paths:
        for used in include.findall(path.read_text(encoding="utf-8", errors="replace")):
            used = public_module.get(used, used)
            if used != stem and used in modules:
                modules[stem].add(used)


def knots(graph):
    """Tarjan's strongly connected components with more than one member (or a self loop)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = set()
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.add(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(component)

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def loop_in(component):
    """One include loop inside a knot, for the message."""
    start = min(component)
    path, seen = [start], {start}
    while True:
        nxt = sorted(w for w in modules[path[-1]] if w in component)
        back = [w for w in nxt if w in seen]
        if back:
            return path[path.index(back[0]):] + [back[0]]
        fresh = [w for w in nxt if w not in seen]
        path.append(fresh[0])
        seen.add(fresh[0])


for stem, used in sorted(modules.items()):
    folder = stem.split("/")[0]
    for target in sorted(used):
        layer = target.split("/")[0]
        if layer == folder:
            continue
        if folder not in MAY_USE:
            faults.append(f"{stem}: folder {folder} is not in the list of layers")
        elif layer not in MAY_USE[folder]:
            faults.append(f"{stem} includes {target}.h: {folder}/ may not use {layer}/")
present = knots(modules)
for component in present:
    print("knot:", ", ".join(sorted(component)))
    if component not in KNOWN_KNOTS:
        faults.append("include cycle not in the known knots: " + " -> ".join(loop_in(component)))
for listed in KNOWN_KNOTS:
    if listed not in present:
        faults.append("known knot no longer exists as listed (shrink the list): "
                      + ", ".join(sorted(listed)))
for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
