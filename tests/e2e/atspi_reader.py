#!/usr/bin/env python3
"""A second AT-SPI client beside a test's own, reading a program's accessibles as fast as it can, as
a screen reader browsing the window does. Started by a test inside its Session (it takes the
display and the buses from the environment the Session set up) and ended with SIGTERM, it then
prints one JSON line: how many rounds and reads it made, how many reads found an object gone
(normal while the screens change), and for "lists" the child counts it saw of each listed object.

    atspi_reader.py --pid PID --mode everything
        every object of the program: name, role, states, text, value and children, over and over
    atspi_reader.py --pid PID --mode lists --around NAME
        only the children (their count, then each by index) of the object named NAME and of every
        object above it, over and over: the requests that race with a scroll bar coming or going
"""
import argparse
import json
import signal
import sys
import time

stopping = False


def _stop(*_):
    global stopping
    stopping = True


def find_app(pid, timeout=60):
    import pyatspi
    from gi.repository import Atspi
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and not stopping:
        desktop = pyatspi.Registry.getDesktop(0)
        desktop.set_cache_mask(Atspi.Cache.NONE)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_process_id() == pid:
                app.set_cache_mask(Atspi.Cache.NONE)
                return app
        time.sleep(0.05)
    return None


class Reader:
    def __init__(self, app):
        self.app = app
        self.rounds = 0
        self.reads = 0
        self.gone = 0
        self.child_counts = {}

    def children(self, accessible, key=None):
        count = accessible.get_child_count()
        self.reads += 1
        if key is not None:
            self.child_counts.setdefault(key, set()).add(count)
        found = []
        for i in range(count):
            child = accessible.get_child_at_index(i)
            self.reads += 1
            if child is not None:
                found.append(child)
        return found

    def read_one(self, accessible):
        accessible.get_name()
        accessible.get_role_name()
        accessible.get_state_set()
        self.reads += 3
        # The interfaces' methods called unbound: bound ones clash with Accessible's (get_text).
        from gi.repository import Atspi
        interfaces = accessible.get_interfaces()
        if "Text" in interfaces:
            Atspi.Text.get_text(accessible, 0, Atspi.Text.get_character_count(accessible))
            self.reads += 2
        if "Value" in interfaces:
            Atspi.Value.get_current_value(accessible)
            self.reads += 1

    def everything(self):
        queue = [self.app]
        for current in queue:
            if stopping:
                return
            try:
                self.read_one(current)
                queue.extend(self.children(current))
            except Exception:  # gone meanwhile: the screens change as it reads
                self.gone += 1

    def lists(self, chain):
        for key, accessible in chain:
            if stopping:
                return
            try:
                self.children(accessible, key)
            except Exception:
                self.gone += 1


def chain_above(app, name, timeout=60):
    """The object named `name` (shown) and everything above it up to the application, each with a
    key naming its place."""
    import pyatspi
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and not stopping:
        try:
            queue = [app]
            for current in queue:
                if current.get_name() == name and current.get_state_set().contains(pyatspi.STATE_SHOWING):
                    chain = []
                    node, depth = current, 0
                    while node is not None and node.get_role_name() != "application":
                        chain.append((f"{depth} {node.get_role_name()}", node))
                        node, depth = node.get_parent(), depth + 1
                    return chain
                queue.extend(c for c in (current.get_child_at_index(i)
                                         for i in range(current.get_child_count())) if c is not None)
        except Exception:
            pass
        time.sleep(0.05)
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--mode", choices=("everything", "lists"), required=True)
    parser.add_argument("--around", help="for lists: the name of the object to start from")
    options = parser.parse_args()
    signal.signal(signal.SIGTERM, _stop)
    signal.signal(signal.SIGINT, _stop)

    app = find_app(options.pid)
    if app is None:
        print(json.dumps({"error": f"process {options.pid} not on the accessibility bus"}), flush=True)
        return 1
    reader = Reader(app)
    chain = None
    if options.mode == "lists":
        chain = chain_above(app, options.around)
        if chain is None:
            print(json.dumps({"error": f"no shown object named {options.around!r}"}), flush=True)
            return 1
    # Ready: the test starts what it does to the window only now.
    print(json.dumps({"ready": True}), flush=True)
    while not stopping:
        if options.mode == "everything":
            reader.everything()
        else:
            reader.lists(chain)
        reader.rounds += 1
    print(json.dumps({"rounds": reader.rounds, "reads": reader.reads, "gone": reader.gone,
                      "child_counts": {k: sorted(v) for k, v in reader.child_counts.items()}}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
