#!/usr/bin/env python3
"""Start and memory of the window application against bench/bare_widgets (see README.md).

  window_bench.py start [--runs 10] [--idle 3]
      The application and bare_widgets started alternately under one Xvfb: time from the spawn to
      the program's "first-frame" line, and the idle memory of its process tree (proportional and
      resident) --idle seconds after that frame; medians and the ratios application / bare window.
      --app-without-frame-line: for a build without that line (the web window before the change),
      the start is not timed and memory is read --settle seconds after the spawn.
  window_bench.py download-time [--size-mib 200] [--pairs 5]
      The same loopback download through the window (from pressing "Скачать" to the saved path on
      screen, read through AT-SPI) and through kadron-cli (spawn to exit), in alternated pairs.
  window_bench.py download-memory [--size-mib 200] [--idle 3]
      The application's idle memory before and after one loopback download through the window,
      driven through AT-SPI as a screen reader would (accessibility on for both readings).

--app (default: KADR_APP, else build/release/app/shell/kadron) and --bare (default: KADR_BARE_WIDGETS,
else build/release/bench/bare_widgets) name the programs. Build first:
cmake --preset release && cmake --build --preset release
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests/e2e"))
import atspi_driver  # noqa: E402
from atspi_driver import Session, wait_until  # noqa: E402
from window_atspi_test import LoopbackServer  # noqa: E402

# Both programs tell when their first frame is out; the web window of earlier builds needs the
# rest as root on a machine without a GPU.
FRAME_ENV = {"KADR_REPORT_FIRST_FRAME": "1", "QTWEBENGINE_CHROMIUM_FLAGS": "--disable-gpu"}
if os.getuid() == 0:
    FRAME_ENV["QTWEBENGINE_DISABLE_SANDBOX"] = "1"


def maximized(session):
    """Qt's own option that stands in for the window manager Xvfb lacks: without one a maximized
    window keeps its normal size, with this both windows cover the screen."""
    width, height = session.screen.split("x")[:2]
    return ["-qwindowgeometry", f"{width}x{height}+0+0"]


def mib(kib):
    return kib / 1024


def measure_start(session, subject, args):
    program = session.launch(subject["path"], maximized(session), env=FRAME_ENV, name=f"{subject['name']}-{len(subject['times'])}")
    try:
        if subject["frame_line"]:
            subject["times"].append(program.wait_first_frame())
            own = next(line for line in program.stderr_lines if line.startswith("first-frame "))
            subject["own"].append(float(own.split()[1]) / 1000)
            time.sleep(args.idle)  # the idle period being measured, not a wait for an event
        else:
            subject["times"].append(None)
            time.sleep(args.settle)
        subject["memory"].append(program.memory())
    finally:
        program.stop()


def start(args):
    subjects = [
        {"name": "application", "path": args.app, "frame_line": not args.app_without_frame_line},
        {"name": "bare_widgets", "path": args.bare, "frame_line": True},
    ]
    for subject in subjects:
        if not os.access(subject["path"], os.X_OK):
            raise SystemExit(f"not built: {subject['path']}")
        subject.update(times=[], own=[], memory=[])
    with Session(accessibility=False) as session:
        for run in range(args.runs):
            # Alternating order, so drift of the machine falls on both alike.
            for subject in subjects if run % 2 == 0 else reversed(subjects):
                measure_start(session, subject, args)

    print(f"{args.runs} starts each, alternated, one Xvfb {session.screen} (windows sized to it), "
          "no window manager, no D-Bus session")
    for s in subjects:
        if s["frame_line"]:
            ms = [t * 1000 for t in s["times"]]
            print(f"  {s['name']:<13} start to first frame: median {statistics.median(ms):.0f} ms "
                  f"(min {min(ms):.0f}, max {max(ms):.0f}); the program's own figure "
                  f"{statistics.median(s['own']) * 1000:.0f} ms")
        else:
            print(f"  {s['name']:<13} start not timed (no first-frame line)")
        pss = statistics.median(m["pss"] for m in s["memory"])
        rss = statistics.median(m["rss"] for m in s["memory"])
        processes = max(m["processes"] for m in s["memory"])
        wait = f"{args.idle:g} s after the first frame" if s["frame_line"] else f"{args.settle:g} s after the spawn"
        print(f"  {s['name']:<13} idle memory {wait}: proportional {mib(pss):.1f} MiB, "
              f"resident {mib(rss):.1f} MiB (medians, {processes} process{'es' if processes > 1 else ''})")
        s["pss"], s["rss"] = pss, rss
    app, bare = subjects
    ratios = []
    if app["frame_line"]:
        ratios.append(f"start {statistics.median(app['times']) / statistics.median(bare['times']):.3f}")
    ratios.append(f"idle proportional {app['pss'] / bare['pss']:.3f}")
    ratios.append(f"idle resident {app['rss'] / bare['rss']:.3f}")
    print("ratio application / bare_widgets: " + ", ".join(ratios))


def download_memory(args):
    if not os.access(args.app, os.X_OK):
        raise SystemExit(f"not built: {args.app}")
    size = args.size_mib * 1024 * 1024
    with tempfile.TemporaryDirectory() as workdir, Session(workdir=os.path.join(workdir, "session")) as session:
        server = LoopbackServer(workdir, size, 0)
        try:
            link = f"{server.base}/clip.mp4"
            program = session.launch(args.app, maximized(session), env=FRAME_ENV)
            program.wait_first_frame()
            # The whole tree read once before the first reading: the accessibility bridge keeps
            # what it made for the driver, which is no part of what the download leaves behind.
            field = program.find("text", "Укажите ссылку на видео")
            program.query(showing=False)
            time.sleep(args.idle)
            before = program.memory()

            field.set_text(link)
            program.find("push button", "Скачать", where=lambda n: "enabled" in n.states()).press()
            saved = os.path.join(program.home, "Downloads", "clip.mp4")
            program.find(("push button", "link"), saved, timeout=args.timeout)
            if os.path.getsize(saved) != size:
                raise SystemExit(f"{saved}: {os.path.getsize(saved)} bytes, not {size}")
            time.sleep(args.idle)
            after = program.memory()
        finally:
            server.stop()

    print(f"application idle memory before and after a {args.size_mib} MiB loopback download, "
          f"each read after {args.idle:g} s idle (accessibility on):")
    for label, key in (("proportional", "pss"), ("resident", "rss")):
        print(f"  {label:<12} before {mib(before[key]):.1f} MiB, after {mib(after[key]):.1f} MiB, "
              f"difference {mib(after[key] - before[key]):+.1f} MiB")
    print(f"  processes    before {before['processes']}, after {after['processes']}")


def download_time(args):
    """The same loopback download through the window and through kadron-cli, in alternated pairs:
    the window from pressing "Скачать" to the result line of its download log (read every 50 ms),
    kadron-cli from its spawn to its exit."""
    for path in (args.app, args.cli):
        if not os.access(path, os.X_OK):
            raise SystemExit(f"not built: {path}")
    size = args.size_mib * 1024 * 1024
    window_times, cli_times = [], []
    with tempfile.TemporaryDirectory() as workdir, Session(workdir=os.path.join(workdir, "session")) as session:
        server = LoopbackServer(workdir, size, 0)
        try:
            base = server.base
            program = session.launch(args.app, maximized(session), env=FRAME_ENV)
            program.wait_first_frame()
            downloads = os.path.join(program.home, "Downloads")
            # kadron-cli in the same home and temporary folder, so both write the same downloader
            # into the same place and save into the same folder.
            cli_env = dict(program.env)

            def through_window(name):
                field = program.find("text", "Укажите ссылку на видео", where=lambda n: "editable" in n.states())
                field.set_text(f"{base}/{name}")
                button = program.find("push button", "Скачать", where=lambda n: "enabled" in n.states())
                began = time.monotonic()
                button.press()
                # The end is read from the download log, which the window writes as it shows the
                # result: asking the accessibility tree every few milliseconds would itself load
                # the window's thread during the download.
                log = os.path.join(program.tmp, f"kadron-{os.getuid()}", "Кадрон-developer.log")

                def ended():
                    try:
                        with open(log, encoding="utf-8", errors="replace") as text:
                            content = text.read()
                        # This download's log: the earlier one's result does not count.
                        return f"[url] {base}/{name}\n" in content and "[result] " in content
                    except FileNotFoundError:
                        return False
                wait_until(ended, "the download's end", args.timeout)
                took = time.monotonic() - began
                program.find(("push button", "link"), os.path.join(downloads, name), timeout=args.timeout)
                program.find("push button", "Скачать другое видео").press()
                return took

            def through_cli(name):
                began = time.monotonic()
                subprocess.run([args.cli, f"{base}/{name}"], env=cli_env, check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=args.timeout)
                return time.monotonic() - began

            for pair in range(args.pairs):
                runs = [(window_times, through_window), (cli_times, through_cli)]
                for times, run in runs if pair % 2 == 0 else reversed(runs):
                    name = f"pair{pair}-{'w' if run is through_window else 'c'}-clip.mp4"
                    times.append(run(name))
                    os.remove(os.path.join(downloads, name))
        finally:
            server.stop()
    window, cli = statistics.median(window_times), statistics.median(cli_times)
    print(f"{args.size_mib} MiB loopback download, {args.pairs} alternated pairs:")
    print(f"  window     median {window:.2f} s (min {min(window_times):.2f}, max {max(window_times):.2f})")
    print(f"  kadron-cli median {cli:.2f} s (min {min(cli_times):.2f}, max {max(cli_times):.2f})")
    print(f"ratio window / kadron-cli: {window / cli:.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=["start", "download-memory", "download-time"])
    parser.add_argument("--cli", default=os.environ.get("KADR_CLI") or os.path.join(ROOT, "build/release/app/cli/kadron-cli"))
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--app", default=os.environ.get("KADR_APP") or os.path.join(ROOT, "build/release/app/shell/kadron"))
    parser.add_argument("--bare", default=os.environ.get("KADR_BARE_WIDGETS")
                        or os.path.join(ROOT, "build/release/bench/bare_widgets"))
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--idle", type=float, default=3, help="seconds idle before memory is read")
    parser.add_argument("--app-without-frame-line", action="store_true")
    parser.add_argument("--settle", type=float, default=10,
                        help="with --app-without-frame-line: seconds from the spawn to the memory reading")
    parser.add_argument("--size-mib", type=int, default=200)
    parser.add_argument("--timeout", type=float, default=900, help="seconds a download may take at most")
    args = parser.parse_args()
    if args.command == "download-memory":
        atspi_driver.use_system_python()
        download_memory(args)
    elif args.command == "download-time":
        atspi_driver.use_system_python()
        download_time(args)
    else:
        start(args)


if __name__ == "__main__":
    main()
