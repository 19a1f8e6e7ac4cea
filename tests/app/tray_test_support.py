"""What the two tray tests (the Qt utility, and the Windows utility under Wine) share: how they
end (skipped, failed), wait and look at windows, what they need installed, the tables they start
from, what they do to those tables as another program would, and how they look at the screen."""
import datetime
import fcntl
import os
import shutil
import stat
import subprocess
import sys
import time

SKIP = 77
CAPTION = "Card Quillon Utility Ver. 1.6.1.2"
NEW_CARD = 990001
LOCKED_CARD = 1004  # record 1 of the fixture's card table
TABLE_FILES = ("card.dbf", "card.cdx", "cardtype.dbf", "cardtype.cdx", "cardquil.dbf")


def skip(reason):
    print(f"SKIPPED: {reason}")
    sys.exit(SKIP)


def fail(reason):
    print(f"FAILED: {reason}")
    sys.exit(1)


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, check=False)


def wait_for(what, probe, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        result = probe()
        if result:
            return result
        time.sleep(0.2)
    fail(f"timed out waiting for {what}")


def expect_closed(app, seconds):
    """After "&Close": the process must end by itself within seconds, with exit code 0."""
    try:
        code = app.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        fail('"&Close" did not end the process')
    if code != 0:
        fail(f"the process ended with exit code {code}")


def stop(app):
    """Ends the process if it still runs (after a failure)."""
    if app.poll() is None:
        app.kill()
        app.wait()


def require(tools):
    """Skips unless every tool is on PATH and the independent DBF readers are installed."""
    for tool in tools:
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed")
    try:
        import dbf  # noqa: F401
        import dbfread  # noqa: F401
    except ImportError as missing:
        skip(f"{missing.name} is not installed")


def copy_tables(fixtures, data):
    """The three tables into the data folder, as files only their owner may write."""
    for name in TABLE_FILES:
        shutil.copy(os.path.join(fixtures, name), data)
        os.chmod(os.path.join(data, name), stat.S_IRUSR | stat.S_IWUSR | stat.S_IRGRP)


def visible_windows(pid):
    """Viewable windows of the process by id."""
    found = run("xdotool", "search", "--onlyvisible", "--pid", str(pid))
    return [int(w) for w in found.stdout.split()]


def geometry(window):
    out = run("xdotool", "getwindowgeometry", "--shell", str(window)).stdout
    values = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return {k: int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")}


def click(window, button, count=1, at=None):
    """Clicks inside the window: at (x, y) from its top left corner, or at its middle."""
    g = geometry(window)
    x, y = at if at is not None else (g["WIDTH"] // 2, g["HEIGHT"] // 2)
    run("xdotool", "mousemove", "--window", str(window), str(x), str(y))
    time.sleep(0.2)
    run("xdotool", "click", "--repeat", str(count), "--delay", "80", str(button))


def window_name(window):
    return run("xdotool", "getwindowname", str(window)).stdout.strip()


def card_numbers(data):
    import dbfread
    table = dbfread.DBF(os.path.join(data, "card.dbf"), load=True)
    return {int(r["CARD_NO"]): r for r in table.records if r["CARD_NO"] is not None}


def append_request(data):
    """Appends an add request to the queue with python3-dbf, as another program would."""
    import dbf
    queue = dbf.Table(os.path.join(data, "cardquil.dbf"))
    queue.open(dbf.READ_WRITE)
    try:
        queue.append({"command": "A", "card_no": NEW_CARD, "card_type": 1, "group_no": 1,
                      "add_value": 5, "strt_date": datetime.date.today(),
                      "last_name": "Endtoend"})
    finally:
        queue.close()


def lock_card_record(data):
    """Locks record 1 of the card table as another program would (the table has an index, so
    the lock byte is 0x7FFFFFFE minus the record number). Wine's locks are POSIX locks, so a
    Windows program under Wine meets this one too. Returns the descriptor holding it."""
    fd = os.open(os.path.join(data, "card.dbf"), os.O_RDWR)
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0x7FFFFFFE - 1, os.SEEK_SET)
    return fd


def append_change_requests(data, count):
    """Queues change requests for the locked card."""
    import dbf
    queue = dbf.Table(os.path.join(data, "cardquil.dbf"))
    queue.open(dbf.READ_WRITE)
    try:
        for _ in range(count):
            queue.append({"command": "C", "card_no": LOCKED_CARD, "card_type": 4, "group_no": 5,
                          "strt_date": datetime.date.today()})
    finally:
        queue.close()


def pixels(box):
    """The screen's pixels inside box (x, y, width, height), as raw RGB bytes, 8 bits each."""
    x, y, width, height = box
    shot = subprocess.run(["import", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}",
                           "-depth", "8", "rgb:-"], capture_output=True, check=False)
    return shot.stdout
