#!/usr/bin/env python3
"""What a screen reader finds in a window, through AT-SPI.

  atspi.py TITLE [SECONDS]

Waits up to SECONDS (default 10) for a showing top-level window titled TITLE, then prints one
line per object in it, the window first: its role, its name, its text and the length of its
text in characters, separated by tabs (a password box tells its length but not its text).
Exits 1 when no such window appears.
"""
import sys
import time

import pyatspi


def showing_window(title):
    for app in pyatspi.Registry.getDesktop(0):
        if app is None:
            continue
        for window in app:
            if window is not None and window.name == title \
                    and window.getState().contains(pyatspi.STATE_SHOWING):
                return window
    return None


def text_of(obj):
    """The object's text and its length in characters ("" and "" where it has no text)."""
    try:
        text = obj.queryText()
    except NotImplementedError:
        return "", ""
    return text.getText(0, text.characterCount), str(text.characterCount)


def dump(obj):
    line = "\t".join((obj.getRoleName(), obj.name) + text_of(obj))
    print(line.replace("\n", "\\n"))
    for child in obj:
        if child is not None:
            dump(child)


def main():
    title = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    deadline = time.monotonic() + seconds
    while (window := showing_window(title)) is None:
        if time.monotonic() > deadline:
            return 1
        time.sleep(0.1)
    dump(window)
    return 0


if __name__ == "__main__":
    sys.exit(main())
