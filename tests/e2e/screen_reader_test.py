#!/usr/bin/env python3
"""The built window under a screen reader that never stops reading: a second AT-SPI client
(atspi_reader.py) reads the window's objects as fast as it can while the window changes under it.

    screen_reader_test.py --program build/default/app/shell/kadron --case resize
        the window resized between 720 x 442 and 720 x 700 a hundred times (its screen's vertical
        scroll bar comes and goes) while the reader lists the children of the link field and of
        everything above it
    screen_reader_test.py --program build/default/app/shell/kadron --case downloads
        twenty downloads at 720 x 442 (saved, failed and cancelled; the log screen opened and
        closed) driven through AT-SPI while the reader reads every object's name, role, states,
        text, value and children

Each case ends with the window still running and, in a sanitizer build, without a report.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import atspi_driver  # noqa: E402
from atspi_driver import DriverError, Session, wait_until  # noqa: E402
from window_atspi_test import LINK_FIELD, PROGRESS_BAR, LoopbackServer  # noqa: E402

READER = os.path.join(atspi_driver.HERE, "atspi_reader.py")
# Generous: only a hung run waits this long.
DOWNLOAD_TIMEOUT = 300
# What a sanitizer prints when it finds a fault.
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer")

options = None


class Reader:
    """atspi_reader.py in a process of its own: a second client on the session's buses."""

    def __init__(self, pid, *args):
        self.process = subprocess.Popen([sys.executable, READER, "--pid", str(pid), *args],
                                        stdout=subprocess.PIPE, text=True)
        first = self.process.stdout.readline()
        if not first or "ready" not in json.loads(first):
            self.process.kill()
            raise DriverError(f"the reader did not start: {first!r}")

    def stop(self):
        """Ends it and gives what it counted."""
        if self.process.poll() is None:
            self.process.terminate()
        out, _ = self.process.communicate(timeout=60)
        lines = [line for line in out.splitlines() if line.strip()]
        return json.loads(lines[-1]) if lines else {}


def x_window(pid):
    """The program's shown top-level X window."""
    def found():
        run = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
                             capture_output=True, text=True, timeout=30)
        ids = run.stdout.split()
        return ids[0] if len(ids) == 1 else None
    return wait_until(found, f"the window of process {pid}")


def resize(window, width, height):
    """Resizes the window from outside, as a window manager would, and waits until it has that
    size. Under Xvfb there is no window manager to refuse or adjust it."""
    subprocess.run(["xdotool", "windowsize", "--sync", window, str(width), str(height)],
                   check=True, capture_output=True, timeout=30)

    def reached():
        run = subprocess.run(["xdotool", "getwindowgeometry", window], capture_output=True,
                             text=True, timeout=30)
        return f"Geometry: {width}x{height}" in run.stdout
    wait_until(reached, f"the window at {width} x {height}")


class ScreenReaderLoad(unittest.TestCase):
    def setUp(self):
        if shutil.which("xdotool") is None:
            raise DriverError("xdotool is missing: install xdotool (scripts/setup does)")
        self.workdir = tempfile.mkdtemp(prefix="kadron-screen-reader-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.session = Session(workdir=os.path.join(self.workdir, "session"))
        self.addCleanup(self.session.close)
        self.session.start()

    def assertStillRunningClean(self, program):
        program._check_running()
        reports = [line for line in program.stderr_lines if any(r in line for r in SANITIZER_REPORTS)]
        self.assertEqual(reports, [], program.stderr())

    def test_resizing_while_a_reader_lists_children(self):
        """Catches the crash of Qt's own accessible scroll area: asked for a child by an index
        counted just before its scroll bar went away, it read past the end of its list."""
        program = self.session.launch(options.program)
        program.find("text", LINK_FIELD)
        window = x_window(program.pid)
        resize(window, 720, 442)
        reader = Reader(program.pid, "--mode", "lists", "--around", LINK_FIELD)
        try:
            for turn in range(100):
                resize(window, 720, 700 if turn % 2 == 0 else 442)
                # The reader lists a few times at each size.
                time.sleep(0.1)
                program._check_running()
        finally:
            seen = reader.stop()
        self.assertStillRunningClean(program)
        # The race was run: an object above the field changed its number of children (the scroll
        # area, as its bar came and went) while it was being listed.
        self.assertTrue(any(len(counts) > 1 for counts in seen.get("child_counts", {}).values()),
                        f"no scroll bar came and went while listed: {seen}")

    def test_twenty_downloads_under_a_reader(self):
        """Catches any crash of the window while a screen reader reads all of it through downloads
        that end every way, the log screen opened and closed between them."""
        # About two seconds a saved download.
        server = LoopbackServer(self.workdir, 2 * 1024 * 1024, 1024 * 1024)
        self.addCleanup(server.stop)
        program = self.session.launch(options.program)
        field = program.find("text", LINK_FIELD)
        resize(x_window(program.pid), 720, 442)
        reader = Reader(program.pid, "--mode", "everything")
        ends = []
        try:
            for number in range(20):
                kind = ("saved", "failed", "cancelled")[number % 3]
                # A cancel is pressed while the server holds the second half of the file back.
                link = {"saved": f"{server.base}/n{number}-clip.mp4", "failed": f"{server.base}/missing.mp4",
                        "cancelled": f"{server.base}/stall/n{number}.mp4"}[kind]
                field = program.find("text", LINK_FIELD, where=lambda n: "editable" in n.states())
                field.set_text(link)
                wait_until(lambda: field.text() == link, "the link in the field")
                program.find("push button", "Скачать", where=lambda n: "enabled" in n.states()).press()
                if kind == "saved":
                    saved = os.path.join(program.home, "Downloads", f"n{number}-clip.mp4")
                    program.find(("push button", "link"), saved, timeout=DOWNLOAD_TIMEOUT)
                elif kind == "failed":
                    program.find("alert", where=lambda n: n.name.startswith("Ошибка при загрузке"),
                                 timeout=DOWNLOAD_TIMEOUT)
                else:
                    wait_until(lambda: program.find("progress bar", PROGRESS_BAR).value() > 0,
                               "progress above zero", DOWNLOAD_TIMEOUT)
                    program.find("push button", "Отмена").press()
                    program.find("alert", "Отменено", timeout=DOWNLOAD_TIMEOUT)
                ends.append(kind)
                if number % 4 == 3:
                    program.pick_menu_item("Лог", "Открыть лог")
                    log = program.find("text", "Лог", where=lambda n: "editable" not in n.states())
                    wait_until(lambda: "[result]" in log.text() or "[error]" in log.text(), "the log's last line")
                    program.find("push button", "Закрыть лог").press()
                    program.find("text", LINK_FIELD, showing=False)
                if kind == "saved":
                    program.find("push button", "Скачать другое видео").press()
                program._check_running()
        finally:
            seen = reader.stop()
        self.assertEqual(len(ends), 20)
        self.assertStillRunningClean(program)
        self.assertGreater(seen.get("rounds", 0), 0, f"the reader read nothing: {seen}")


def main():
    global options
    cases = {"resize": "test_resizing_while_a_reader_lists_children",
             "downloads": "test_twenty_downloads_under_a_reader"}

    def extra(parser):
        parser.add_argument("--case", choices=sorted(cases), required=True)
    options, rest = atspi_driver.parse_program_options(__doc__, extra)
    unittest.main(argv=[sys.argv[0], *rest], defaultTest=f"ScreenReaderLoad.{cases[options.case]}",
                  verbosity=2)


if __name__ == "__main__":
    main()
