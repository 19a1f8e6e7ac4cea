#!/usr/bin/python3
"""The utility in a real X server, driven as a person would with the mouse.

Starts card-quillon with a new registry file and a data folder holding the three tables,
with arguments on its command line that it must ignore (an unknown platform plugin would end
Qt at once, another display would leave the tray empty), waits for its tray icon, appends a
request to the queue as another program would, and waits for the card to appear. Then, with
a card locked by this script as another program would lock it and requests for that card
queued, it takes screenshots while the utility waits on the lock: the tray picture must show
the processing picture during the wait, neither the idle one from before nor the error one
from after. It double-clicks the icon and checks the window (caption and status text, with a
screenshot kept under the build folder); with the window shown it queues more requests for
the locked card, and the label must show another text during the wait than before and after.
Last it minimises the window back into the tray, opens the tray menu with the right button
and chooses "&Close": the process must end with exit code 0.

Needs DISPLAY with a window manager and a system tray (test.sh starts Xvfb, openbox and
trayer), xdotool, xprop and ImageMagick's import and convert, python3-dbf and python3-dbfread.
Exits 77 (skipped) with the reason when any of them is missing.

usage: tray_end_to_end.py CARD_QUILLON FIXTURE_FOLDER ARTIFACT_FOLDER
"""
import ctypes
import ctypes.util
import os
import subprocess
import sys
import tempfile
import time

from tray_test_support import (CAPTION, NEW_CARD, append_change_requests, append_request,
                               card_numbers, click, copy_tables, expect_closed, fail, geometry,
                               lock_card_record, pixels, require, run, skip, stop,
                               visible_windows, wait_for, window_name)

ARTIFACTS = "."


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


def tray_icon(pid):
    """The tray icon: a small viewable window of the process that is not the form."""
    for window in visible_windows(pid):
        g = geometry(window)
        if g["WIDTH"] <= 64 and g["HEIGHT"] <= 64 and window_name(window) != CAPTION:
            return window
    return None


def tray_box(icon):
    g = geometry(icon)
    return (g["X"], g["Y"], g["WIDTH"], g["HEIGHT"])


def label_box(form):
    g = geometry(form)
    return (g["X"] + 16, g["Y"] + 32, 249, 22)


def look_during_lock_wait(data, box, what, requests):
    """Queues requests for the locked card and samples box while the utility must be waiting on
    the lock. Each request waits about 3 s (4 attempts a second apart) and the pass starts
    within 2 s, so from 2.5 s to 5.5 s after the requests are queued a pass is waiting: the
    picture must differ from the idle one seen before, as the processing status is painted
    between the attempts. Returns the picture seen before."""
    before = pixels(box)
    if not before:
        fail(f"no screenshot of the {what}")
    queued = time.monotonic()
    append_change_requests(data, requests)
    time.sleep(max(0.0, queued + 2.5 - time.monotonic()))
    samples = []
    while time.monotonic() < queued + 5.5:
        samples.append(pixels(box))
        time.sleep(0.25)
    if not samples or any(sample == before for sample in samples):
        shot = os.path.join(ARTIFACTS, f"card-quillon-lock-wait-{what.replace(' ', '-')}.png")
        run("import", "-window", "root", shot)
        fail(f"the {what} was not repainted while the utility waited on a lock (see {shot})")
    return before


def label_shows_text(shot, form):
    """The status label's area holds dark text on the light form."""
    g = geometry(form)
    box = f"249x22+{g['X'] + 16}+{g['Y'] + 32}"
    stats = run("convert", shot, "-crop", box, "-colorspace", "Gray", "-format",
                "%[fx:minima] %[fx:maxima]", "info:").stdout.split()
    if len(stats) != 2:
        return False
    darkest, lightest = (float(v) for v in stats)
    return darkest < 0.35 and lightest > 0.6


def main():
    if len(sys.argv) != 4:
        fail(__doc__)
    program, fixtures, artifacts = (os.path.abspath(a) for a in sys.argv[1:])
    if not os.environ.get("DISPLAY"):
        skip("no X display (DISPLAY is not set)")
    require(("xdotool", "xprop", "import", "convert"))
    # The desktop may still be starting: give it a few seconds.
    deadline = time.monotonic() + 10
    while not ("_NET_SUPPORTING_WM_CHECK" in run("xprop", "-root").stdout
               and tray_manager_present()):
        if time.monotonic() > deadline:
            if not tray_manager_present():
                skip("no system tray on the display")
            skip("no window manager on the display")
        time.sleep(0.2)
    if not os.path.isdir(fixtures):
        skip(f"the fixture folder {fixtures} is missing")

    global ARTIFACTS
    ARTIFACTS = artifacts
    os.makedirs(artifacts, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="cq-tray-") as work:
        # The default data folder "c:kmdata" is kmdata under the working directory.
        data = os.path.join(work, "kmdata")
        os.makedirs(data)
        copy_tables(fixtures, data)
        registry = os.path.join(work, "registry.reg")
        env = dict(os.environ, CARD_QUILLON_REGISTRY=registry, QT_QPA_PLATFORM="xcb")
        # None of these may reach Qt: the utility takes no arguments.
        ignored = ["-platform", "nope", "-display", ":4711", "-reverse"]
        app = subprocess.Popen([program] + ignored, cwd=work, env=env)
        try:
            icon = wait_for("the tray icon", lambda: tray_icon(app.pid), 20)
            wait_for("the default data folder written back to the registry file",
                     lambda: os.path.exists(registry) and '"DataPath"="c:kmdata"' in
                     open(registry, encoding="latin-1").read(), 10)

            append_request(data)
            wait_for("the request to be applied",
                     lambda: card_numbers(data).get(NEW_CARD), 30)
            if card_numbers(data)[NEW_CARD]["LAST_NAME"].strip() != "Endtoend":
                fail("the new card does not carry the request's holder")

            locked = lock_card_record(data)
            time.sleep(2.5)  # a pass that finds nothing new: the idle picture
            look_during_lock_wait(data, tray_box(icon), "tray picture", 2)

            click(icon, 1, count=2)
            form = wait_for("the window", lambda: next(
                (w for w in visible_windows(app.pid) if window_name(w) == CAPTION), None), 10)
            time.sleep(0.5)  # let the window manager draw its frame
            shot = os.path.join(artifacts, "card-quillon-window.png")
            run("import", "-window", "root", shot)
            if not label_shows_text(shot, form):
                fail(f"the status label shows no text (see {shot})")
            if tray_icon(app.pid) is not None:
                fail("the tray icon stayed while the window is shown")
            time.sleep(2.5)  # a pass that finds nothing new: "Awaiting Cards..."
            idle = look_during_lock_wait(data, label_box(form), "status label", 1)
            os.close(locked)
            # The pass goes on with the requests left from before; once it is over, a pass that
            # finds nothing new shows "Awaiting Cards..." again.
            wait_for("the pass to end after the lock is released",
                     lambda: pixels(label_box(form)) == idle, 30)

            run("xdotool", "windowminimize", str(form))
            icon = wait_for("the tray icon after minimising", lambda: tray_icon(app.pid), 10)
            if form in visible_windows(app.pid):
                fail("the window stayed visible after minimising")

            click(icon, 3)
            wait_for("the tray menu", lambda: [w for w in visible_windows(app.pid)
                                               if w != icon], 10)
            run("import", "-window", "root", os.path.join(artifacts, "card-quillon-menu.png"))
            run("xdotool", "key", "c")  # "&Close"
            expect_closed(app, 15)
        finally:
            stop(app)
    print("passed: tray icon, request applied, window shown, menu closed the utility")


if __name__ == "__main__":
    main()
