#!/usr/bin/env python3
"""Every way the built window can end while a download runs, each on an X server of its own under
Xvfb: the download is stopped as a quit stops it. Afterwards no process of the downloader's group
runs any more and, when the window could still write it, the download log ends with its result line.

    window_ends_test.py --program build/default/app/shell/kadron   (or KADR_APP=...)

The link is typed and the download started through AT-SPI, as in window_atspi_test.py.
"""
import os
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import atspi_driver  # noqa: E402
from atspi_driver import Session, descendants, wait_until  # noqa: E402
from window_atspi_test import LINK_FIELD, LoopbackServer  # noqa: E402

# Long enough never to finish while a case runs; throttled so that progress comes every second.
CLIP_SIZE = 256 * 1024 * 1024
CLIP_RATE = 256 * 1024
# How long the stall route keeps its connection open without sending: far longer than any case.
STALL = 900
DOWNLOAD_TIMEOUT = 300
LOG_NAME = "Кадрон-developer.log"
CANCELLED = "[result] cancelled by user"

options = None


def live_members(group):
    """The processes of a process group that still run (zombies have ended)."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue  # gone meanwhile
        if int(fields[2]) == group and fields[0] != "Z":
            members.append(int(entry))
    return members


def downloader_group(program):
    """The process group of the program's downloader, once it runs: the downloader is the
    descendant started with the options the program gives it, in a group of its own."""
    for pid in descendants(program.pid)[1:]:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                if b"\0--progress-template\0" in cmdline.read():
                    return os.getpgid(pid)
        except (OSError, ProcessLookupError):
            continue  # gone meanwhile
    return None


def download_log(program):
    for folder, _, files in os.walk(program.tmp):
        if LOG_NAME in files:
            return os.path.join(folder, LOG_NAME)
    return None


def log_lines(program):
    path = download_log(program)
    if path is None:
        return []
    with open(path, encoding="utf-8", errors="replace") as log:
        return log.read().splitlines()


class EveryEndStopsTheDownload(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="kadron-window-ends-")
        # The accessibility buses; each program gets an X server of its own below.
        cls.session = Session(workdir=os.path.join(cls.workdir, "session"))
        cls.session.start()
        cls.server = LoopbackServer(cls.workdir, CLIP_SIZE, CLIP_RATE, stall=STALL)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.session.close()

    def start_download(self, name, route, launch_through=()):
        """The program on an X server of its own, its download running and its progress shown.
        Gives the program, its X server's session and the downloader's group."""
        screen = Session(accessibility=False, workdir=os.path.join(self.workdir, name, "x"))
        screen.start()
        self.addCleanup(screen.close)
        argv0 = options.program
        args = ()
        if launch_through:
            argv0, args = launch_through[0], (*launch_through[1:], options.program)
        program = self.session.launch(argv0, args=args, env={"DISPLAY": screen.display},
                                      name=name)
        self.addCleanup(program.stop)
        field = program.find("text", LINK_FIELD, where=lambda n: "editable" in n.states())
        field.set_text(f"{self.server.base}{route}")
        program.find("push button", "Скачать", where=lambda n: "enabled" in n.states()).press()
        wait_until(lambda: any(bar.value() > 0 for bar in program.query("progress bar")),
                   "progress above zero", DOWNLOAD_TIMEOUT)
        group = wait_until(lambda: downloader_group(program), "the downloader's group")
        self.assertTrue(live_members(group))
        return program, screen, group

    def expect_stopped(self, program, group, result_line):
        program.process.wait(timeout=60)
        wait_until(lambda: not live_members(group), "the downloader's group to end")
        lines = log_lines(program)
        self.assertTrue(lines, "no download log")
        if result_line:
            self.assertEqual(lines[-1], CANCELLED, "\n".join(lines[-5:]) + "\n" + program.stderr())
        else:
            self.assertFalse(lines[-1].startswith("[result]"), lines[-1])

    def test_each_end(self):
        """Catches a way of ending that leaves the downloader running (SIGHUP's default action, Qt's
        exit on a broken X connection) or that ends before the log has the download's result.
        SIGTERM is the quit every other way is held to."""
        cases = [
            # name, route, how it ends, whether the log gets the result line
            ("sigterm", "/clip.mp4", lambda p, x: os.kill(p.pid, signal.SIGTERM), True),
            # The terminal or session that started it goes away.
            ("sighup", "/clip.mp4", lambda p, x: os.kill(p.pid, signal.SIGHUP), True),
            # The X server ends under the window (as at the end of a session, or xkill).
            ("display-lost", "/clip.mp4", lambda p, x: x.close(), True),
            # Killed outright: nothing of ours runs any more, so the log has no result line, but
            # the downloader, silent on a stalled connection, must not stay behind. (yt-dlp would
            # end by itself at its next line after its socket time-out; kadron-cli's test holds a
            # downloader that stays silent to the same.)
            ("sigkill", "/stall/clip.mp4", lambda p, x: os.kill(p.pid, signal.SIGKILL), False),
        ]
        for name, route, end, result_line in cases:
            with self.subTest(name):
                program, screen, group = self.start_download(name, route)
                end(program, screen)
                self.expect_stopped(program, group, result_line)
                if name == "display-lost":
                    # The window ended because its display went, not in some other way.
                    wait_until(lambda: "X11 connection broke" in program.stderr(),
                               "Qt's word on the broken display connection")

    def test_sighup_ignored_at_start_is_left_ignored(self):
        """Catches a window started to outlive its terminal (nohup) that ends on SIGHUP anyway: the
        download goes on until the window is quit."""
        program, _, group = self.start_download("nohup", "/clip.mp4", launch_through=("nohup",))
        os.kill(program.pid, signal.SIGHUP)
        # Progress still moves after the hang-up, so the window and its download both went on.
        bar = program.find("progress bar")
        before = bar.value()
        wait_until(lambda: bar.value() > before, "progress after the hang-up", DOWNLOAD_TIMEOUT)
        self.assertIsNone(program.process.poll())
        os.kill(program.pid, signal.SIGTERM)
        self.expect_stopped(program, group, True)


def main():
    global options
    options, rest = atspi_driver.parse_program_options(__doc__)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
