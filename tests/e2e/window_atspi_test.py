#!/usr/bin/env python3
"""The built window driven from outside through AT-SPI, as a screen reader would: under Xvfb with a
D-Bus session and accessibility bus of its own, it pastes a loopback link into the link field,
presses "Скачать", follows the progress bar, reads the saved path and opens the log from the menu;
then a failure and a cancel. All along it listens to the events a screen reader speaks from: the
bar's value changes and the result panel's announcements.

    window_atspi_test.py --program build/default/app/shell/kadron   (or KADR_APP=...)
    window_atspi_test.py --self-check --program build/default/bench/bare_widgets

--self-check runs the driver's own check against bench/bare_widgets, whose KADR_BARE_WIDGETS_ECHO
mode answers "Скачать" at once. Screenshots and, on failure, the accessible tree and the program's
output go to KADR_E2E_ARTIFACTS (a temporary folder when unset).
"""
import argparse
import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import atspi_driver  # noqa: E402
from atspi_driver import DriverError, Node, Session, wait_until  # noqa: E402

LINK_FIELD = "Укажите ссылку на видео"
PROGRESS_BAR = "Ход загрузки"
FETCHING = "Получение информации о видео..."
# What a screen reader is told of: the bar's value, and the result panel, an alert, as it appears or
# changes what it says.
# The link field's context menu, Qt's own, as Qt's Russian translation names its items (an empty
# field: most are there but disabled).
CONTEXT_MENU = ["Отменить действие", "Повторить действие", "Вырезать", "Копировать", "Вставить", "Удалить",
                "Выделить всё"]
VALUE_CHANGE = "object:property-change:accessible-value"
FOCUS = "object:state-changed:focused"
SPOKEN_EVENTS = (VALUE_CHANGE, "object:property-change:accessible-name", "object:state-changed:showing",
                 FOCUS)
CLIP_SIZE = 4 * 1024 * 1024
# Throttled so that the download lasts about four seconds and its progress can be followed.
CLIP_RATE = 1024 * 1024
# Generous: a download through the real downloader on a busy machine.
DOWNLOAD_TIMEOUT = 300

options = None


def artifacts_dir():
    path = os.environ.get("KADR_E2E_ARTIFACTS") or os.path.join(tempfile.gettempdir(), "kadron-e2e")
    os.makedirs(path, exist_ok=True)
    return path


class LoopbackServer:
    def __init__(self, workdir, size, rate, stall=300):
        port_file = os.path.join(workdir, "port")
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(atspi_driver.HERE, "loopback_server.py"), "--port-file", port_file,
             "--size", str(size), "--rate", str(rate), "--stall", str(stall), "--lifetime", "900"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        def port():
            if self.process.poll() is not None:
                raise DriverError("the loopback server exited")
            if os.path.exists(port_file):
                with open(port_file) as text:
                    return text.read().strip()
            return None
        port = wait_until(port, "the loopback server")
        self.base = f"http://127.0.0.1:{int(port)}"

    def stop(self):
        self.process.kill()
        self.process.wait()


class WindowThroughAtspi(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="kadron-window-atspi-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.session = Session(workdir=os.path.join(self.workdir, "session"))
        self.addCleanup(self.session.close)
        self.session.start()

    @contextlib.contextmanager
    def evidence(self, program, name):
        """A screenshot at the end; on failure also the accessible tree and the program's output."""
        folder = artifacts_dir()
        try:
            yield
        except BaseException:
            with open(os.path.join(folder, f"{name}.txt"), "w") as out:
                try:
                    out.write(program.dump() + "\n\n")
                except Exception as error:
                    out.write(f"no tree: {error!r}\n\n")
                out.write(program.stderr())
            print(f"{name}: tree, output and screenshot in {folder}", file=sys.stderr)
            raise
        finally:
            try:
                self.session.screenshot(os.path.join(folder, f"{name}.png"))
            except Exception as error:  # the test's own outcome matters more
                print(f"{name}: no screenshot: {error!r}", file=sys.stderr)

    def type_link(self, program, link):
        field = program.find("text", LINK_FIELD, where=lambda n: "editable" in n.states())
        field.set_text(link)
        wait_until(lambda: field.text() == link, "the link in the field")

    def xdotool(self, *args):
        """Mouse and keys as a user gives them, on the session's display."""
        if shutil.which("xdotool") is None:
            raise DriverError("xdotool is missing: install xdotool (scripts/setup does)")
        subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=self.session.display),
                       check=True, capture_output=True, timeout=30)

    def assertQtsOwnTextsAreRussian(self, program, events):
        """Catches Qt's own texts left English (no Qt translation loaded): the link field's context
        menu, opened by a right click, read as a screen reader reads a popup — from the event that
        shows it, as a popup is no child of the application."""
        field = program.find("text", LINK_FIELD, where=lambda n: "editable" in n.states())
        x, y, width, height = field.extents()
        since = len(events.events)
        self.xdotool("mousemove", str(x + width // 2), str(y + height // 2), "click", "3")
        events.wait_for(lambda recorded: any(role == "popup menu" for _, role, _ in recorded[since:]),
                        "the context menu shown")
        menu = next(events.sources[i] for i in range(since, len(events.events))
                    if events.events[i][1] == "popup menu")
        # An item's name ends with its shortcut after a tab; separators have none.
        items = [Node(child).name.split("\t")[0] for child in menu.children()]
        self.assertEqual([name for name in items if name], CONTEXT_MENU)
        self.xdotool("key", "Escape")

    def press_start(self, program):
        program.find("push button", "Скачать", where=lambda n: "enabled" in n.states()).press()

    def open_log(self, program):
        program.pick_menu_item("Лог", "Открыть лог")
        return program.find("text", "Лог", where=lambda n: "editable" not in n.states())

    def spoken(self, events, since, what, ending):
        """Waits until the result panel announces a text for which ending(text) holds, among the
        events from index since (the press of "Скачать"); gives those events. The panel says what
        the start is doing first, then how it ended. Catches the end's announcement missing, and
        any other text announced on the way (a half-made one, a stale one)."""
        def announcements(recorded):
            texts = []
            for _, role, carried in recorded[since:]:
                # Shown and named at once: two events, one text.
                if role == "alert" and (not texts or texts[-1] != carried):
                    texts.append(carried)
            return texts
        events.wait_for(lambda recorded: any(ending(text) for text in announcements(recorded)),
                        f"the announcement of {what}", DOWNLOAD_TIMEOUT)
        texts = announcements(events.events)
        self.assertEqual(len(texts), 2, f"{what}: announced {texts}")
        self.assertEqual(texts[0], FETCHING, f"{what}: announced {texts}")
        self.assertTrue(ending(texts[1]), f"{what}: announced {texts}")
        # The focus moves at the end too; a screen reader cuts short what it says for the new focus,
        # so the end is told after it.
        recorded = events.events[since:]
        last_focus = max((i for i, (kind, _, _) in enumerate(recorded) if kind == FOCUS), default=-1)
        self.assertTrue(any(role == "alert" and ending(carried) for _, role, carried in recorded[last_focus + 1:]),
                        f"{what}: the end is not told after the focus moved: {recorded[last_focus:]}")
        return recorded

    def assertProgressBeforeTheEnd(self, recorded):
        """The bar's values, some between the ends, all come before the end's announcement."""
        values = [carried for kind, _, carried in recorded if kind == VALUE_CHANGE]
        self.assertTrue(any(0 < value < 100 for value in values), f"no progress announced: {values}")
        first_alert = next(i for i, (_, role, carried) in enumerate(recorded)
                           if role == "alert" and carried != FETCHING)
        self.assertFalse(any(kind == VALUE_CHANGE for kind, _, _ in recorded[first_alert:]),
                         f"progress after the end: {recorded[first_alert:]}")

    def test_download_read_saved_path_and_open_log(self):
        """Catches, in the built program and only through what a screen reader sees: a link field
        that cannot be set through the text interface, a button or menu item without its Russian
        name or action, a progress bar with no name or value, a saved path that is not exposed as a
        named control, and a log area that is editable or does not hold the download's lines; and
        the end of a download (saved, failed with its reason, cancelled) or its progress that never
        reaches a screen reader as an event it speaks, or reaches it out of order."""
        server = LoopbackServer(self.workdir, CLIP_SIZE, CLIP_RATE)
        self.addCleanup(server.stop)
        events = self.session.record_events(*SPOKEN_EVENTS)
        program = self.session.launch(options.program)
        with self.evidence(program, "window_atspi"):
            self.assertQtsOwnTextsAreRussian(program, events)
            self.type_link(program, f"{server.base}/clip.mp4")
            since = len(events.events)
            self.press_start(program)

            # While it runs: the button offers the cancel and the bar moves.
            program.find("push button", "Отмена", timeout=DOWNLOAD_TIMEOUT)
            wait_until(lambda: program.find("progress bar", PROGRESS_BAR).value() > 0,
                       "progress above zero", DOWNLOAD_TIMEOUT)

            saved = os.path.join(program.home, "Downloads", "clip.mp4")
            program.find(("push button", "link"), saved, timeout=DOWNLOAD_TIMEOUT)
            self.assertEqual(os.path.getsize(saved), CLIP_SIZE)
            self.assertProgressBeforeTheEnd(self.spoken(
                events, since, "the saved file", lambda text: text == f"Загрузка завершена: {saved}"))

            log = self.open_log(program)
            wait_until(lambda: "[result] Загрузка завершена" in log.text(), "the log's last line")
            self.assertIn("[download]", log.text())

            # A failure, announced with its reason.
            program.find("push button", "Закрыть лог").press()
            program.find("push button", "Скачать другое видео").press()
            self.type_link(program, f"{server.base}/forbidden.mp4")
            since = len(events.events)
            self.press_start(program)
            self.spoken(events, since, "the failure", lambda text: text.startswith(
                "Ошибка при загрузке\nСервер отказал в доступе (HTTP 403)."))

            # A cancel.
            self.type_link(program, f"{server.base}/cancelled-clip.mp4")
            since = len(events.events)
            self.press_start(program)
            events.wait_for(lambda recorded: any(kind == VALUE_CHANGE and 0 < carried < 100
                                                 for kind, _, carried in recorded[since:]),
                            "progress announced", DOWNLOAD_TIMEOUT)
            program.find("push button", "Отмена").press()
            self.assertProgressBeforeTheEnd(self.spoken(
                events, since, "the cancel", lambda text: text == "Отменено"))

    def test_driver_against_bare_widgets(self):
        """Catches faults of the driver itself (hidden controls found, a missing control not
        reported, text not set, values misread), so that a failure of the test above is the
        window's."""
        program = self.session.launch(options.program, env={"KADR_BARE_WIDGETS_ECHO": "1"})
        with self.evidence(program, "window_atspi_self_check"):
            link = "http://127.0.0.1:9/clip.mp4"
            # Nothing hidden is found: the log area exists from the start, named but not shown.
            self.assertEqual(program.query("text", "Лог"), [])
            self.assertEqual(len(program.query("text", "Лог", showing=False)), 1)
            with self.assertRaises(DriverError):
                program.find("push button", "Нет такой кнопки", timeout=1)

            self.type_link(program, link)
            self.press_start(program)
            program.find(("push button", "link"), link)
            self.assertEqual(program.find("progress bar").value(), 100)
            self.assertEqual(self.open_log(program).text(), f"[download] {link}")


def main():
    global options
    atspi_driver.use_system_python()
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", default=os.environ.get("KADR_APP"),
                        help="the window to drive (default: KADR_APP)")
    parser.add_argument("--self-check", action="store_true",
                        help="check the driver against bench/bare_widgets instead")
    options, rest = parser.parse_known_args()
    if not options.program:
        parser.error("name the program with --program or KADR_APP")
    options.program = os.path.abspath(options.program)
    test = "test_driver_against_bare_widgets" if options.self_check else "test_download_read_saved_path_and_open_log"
    unittest.main(argv=[sys.argv[0], *rest], defaultTest=f"WindowThroughAtspi.{test}", verbosity=2)


if __name__ == "__main__":
    main()
