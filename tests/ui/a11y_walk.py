#!/usr/bin/python3
# Walks one program's accessibility tree on the AT-SPI bus, as a screen
# reader sees it, and judges what is showing:
#   a11y_walk.py PID check PANE  -> a line per control without a name, per
#                                   list without named items; exit 1 if any
#   a11y_walk.py PID english PANE -> a line per showing node whose name,
#                                   description or text holds a Chinese
#                                   character; exit 1 if any
#   a11y_walk.py PID dump        -> every showing node: role, name, description
#   a11y_walk.py PID names ROLE  -> the names of the showing nodes of ROLE, one a line
#   a11y_walk.py PID listen FILE -> until killed, writes to FILE "alert: NAME" for
#                                   every alert that turns up and "focus: ROLE: NAME"
#                                   for every focus change ("ready" first)
#   a11y_walk.py PID tab PANE    -> presses Tab round the window from the focused
#                                   control; fails unless it reaches every control
#                                   that takes the keyboard, in reading order
# A fresh process per question: the bus library caches what it was told.
import re
import sys

import pyatspi
from gi.repository import GLib

# What a user operates or reads as one thing: each needs a name.
CONTROLS = {
    pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_CHECK_BOX,
    pyatspi.ROLE_RADIO_BUTTON, pyatspi.ROLE_TEXT, pyatspi.ROLE_PASSWORD_TEXT,
    pyatspi.ROLE_ENTRY, pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_LIST, pyatspi.ROLE_LIST_ITEM,
    pyatspi.ROLE_MENU, pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_POPUP_MENU, pyatspi.ROLE_PAGE_TAB,
    pyatspi.ROLE_SPIN_BUTTON, pyatspi.ROLE_SLIDER, pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT,
    pyatspi.ROLE_HEADING, pyatspi.ROLE_LINK, pyatspi.ROLE_SCROLL_BAR,
}
# The sidebar's width, in the window's own pixels.
sidebar_width = 292
LISTS = {pyatspi.ROLE_LIST, pyatspi.ROLE_LIST_BOX}
ITEMS = {pyatspi.ROLE_LIST_ITEM}
# CJK punctuation, ideographs and full-width forms.
CJK = re.compile("[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uff00-\uffef]")


def app_of(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            pass
    return None


def showing(node):
    # Shown on the page, whether or not scrolled into view.
    return node.getState().contains(pyatspi.STATE_VISIBLE)


def walk(node, path, out, budget):
    # Bounded: a tree that loops or never ends cannot hang the test.
    if budget[0] <= 0:
        return
    budget[0] -= 1
    try:
        role = node.getRole()
        name = node.name or ""
        description = node.description or ""
        count = node.childCount
    except Exception:
        return
    here = path + [name or node.getRoleName()]
    out.append((node, role, name, description, here))
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        if child is not None and showing(child):
            walk(child, here, out, budget)


def nodes(pid):
    app = app_of(pid)
    if app is None:
        print("no application with process id %d on the accessibility bus" % pid)
        sys.exit(2)
    out = []
    for i in range(app.childCount):
        window = app.getChildAtIndex(i)
        if window is not None and showing(window):
            walk(window, [], out, [20000])
    return out


def role_name(node):
    try:
        return node.getRoleName()
    except Exception:
        return "?"


def from_pid(event, pid):
    try:
        return event.source.get_application().get_process_id() == pid
    except Exception:
        return False


def listen(pid, path):
    out = open(path, "a", buffering=1)

    def said(line):
        out.write(line + "\n")

    # Objects may be gone by the time their event is read.
    def on_showing(event):
        try:
            if event.detail1 == 1 and from_pid(event, pid) and event.source.getRole() == pyatspi.ROLE_ALERT:
                said("alert: " + (event.source.name or ""))
        except Exception:
            pass

    def on_focus(event):
        try:
            if event.detail1 == 1 and from_pid(event, pid):
                said("focus: %s: %s" % (role_name(event.source), event.source.name or ""))
        except Exception:
            pass

    pyatspi.Registry.registerEventListener(on_showing, "object:state-changed:showing")
    pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
    said("ready")
    pyatspi.Registry.start()


def focusable_controls(found):
    out = []
    for node, role, name, description, path in found:
        states = node.getState()
        # Scroll bars follow the keyboard rather than take it.
        if (role in CONTROLS and role != pyatspi.ROLE_SCROLL_BAR and states.contains(pyatspi.STATE_FOCUSABLE)
                and states.contains(pyatspi.STATE_ENABLED)):
            out.append(node)
    return out


def extents(node):
    e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return (e.x, e.y, e.width, e.height)


def label(node):
    return "%s %r" % (role_name(node), node.name or "")


def tab_round(pid, pane):
    """Tab from the focused control until the focus comes back to it."""
    found = nodes(pid)
    wanted = focusable_controls(found)
    where = {}
    for node in wanted:
        where[node.path] = extents(node)
    first = [n for n in wanted if n.getState().contains(pyatspi.STATE_FOCUSED)]
    if not first:
        print("%s: nothing has the keyboard to start from" % pane)
        return 1
    start = first[0]
    focused = []
    loop = GLib.MainLoop()
    seen = []

    def on_focus(event):
        if event.detail1 == 1 and from_pid(event, pid):
            seen.append(event.source)
            loop.quit()

    pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
    problems = []
    current = start
    # Bounded: each press waits for its focus event at most 10 s, and the
    # round ends after twice as many presses as there are controls.
    def focused_now():
        # Asked, not heard: under load an event (or the key itself) can be late.
        for n in focusable_controls(nodes(pid)):
            if n.getState().contains(pyatspi.STATE_FOCUSED):
                return n
        return None

    for _ in range(2 * len(wanted) + 4):
        moved = None
        for attempt in range(2):
            del seen[:]
            pyatspi.Registry.generateKeyboardEvent(0xFF09, None, pyatspi.KEY_SYM)  # Tab
            timer = GLib.timeout_add(10000, loop.quit)
            loop.run()
            if seen:
                GLib.source_remove(timer)
                moved = seen[-1]
                break
            now = focused_now()
            if now is not None and now.path != current.path:
                moved = now
                break
            # Nothing moved: the key may not have reached the window; once more.
        if moved is None:
            problems.append("%s: Tab after %s moved the keyboard nowhere" % (pane, label(current)))
            break
        current = moved
        if current.path == start.path:
            break
        focused.append(current)
    pyatspi.Registry.deregisterEventListener(on_focus, "object:state-changed:focused")
    reached = {n.path for n in focused} | {start.path}
    for node in wanted:
        if node.path not in reached:
            problems.append("%s: Tab never reaches %s" % (pane, label(node)))
    # Reading order: the sidebar, then the page; within each, top to bottom,
    # and left to right along a row. Once round, the sidebar comes again.
    ring = [start] + focused
    left = min(where[n.path][0] for n in ring if n.path in where)
    column = lambda x: 0 if x < left + sidebar_width else 1
    wraps = 0
    for a, b in zip(ring, ring[1:] + ring[:1]):
        if a.path not in where or b.path not in where:
            continue
        ax, ay, aw, ah = where[a.path]
        bx, by, bw, bh = where[b.path]
        if column(bx) != column(ax):
            wraps += column(bx) < column(ax)
            continue
        same_row = by < ay + ah and ay < by + bh
        if not (by >= ay + ah - 2 or (same_row and bx > ax)):
            wraps += 1
            if wraps > 1:
                problems.append("%s: Tab goes from %s at %s back to %s at %s" % (pane, label(a), where[a.path], label(b), where[b.path]))
    if wraps > 1:
        problems.append("%s: Tab goes round %d times where once is reading order" % (pane, wraps))
    for p in problems:
        print(p)
    print("%s: Tab went round %d controls: %s" % (pane, len(ring), " → ".join(label(n) for n in ring)))
    return 1 if problems else 0


def text_of(node):
    try:
        text = node.queryText()
    except Exception:
        return ""
    try:
        return text.getText(0, -1) or ""
    except Exception:
        return ""


def chinese_left(found, pane):
    problems = []
    for node, role, name, description, path in found:
        for what, value in (("name", name), ("description", description), ("text", text_of(node))):
            if CJK.search(value):
                problems.append("%s: a %s's %s is Chinese: %r at %s" % (pane, role_name(node), what, value,
                                                                     " / ".join(path[:-1])))
    for p in problems:
        print(p)
    print("%s: %d nodes, %d with Chinese" % (pane, len(found), len(problems)))
    return 1 if problems else 0


def main():
    pid = int(sys.argv[1])
    mode = sys.argv[2]
    if mode == "listen":
        return listen(pid, sys.argv[3])
    if mode == "tab":
        return tab_round(pid, sys.argv[3])
    found = nodes(pid)
    if mode == "english":
        return chinese_left(found, sys.argv[3])
    if mode == "dump":
        for node, role, name, description, path in found:
            states = node.getState()
            print("%s%s | %s | %s%s" % ("  " * (len(path) - 1), role_name(node), name, description,
                                        "" if states.contains(pyatspi.STATE_SHOWING) else " (scrolled away)"))
        return 0
    if mode == "names":
        for node, role, name, description, path in found:
            if role_name(node) == sys.argv[3]:
                print(name)
        return 0
    pane = sys.argv[3]
    problems = []
    controls = 0
    for node, role, name, description, path in found:
        if role not in CONTROLS:
            continue
        controls += 1
        # Qt names no password field (so that none reads the secret out); the
        # screen reader says its description.
        if role == pyatspi.ROLE_PASSWORD_TEXT and not name.strip():
            name = description
        if not name.strip():
            problems.append("%s: a %s without a name at %s" % (pane, role_name(node), " / ".join(path[:-1])))
        if role in LISTS:
            items = [c for c in (node.getChildAtIndex(i) for i in range(node.childCount))
                     if c is not None and c.getRole() in ITEMS and showing(c)]
            if not items:
                problems.append("%s: the list %r shows no items" % (pane, name))
            for item in items:
                if not (item.name or "").strip():
                    problems.append("%s: an item of the list %r has no name" % (pane, name))
    if controls == 0:
        problems.append("%s: no control is showing at all" % pane)
    for p in problems:
        print(p)
    print("%s: %d controls, %d without a name" % (pane, controls, len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
