#!/usr/bin/python3
"""The Windows utility under Wine in a real X server, driven as a person would with the mouse.

Removes the utility's registry key (a first start), puts the three tables into drive C's
kmdata folder (where the default data folder "c:kmdata" leads when the program starts outside
drive C), starts card-quillon.exe under Wine, waits for its tray icon and for the default
written back to the registry, appends a request to the queue as another program would, waits
for the card to appear, double-clicks the icon and checks the window's caption, opens the tray
menu with the right button and chooses "&Close": the process must end with exit code 0.

Needs WINEPREFIX (a prepared prefix), DISPLAY with a window manager and a system tray (test.sh
starts Xvfb, openbox and trayer), xdotool, xprop, python3-dbf and python3-dbfread. Exits 77
(skipped) with the reason when any of them is missing.

usage: tray_end_to_end_wine.py CARD_QUILLON_EXE FIXTURE_FOLDER
"""
import ctypes
import ctypes.util
import datetime
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time

SKIP = 77
CAPTION = "Card Quillon Utility Ver. 1.6.1.2"
NEW_CARD = 990001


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


def tray_manager_present():
    """True when some client owns the XEmbed tray selection of screen 0."""
    name = ctypes.util.find_library("X11")
    if not name:
        return False
    x11 = ctypes.CDLL(name)
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XGetSelectionOwner.restype = ctypes.c_ulong
    x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        return False
    try:
        atom = x11.XInternAtom(display, b"_NET_SYSTEM_TRAY_S0", 0)
        return x11.XGetSelectionOwner(display, atom) != 0
    finally:
        x11.XCloseDisplay(display)


def geometry(window):
    out = run("xdotool", "getwindowgeometry", "--shell", str(window)).stdout
    values = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return {k: int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")}


def window_name(window):
    return run("xdotool", "getwindowname", str(window)).stdout.strip()


def click(window, button, count=1):
    g = geometry(window)
    run("xdotool", "mousemove", "--window", str(window), str(g["WIDTH"] // 2),
        str(g["HEIGHT"] // 2))
    time.sleep(0.2)
    run("xdotool", "click", "--repeat", str(count), "--delay", "80", str(button))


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


KEY = r"HKLM\SOFTWARE\Vashtorn\KM71"


def wine(*args):
    return run("wine", *args)


def registry_data_path():
    out = wine("reg", "query", KEY + r"\Setup", "/v", "DataPath", "/reg:32").stdout
    for line in out.splitlines():
        parts = line.split()
        if parts[:2] == ["DataPath", "REG_SZ"]:
            return " ".join(parts[2:])
    return None


def process_windows(pid):
    """Viewable windows of the Wine process by id."""
    found = run("xdotool", "search", "--onlyvisible", "--pid", str(pid))
    return [int(w) for w in found.stdout.split()]


def program_pid():
    """The Unix process that runs card-quillon.exe (Wine starts it from a loader)."""
    found = run("pgrep", "-f", r"card-quillon\.exe$").stdout.split()
    return int(found[0]) if found else None


def tray_icon(pid):
    """The icon docked in the tray. Wine's notification area is its explorer.exe, so the icon's
    window belongs to that process, not to the program's."""
    del pid
    found = run("xdotool", "search", "--onlyvisible", "--class", "explorer.exe").stdout.split()
    for window in (int(w) for w in found):
        g = geometry(window)
        if g["WIDTH"] <= 64 and g["HEIGHT"] <= 64 and window_name(window) != CAPTION:
            return window
    return None


def main():
    if len(sys.argv) != 3:
        fail(__doc__)
    program, fixtures = (os.path.abspath(a) for a in sys.argv[1:])
    prefix = os.environ.get("WINEPREFIX")
    if not prefix or not os.path.isfile(os.path.join(prefix, "system.reg")):
        skip("no prepared Wine prefix (WINEPREFIX)")
    if not os.environ.get("DISPLAY"):
        skip("no X display (DISPLAY is not set)")
    for tool in ("xdotool", "xprop", "wine", "pgrep"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed")
    try:
        import dbf  # noqa: F401
        import dbfread  # noqa: F401
    except ImportError as missing:
        skip(f"{missing.name} is not installed")
    deadline = time.monotonic() + 10
    while not ("_NET_SUPPORTING_WM_CHECK" in run("xprop", "-root").stdout
               and tray_manager_present()):
        if time.monotonic() > deadline:
            skip("no window manager or no system tray on the display")
        time.sleep(0.2)
    if not os.path.isdir(fixtures):
        skip(f"the fixture folder {fixtures} is missing")
    if program_pid() is not None:
        fail("card-quillon.exe is running already")

    wine("reg", "delete", KEY, "/f", "/reg:32")
    data = os.path.join(prefix, "drive_c", "kmdata")
    shutil.rmtree(data, ignore_errors=True)
    os.makedirs(data)
    for name in ("card.dbf", "card.cdx", "cardtype.dbf", "cardtype.cdx", "cardquil.dbf"):
        shutil.copy(os.path.join(fixtures, name), data)
        os.chmod(os.path.join(data, name), stat.S_IRUSR | stat.S_IWUSR | stat.S_IRGRP)
    with tempfile.TemporaryDirectory(prefix="cq-tray-wine-") as work:
        app = subprocess.Popen(["wine", program], cwd=work)
        try:
            pid = wait_for("the program", program_pid, 60)
            icon = wait_for("the tray icon", lambda: tray_icon(pid), 90)
            wait_for("the default data folder written back to the registry",
                     lambda: registry_data_path() == "c:kmdata", 10)

            append_request(data)
            wait_for("the request to be applied", lambda: card_numbers(data).get(NEW_CARD), 30)
            if card_numbers(data)[NEW_CARD]["LAST_NAME"].strip() != "Endtoend":
                fail("the new card does not carry the request's holder")

            click(icon, 1, count=2)
            wait_for("the window", lambda: next(
                (w for w in process_windows(pid) if window_name(w) == CAPTION), None), 10)
            if tray_icon(pid) is not None:
                fail("the tray icon stayed while the window is shown")

            run("xdotool", "search", "--name", CAPTION, "windowminimize")
            icon = wait_for("the tray icon after minimising", lambda: tray_icon(pid), 10)

            click(icon, 3)
            menu = wait_for("the tray menu", lambda: next(
                (w for w in process_windows(pid) if window_name(w) != CAPTION), None), 10)
            time.sleep(0.5)
            g = geometry(menu)  # "&Close" is the last item
            run("xdotool", "mousemove", str(g["X"] + g["WIDTH"] // 2),
                str(g["Y"] + g["HEIGHT"] - 8))
            time.sleep(0.2)
            run("xdotool", "click", "1")
            try:
                code = app.wait(timeout=20)
            except subprocess.TimeoutExpired:
                fail('"&Close" did not end the process')
            if code != 0:
                fail(f"the process ended with exit code {code}")
        finally:
            if app.poll() is None:
                app.kill()
                app.wait()
            pid = program_pid()
            if pid is not None:
                os.kill(pid, 9)
    print("passed: tray icon, default written back, request applied, window shown, "
          "menu closed the utility")


if __name__ == "__main__":
    main()
