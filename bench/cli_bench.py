#!/usr/bin/env python3
"""Benchmarks of kadron-cli against the loopback server (see README.md).

  cli_bench.py overhead [--pairs 5] [--size-mib 200]
      The same download through kadron-cli and through the same yt-dlp command run directly,
      alternated; prints the medians and their ratio.
  cli_bench.py cancel [--runs 20]
      SIGINT to kadron-cli during a download; time until it has exited with no process of the
      downloader's group left.

Build first: cmake --preset release && cmake --build --preset release
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLI = os.path.join(ROOT, "build/release/app/cli/kadron-cli")
SERVER = os.path.join(ROOT, "tests/e2e/loopback_server.py")
PLUGIN = os.path.join(ROOT, "tests/e2e/yt_dlp_plugin/kadr_loopback.py")
TEMPLATE = ("download:%(progress.downloaded_bytes)s|%(progress.total_bytes)s|"
            "%(progress.total_bytes_estimate)s|%(progress.fragment_index)s|"
            "%(progress.fragment_count)s|%(progress.elapsed)s")


def start_server(workdir, size, rate):
    port_file = os.path.join(workdir, "port")
    proc = subprocess.Popen([sys.executable, SERVER, "--port-file", port_file, "--size", str(size),
                             "--rate", str(rate), "--lifetime", "3600"])
    for _ in range(200):
        if os.path.exists(port_file):
            return proc, int(open(port_file).read())
        time.sleep(0.05)
    proc.kill()
    raise SystemExit("server did not start")


def make_env(workdir):
    home = os.path.join(workdir, "home")
    plugin_dir = os.path.join(home, ".config/yt-dlp/plugins/kadr_loopback/yt_dlp_plugins/extractor")
    os.makedirs(plugin_dir, exist_ok=True)
    shutil.copy(PLUGIN, plugin_dir)
    tmp = os.path.join(workdir, "tmp")
    os.makedirs(tmp, exist_ok=True)
    env = dict(os.environ, HOME=home, TMPDIR=tmp, KADR_JS_RUNTIME="none")
    for name in ("XDG_CONFIG_HOME", "KADR_PROXY_URL", "ALL_PROXY", "all_proxy", "HTTPS_PROXY",
                 "https_proxy", "HTTP_PROXY", "http_proxy", "KADR_COOKIES_BROWSER"):
        env.pop(name, None)
    return env, os.path.join(home, "Downloads")


def direct_command(downloader, downloads, url):
    return [downloader, "--impersonate", "chrome", "--newline", "--progress-template", TEMPLATE,
            "--progress-delta", "1", "--http-chunk-size", "10M", "--concurrent-fragments", "4",
            "-f", "b", "-o", "%(title).200B.%(ext)s", "-P", downloads, "--max-downloads", "1", "--",
            url]


def timed(cmd, env):
    began = time.monotonic()
    result = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.monotonic() - began
    if result.returncode not in (0, 101):
        raise SystemExit(f"{cmd[0]} failed with {result.returncode}")
    return elapsed


def overhead(args):
    with tempfile.TemporaryDirectory() as workdir:
        server, port = start_server(workdir, args.size_mib * 1024 * 1024, 0)
        try:
            env, downloads = make_env(workdir)
            url = f"http://127.0.0.1:{port}/clip.mp4"
            # The direct runs use the very file kadron-cli writes out, so both run the same bytes.
            downloader = os.path.join(env["TMPDIR"], f"kadron-{os.getuid()}", "kadr-yt-dlp")
            cli, direct = [], []
            runs = (("kadron-cli", [CLI, url], cli),
                    ("yt-dlp", direct_command(downloader, downloads, url), direct))
            for i in range(args.pairs):
                # Alternate which one goes first, so neither always meets a warmer machine.
                for name, cmd, into in (runs if i % 2 == 0 else runs[::-1]):
                    shutil.rmtree(downloads, ignore_errors=True)
                    if into is direct and not os.path.exists(downloader):
                        timed([CLI, url], env)  # writes the downloader out once
                        shutil.rmtree(downloads, ignore_errors=True)
                    into.append(timed(cmd, env))
                    print(f"pair {i + 1}: {name} {into[-1]:.2f} s", flush=True)
            m_cli, m_direct = statistics.median(cli), statistics.median(direct)
            print(f"overhead: {args.size_mib} MiB, {args.pairs} pairs, median kadron-cli "
                  f"{m_cli:.2f} s, median yt-dlp {m_direct:.2f} s, ratio {m_cli / m_direct:.3f}")
        finally:
            server.kill()


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return False
    # Members that are only zombies waiting for a reaper no longer run.
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                fields = open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[2]) == pgid and fields[0] != "Z":
                return True
    return False


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                fields = open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                found.append(int(entry))
    return found


def folder_size(folder):
    """Bytes in the folder and everything below it, and the names directly in it."""
    total = 0
    for base, dirs, files in os.walk(folder):
        for name in files:
            try:
                total += os.lstat(os.path.join(base, name)).st_size
            except OSError:
                pass
    return total, sorted(os.listdir(folder))


def cancel(args):
    with tempfile.TemporaryDirectory() as workdir:
        server, port = start_server(workdir, 512 * 1024 * 1024, 2 * 1024 * 1024)
        try:
            env, downloads = make_env(workdir)
            url = f"http://127.0.0.1:{port}/clip.mp4"
            times = []
            before = folder_size(env["TMPDIR"])
            for i in range(args.runs):
                shutil.rmtree(downloads, ignore_errors=True)
                proc = subprocess.Popen([CLI, url], env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
                # Wait for the download to be under way.
                for line in proc.stderr:
                    if line.startswith("[progress]"):
                        break
                kids = children_of(proc.pid)
                began = time.monotonic()
                proc.send_signal(signal.SIGINT)
                proc.wait()
                while any(group_alive(k) for k in kids):
                    time.sleep(0.001)
                elapsed = (time.monotonic() - began) * 1000
                if proc.returncode != 130:
                    raise SystemExit(f"kadron-cli exited with {proc.returncode}, not 130")
                times.append(elapsed)
                proc.stderr.close()
                print(f"run {i + 1}: {elapsed:.1f} ms", flush=True)
            print(f"cancel: {args.runs} runs, median {statistics.median(times):.1f} ms, "
                  f"max {max(times):.1f} ms")
            after = folder_size(env["TMPDIR"])
            print(f"temporary folder: {before[0]} bytes {before[1]} before, "
                  f"{after[0]} bytes {after[1]} after")
        finally:
            server.kill()


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="what", required=True)
    o = sub.add_parser("overhead")
    o.add_argument("--pairs", type=int, default=9)
    o.add_argument("--size-mib", type=int, default=200)
    c = sub.add_parser("cancel")
    c.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()
    {"overhead": overhead, "cancel": cancel}[args.what](args)


if __name__ == "__main__":
    main()
