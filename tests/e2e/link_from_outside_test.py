#!/usr/bin/env python3
"""A link given to the built window from outside: `kadron LINK` starts its download at once, a later
`kadron LINK` hands the link to the running window, which downloads it, and a link handed over while
a download runs is refused without touching that download. Under Xvfb with the real embedded
downloader against the loopback server.

    link_from_outside_test.py --program build/default/app/shell/kadron
"""
import os
import resource
import socket
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import atspi_driver  # noqa: E402
from atspi_driver import Session, wait_until  # noqa: E402
from window_atspi_test import LoopbackServer  # noqa: E402

CLIP_SIZE = 4 * 1024 * 1024
# Slow enough that a download still runs while the next start comes: about eight seconds.
CLIP_RATE = 512 * 1024
DOWNLOAD_TIMEOUT = 300

options = None


class LinkFromOutside(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="kadron-link-from-outside-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.session = Session(accessibility=False, workdir=os.path.join(self.workdir, "session"))
        self.addCleanup(self.session.close)
        self.session.start()
        self.server = LoopbackServer(self.workdir, CLIP_SIZE, CLIP_RATE)
        self.addCleanup(self.server.stop)

    def later_start(self, first, *args):
        """Another start of the program beside `first`, as from a terminal or the launcher."""
        return subprocess.run([options.program, *args], env=first.env, capture_output=True,
                              text=True, timeout=60)

    def saved(self, first, name):
        path = os.path.join(first.home, "Downloads", name)
        wait_until(lambda: os.path.exists(path) and os.path.getsize(path) == CLIP_SIZE,
                   f"{name} saved whole", DOWNLOAD_TIMEOUT)
        return path

    def download_log(self, first):
        with open(os.path.join(first.tmp, f"kadron-{os.getuid()}", "Кадрон-developer.log"),
                  encoding="utf-8", errors="replace") as log:
            return log.read()

    def test_a_link_on_the_command_line_and_handed_to_the_running_window(self):
        """Catches: a link on the command line left in the field or ignored, a second window, a link
        handed over that the running window does not download, a running download replaced or
        stopped by a link handed over meanwhile, and a start that reports success for a link that
        was not taken."""
        base = self.server.base
        first = self.session.launch(options.program, args=[f"{base}/first-clip.mp4"],
                                    env={"KADR_REPORT_FIRST_FRAME": "1",
                                         "KADR_REPORT_ACTIVATION": "1"})
        first.wait_first_frame()
        self.saved(first, "first-clip.mp4")
        wait_until(lambda: "[result] success" in self.download_log(first),
                   "the first download's result line", DOWNLOAD_TIMEOUT)

        # A later start hands its link over and ends at once; the window downloads it.
        handed = self.later_start(first, f"  {base}/second-clip.mp4\n")
        self.assertEqual(handed.returncode, 0, handed.stderr)
        wait_until(lambda: "activated" in first.stderr_lines, "the window coming forward")
        wait_until(lambda: f"[url] {base}/second-clip.mp4" in self.download_log(first),
                   "the handed-over link's download", DOWNLOAD_TIMEOUT)

        # While it runs, another link is refused and the running download goes on to its end.
        refused = self.later_start(first, f"{base}/third-clip.mp4")
        self.assertEqual(refused.returncode, 1, refused.stderr)
        self.assertIn("Ссылка не принята", refused.stderr)
        self.saved(first, "second-clip.mp4")
        wait_until(lambda: "[result] success" in self.download_log(first),
                   "the second download's result line", DOWNLOAD_TIMEOUT)
        self.assertNotIn("third-clip", self.download_log(first))
        self.assertFalse(os.path.exists(os.path.join(first.home, "Downloads", "third-clip.mp4")))
        self.assertIsNone(first.process.poll(), "the window is still there")

    def test_a_flood_of_silent_connections_leaves_the_window_reachable(self):
        """Catches a process of the user's switching the single instance off: 1,100 connections to
        the window's socket that never send a line used up the window's 1,024 descriptors, Qt closed
        the server and removed its socket, and a later start opened a second window. Once with the
        soft limit most desktops give under a higher hard one (the window raises it), once with
        1,024 as the hard limit too (the window drops the oldest silent connections)."""
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        for number, limits in enumerate((f"1024:{hard}", "1024:1024")):
            with self.subTest(limits=limits):
                self.flood_then_hand_over(limits, f"flood{number}-clip.mp4")

    def flood_then_hand_over(self, limits, name):
        # prlimit sets the window's limits and runs it in its own process.
        first = self.session.launch("/usr/bin/prlimit", args=[f"--nofile={limits}", options.program],
                                    env={"KADR_REPORT_FIRST_FRAME": "1", "KADR_REPORT_ACTIVATION": "1"})
        first.wait_first_frame()
        path = os.path.join(first.env["XDG_RUNTIME_DIR"], "kadron", "kadron.socket")
        self.assertTrue(os.path.exists(path), path)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 4096)), hard))
        held = []
        try:
            refused = 0
            for _ in range(1100):
                # Blocking: a full backlog makes the connection wait for the window's accept, as
                # any client's does.
                connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                try:
                    connection.connect(path)
                    held.append(connection)
                except OSError:
                    connection.close()
                    refused += 1
            self.assertEqual(refused, 0, "the socket stopped taking connections")
            # The window works through them; a later start still reaches it, and no second
            # window opens.
            handed = self.later_start(first, f"{self.server.base}/{name}")
            self.assertEqual(handed.returncode, 0, handed.stderr)
            wait_until(lambda: "activated" in first.stderr_lines, "the window coming forward")
            self.saved(first, name)
            self.assertIsNone(first.process.poll(), "the window is still there")
        finally:
            for connection in held:
                connection.close()
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
            first.stop()

    def test_anything_else_on_the_command_line_is_refused_with_the_usage(self):
        """Catches: a start that opens a window, or hands over, for what is not one web link or for
        a link too long to be taken."""
        first = self.session.launch(options.program, env={"KADR_REPORT_FIRST_FRAME": "1",
                                                          "KADR_REPORT_ACTIVATION": "1"})
        first.wait_first_frame()
        for args in (["file:///etc/passwd"], ["video.example/1"], ["https://a.example/1", "two"],
                     ["--help"], ["\n"]):
            with self.subTest(args=args):
                run = self.later_start(first, *args)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn("Использование: kadron [ССЫЛКА]", run.stderr)
        # A web link over 64 KiB: refused at once with the reason, not handed over.
        run = self.later_start(first, "https://video.example/" + "a" * 70_000)
        self.assertEqual(run.returncode, 2, run.stderr[:300])
        self.assertIn("Ссылка слишком длинная: больше 64 КБ", run.stderr)
        self.assertNotIn("activated", first.stderr_lines)


def main():
    global options
    options, rest = atspi_driver.parse_program_options(__doc__)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
