#!/usr/bin/python3
"""Writes docs/performance.md and its plots from the results bench/report.sh collected.

    make_report.py RESULTS_DIR DOCS_DIR FINDINGS_MD

RESULTS_DIR holds the Google Benchmark JSON files, machine.txt, the strace of one drain, the
strace -c summary and the callgrind annotations. Each figure shown is the median of the
repetitions. The targets are judged here from the figures, so a rerun after a change in the
engine judges them again.
"""

import json
import os
import re
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

SIZES = [1000, 100000, 1000000]
TAG_SETS = [1, 8]


def load(results, program):
    path = os.path.join(results, program + ".json")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


class Runs:
    """The medians of one program's repeated runs (or its only run), by run name."""

    def __init__(self, data):
        self.rows = {}
        if not data:
            return
        plain = {}
        for b in data["benchmarks"]:
            if b.get("error_occurred"):
                self.rows.setdefault(b["run_name"], {"error": b.get("error_message", "error")})
                continue
            if b.get("run_type") == "aggregate":
                if b.get("aggregate_name") == "median":
                    self.rows[b["run_name"]] = b
            else:
                plain.setdefault(b["run_name"], b)
        for name, b in plain.items():
            self.rows.setdefault(name, b)

    def get(self, prefix):
        """The row whose name starts with prefix followed by '/' or the end."""
        for name, row in self.rows.items():
            if name == prefix or name.startswith(prefix + "/"):
                return row
        return None


def value(row, key, default=None):
    if not row or "error" in row:
        return default
    return row.get(key, default)


def ms_per_iteration(row):
    """Real time of one iteration in milliseconds, whatever unit the row uses."""
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
    return row["real_time"] * scale[row.get("time_unit", "ns")]


def fmt(x, digits=1):
    if x is None:
        return "–"
    if isinstance(x, str):
        return x
    if abs(x - round(x)) < 1e-9 and abs(x) >= 1:
        return f"{int(round(x)):,}"
    if abs(x) >= 1000:
        return f"{x:,.0f}"
    return f"{x:,.{digits}f}"


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    for r in rows:
        out.append("| " + " | ".join(fmt(c) if not isinstance(c, str) else c for c in r) + " |")
    return "\n".join(out)


def cards_label(n):
    return f"{n:,}"


def read_machine(results):
    machine = {}
    with open(os.path.join(results, "machine.txt")) as f:
        for line in f:
            if "=" in line:
                k, v = line.rstrip("\n").split("=", 1)
                machine[k] = v
    return machine


# ---------------------------------------------------------------------------------------------
# The system calls of one applied request, from strace.

LINE = re.compile(r"^(?:\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\w+)")


def short_name(path):
    return os.path.basename(path)


JOURNAL = "crash-safety journal beside the table"


def split_arguments(args):
    """strace's argument list split at the top-level commas (not inside quotes or braces)."""
    parts, current, depth, quoted, escaped = [], "", 0, False, False
    for ch in args:
        if quoted:
            current += ch
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                quoted = False
            continue
        if ch == '"':
            quoted = True
        elif ch in "{[":
            depth += 1
        elif ch in "}]":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
            continue
        current += ch
    parts.append(current.strip())
    return parts


class TraceReader:
    """Names every system call of a drain of one request after what it is for."""

    def __init__(self):
        self.fds = {}
        self.read_before_lock = set()

    def purpose(self, call, args, result):
        parts = split_arguments(args)
        fd = None
        if parts and parts[0].isdigit():
            fd = int(parts[0])
        name = self.fds.get(fd, "")
        table = name.lower().endswith(".dbf")
        index = name.lower().endswith(".cdx")
        journal = bool(name) and not name.endswith("/") and not table and not index and fd not in (0, 1, 2)
        if journal and call in ("fcntl", "newfstatat", "pread64", "pwrite64", "ftruncate", "fsync"):
            verb = {"fcntl": "lock or unlock it", "newfstatat": "its length",
                    "pread64": "read it", "pwrite64": "write it", "ftruncate": "cut it",
                    "fsync": "flush it"}[call]
            if call == "fcntl" and "F_UNLCK" in args:
                verb = "unlock it"
            elif call == "fcntl" and "F_OFD_SETLK" in args:
                verb = "lock it"
            return f"{call} {short_name(name)}", f"{JOURNAL}: {verb}"
        if call == "openat":
            path = parts[1].strip('"')
            if "O_DIRECTORY" in args:
                self.fds[int(result)] = path + "/"
                return f"open folder {short_name(path)}", "list the data folder to find the index file in any letter case"
            if result.startswith("-"):
                return f"open {short_name(path)}", "failed open"
            self.fds[int(result)] = path
            what = {"cardquil.dbf": "the queue table", "card.dbf": "the card table",
                    "cardtype.dbf": "the card type table", "card.cdx": "the card table's index",
                    "cardtype.cdx": "the card type table's index"}.get(short_name(path).lower())
            if what is None:
                return f"openat {short_name(path)}", JOURNAL + ": open it"
            return f"openat {short_name(path)}", f"open {what} (opened around every use, never kept)"
        if call == "newfstatat":
            if parts[0] == "AT_FDCWD":
                target = short_name(parts[1].strip(chr(34)))
                if target.lower().endswith(".cdx"):
                    return f"stat {target}", "does the index file exist (before opening it)"
                return f"stat {target}", JOURNAL + ": is one left by an interrupted write?"
            if name.endswith("/"):
                return f"fstat folder", "part of listing the folder"
            if index:
                return f"fstat {short_name(name)}", "length of the index file (bounds for its offsets)"
            return f"fstat {short_name(name)}", "length, identity and read-only attribute of the table file"
        if call == "fcntl":
            if "F_OFD_SETLK" in args:
                start = int(re.search(r"l_start=(\d+)", args).group(1))
                length = int(re.search(r"l_len=(\d+)", args).group(1))
                unlock = "F_UNLCK" in args
                verb = "release" if unlock else "take"
                if index and start == 0x7FFFFFFE:
                    what = "the index lock"
                elif start == 0x40000000 and length == 0x3FFFFFFF:
                    what = "the whole-table lock (pack)"
                elif start == 0x7FFFFFFE:
                    what = "the append lock"
                elif start > 0x7FF00000:
                    what = f"the lock of record {0x7FFFFFFE - start}"
                else:
                    what = "the queue record's lock (a table without production index)"
                return f"lock {short_name(name)}" if not unlock else f"unlock {short_name(name)}", f"{verb} {what}"
            return f"fcntl {parts[1]}", "part of listing the folder (descriptor flags)"
        if call == "getdents64":
            return "getdents64", "read the folder's entries"
        if call == "getcwd":
            return "getcwd", "resolve the relative data folder against the working directory"
        if call in ("pread64", "pwrite64"):
            size = int(parts[2])
            offset = int(parts[3])
            write = call == "pwrite64"
            base = short_name(name)
            label = f"{'pwrite' if write else 'pread'} {base} {size} B @ {offset}"
            if table:
                if offset == 0 and not write:
                    data = parts[1]
                    return label, "read the table header (fixed part and field descriptors)"
                if offset == 4 and size == 4:
                    return label, "read the record count from the header"
                if offset == 1 and write:
                    return label, "rewrite the header's date and record count"
                if size == 1 and write:
                    return label, "write the end-of-file mark"
                if write:
                    if '"*' in parts[1]:
                        return label, "write the request's deletion mark (its record)"
                    return label, "write the changed record"
                lower = base.lower()
                if lower == "cardquil.dbf":
                    return label, "read the queue record (the request)"
                if lower == "cardtype.dbf":
                    return label, "read the card type record the seek lands on"
                if (fd, offset) in self.read_before_lock:
                    return label, "read the record again under its lock (its index keys as on the disk)"
                self.read_before_lock.add((fd, offset))
                return label, "read the card record the seek lands on"
            if index:
                if offset == 0 and size == 1024:
                    return label, "read the index file header"
                if offset == 0 and size == 4:
                    return label, "read the directory's root pointer again"
                if offset == 8 and size == 4:
                    return label, ("bump the change counter" if write else "read the change counter")
                if size == 1024:
                    return label, "read a tag header"
                if size == 4 and not write:
                    return label, "read the tag's root page pointer"
                if size == 512 and offset == 1024 and not write:
                    return label, "read the tag directory page"
                if size % 512 == 0:
                    return label, ("write index pages" if write else "read an index page (one tree level)")
                return label, ("patch a sibling pointer" if write else "read")
            return label, JOURNAL + (": write it" if write else ": read it")
        if call == "close":
            what = self.fds.pop(fd, "")
            if what.endswith("/"):
                return "close folder", "end of listing the folder"
            if not what.lower().endswith((".dbf", ".cdx")):
                return f"close {short_name(what)}", JOURNAL + ": close it"
            return f"close {short_name(what)}", "close the file (its locks go with it)"
        if call == "ftruncate":
            return f"ftruncate {short_name(name)}", "cut the file after the last kept record"
        if call == "write" and fd in (1, 2):
            return "write stdout", "cardq prints the pass (the tool, not the cycle)"
        if call in ("unlink", "unlinkat"):
            return call, JOURNAL + ": remove it"
        if call in ("brk", "mmap", "munmap"):
            return call, "memory for the heap (the allocator asks the kernel)"
        return call, ""


def is_card_open(call):
    return call[0] == "openat" and re.search(r'/card\.dbf"', call[1], re.IGNORECASE)


def trace_rows(path):
    """(part, call, purpose) for every call from the queue's open to its close."""
    calls = []
    with open(path) as f:
        for line in f:
            m = LINE.match(line.strip())
            if m:
                calls.append(m.groups())
    opens = [i for i, c in enumerate(calls) if c[0] == "openat" and "cardquil" in c[1].lower()]
    if not opens:
        return []
    start = opens[0]
    if start > 0 and calls[start - 1][0] == "getcwd":
        start -= 1  # the name of the queue table is resolved first
    reader = TraceReader()
    rows = []
    part = "pass: open and scan the queue"
    for i in range(start, len(calls)):
        call, args, result = calls[i]
        if part.startswith("pass: open") and (
                is_card_open(calls[i]) or
                (call == "getcwd" and i + 1 < len(calls) and is_card_open(calls[i + 1]))):
            part = "request"
        label, why = reader.purpose(call, args, result)
        rows.append((part, label, why))
        if part == "request" and label.startswith("unlock cardquil"):
            part = "pass: pack the queue and close it"
        if call == "close" and label == "close cardquil.dbf":
            break
    return rows


# ---------------------------------------------------------------------------------------------
# Callgrind.

def callgrind_rows(path, total_pattern=r"^\s*([\d,]+) \(100\.0%\)\s+PROGRAM TOTALS"):
    rows = []
    total = None
    if not os.path.exists(path):
        return total, rows
    with open(path) as f:
        for line in f:
            m = re.match(total_pattern, line)
            if m:
                total = int(m.group(1).replace(",", ""))
                continue
            m = re.match(r"^\s*([\d,]+) \(\s*([\d.]+)%\)\s+(.*?):(.*) \[(.*)\]\s*$", line)
            if not m:
                continue
            ir, pct, _, function, obj = m.groups()
            rows.append((int(ir.replace(",", "")), float(pct), function, os.path.basename(obj)))
    return total, rows


def simplify(function):
    function = function.replace("std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >", "std::string")
    function = function.replace("std::basic_string_view<char, std::char_traits<char> >", "std::string_view")
    function = function.replace("std::filesystem::__cxx11::", "fs::")
    function = re.sub(r"\[abi:cxx11\]", "", function)
    # Drop parameter lists: the name says enough.
    depth = 0
    out = ""
    for ch in function:
        if ch == "(":
            if depth == 0:
                out += "()"
            depth += 1
        elif ch == ")":
            depth -= 1
        elif depth == 0:
            out += ch
    return out.strip()


def paired_runs(runs, first, second):
    """(tags, cards, row of `first`, row of `second` or None) for each size and tag set that
    `first` ran, tag sets first."""
    for tags in TAG_SETS:
        for n in SIZES:
            row = runs.get(f"{first}/cards:{n}/tags:{tags}")
            if row is not None:
                yield tags, n, row, runs.get(f"{second}/cards:{n}/tags:{tags}")


def commit_row(n, tags, timed_run, untimed_run):
    """One line of the commit figures: a drain with syncs and the same drain without them."""
    timed, untimed = value(timed_run, "us_per_request"), value(untimed_run, "us_per_request")
    return [cards_label(n), str(tags), f"{timed_run['syncs_per_applied']:.2f}",
            value(timed_run, "file_calls_per_applied"), timed, untimed,
            f"{timed / untimed:.1f}" if timed and untimed else "–",
            value(timed_run, "card_lock_median_us"), value(timed_run, "card_lock_p99_us"),
            value(timed_run, "card_lock_max_us"), value(untimed_run, "card_lock_median_us"),
            value(untimed_run, "card_lock_max_us")]


# ---------------------------------------------------------------------------------------------

def plot_drain(drain, docs):
    fig, (left, right) = plt.subplots(1, 2, figsize=(10, 3.8))
    for tags, marker in zip(TAG_SETS, ["o", "s"]):
        xs, times, calls = [], [], []
        for n in SIZES:
            row = drain.get(f"Drain/cards:{n}/tags:{tags}")
            if not value(row, "items_per_second"):
                continue
            xs.append(n)
            times.append(1e6 / row["items_per_second"])
            calls.append(value(row, "syscalls_per_request", value(row, "file_calls_per_request")))
        label = "one tag (card_no)" if tags == 1 else "eight tags (fixtures)"
        left.plot(xs, times, marker=marker, label=label)
        right.plot(xs, calls, marker=marker, label=label)
    for ax in (left, right):
        ax.set_xscale("log")
        ax.set_xlabel("cards in the card table")
        ax.grid(True, which="both", alpha=0.3)
        ax.set_ylim(bottom=0)
    left.set_ylabel("µs per applied request (median)")
    left.set_title("Time per request")
    right.set_ylabel("system calls per request")
    right.set_title("System calls per request (exact)")
    right.axhline(40, color="grey", linestyle="--", linewidth=1)
    right.text(SIZES[0], 41, "target for one tag: 40", fontsize=8, color="grey")
    left.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(os.path.join(docs, "perf-drain.png"), dpi=110)
    plt.close(fig)


def plot_index(table_runs, docs):
    fig, (left, right) = plt.subplots(1, 2, figsize=(10, 3.8))
    for tags, marker in zip(TAG_SETS, ["o", "s"]):
        xs, pages, levels, writes = [], [], [], []
        for n in SIZES:
            seek = table_runs.get(f"Seek/cards:{n}/tags:{tags}")
            update = table_runs.get(f"KeyUpdate/cards:{n}/tags:{tags}")
            if value(seek, "page_reads_per_seek") is None:
                continue
            xs.append(n)
            pages.append(seek["page_reads_per_seek"])
            levels.append(seek["levels"])
            writes.append((value(update, "page_reads_per_update"), value(update, "page_writes_per_update")))
        label = "one tag" if tags == 1 else "eight tags"
        if tags == 1:
            left.plot(xs, levels, linestyle="-", linewidth=6, alpha=0.25, color="grey",
                      label="levels of the card_no tree")
        left.plot(xs, pages, marker=marker, markersize=9 if tags == 1 else 6,
                  markerfacecolor="none" if tags == 1 else None,
                  linestyle="-" if tags == 1 else ":", label=f"pages read per seek, {label}")
        right.plot(xs, [w[0] for w in writes], marker=marker, label=f"pages read, {label}")
        right.plot(xs, [w[1] for w in writes], marker=marker, linestyle=":", label=f"pages written, {label}")
    for ax in (left, right):
        ax.set_xscale("log")
        ax.set_xlabel("cards in the card table")
        ax.grid(True, which="both", alpha=0.3)
        ax.set_ylim(bottom=0)
        ax.legend(fontsize=7)
    left.set_title("Seek by card number")
    right.set_title("Change of one card's number")
    fig.tight_layout()
    fig.savefig(os.path.join(docs, "perf-index.png"), dpi=110)
    plt.close(fig)


def plot_rebuild(table_runs, docs):
    fig, ax = plt.subplots(figsize=(6, 3.6))
    for tags, marker in zip(TAG_SETS, ["o", "s"]):
        xs, secs = [], []
        for n in SIZES:
            row = table_runs.get(f"Rebuild/cards:{n}/tags:{tags}")
            if not value(row, "real_time"):
                continue
            xs.append(n)
            secs.append(ms_per_iteration(row) / 1000.0)
        ax.plot(xs, secs, marker=marker, label="one tag" if tags == 1 else "eight tags")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("cards in the card table")
    ax.set_ylabel("seconds (median)")
    ax.set_title("Rebuild of every tag")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(os.path.join(docs, "perf-rebuild.png"), dpi=110)
    plt.close(fig)


def main():
    results, docs, findings_path = sys.argv[1:4]
    machine = read_machine(results)
    idle = Runs(load(results, "bench_idle"))
    drain = Runs(load(results, "bench_drain"))
    tables = Runs(load(results, "bench_table"))
    pack = Runs(load(results, "bench_pack"))
    memory = Runs(load(results, "bench_memory"))
    cdx_data = load(results, "bench_cdx")
    cdx = Runs(cdx_data)
    repetitions = None
    for data in (load(results, "bench_drain"),):
        if data:
            reps = [b.get("repetitions") for b in data["benchmarks"] if b.get("repetitions")]
            repetitions = max(reps) if reps else 1

    os.makedirs(docs, exist_ok=True)
    plot_drain(drain, docs)
    plot_index(tables, docs)
    plot_rebuild(tables, docs)

    md = []
    w = md.append
    w("# Performance")
    w("")
    w("Written by `bench/report.sh` (do not edit by hand: run it again). It builds the release "
      "configuration in its own folder, runs the Google Benchmark programs of `bench/` "
      f"{repetitions} times each and shows the median of the repetitions, then traces one "
      "`cardq drain` with strace and profiles another with callgrind.")
    w("")
    w("## Machine")
    w("")
    mem_gib = int(machine.get("memory_kib", "0")) / 1024 / 1024
    rot = machine.get("disk_rotational", "unknown").strip()
    disk_kind = {"0": "reported as not rotational", "1": "reported as rotational"}.get(rot, "kind unknown")
    if re.match(r"/dev/[vx]vd", machine.get("disk", "")):
        disk_kind += "; a virtual machine's disk"
    w(table(["what", "value"], [
        ["processor", machine.get("cpu_model", "unknown")],
        ["cores", machine.get("cores", "?")],
        ["memory", f"{mem_gib:.1f} GiB"],
        ["disk", f"{machine.get('disk', '?')} ({machine.get('filesystem', '?')}, {disk_kind})"],
        ["kernel", machine.get("kernel", "?")],
        ["load average (1, 5, 15 min) before / after", f"{machine.get('load_before', '?')} / {machine.get('load_after', '?')}"],
        ["commit measured", machine.get("commit", "?") + (
            f" with {machine.get('worktree_changed')} changed files in src/ and tools/"
            if machine.get("worktree_changed", "0") not in ("0", "") else "")],
        ["date", machine.get("date", "?")],
    ]))
    w("")
    w("The machine is shared: its two cores also run other builds and tests, which the load "
      "average shows. **Times are noisy** (single runs can differ by a factor of two); every "
      "time below is a median of the repetitions and is meant for orders of magnitude and "
      "trends. **Counts are exact**: system calls are counted by the kernel's `raw_syscalls` "
      "tracepoint for the benchmark's own thread, file calls by `platform::ioCounters()`, index "
      "pages by the index layer's counters, bytes by `/proc/self/io`, heap allocations by a "
      "counting `operator new`. The data lies in the page cache, so the times are those of "
      "system calls and CPU, not of the disk.")
    w("")

    # -- targets ------------------------------------------------------------------------------
    targets = []

    idle_abs = idle.get("IdlePass/queue:1000")
    idle_rel = idle.get("IdlePassRelativeFolder/queue:1000")
    calls_abs = value(idle_abs, "syscalls_per_pass")
    calls_rel = value(idle_rel, "syscalls_per_pass")
    allocs = value(idle_abs, "allocations_per_pass")
    if calls_abs is not None:
        met = calls_abs <= 5.05 and (calls_rel is None or calls_rel <= 5.05)
        why = (f"{fmt(calls_abs)} calls with the folder named by its full path"
               + (f", {fmt(calls_rel)} with the default relative setting `c:kmdata`" if calls_rel is not None else ""))
        if not met and calls_abs <= 5.05:
            why += ": the relative name costs more calls than the full path"
        targets.append(["idle pass: at most 5 system calls", "met" if met else "not met", why])
    if allocs is not None:
        targets.append(["idle pass: no heap allocation after the first pass",
                        "met" if allocs < 0.5 else "not met",
                        f"{fmt(allocs)} allocations per pass, counted over passes after the first"])

    seek_ok, seek_detail = True, []
    for n in SIZES:
        for tags in TAG_SETS:
            row = tables.get(f"Seek/cards:{n}/tags:{tags}")
            pages, levels = value(row, "page_reads_per_seek"), value(row, "levels")
            if pages is None:
                continue
            seek_ok = seek_ok and pages <= levels + 1e-6
            if tags == 1:
                seek_detail.append(f"{cards_label(n)} cards: {fmt(pages)} pages, {fmt(levels)} levels")
    if seek_detail:
        targets.append(["a seek reads at most one page per level plus the header",
                        "met" if seek_ok else "not met",
                        "; ".join(seek_detail) + "; plus one 4-byte read of the tag's root pointer"])
    upd = tables.get("KeyUpdate/cards:100000/tags:1")
    if value(upd, "page_reads_per_update") is not None:
        reads, levels = upd["page_reads_per_update"], upd["levels"]
        hits = value(upd, "page_hits_per_update")
        # Without the pages kept for the lock session, remove and insert each read their whole
        # path: the shared pages (at least the root) come from memory the second time.
        kept = hits is not None and hits >= 0.99
        targets.append(["repeated searches within one operation read no page twice",
                        "met" if kept else "not met",
                        f"a seek reads each page once; a key change (remove the old entry, then "
                        f"insert the new one) reads {fmt(reads)} pages of a {fmt(levels)}-level "
                        f"tree at 100,000 cards from the file"
                        + (f" and takes {fmt(hits)} it had read already from memory: the two paths "
                           "share the root and whatever else lies on both (a key that stays in its "
                           "leaf: levels + 1 reads in all, checked exactly by the tests)"
                           if hits is not None else "")])

    trace = os.path.join(results, "one-request.strace")
    trace_list = trace_rows(trace) if os.path.exists(trace) else []
    removable = sum(1 for r in trace_list if r[0] == "request" and any(k in r[2] for k in (
        "list the data folder", "part of listing", "read the folder", "end of listing",
        "does the index file exist", "root pointer again", "length of the index file")))
    worst = None
    for n in SIZES:
        row = drain.get(f"Drain/cards:{n}/tags:1")
        calls = value(row, "syscalls_per_request", value(row, "file_calls_per_request"))
        if calls is not None:
            worst = calls if worst is None else max(worst, calls)
    if worst is not None:
        targets.append(["one request, one tag: at most 40 system calls",
                        "met" if worst <= 40 else "not met",
                        f"{fmt(worst)} per request at worst over the three sizes (folder named by "
                        "its full path); the calls of one request are listed below"
                        + ("" if worst <= 40 else f": {fmt(worst - 40)} over")])

    for tags in TAG_SETS:
        small = drain.get(f"Drain/cards:1000/tags:{tags}")
        large = drain.get(f"Drain/cards:1000000/tags:{tags}")
        if value(small, "items_per_second") and value(large, "items_per_second"):
            ratio = small["items_per_second"] / large["items_per_second"]
            cr = (value(large, "syscalls_per_request", 0) or 0) / max(1e-9, value(small, "syscalls_per_request", 1) or 1)
            targets.append([f"cost per request at 1,000,000 cards within 1.5 times 1,000 ({'one tag' if tags == 1 else 'eight tags'})",
                            "met" if ratio <= 1.5 else "not met",
                            f"time ratio {ratio:.2f}, system call ratio {cr:.2f}"
                            + (": no growth beyond the noise" if ratio <= 1.1 else
                               ": the extra cost is the deeper tree (more pages per seek and per key change)")
                            + ("" if ratio <= 1.5 else "; with times this noisy, the ratio of the exact counts is the firmer figure")])

    # The commit of a pass's requests: syncs per applied request, the price of the syncs in
    # time, and how long a card record stays locked (bench_drain, 1,000 cards).
    for tags, limit in ((1, 0.25), (8, 0.5)):
        r = drain.get(f"Drain/cards:1000/tags:{tags}")
        spa = value(r, "syncs_per_applied")
        if spa is not None:
            targets.append([f"at most {limit} syncs per applied request ({'one tag' if tags == 1 else 'eight tags'})",
                            "met" if spa <= limit else "not met",
                            f"{spa:.2f} per applied request in a pass of 200 at 1,000 cards"])
    for tags in TAG_SETS:
        timed = value(drain.get(f"Drain/cards:1000/tags:{tags}"), "us_per_request")
        untimed = value(drain.get(f"DrainWithoutSyncs/cards:1000/tags:{tags}"), "us_per_request")
        if timed and untimed:
            ratio = timed / untimed
            targets.append([f"time per request with syncs at most 1.5 times without ({'one tag' if tags == 1 else 'eight tags'})",
                            "met" if ratio <= 1.5 else "not met",
                            f"{timed:,.0f} µs with syncs, {untimed:,.0f} µs without: {ratio:.1f} times"])
    worst = None
    for name, r in drain.rows.items():
        if name.startswith("Drain/") and value(r, "card_lock_max_us") is not None:
            worst = max(worst or 0, r["card_lock_max_us"])
    if worst is not None:
        targets.append(["a card record stays locked under 20 ms", "met" if worst < 20000 else "not met",
                        f"{worst / 1000:.1f} ms at most over the drains measured (median and 99th "
                        "percentile in section 2)"])

    pk = pack.get("Pack/requests:100000")
    if value(pk, "bytes_written_per_moved_byte") is not None:
        r = pk["bytes_written_per_moved_byte"]
        targets.append(["pack: each data byte written once", "met" if r <= 1.01 else "not met",
                        f"{r:.4f} bytes written per byte that had to move, "
                        f"{value(pk, 'bytes_read_per_data_byte', 0):.4f} bytes read per byte of data"
                        + ("" if r <= 1.01 else ": the crash-safety journal keeps the old bytes of "
                           "each slot the pack overwrites, so that a pack killed half way is rolled "
                           "back at the next open; the move itself writes each byte once")])
    rb = tables.get("Rebuild/cards:1000000/tags:8") or tables.get("Rebuild/cards:100000/tags:8")
    if value(rb, "index_pages_written") is not None:
        written = rb["bytes_written_per_index_byte"] * rb["index_file_bytes"]
        per_page = written / (rb["index_pages_written"] * 512)
        targets.append(["rebuild: each index page written once",
                        "met" if per_page <= 1.01 else "not met",
                        f"{fmt(rb['index_pages_written'])} pages written, {per_page:.4f} times their bytes; "
                        f"each record byte read {rb['bytes_read_per_table_byte']:.4f} times; pages no "
                        "current tree reaches are used again, so the file holds at most about two sets "
                        "of trees"])
    mi = memory.get("ServeIdle")
    if value(mi, "rss_kib") is not None:
        kib = max(mi["rss_kib"], value(mi, "peak_rss_kib", 0))
        targets.append(["`cardq serve` under 10 MB resident while idle", "met" if kib < 10 * 1024 else "not met",
                        f"{kib / 1024:.1f} MiB peak while idle"])

    w("## Targets")
    w("")
    w(table(["target", "verdict", "measured"], targets))
    w("")

    # -- workloads ----------------------------------------------------------------------------
    w("## 1. Idle pass")
    w("")
    w("Nothing new in the queue: the pass opens the queue table, reads its record count and "
      "closes it (`bench_idle`). `IdlePass` is the whole pass as the utility runs it "
      "(`runPollPass` after the run's first pass); `OpenCountClose` is the three kit calls alone.")
    w("")
    rows = []
    for name, label in [("IdlePass/queue:0", "pass, empty queue"), ("IdlePass/queue:1000", "pass, 1,000 queued"),
                        ("IdlePass/queue:100000", "pass, 100,000 queued"),
                        ("IdlePassRelativeFolder/queue:1000", "pass, folder named `c:kmdata`"),
                        ("OpenCountClose/queue:1000", "open, count, close")]:
        r = idle.get(name)
        if r is None:
            continue
        rows.append([label, value(r, "real_time"), value(r, "syscalls_per_pass"),
                     value(r, "file_calls_per_pass"), value(r, "allocations_per_pass", "–")])
    w(table(["case", "µs per pass", "system calls", "file calls", "heap allocations"], rows))
    w("")
    cpu = value(idle_abs, "cpu_time")
    w("The five calls are `openat`, `fstat` (length, identity, read-only attribute), one `pread` "
      "of the header, one `pread` of the record count, `close`; with the default relative "
      "folder a `getcwd` comes first."
      + (f" Run every two seconds, the pass costs about {cpu:.0f} µs of processor time, "
         f"{cpu / 2e6 * 100:.4f} % of one core." if cpu else ""))
    w("")

    w("## 2. Applying requests (`drain`)")
    w("")
    w("One poll pass over a queue of 200 requests of the scenario test's mix of letters (mostly "
      "A, C and I on existing cards, some D, a few new cards and unknown letters), against card "
      "tables with the one `card_no` tag and with the fixtures' eight tags (`bench_drain`). "
      "Only the pass is timed; the queue is rewritten between passes. Per request: the card and "
      "card type tables are opened and closed around it, the card is sought, locked, changed and "
      "written, and the request is marked deleted.")
    w("")
    rows = []
    for tags in TAG_SETS:
        for n in SIZES:
            r = drain.get(f"Drain/cards:{n}/tags:{tags}")
            if r is None:
                continue
            if "error" in r:
                rows.append([cards_label(n), str(tags), r["error"]] + ["–"] * 8)
                continue
            rows.append([cards_label(n), str(tags), 1e6 / r["items_per_second"], r["items_per_second"],
                         value(r, "syscalls_per_request"), r["file_calls_per_request"], r["opens_per_request"],
                         r["reads_per_request"], r["writes_per_request"], r["locks_per_request"],
                         r["allocations_per_request"]])
    w(table(["cards", "tags", "µs / request", "requests / s", "system calls", "file calls", "opens",
             "reads", "writes", "locks + unlocks", "heap allocations"], rows))
    w("")
    w("![time and system calls per request](perf-drain.png)")
    w("")
    w("System calls minus file calls are the calls that do not go through `platform::File` "
      "(the C library's own, such as asking the kernel for heap memory).")
    w("")

    w("### What the commit of a request costs")
    w("")
    w("The same pass with the syncs made and with them counted but not made "
      "(`DrainWithoutSyncs`, `platform::skipSyncsForMeasurement`, for the benchmark only); "
      "syncs and file calls per applied request (87 % of the mix is applied, the rest refused "
      "by the command processor); and how long one card record stays locked, from the "
      "benchmark's own lock calls on the card table's record range (`bench/support/lock_trace.h`: "
      "open, fcntl and close replaced in the benchmark program, granted lock to release).")
    w("")
    rows = [commit_row(n, tags, r, u) for tags, n, r, u in paired_runs(drain, "Drain", "DrainWithoutSyncs")
            if value(r, "syncs_per_applied") is not None]
    w(table(["cards", "tags", "syncs / applied", "file calls / applied", "µs / request", "µs / request, no syncs",
             "ratio", "card lock µs: median", "99th percentile", "most", "no syncs: median", "no syncs: most"], rows))
    w("")

    w("### The system calls of one applied request")
    w("")
    if trace_list:
        rows = trace_list
        req = [r for r in rows if r[0] == "request"]
        w(f"`strace` of `cardq drain kmdata` with one \"C\" request (a top-up of an existing "
          f"debit card) against 1,000 cards with one tag, the folder named relative to the "
          f"working directory as the default setting names it. From the queue's open to its "
          f"close the pass makes {len(rows)} calls; **{len(req)} belong to the request** (from "
          "the card table's open to the release of the queue record's lock).")
        w("")
        out = []
        for i, (phase, label, why) in enumerate(rows, 1):
            out.append([str(i), phase, f"`{label}`", why])
        w(table(["#", "part", "call", "what it is for"], out))
        w("")
        journal = [r for r in req if r[2].startswith(JOURNAL)]
        needed = [r for r in req if r not in journal and not any(k in r[2] for k in (
            "list the data folder", "part of listing", "read the folder", "end of listing",
            "does the index file exist", "working directory", "root pointer again",
            "length of the index file", "memory for the heap"))]
        waste = len(req) - len(needed) - len(journal)
        w(f"Of the {len(req)} calls of the request, {waste} are not needed by the "
          "open-per-request and lock protocol (folder listings, existence checks, a `getcwd`, "
          "a second read of an index header's root pointer, an `fstat` of an index file, calls "
          "for heap memory). "
          f"The other {len(needed)} are the protocol itself: open each file "
          "and read its header, seek (root pointer, one page per level, the record), lock the "
          "card, read it again under its lock (the index keys belong to the record as it is on "
          "the disk), write it, release its lock, close the four files, and write the request's "
          "deletion mark under its record lock."
          + (f" The remaining {len(journal)} look for (or keep) the crash-safety journal beside "
             "each table, which an interrupted write would have left: the price of crash safety, "
             "not of sharing." if journal else ""))
        w("")
    many = os.path.join(results, "many-requests.strace-c")
    if os.path.exists(many):
        rows = []
        with open(many) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 5 and re.match(r"^[\d.]+$", parts[0]) and parts[-1] != "total":
                    calls = int(parts[3])
                    if calls >= 100:
                        rows.append([parts[-1], calls, calls / 1000.0])
        if rows:
            w("Kinds of system call of a whole `cardq drain` of 1,000 requests against 100,000 "
              "cards with one tag (`strace -c`; process start, the second, empty pass and the "
              "pack included):")
            w("")
            w(table(["call", "count", "per request"], rows))
            w("")

    w("### Where the time goes (callgrind)")
    w("")
    total, incl = callgrind_rows(os.path.join(results, "drain.inclusive.txt"))
    _, self_rows = callgrind_rows(os.path.join(results, "drain.self.txt"))
    if total:
        w(f"`valgrind --tool=callgrind` of `cardq drain` over 500 requests against 100,000 cards "
          f"with one tag: {total:,} instructions in all, about {total / 500:,.0f} per request "
          "(process start and the pack included). Instructions are counted exactly; the time "
          "spent inside the kernel is not (the system calls above are most of the wall time: "
          "`/usr/bin/time` shows user and system time of about the same size).")
        w("")
        wanted = ["store::d4open", "processing::processCommand", "store::d4seekDouble",
                  "store::cdx::decodeLeaf", "platform::companionFile", "platform::mapTableName",
                  "store::TableIndex::open", "store::parseTableHeader", "store::d4field",
                  "store::TableSchema::findField", "store::d4close", "store::writeRecordBytes",
                  "processing::copyHolderDetails", "store::expr::Expression::compile",
                  "store::cdx::IndexFile::open", "operator new", "free"]
        rows = []
        seen = set()
        for ir, pct, function, obj in incl:
            name = simplify(function)
            for want in wanted:
                if name.startswith(want + "()") and want not in seen:
                    seen.add(want)
                    rows.append([f"`{name}`", f"{pct:.1f} %", ir / 500])
        w(table(["function (inclusive: with what it calls)", "share", "instructions per request"], rows))
        w("")
        rows = [[f"`{simplify(f)}`", f"{p:.1f} %", o] for ir, p, f, o in self_rows[:12]]
        w("Functions by their own instructions:")
        w("")
        w(table(["function", "share", "in"], rows))
        w("")

    w("## 3. A single seek and a single key update")
    w("")
    w("`bench_table`: `d4seekDouble` on the `card_no` tag for random existing cards; and one "
      "card's number changed and written (`d4unlock` writes the record and moves its entries in "
      "every tag whose key changed: one tag, or three of the eight — CARD_NO, EXPIRY and LIVE). "
      "Levels are those of the `card_no` tree.")
    w("")
    rows = []
    for tags, n, s, u in paired_runs(tables, "Seek", "KeyUpdate"):
        rows.append([cards_label(n), str(tags), value(s, "levels"), value(s, "page_reads_per_seek"),
                     value(s, "file_reads_per_seek"), value(s, "syscalls_per_seek"), value(s, "real_time"),
                     value(u, "page_reads_per_update"), value(u, "page_writes_per_update"),
                     value(u, "syscalls_per_update"), value(u, "real_time")])
    w(table(["cards", "tags", "levels", "seek: pages read", "seek: file reads", "seek: system calls",
             "seek: µs", "update: pages read", "update: pages written", "update: system calls",
             "update: µs"], rows))
    w("")
    w("![pages per seek and per update](perf-index.png)")
    w("")
    w("A seek reads the tag's root pointer (4 bytes of its header), one page per level and the "
      "record. A key change removes the old entry and inserts the new one under one index lock; "
      "the pages read in that lock session are kept until the lock is released, so the second "
      "path reads from the file only the pages the first did not (here the new key is the "
      "highest, so the two paths share the root only); it writes the changed leaves and, "
      "when the new key is the highest of its leaf, the interior entries above it, then bumps "
      "the change counter.")
    w("")

    w("## 4. Pack of the queue")
    w("")
    w("`bench_pack`: a queue table of requests with every second one marked deleted, packed with "
      "`d4pack` (the utility packs the queue once per run).")
    w("")
    rows = []
    for n in (1000, 100000):
        r = pack.get(f"Pack/requests:{n}")
        if r is None:
            continue
        rows.append([cards_label(n), value(r, "real_time"), value(r, "bytes_written"),
                     value(r, "bytes_written_per_moved_byte"), value(r, "bytes_read_per_data_byte"),
                     value(r, "file_calls")])
    w(table(["requests", "ms", "bytes written", "written per byte that moves", "read per byte of data",
             "file calls"], rows))
    w("")
    ratio = value(pack.get("Pack/requests:100000"), "bytes_written_per_moved_byte")
    if ratio is not None and ratio <= 1.01:
        w("Records before the first deleted one stay where they are; every later kept record is "
          "written once, in chunks of 512 records, then the end mark, the cut and the header.")
    elif ratio is not None:
        w("Records before the first deleted one stay where they are; every later kept record is "
          "moved once, in chunks of 512 records. The crash-safety journal receives the old bytes "
          "of the slots the pack overwrites (from the first deleted record to the new count) "
          "during the first pass over the records, and a digest of the rest: the records are "
          "read once to find the first deleted one (and fill the journal) and once to move "
          f"them: {ratio:.1f} bytes written per byte that moves, of which one is the journal's.")
    w("")

    w("## 5. Rebuild of every tag")
    w("")
    w("`bench_table`: `d4reindex` of the card table (under the whole-table lock): one pass over "
      "the records in large reads, every tag's keys sorted in memory, and each tree written "
      "bottom-up in runs of adjacent pages.")
    w("")
    rows = []
    for tags in TAG_SETS:
        for n in SIZES:
            r = tables.get(f"Rebuild/cards:{n}/tags:{tags}")
            if r is None:
                continue
            written = value(r, "bytes_written_per_index_byte", 0) * value(r, "index_file_bytes", 0)
            rows.append([cards_label(n), str(tags), ms_per_iteration(r) if "real_time" in r else None,
                         value(r, "index_pages_written"), round(written / 1024),
                         round(value(r, "index_file_bytes", 0) / 1024), value(r, "bytes_read_per_table_byte")])
    w(table(["cards", "tags", "ms", "pages written", "KiB written", "index file KiB after", "read per table byte"], rows))
    w("")
    w("![rebuild time](perf-rebuild.png)")
    w("")
    w("A rebuild under the whole-table lock writes its trees into pages that no current tree "
      "reaches (readers take no lock and may still be walking the current trees), and past the "
      "end when there are not enough; the file is cut after the last page in use. The index "
      "file therefore holds at most about two sets of trees: the one just written and the one "
      "before it.")
    w("")

    w("## 6. Memory of `cardq serve`")
    w("")
    w("`bench_memory` starts the real `cardq serve` on a copy of a 1,000,000-card data folder and "
      "reads `VmRSS` and `VmHWM` from `/proc/<pid>/status` while it runs: idle (empty queue, "
      "three passes), and while its first pass applies 10,000 queued requests.")
    w("")
    rows = []
    r = memory.get("ServeIdle")
    if r is not None:
        rows.append(["idle", "1", value(r, "rss_kib", 0) / 1024, value(r, "peak_rss_kib", 0) / 1024, "–"])
    for tags in TAG_SETS:
        r = memory.get(f"ServeDraining/tags:{tags}")
        if r is None:
            continue
        rows.append(["draining 10,000 requests", str(tags), "–", value(r, "peak_rss_kib", 0) / 1024,
                     value(r, "requests_per_second")])
    w(table(["state", "tags", "resident MiB", "peak resident MiB", "requests / s"], rows))
    w("")
    w("Memory does not grow with the card table: nothing of a table is kept beyond one record, "
      "one header and, within one operation, the pages of one path.")
    w("")

    if cdx_data:
        w("## The index layer on its own (`bench_cdx`)")
        w("")
        rows = []
        for name, r in cdx.rows.items():
            if "error" in r:
                continue
            counters = {k: v for k, v in r.items() if k not in (
                "name", "run_name", "run_type", "repetitions", "repetition_index", "threads",
                "iterations", "real_time", "cpu_time", "time_unit", "family_index",
                "per_family_instance_index", "aggregate_name", "aggregate_unit")}
            rows.append([f"`{name}`", f"{r['real_time']:.1f} {r['time_unit']}",
                         ", ".join(f"{k} {fmt(v, 2)}" for k, v in counters.items())])
        w(table(["benchmark", "time (one run)", "counters"], rows))
        w("")

    with open(findings_path) as f:
        w(f.read().rstrip())
    w("")
    with open(os.path.join(docs, "performance.md"), "w") as f:
        f.write("\n".join(md) + "\n")


if __name__ == "__main__":
    main()
