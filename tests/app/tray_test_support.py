"""What the two tray tests (the Qt utility, and the Windows utility under Wine) do to the
tables as another program would, and how they look at the screen."""
import datetime
import fcntl
import os
import subprocess

NEW_CARD = 990001
LOCKED_CARD = 1004  # record 1 of the fixture's card table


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
