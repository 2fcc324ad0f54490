"""Drives a Qt program from outside, as a screen reader does: an X server of its own (Xvfb), a D-Bus
session bus of its own with the accessibility bus (at-spi2-core), and the program's accessibles read
and used through AT-SPI (pyatspi).

    with Session() as session:
        program = session.launch("/path/to/kadron")
        field = program.find("text", "Укажите ссылку на видео")
        field.set_text("http://127.0.0.1:8000/clip.mp4")
        program.find("push button", "Скачать").press()
        session.screenshot("/tmp/shot.png")

Every wait polls with a deadline that only guards against hangs. Each program gets a clean HOME and
TMPDIR (with the test-only yt-dlp plugin, so Debian's yt-dlp can fetch from loopback). Everything
started runs in a process group of its own and is killed with it at the end.

libatspi stays on the first accessibility bus it connects to, so a process has one accessible
Session. Sessions without accessibility (accessibility=False) need neither
D-Bus nor pyatspi.
"""
import argparse
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import warnings
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
PLUGIN = os.path.join(HERE, "yt_dlp_plugin", "kadr_loopback.py")
BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
SYSTEM_PYTHON = "/usr/bin/python3"
# Generous: these only stop a hung run, they never pace one.
DEFAULT_TIMEOUT = 60.0
POLL = 0.05
# libatspi stays on the first accessibility bus it connected to.
_accessibility_bus_taken = False

# What the machine's environment must not hand to the program: a proxy, a cookie source or another
# configuration folder would change what the download does, and the display and buses are the
# session's own.
SCRUBBED = ("XDG_CONFIG_HOME", "KADR_PROXY_URL", "ALL_PROXY", "all_proxy", "HTTPS_PROXY",
            "https_proxy", "HTTP_PROXY", "http_proxy", "KADR_COOKIES_BROWSER",
            "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY",
            "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR", "SESSION_MANAGER")


class DriverError(Exception):
    """A failure no waiting can mend (the program exited, an interface is missing)."""


class NotYet(Exception):
    """A condition that may still come true (more than one match while the screen changes)."""


def _have_pyatspi():
    try:
        import pyatspi  # noqa: F401
        return True
    except ImportError:
        return False


def use_system_python():
    """pyatspi comes with Debian's Python (python3-pyatspi); a python3 found first on PATH may be
    another one. Where pyatspi is missing, runs the calling script again under Debian's: call it
    first thing, before anything is started."""
    if _have_pyatspi():
        return
    if (os.path.exists(SYSTEM_PYTHON) and os.environ.get("KADR_ATSPI_REEXEC") != "1"
            and os.path.realpath(sys.executable) != os.path.realpath(SYSTEM_PYTHON)):
        os.environ["KADR_ATSPI_REEXEC"] = "1"
        sys.stdout.flush()
        sys.stderr.flush()
        os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON] + sys.argv)
    raise DriverError("pyatspi is missing: install python3-pyatspi (scripts/setup does)")


def wait_until(condition, what, timeout=DEFAULT_TIMEOUT):
    """Polls condition() until it gives something true and returns that. A DriverError ends the
    wait at once; other exceptions count as not yet."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = condition()
            if value:
                return value
        except DriverError:
            raise
        except Exception as error:  # the tree changes under us while we read it
            last_error = error
        if time.monotonic() > deadline:
            detail = f" (last error: {last_error!r})" if last_error else ""
            raise DriverError(f"timed out after {timeout:.0f} s waiting for {what}{detail}")
        time.sleep(POLL)


def _spawn(argv, env, **kwargs):
    # A driver killed outright (a test runner's timeout) must not leave X servers or buses behind:
    # the child gets SIGKILL when the thread that started it ends (setpriv from util-linux; a
    # preexec_fn would not be safe beside the reader threads).
    return subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "--", *argv], env=env,
                            start_new_session=True, stdin=subprocess.DEVNULL, **kwargs)


def _stop_group(process, timeout=10.0):
    """SIGTERM to the process's group, SIGKILL to what is left of it and of the process's
    descendants after timeout."""
    if process is None:
        return
    # Taken before the group goes: a descendant in a group of its own (a downloader) outlives it.
    tree = descendants(process.pid) if process.poll() is None else []
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            pass
        try:
            process.wait(timeout=timeout)
            break
        except subprocess.TimeoutExpired:
            continue
    # Members of the group that outlived its leader (a downloader, a bus's activated services).
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    for pid in tree[1:]:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def descendants(pid):
    """The process and all its descendants, by id."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                ppid = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue  # gone meanwhile
        children.setdefault(ppid, []).append(int(entry))
    found = [pid]
    for current in found:
        found.extend(children.get(current, []))
    return found


def memory_kib(pid):
    """Proportional and resident set sizes (KiB) summed over the process tree, and its size.
    Proportional: a page shared by n processes counts 1/n to each, so shared libraries and shared
    memory between the tree's processes are counted once in the sum."""
    pss = rss = processes = 0
    for member in descendants(pid):
        try:
            with open(f"/proc/{member}/smaps_rollup") as rollup:
                fields = dict(line.split(":", 1) for line in rollup if line[:1].isupper() and ":" in line)
        except OSError:
            continue
        pss += int(fields["Pss"].split()[0])
        rss += int(fields["Rss"].split()[0])
        processes += 1
    return {"pss": pss, "rss": rss, "processes": processes}


def xwd_to_png(data, path):
    """Writes xwd's dump of a TrueColor screen with 8 bits a colour (Xvfb's -screen WxHx24) as PNG."""
    header = struct.unpack(">25I", data[:100])
    header_size, width, height = header[0], header[4], header[5]
    byte_order, bits_per_pixel, bytes_per_line = header[7], header[11], header[12]
    masks, ncolors = header[14:17], header[19]
    size = bits_per_pixel // 8  # xwd packs the server's 32-bit pixels into 3 bytes
    if size not in (3, 4) or masks != (0xFF0000, 0xFF00, 0xFF):
        raise DriverError(f"unexpected screen format: {bits_per_pixel} bits a pixel, masks {masks}")
    pixels = data[header_size + 12 * ncolors:]
    # Byte offsets of red, green and blue inside one pixel: least significant byte first or last.
    red, green, blue = (2, 1, 0) if byte_order == 0 else (size - 3, size - 2, size - 1)
    raw = bytearray()
    for y in range(height):
        row = pixels[y * bytes_per_line: y * bytes_per_line + size * width]
        rgb = bytearray(3 * width)
        rgb[0::3], rgb[1::3], rgb[2::3] = row[red::size], row[green::size], row[blue::size]
        raw += b"\0" + rgb

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                  + chunk(b"IDAT", zlib.compress(bytes(raw), 6)) + chunk(b"IEND", b""))


class Node:
    """One accessible of the program."""

    def __init__(self, accessible):
        self.accessible = accessible

    def _interface(self, name):
        """The Atspi interface class, once the accessible is known to implement it. Its methods
        are called unbound: bound ones would clash with Accessible's (get_name, get_text)."""
        from gi.repository import Atspi
        if name not in self.accessible.get_interfaces():
            raise DriverError(f"{self} has no {name} interface")
        return getattr(Atspi, name)

    @property
    def name(self):
        return self.accessible.get_name()

    @property
    def role(self):
        return self.accessible.get_role_name()

    def states(self):
        import pyatspi
        state_set = self.accessible.get_state_set()
        return {name for name, state in (("showing", pyatspi.STATE_SHOWING),
                                         ("enabled", pyatspi.STATE_ENABLED),
                                         ("editable", pyatspi.STATE_EDITABLE),
                                         ("focused", pyatspi.STATE_FOCUSED),
                                         ("read-only", pyatspi.STATE_READ_ONLY))
                if state_set.contains(state)}

    def text(self):
        text = self._interface("Text")
        return text.get_text(self.accessible, 0, text.get_character_count(self.accessible))

    def set_text(self, value):
        """Replaces the whole text, as an assistive technology does (EditableText.SetTextContents)."""
        if not self._interface("EditableText").set_text_contents(self.accessible, value):
            raise DriverError(f"{self} refused the text")

    def value(self):
        return self._interface("Value").get_current_value(self.accessible)

    def extents(self):
        """(x, y, width, height) on the screen."""
        from gi.repository import Atspi
        rect = self._interface("Component").get_extents(self.accessible, Atspi.CoordType.SCREEN)
        return rect.x, rect.y, rect.width, rect.height

    def actions(self):
        action = self._interface("Action")
        # Deprecated for a get_name this libatspi does not have yet.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            return [action.get_action_name(self.accessible, i) for i in range(action.get_n_actions(self.accessible))]

    def act(self, *names):
        """Does the first of the accessible's actions whose name is one of names (any case)."""
        wanted = [n.lower() for n in names]
        available = self.actions()
        for i, name in enumerate(available):
            if name.lower() in wanted:
                if not self._interface("Action").do_action(self.accessible, i):
                    raise DriverError(f"{self} refused the action {name!r}")
                return
        raise DriverError(f"{self} has none of the actions {names}; it has {available}")

    def press(self):
        self.act("press", "click", "activate")

    def parent(self):
        parent = self.accessible.get_parent()
        return Node(parent) if parent is not None else None

    def children(self):
        return [c for c in (self.accessible.get_child_at_index(i)
                            for i in range(self.accessible.get_child_count())) if c is not None]

    def walk(self):
        """This node and everything under it, breadth first."""
        queue = [self.accessible]
        for current in queue:
            yield Node(current)
            queue.extend(Node(current).children())

    def __repr__(self):
        try:
            return f"<{self.role} {self.name!r}>"
        except Exception:
            return "<gone accessible>"


class Events:
    """AT-SPI events of the session's programs, recorded in the order they arrive, each as
    (event type, source's role name, what it carries: the source's name, or its value for a value
    change). libatspi hands events over only while its main loop runs: pump() runs it, and
    wait_for() pumps while it waits. Qt learns which events are listened to when it starts: record
    before launching the program."""

    def __init__(self, event_types):
        from gi.repository import Atspi
        self.program = None  # the program whose events are kept; set by Session.launch
        self.events = []
        self.sources = []  # the Node each event came from, beside events
        self._listener = Atspi.EventListener.new(self._arrived)
        self._types = list(event_types)
        for event_type in self._types:
            self._listener.register(event_type)

    def _arrived(self, event):
        try:
            source = event.source
            if source is None or self.program is None or source.get_process_id() != self.program.pid:
                return
            if event.type.startswith("object:state-changed:") and not event.detail1:
                return  # only what comes on: shown, focused
            node = Node(source)
            if event.type == "object:property-change:accessible-value":
                carried = node.value()
            else:
                carried = source.get_name()
            self.events.append((event.type, node.role, carried))
            self.sources.append(node)
        except Exception as error:  # gone meanwhile: noted, so that a test sees it
            self.events.append((event.type, None, repr(error)))
            self.sources.append(None)

    def pump(self):
        from gi.repository import GLib
        context = GLib.MainContext.default()
        while context.pending():
            context.iteration(False)

    def wait_for(self, condition, what, timeout=DEFAULT_TIMEOUT):
        """wait_until with the events pumped before each look; condition gets the events so far."""
        def pumped():
            if self.program is not None:
                self.program._check_running()
            self.pump()
            return condition(self.events)
        return wait_until(pumped, what, timeout)

    def close(self):
        for event_type in self._types:
            self._listener.deregister(event_type)


class Program:
    """A program started by a Session, with its own HOME and TMPDIR."""

    def __init__(self, session, argv, env, home, tmp, log_path):
        self.session = session
        self.home, self.tmp = home, tmp
        self.env = env  # what it was started with, for a helper run alike
        self.stderr_lines = []
        self.first_frame_at = None  # time.monotonic() when "first-frame" arrived
        self._first_frame = threading.Event()
        self._log = open(log_path, "w")
        self.started_at = time.monotonic()
        self.process = _spawn(argv, env, stdout=self._log, stderr=subprocess.PIPE)
        self.pid = self.process.pid
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()
        self._app = None
        self._stopped = False

    def _read_stderr(self):
        for raw in self.process.stderr:
            arrived = time.monotonic()
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if line.startswith("first-frame ") and not self._first_frame.is_set():
                self.first_frame_at = arrived
                self._first_frame.set()
            self.stderr_lines.append(line)
            self._log.write(line + "\n")
            self._log.flush()

    def stderr(self):
        return "\n".join(self.stderr_lines)

    def _check_running(self):
        if self.process.poll() is not None:
            raise DriverError(f"the program exited with {self.process.returncode}:\n{self.stderr()}")

    def wait_first_frame(self, timeout=DEFAULT_TIMEOUT):
        """Seconds from the spawn until the program's "first-frame" line arrived (the program prints
        it when KADR_REPORT_FIRST_FRAME=1)."""
        def arrived():
            if self._first_frame.is_set():
                return True
            self._check_running()
            return False
        wait_until(arrived, "the first frame", timeout)
        return self.first_frame_at - self.started_at

    def app(self, timeout=DEFAULT_TIMEOUT):
        """The program's application on the AT-SPI desktop, found by its process id."""
        if self._app is None:
            import pyatspi
            from gi.repository import Atspi

            def lookup():
                self._check_running()
                desktop = pyatspi.Registry.getDesktop(0)
                # Nothing here runs the main loop that would keep libatspi's cache up to date:
                # read everything fresh from the buses.
                desktop.set_cache_mask(Atspi.Cache.NONE)
                for i in range(desktop.get_child_count()):
                    app = desktop.get_child_at_index(i)
                    if app is not None and app.get_process_id() == self.pid:
                        return app
                return None
            app = wait_until(lookup, f"process {self.pid} on the accessibility bus", timeout)
            app.set_cache_mask(Atspi.Cache.NONE)
            self._app = Node(app)
        return self._app

    def query(self, role=None, name=None, showing=True, where=None, within=None):
        """Accessibles that match now: role name (e.g. "push button") or one of a list of them, exact
        name, shown on screen, and a predicate on the Node."""
        roles = role if isinstance(role, (list, tuple)) else (role,)
        found = []
        for node in (within or self.app()).walk():
            if role is not None and node.role not in roles:
                continue
            if name is not None and node.name != name:
                continue
            if showing and "showing" not in node.states():
                continue
            if where is not None and not where(node):
                continue
            found.append(node)
        return found

    def find(self, role=None, name=None, showing=True, where=None, within=None, timeout=DEFAULT_TIMEOUT):
        """Waits until exactly one accessible matches (as in query) and gives it."""
        described = (" or ".join(role) if isinstance(role, (list, tuple)) else role or "an accessible") \
            + (f" named {name!r}" if name is not None else "")

        def one():
            self._check_running()
            matches = self.query(role, name, showing, where, within)
            if len(matches) > 1:
                raise NotYet(f"several accessibles match: {matches}")
            return matches[0] if matches else None
        return wait_until(one, described, timeout)

    def pick_menu_item(self, menu, item, timeout=DEFAULT_TIMEOUT):
        """Picks item of menu in the menu bar. Qt shows the menu as a "menu item" of the menu bar that
        holds a popup of "menu item"s; an item's action works while the menu is closed."""
        bar = self.find("menu bar", timeout=timeout)
        title = self.find(("menu item", "menu"), menu, within=bar, timeout=timeout)
        self.find("menu item", item, showing=False, within=title, timeout=timeout).press()

    def dump(self):
        """The tree as text, for failure messages."""
        lines = []

        def visit(node, depth):
            try:
                lines.append(f"{'  ' * depth}{node.role} {node.name!r} {sorted(node.states())}")
                for child in node.children():
                    visit(Node(child), depth + 1)
            except Exception as error:
                lines.append(f"{'  ' * depth}({error!r})")
        visit(self.app(), 0)
        return "\n".join(lines)

    def memory(self):
        return memory_kib(self.pid)

    def stop(self):
        if self._stopped:
            return
        self._stopped = True
        _stop_group(self.process)
        self._reader.join(timeout=5)
        self._log.close()


class Session:
    """An Xvfb screen, and with accessibility a D-Bus session bus with the accessibility bus on it."""

    def __init__(self, accessibility=True, screen="1280x800x24", workdir=None):
        self.accessibility = accessibility
        self.screen = screen
        self.workdir = workdir or tempfile.mkdtemp(prefix="kadron-atspi-")
        self._own_workdir = workdir is None
        self.display = None
        self._processes = []
        self._files = []
        self.programs = []
        self.recorders = []
        self.env = {}

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _base_env(self):
        env = {k: v for k, v in os.environ.items() if k not in SCRUBBED}
        env.update(self.env)
        return env

    def _log(self, name):
        stream = open(os.path.join(self.workdir, name), "w")
        self._files.append(stream)
        return stream

    def start(self):
        if self.accessibility and not _have_pyatspi():
            raise DriverError("pyatspi is missing: install python3-pyatspi (scripts/setup does) and "
                              "call use_system_python() first")
        if self.accessibility and _accessibility_bus_taken:
            raise DriverError("one accessible Session per process: libatspi keeps its first bus")
        runtime = os.path.join(self.workdir, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        self.env["XDG_RUNTIME_DIR"] = runtime
        self._start_xvfb()
        if self.accessibility:
            self._start_buses()

    def _start_xvfb(self):
        if shutil.which("Xvfb") is None:
            raise DriverError("Xvfb is missing: install xvfb (scripts/setup does)")
        # A display number drawn at random, not the lowest free one: a server shutting down on a
        # low number removes the socket of one that has just taken that number over. -noreset: by
        # default the server resets whenever its last client leaves (a helper that connects only
        # for a moment) and closes, unanswered, a connection that comes meanwhile: a program
        # started then could not open the display (seen in about one start in ten with two tests
        # at once).
        numbers = random.Random()
        for _ in range(20):
            number = numbers.randrange(100, 30000)
            read_end, write_end = os.pipe()
            xvfb = _spawn(["Xvfb", f":{number}", "-displayfd", str(write_end), "-nolisten", "tcp",
                           "-noreset",
                           "-screen", "0", self.screen], self._base_env(), pass_fds=(write_end,),
                          stdout=subprocess.DEVNULL, stderr=self._log(f"xvfb-{number}.log"))
            os.close(write_end)
            # The server writes its number once it accepts connections, and closes its end
            # unwritten when it cannot start (the number is taken).
            with os.fdopen(read_end, "rb") as reader:
                ready = reader.readline()
            if ready.strip() == str(number).encode():
                self._processes.append(xvfb)
                self.display = f":{number}"
                self.env["DISPLAY"] = self.display
                return
            _stop_group(xvfb)
        raise DriverError(f"Xvfb did not start; see {self.workdir}/xvfb-*.log")

    def _start_buses(self):
        for tool in ("dbus-daemon", "dbus-send"):
            if shutil.which(tool) is None:
                raise DriverError(f"{tool} is missing: install dbus (scripts/setup does)")
        if not os.path.exists(BUS_LAUNCHER):
            raise DriverError("at-spi-bus-launcher is missing: install at-spi2-core (scripts/setup does)")
        # A session bus of our own, as dbus-run-session would give, but kept in our hands so that
        # the program, the accessibility bus and this driver all meet on it.
        bus = _spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                     self._base_env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self._processes.append(bus)
        address = bus.stdout.readline().decode().strip()
        if not address:
            raise DriverError("the D-Bus session bus did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        env = self._base_env()
        launcher = _spawn([BUS_LAUNCHER], env, stdout=subprocess.DEVNULL,
                          stderr=self._log("at-spi-bus-launcher.log"))
        self._processes.append(launcher)

        def send(*args):
            return subprocess.run(["dbus-send", "--session", "--print-reply", *args], env=env,
                                  capture_output=True, text=True, timeout=30)

        # Asked only once the launcher owns its name: asked earlier, the bus would start a second
        # one by activation. A window started before the accessibility bus answers never joins it.
        wait_until(lambda: launcher.poll() is None and "true" in send(
            "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
            "string:org.a11y.Bus").stdout, "at-spi-bus-launcher on the session bus")
        reply = wait_until(lambda: send("--dest=org.a11y.Bus", "/org/a11y/bus",
                                        "org.a11y.Bus.GetAddress").stdout, "the accessibility bus address")
        # libatspi in this process reads these when it first connects. The programs find the
        # accessibility bus through the session bus, as on a desktop (Qt 6.4 given AT_SPI_BUS_ADDRESS
        # connects before its bridge listens and never joins).
        os.environ["DISPLAY"] = self.display
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
        os.environ["AT_SPI_BUS_ADDRESS"] = reply.split('"')[1]
        global _accessibility_bus_taken
        _accessibility_bus_taken = True

    def record_events(self, *event_types):
        """Records the events of these types of the next program launched (see Events)."""
        if not self.accessibility or not _accessibility_bus_taken:
            raise DriverError("events are recorded only in a started Session with accessibility")
        recorder = Events(event_types)
        self.recorders.append(recorder)
        return recorder

    def launch(self, program, args=(), env=None, name=None):
        """Starts program with a clean HOME and TMPDIR on this screen. env adds to or, with None as a
        value, removes from the environment the session gives."""
        name = name or f"{os.path.basename(program)}-{len(self.programs) + 1}"
        home = os.path.join(self.workdir, name, "home")
        tmp = os.path.join(self.workdir, name, "tmp")
        os.makedirs(tmp)
        # Debian's yt-dlp cannot impersonate Chrome; this test-only plugin lets it fetch from loopback.
        plugin_dir = os.path.join(home, ".config/yt-dlp/plugins/kadr_loopback/yt_dlp_plugins/extractor")
        os.makedirs(plugin_dir)
        shutil.copy(PLUGIN, plugin_dir)
        child_env = self._base_env()
        child_env.update(HOME=home, TMPDIR=tmp, QT_QPA_PLATFORM="xcb", KADR_JS_RUNTIME="none")
        if self.accessibility:
            child_env.update(QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1")
        for key, value in (env or {}).items():
            if value is None:
                child_env.pop(key, None)
            else:
                child_env[key] = value
        launched = Program(self, [program, *args], child_env, home, tmp,
                           os.path.join(self.workdir, name, "output.log"))
        self.programs.append(launched)
        for recorder in self.recorders:
            if recorder.program is None:
                recorder.program = launched
        return launched

    def screenshot(self, path):
        """The whole screen as PNG (xwd from x11-apps)."""
        if shutil.which("xwd") is None:
            raise DriverError("xwd is missing: install x11-apps (scripts/setup does)")
        dump = subprocess.run(["xwd", "-root", "-silent", "-display", self.display],
                              capture_output=True, check=True, timeout=60).stdout
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        xwd_to_png(dump, path)
        return path

    def close(self):
        for recorder in self.recorders:
            recorder.close()
        self.recorders.clear()
        for program in self.programs:
            program.stop()
        for process in reversed(self._processes):
            _stop_group(process)
            for stream in (process.stdout, process.stderr):
                if stream:
                    stream.close()
        self._processes.clear()
        for stream in self._files:
            stream.close()
        self._files.clear()
        if self._own_workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)


def parse_program_options(description, extra=None):
    """The options of a test script that drives the built window: --program (default KADR_APP),
    made absolute, and whatever `extra(parser)` adds. Returns the options and the arguments left
    for unittest."""
    use_system_python()
    parser = argparse.ArgumentParser(description=description,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", default=os.environ.get("KADR_APP"),
                        help="the window to drive (default: KADR_APP)")
    if extra is not None:
        extra(parser)
    options, rest = parser.parse_known_args()
    if not options.program:
        parser.error("name the program with --program or KADR_APP")
    options.program = os.path.abspath(options.program)
    return options, rest
