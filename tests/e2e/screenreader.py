#!/usr/bin/python3
"""Reads the running login gate through AT-SPI, as a screen reader does.

  screenreader.py window               the login window: a dialog "登录" whose boxes are named
                                       by their labels, and its two buttons
  screenreader.py alert CAPTION TEXT   an alert named CAPTION that holds the static text TEXT
  screenreader.py field ROLE NAME TEXT LENGTH
                                       in the login window, the object with role ROLE and name
                                       NAME whose text reads TEXT, LENGTH characters long (a
                                       password box tells its length but not its text)
  screenreader.py listen               until SIGTERM, what the login window's boxes tell a screen
                                       reader as their text changes: one line "ROLE NAME
                                       insert|delete TEXT" for each change; "listening" first,
                                       once the listener is registered

Waits up to 10 seconds for what it looks for. Exit status 0 when found; 1 otherwise, with what
the program showed on the bus.
"""
import os
import signal
import sys
import time

import pyatspi
from gi.repository import GLib

PROGRAM = "logingate"


def node(acc):
    return (acc.getRoleName(), acc.name)


def children(acc):
    return [acc.getChildAtIndex(i) for i in range(acc.childCount)]


def text_of(acc):
    """The object's text and its length in characters; None where it has no text."""
    try:
        text = acc.queryText()
    except NotImplementedError:
        return None
    return text.getText(0, text.characterCount), text.characterCount


def describe(acc, depth=0):
    text = text_of(acc)
    line = "  " * depth + "%s %r" % node(acc)
    if text is not None:
        line += " text %r length %d" % text
    lines = [line]
    for child in children(acc):
        lines += describe(child, depth + 1)
    return lines


def applications():
    desktop = pyatspi.Registry.getDesktop(0)
    found = []
    for app in children(desktop):
        try:
            if app is not None and app.name == PROGRAM:
                found.append(app)
        except Exception:
            pass   # an application that has just ended
    return found


def login_windows(app):
    return [top for top in children(app) if top.getRole() == pyatspi.ROLE_DIALOG and top.name == "登录"]


def descendants(acc):
    for child in children(acc):
        yield child
        yield from descendants(child)


def the_window(app):
    for top in login_windows(app):
        seen = {node(c) for c in descendants(top)}
        want = {("text", "用户名："), ("password text", "密  码："),
                ("push button", "登录"), ("push button", "取消")}
        if want <= seen:
            return "dialog '登录': " + ", ".join("%s %r" % w for w in sorted(want))
    return None


def the_alert(app, caption, text):
    for top in children(app):
        if top.getRole() == pyatspi.ROLE_ALERT and top.name == caption:
            for c in children(top):
                if c.getRole() == pyatspi.ROLE_LABEL and c.name == text:
                    return "alert %r: label %r" % (caption, text)
    return None


def the_field(app, role, name, text, length):
    for top in login_windows(app):
        for c in descendants(top):
            if node(c) == (role, name) and text_of(c) == (text, length):
                return "%s %r: text %r length %d" % (role, name, text, length)
    return None


def listen():
    def heard(event):
        try:
            source = event.source
            if source.getApplication().name != PROGRAM:
                return
            change = event.type.split(":")[-1]
            print("%s %r %s %r" % (source.getRoleName(), source.name, change, event.any_data), flush=True)
        except Exception:
            pass   # a box that has just gone

    def stop(*_):
        # At once: a goodbye to the registry could wait on a bus that is going away.
        sys.stdout.flush()
        os._exit(0)

    # The registry's loop lets Python run every few milliseconds, and with it this handler.
    signal.signal(signal.SIGTERM, stop)
    pyatspi.Registry.registerEventListener(heard, "object:text-changed")
    GLib.idle_add(lambda: print("listening", flush=True) or False)
    pyatspi.Registry.start()
    return 0


def main(argv):
    if argv[1:2] == ["listen"] and len(argv) == 2:
        return listen()
    if argv[1:2] == ["window"] and len(argv) == 2:
        look = the_window
    elif argv[1:2] == ["alert"] and len(argv) == 4:
        look = lambda app: the_alert(app, argv[2], argv[3])
    elif argv[1:2] == ["field"] and len(argv) == 6 and argv[5].isdigit():
        look = lambda app: the_field(app, argv[2], argv[3], argv[4], int(argv[5]))
    else:
        sys.stderr.write(__doc__)
        return 2
    deadline = time.monotonic() + 10
    while True:
        for app in applications():
            try:
                found = look(app)
            except Exception:
                found = None   # a window that has just closed
            if found:
                print(found)
                return 0
        if time.monotonic() > deadline:
            break
        time.sleep(0.1)
    apps = applications()
    sys.stderr.write("screenreader: not found; %d %s application(s) on the bus\n" % (len(apps), PROGRAM))
    for app in apps:
        try:
            sys.stderr.write("\n".join(describe(app)) + "\n")
        except Exception as e:
            sys.stderr.write("(unreadable: %s)\n" % e)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
