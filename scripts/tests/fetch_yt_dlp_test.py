#!/usr/bin/env python3
"""scripts/fetch-yt-dlp against a loopback release server.

Every release here is made by the test: a tiny executable that prints its version, the
SHA2-256SUMS listing it and a detached binary signature made with a key generated in a
temporary GNUPGHOME. The Debian fallback is served by a loopback mirror whose Release file the
test signs, so no test reaches Debian's mirror; one planted in the output folder must never be
embedded.
"""

import collections
import email.utils
import functools
import hashlib
import http.server
import os
import platform
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest
from datetime import datetime, timedelta, timezone
from pathlib import Path

SCRIPT = Path(os.environ.get("KADR_FETCH_YT_DLP") or Path(__file__).resolve().parents[1] / "fetch-yt-dlp")
ROOT = SCRIPT.resolve().parents[1]
CMAKE = os.environ.get("KADR_CMAKE") or shutil.which("cmake")
OFFICIAL_FINGERPRINT = "AC0CBBE6848D6A873464AF4E57CF65933B5A7581"
VERSION = "2031.02.03"
FALLBACK_VERSION = "2020.01.01"
DEBIAN_VERSION = "2029.05.06"
SUMS_LIMIT = 1048576
# Every platform's file, so the test holds wherever it runs.
ASSETS = ["yt-dlp_linux", "yt-dlp_linux_aarch64", "yt-dlp_macos"]
ON_LINUX = platform.system() == "Linux"


def platform_asset():
    system, machine = platform.system(), platform.machine()
    if system == "Darwin":
        return "yt-dlp_macos"
    return {"x86_64": "yt-dlp_linux", "aarch64": "yt-dlp_linux_aarch64", "arm64": "yt-dlp_linux_aarch64"}[machine]


def executable(printed):
    return f"#!/bin/sh\necho {printed}\n".encode()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


# A release key: its fingerprint, the file holding it, and what gpg needs to sign with it.
Key = collections.namedtuple("Key", "fingerprint file sign_args")


def error_status(code):
    return lambda handler: handler.send_error(code)


class Oversized:
    """A body 64 times the limit of SHA2-256SUMS, with or without its length. It says whether the
    client took all of it: far more than loopback's socket buffers hold."""

    def __init__(self, *, chunked):
        self.chunked = chunked
        self.sent_whole = False
        self.done = threading.Event()

    def __call__(self, handler):
        size, block = SUMS_LIMIT * 64, b"0" * 65536
        handler.send_response(200)
        handler.send_header("Connection", "close")
        handler.send_header(*(("Transfer-Encoding", "chunked") if self.chunked else ("Content-Length", str(size))))
        handler.end_headers()
        handler.close_connection = True
        try:
            for _ in range(size // len(block)):
                handler.wfile.write(b"%x\r\n%s\r\n" % (len(block), block) if self.chunked else block)
            if self.chunked:
                handler.wfile.write(b"0\r\n\r\n")
            self.sent_whole = True
        except (BrokenPipeError, ConnectionResetError):
            pass
        finally:
            self.done.set()


class ReleaseServer:
    """http.server on 127.0.0.1 at a free port, serving <root>/download/<version>/<file>; a file
    named in responses gets that function's answer instead."""

    def __init__(self, root, responses=None):
        self.requests = []
        requests, responses = self.requests, responses or {}

        class Handler(http.server.SimpleHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, fmt, *args):
                # A request that is not HTTP (a TLS handshake) has no path.
                requests.append(getattr(self, "path", None))

            def do_GET(self):
                respond = responses.get(self.path.rsplit("/", 1)[-1])
                if respond:
                    respond(self)
                else:
                    super().do_GET()

        self.httpd = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(Handler, directory=str(root)))
        self.origin = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.base = f"{self.origin}/download"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FetchYtDlpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = Path(tempfile.mkdtemp(prefix="kadr-release-keys."))
        cls.gnupg = cls.keys / "gnupg"
        cls.gnupg.mkdir(mode=0o700)
        cls.key = cls.make_key("release")
        cls.fingerprint, cls.key_file = cls.key.fingerprint, cls.key.file
        # Keys whose good signatures gpgv still reports with VALIDSIG and exit status 0.
        cls.expired_key = cls.make_key("expired", created="20200101T000000", expires="1d")
        cls.revoked_key = cls.make_key("revoked")
        # The key file carries the revocation, the test's own keyring still signs with the key.
        revoked_home = cls.keys / "revoked"
        revoked_home.mkdir(mode=0o700)
        revocation = (cls.gnupg / "openpgp-revocs.d" / f"{cls.revoked_key.fingerprint}.rev").read_text()
        for data in [cls.revoked_key.file.read_text(), revocation.replace(":-----BEGIN", "-----BEGIN")]:
            subprocess.run(["gpg", "--homedir", str(revoked_home), "--batch", "--quiet", "--import"],
                           input=data, check=True, capture_output=True, text=True)
        cls.revoked_key.file.write_text(subprocess.run(
            ["gpg", "--homedir", str(revoked_home), "--batch", "--armor", "--export", cls.revoked_key.fingerprint],
            check=True, capture_output=True, text=True).stdout)
        subprocess.run(["gpgconf", "--homedir", str(revoked_home), "--kill", "all"], check=False)
        # The keyring a loopback Debian mirror's Release files are checked with.
        cls.archive_keyring = cls.keys / "archive-keyring.gpg"
        cls.archive_keyring.write_bytes(subprocess.run(
            ["gpg", "--homedir", str(cls.gnupg), "--batch", "--export", cls.fingerprint],
            check=True, capture_output=True).stdout)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["gpgconf", "--homedir", str(cls.gnupg), "--kill", "all"], check=False)
        shutil.rmtree(cls.keys, ignore_errors=True)

    @classmethod
    def make_key(cls, name, *, created=None, expires="never"):
        at = ["--faked-system-time", created] if created else []
        cls.gpg(*at, "--passphrase", "", "--quick-gen-key", f"Test {name} <{name}@kadr.invalid>",
                "ed25519", "sign", expires)
        fingerprint = next(
            line.split(":")[9] for line in cls.gpg("--with-colons", "--list-keys", f"{name}@kadr.invalid").splitlines()
            if line.startswith("fpr:"))
        key_file = cls.keys / f"{name}-key.asc"
        key_file.write_text(cls.gpg("--armor", "--export", fingerprint))
        # A signature made while the key was still valid.
        sign_at = ["--faked-system-time", created[:-1] + "1"] if created else []
        return Key(fingerprint, key_file, [*sign_at, "--local-user", fingerprint])

    @classmethod
    def gpg(cls, *args):
        return subprocess.run(["gpg", "--homedir", str(cls.gnupg), "--batch", "--quiet", *args],
                              check=True, capture_output=True, text=True).stdout

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="kadr-fetch-test."))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.out = self.tmp / "out"
        self.image = self.out / "yt-dlp"
        self.kind = self.out / "yt-dlp.kind"
        # A fallback planted where an earlier run keeps its own, with its version: neither a refusal
        # nor a fallback may turn into it.
        fallback = self.out / "debian" / "yt-dlp"
        fallback.parent.mkdir(parents=True)
        fallback.write_bytes(executable(FALLBACK_VERSION))
        fallback.chmod(0o755)
        (fallback.parent / "yt-dlp.version").write_text(FALLBACK_VERSION)

    def make_release(self, *, printed=VERSION, listed=ASSETS, after_signing=None, signer=None):
        root = self.tmp / "server"
        shutil.rmtree(root, ignore_errors=True)
        release = root / "download" / VERSION
        release.mkdir(parents=True)
        body = executable(printed)
        for name in ASSETS:
            (release / name).write_bytes(body)
            (release / name).chmod(0o755)
        (release / "SHA2-256SUMS").write_text("".join(f"{sha256(body)}  {name}\n" for name in listed))
        self.gpg("--yes", *(signer or self.key).sign_args, "--detach-sign",
                 "--output", str(release / "SHA2-256SUMS.sig"), str(release / "SHA2-256SUMS"))
        if after_signing:
            after_signing(release)
        return root

    def run_fetch(self, base, *, script=SCRIPT, trust_test_key=True, key=None, version=VERSION, env=None):
        """key: the release key to trust instead of the test's; trust_test_key=False: yt-dlp's own.
        env: more variables; no proxy is used unless they name one."""
        run_env = {k: v for k, v in os.environ.items()
                   if not k.startswith("KADR_") and k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
        run_env.update(KADR_DOWNLOADER_DIR=str(self.out), KADR_YT_DLP_VERSION=version,
                       KADR_YT_DLP_RELEASE_URL=base,
                       KADR_DEBIAN_MIRROR=f"http://127.0.0.1:{closed_port()}/debian")
        if trust_test_key:
            run_env["KADR_YT_DLP_RELEASE_KEY"] = str((key or self.key).file)
        run_env.update(env or {})
        return subprocess.run([str(script)], env=run_env, capture_output=True, text=True, timeout=300)

    def assert_official(self, body):
        self.assertEqual(self.image.read_bytes(), body)
        self.assertTrue(os.access(self.image, os.X_OK))
        # The key that verified it, for configure to tell yt-dlp's own from any other.
        self.assertEqual(self.kind.read_text(), f"official {VERSION} {platform_asset()} {self.fingerprint}\n")

    def debian_mirror(self):
        """A loopback Debian mirror with one current suite, and the variables that point the
        fallback at it; the mirror serves while the caller's with block runs."""
        server = ReleaseServer(self.make_debian_mirror({"unstable": (timedelta(days=5), self.key)}))
        env = {"KADR_DEBIAN_MIRROR": f"{server.origin}/debian",
               "KADR_DEBIAN_KEYRING": str(self.archive_keyring), "KADR_YT_DLP_SUITE": "unstable"}
        return server, env

    def assert_fallback(self, result):
        """Debian's package from the mirror is embedded, never the planted file."""
        if not ON_LINUX:
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn("There is no fallback", result.stderr)
            self.assertFalse(self.image.exists())
            return
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotEqual(self.image.read_bytes(), executable(FALLBACK_VERSION))
        self.assertEqual(self.kind.read_text(), f"debian {DEBIAN_VERSION}\n")
        printed = subprocess.run([str(self.image), "--version"], check=True, capture_output=True, text=True)
        self.assertEqual(printed.stdout.strip(), DEBIAN_VERSION)
        self.assertIn(f"official release {VERSION} cannot be reached", result.stderr)

    def assert_nothing_kept(self):
        self.assertFalse(self.image.exists())
        self.assertFalse(self.kind.exists())
        self.assertFalse((self.out / "official").exists())
        self.assertEqual([p.name for p in self.out.iterdir() if p.name.startswith(".")], [])

    def test_a_good_release_is_embedded_once_and_kept(self):
        with ReleaseServer(self.make_release()) as server:
            first = self.run_fetch(server.base)
            self.assertEqual(first.returncode, 0, first.stderr)
            self.assert_official(executable(VERSION))
            self.assertIn(f"trusting a key that is not yt-dlp's: {self.fingerprint}", first.stderr)
            self.assertEqual(sorted(server.requests), sorted(
                f"/download/{VERSION}/{n}" for n in ["SHA2-256SUMS", "SHA2-256SUMS.sig", platform_asset()]))
            image_time = self.image.stat().st_mtime_ns

            server.requests.clear()
            second = self.run_fetch(server.base)
            self.assertEqual(second.returncode, 0, second.stderr)
            self.assertEqual(server.requests, [])
            self.assertEqual(self.image.stat().st_mtime_ns, image_time)

            # The kept copy comes back without a download, checked again.
            self.image.unlink()
            self.kind.unlink()
            third = self.run_fetch(server.base)
            self.assertEqual(third.returncode, 0, third.stderr)
            self.assertEqual(server.requests, [])
            self.assert_official(executable(VERSION))

            # A kept copy that no longer matches is downloaded again.
            kept = self.out / "official" / VERSION / platform_asset()
            kept.write_bytes(executable(VERSION) + b"# changed\n")
            self.kind.unlink()
            fourth = self.run_fetch(server.base)
            self.assertEqual(fourth.returncode, 0, fourth.stderr)
            self.assertIn("fails its checks", fourth.stdout)
            self.assertIn(f"/download/{VERSION}/{platform_asset()}", server.requests)
            self.assert_official(executable(VERSION))

            # A kept copy changed together with its sums, so that hash and version agree: only the
            # signature, which was made over the old sums, tells. It is downloaded again.
            changed = executable(VERSION) + b"# changed with its sums\n"
            kept.write_bytes(changed)
            (kept.parent / "SHA2-256SUMS").write_text(f"{sha256(changed)}  {platform_asset()}\n")
            self.kind.unlink()
            server.requests.clear()
            fifth = self.run_fetch(server.base)
            self.assertEqual(fifth.returncode, 0, fifth.stderr)
            self.assertIn("fails its checks (SHA2-256SUMS does not match its signature", fifth.stdout)
            self.assertIn(f"/download/{VERSION}/{platform_asset()}", server.requests)
            self.assert_official(executable(VERSION))

    def test_a_kept_image_is_checked_again_on_every_run(self):
        """A record beside an image proves nothing: an official image is kept only while it has the
        hash of the kept, signed SHA2-256SUMS, and a Debian fallback is made anew from what apt
        checked. The planted files print the wanted version, so only the checks tell them apart."""
        official_record = f"official {VERSION} {platform_asset()} {self.fingerprint}\n"
        planted = executable(VERSION) + b"# planted\n"
        kept = self.out / "official" / VERSION

        def plant(image, record):
            self.image.write_bytes(image)
            self.image.chmod(0o755)
            self.kind.write_text(record)

        def keep_release(server):
            result = self.run_fetch(server.base)
            self.assertEqual(result.returncode, 0, result.stderr)

        def change_kept_with_its_sums(server):
            keep_release(server)
            (kept / platform_asset()).write_bytes(planted)
            (kept / "SHA2-256SUMS").write_text(f"{sha256(planted)}  {platform_asset()}\n")
            plant(planted, official_record)

        # (name, what is there before the run, the release reachable, Debian's mirror reachable,
        # the outcome: "kept" the kept release without a download, "downloaded", "debian",
        # or "nothing" embedded)
        cases = [
            ("an official record beside a planted image, no kept release",
             lambda server: plant(planted, official_record), True, False, "downloaded"),
            ("an official record beside a planted image and a good kept release",
             lambda server: (keep_release(server), plant(planted, official_record)), True, False, "kept"),
            ("an official record beside a kept release changed with its sums",
             change_kept_with_its_sums, True, False, "downloaded"),
            ("an official record beside a planted image, the release unreachable",
             lambda server: plant(planted, official_record), False, True, "debian"),
            ("a planted fallback embedded with its record, the release unreachable",
             lambda server: plant(executable(FALLBACK_VERSION), f"debian {FALLBACK_VERSION}\n"), False, True,
             "debian"),
            ("a planted fallback embedded with its record, neither reachable",
             lambda server: plant(executable(FALLBACK_VERSION), f"debian {FALLBACK_VERSION}\n"), False, False,
             "nothing"),
        ]
        for name, before, release_reachable, debian_reachable, outcome in cases:
            with self.subTest(name):
                if outcome in ("debian", "nothing") and not ON_LINUX:
                    continue
                shutil.rmtree(self.out / "official", ignore_errors=True)
                mirror, debian = self.debian_mirror()
                with ReleaseServer(self.make_release()) as server, mirror:
                    before(server)
                    server.requests.clear()
                    base = server.base if release_reachable else f"http://127.0.0.1:{closed_port()}/download"
                    result = self.run_fetch(base, env=debian if debian_reachable else None)
                if outcome == "nothing":
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn("no Debian yt-dlp passed apt's checks: nothing is embedded", result.stderr)
                    self.assertFalse(self.image.exists())
                    self.assertFalse(self.kind.exists())
                elif outcome == "debian":
                    self.assert_fallback(result)
                else:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assert_official(executable(VERSION))
                    downloaded = f"/download/{VERSION}/{platform_asset()}" in server.requests
                    self.assertEqual(downloaded, outcome == "downloaded", server.requests)

    def test_a_release_that_fails_a_check_is_refused(self):
        def append_to_executables(release):
            for name in ASSETS:
                with open(release / name, "ab") as f:
                    f.write(b"echo changed\n")

        def append_to_sums(release):
            with open(release / "SHA2-256SUMS", "a") as f:
                f.write(f"{'0' * 64}  yt-dlp.exe\n")

        def drop_signature(release):
            (release / "SHA2-256SUMS.sig").unlink()

        # Names that only look like this platform's file, each with the right hash.
        near_misses = [m for a in ASSETS for m in (a + ".zip", "old_" + a, a + "_x")] + ["yt-dlp"]
        # (name, the release, how it is fetched, the refusal's words); "fetch" holds run_fetch's
        # arguments, "responses" the server's answers in place of files, "https" a base that is
        # the loopback server addressed over TLS, which it does not speak.
        cases = [
            ("executable changed after signing", {"after_signing": append_to_executables}, {},
             "is not the signed file"),
            ("sums changed after signing", {"after_signing": append_to_sums}, {},
             "it was changed after signing"),
            # yt-dlp's own key is trusted, the release is signed by the test key.
            ("signed by another key", {}, {"fetch": {"trust_test_key": False}}, "is signed by another key"),
            ("signed by a revoked key", {"signer": self.revoked_key}, {"fetch": {"key": self.revoked_key}},
             f"SHA2-256SUMS is signed by a revoked key ({self.revoked_key.fingerprint})"),
            ("signed by an expired key", {"signer": self.expired_key}, {"fetch": {"key": self.expired_key}},
             f"SHA2-256SUMS is signed by an expired key ({self.expired_key.fingerprint})"),
            ("executable not listed", {"listed": near_misses}, {},
             f"SHA2-256SUMS does not list {platform_asset()}"),
            ("executable prints another version", {"printed": "2031.02.04"}, {},
             f'--version printed "2031.02.04", not {VERSION}'),
            ("release without a signature", {"after_signing": drop_signature}, {},
             "the release has no SHA2-256SUMS.sig (HTTP 404"),
            # Not a check, but no answer from the release either: the step stops, no fallback.
            ("HTTP 403", {}, {"responses": {"SHA2-256SUMS": error_status(403)}},
             "SHA2-256SUMS could not be fetched: HTTP 403 from "),
            ("HTTP 500", {}, {"responses": {"SHA2-256SUMS.sig": error_status(500)}},
             "SHA2-256SUMS.sig could not be fetched: HTTP 500 from "),
            ("a TLS failure", {}, {"https": True}, "SHA2-256SUMS could not be fetched from https://127.0.0.1:"),
            ("sums larger than the limit, length announced", {},
             {"responses": {"SHA2-256SUMS": Oversized(chunked=False)}},
             f"SHA2-256SUMS is larger than {SUMS_LIMIT} bytes"),
            ("sums larger than the limit, sent in chunks", {},
             {"responses": {"SHA2-256SUMS": Oversized(chunked=True)}},
             f"SHA2-256SUMS is larger than {SUMS_LIMIT} bytes"),
        ]
        for name, release, fetched, message in cases:
            with self.subTest(name):
                shutil.rmtree(self.out / "official", ignore_errors=True)
                shutil.copy(self.out / "debian" / "yt-dlp", self.image)
                self.kind.write_text(f"debian {FALLBACK_VERSION}\n")
                with ReleaseServer(self.make_release(**release), fetched.get("responses")) as server:
                    base = server.base.replace("http://", "https://") if fetched.get("https") else server.base
                    result = self.run_fetch(base, **fetched.get("fetch", {}))
                    for respond in fetched.get("responses", {}).values():
                        if isinstance(respond, Oversized):
                            # Stopped at the limit, not refused after taking all of it.
                            self.assertTrue(respond.done.wait(60))
                            self.assertFalse(respond.sent_whole)
                self.assertEqual(result.returncode, 1, result.stderr)
                refusals = [l for l in result.stderr.splitlines() if "refused" in l]
                self.assertEqual(len(refusals), 1, result.stderr)
                self.assertIn(f"fetch-yt-dlp: refused yt-dlp {VERSION}: ", refusals[0])
                self.assertIn(message, refusals[0])
                self.assertNotIn("Debian", result.stderr)
                self.assert_nothing_kept()

    def test_a_swapped_key_file_is_caught_before_any_download(self):
        # A copy of the scripts folder whose release key file holds the test key instead of yt-dlp's.
        root = self.tmp / "checkout"
        (root / "scripts" / "downloader").mkdir(parents=True)
        shutil.copy(SCRIPT, root / "scripts" / "fetch-yt-dlp")
        shutil.copy(self.key_file, root / "scripts" / "downloader" / "yt-dlp-release-key.asc")
        with ReleaseServer(self.make_release()) as server:
            result = self.run_fetch(server.base, script=root / "scripts" / "fetch-yt-dlp", trust_test_key=False)
            self.assertEqual(server.requests, [])
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"has the fingerprint {self.fingerprint}, not AC0CBBE6848D6A873464AF4E57CF65933B5A7581",
                      result.stderr)
        self.assert_nothing_kept()

    def test_release_addresses_other_than_https_or_loopback_are_not_used(self):
        # User information in the address moves the host that curl connects to after the "@".
        for base in ["http://example.invalid/download", "http://127.0.0.1.example.invalid/download",
                     "ftp://127.0.0.1/download", "file:///tmp/download",
                     "http://127.0.0.1:@example.invalid/download", "http://127.0.0.1:80@example.invalid/download",
                     "http://user@127.0.0.1/download", "http://127.0.0.1:8080@example.invalid",
                     "http://127.0.0.2/download", "http://localhost/download"]:
            with self.subTest(base):
                self.image.unlink(missing_ok=True)
                result = self.run_fetch(base)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("KADR_YT_DLP_RELEASE_URL must start with https://", result.stderr)
                self.assertFalse(self.image.exists())

    def test_an_unreachable_release_falls_back_until_it_can_be_reached(self):
        unreachable = f"http://127.0.0.1:{closed_port()}/download"
        mirror, debian = self.debian_mirror()
        with mirror:
            result = self.run_fetch(unreachable, env=debian)
            self.assert_fallback(result)
            if not ON_LINUX:
                return
            self.assertIn("It cannot impersonate Chrome", result.stderr)
            self.assertIn("every download from a real site fails", result.stderr)
            self.assertIn("run: scripts/fetch-yt-dlp", result.stderr)

            # Still unreachable: the same warning; the fallback is made again from the same
            # package, and the image is left as it is (no re-link).
            image_time = self.image.stat().st_mtime_ns
            mirror.requests.clear()
            again = self.run_fetch(unreachable, env=debian)
            self.assertEqual(again.returncode, 0, again.stderr)
            self.assertIn("It cannot impersonate Chrome", again.stderr)
            self.assertTrue(any(r.endswith(".deb") for r in mirror.requests), mirror.requests)
            self.assertEqual(self.image.stat().st_mtime_ns, image_time)

        # Reachable again: the official executable replaces the fallback.
        with ReleaseServer(self.make_release()) as server:
            upgraded = self.run_fetch(server.base)
        self.assertEqual(upgraded.returncode, 0, upgraded.stderr)
        self.assertNotIn("Chrome", upgraded.stderr)
        self.assert_official(executable(VERSION))

    def test_each_way_of_not_reaching_the_release_falls_back(self):
        # .invalid never resolves; the loopback server, asked to be a proxy, answers CONNECT with 501.
        with ReleaseServer(self.make_release()) as proxy:
            cases = [
                ("connection refused", f"http://127.0.0.1:{closed_port()}/download", {}),
                ("name not resolved", "https://release.invalid/download", {}),
                ("proxy name not resolved", "https://release.invalid/download",
                 {"https_proxy": "http://proxy.invalid:3128"}),
                ("proxy refuses the tunnel", "https://release.invalid/download", {"https_proxy": proxy.origin}),
            ]
            mirror, debian = self.debian_mirror()
            with mirror:
                for name, base, env in cases:
                    with self.subTest(name):
                        self.image.unlink(missing_ok=True)
                        self.kind.unlink(missing_ok=True)
                        self.assert_fallback(self.run_fetch(base, env={**env, **debian}))

    def make_debian_mirror(self, suites):
        """A Debian mirror whose suites, {name: (valid for, signer)}, each hold one yt-dlp package
        whose yt_dlp module prints DEBIAN_VERSION; each InRelease is signed by its signer and valid
        until now + its time."""
        root = self.tmp / "mirror"
        shutil.rmtree(root, ignore_errors=True)
        tree = self.tmp / "package"
        shutil.rmtree(tree, ignore_errors=True)
        module = tree / "usr" / "lib" / "python3" / "dist-packages" / "yt_dlp"
        module.mkdir(parents=True)
        (module / "__init__.py").write_text(f'def main():\n    print("{DEBIAN_VERSION}")\n')
        (tree / "DEBIAN").mkdir()
        (tree / "DEBIAN" / "control").write_text(
            f"Package: yt-dlp\nVersion: {DEBIAN_VERSION}-1\nArchitecture: all\n"
            "Maintainer: Test <test@kadr.invalid>\nDescription: test package\n")
        filename = f"pool/main/y/yt-dlp/yt-dlp_{DEBIAN_VERSION}-1_all.deb"
        deb = root / "debian" / filename
        deb.parent.mkdir(parents=True)
        subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(tree), str(deb)], check=True, capture_output=True)
        arch = subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True, text=True).stdout.strip()
        packages = (f"Package: yt-dlp\nVersion: {DEBIAN_VERSION}-1\nArchitecture: all\n"
                    f"Maintainer: Test <test@kadr.invalid>\nFilename: {filename}\n"
                    f"Size: {deb.stat().st_size}\nSHA256: {sha256(deb.read_bytes())}\n"
                    "Description: test package\n").encode()
        now = datetime.now(timezone.utc)
        stamp = functools.partial(email.utils.format_datetime, usegmt=True)
        for name, (valid_for, signer) in suites.items():
            suite = root / "debian" / "dists" / name
            (suite / "main" / f"binary-{arch}").mkdir(parents=True)
            (suite / "main" / f"binary-{arch}" / "Packages").write_bytes(packages)
            (suite / "Release").write_text(
                f"Origin: Debian\nLabel: Debian\nSuite: {name}\n"
                f"Date: {stamp(now - timedelta(days=2))}\nValid-Until: {stamp(now + valid_for)}\n"
                f"Architectures: {arch}\nComponents: main\nSHA256:\n"
                f" {sha256(packages)} {len(packages)} main/binary-{arch}/Packages\n")
            self.gpg("--yes", *signer.sign_args, "--clearsign", "--output", str(suite / "InRelease"), str(suite / "Release"))
        return root

    def test_the_debian_fallback_keeps_apts_checks(self):
        if not ON_LINUX:
            self.skipTest("the Debian fallback is made on Linux only")
        keyring = self.archive_keyring
        unreachable = f"http://127.0.0.1:{closed_port()}/download"
        current, expired = timedelta(days=5), timedelta(days=-1)
        # (name, the mirror's suites, what apt says about a failed one: the step stops unless
        # another suite passes)
        cases = [
            ("a current Release file", {"unstable": (current, self.key)}, None),
            ("an expired Release file", {"unstable": (expired, self.key)}, "is expired"),
            ("a Release file signed by another key", {"unstable": (current, self.revoked_key)}, "is not signed"),
            ("an expired suite beside a current one",
             {"unstable": (expired, self.key), "stable-backports": (current, self.key)}, "is expired"),
        ]
        for name, suites, said in cases:
            with self.subTest(name):
                # Nothing kept from before: the fallback is made from the mirror.
                shutil.rmtree(self.out, ignore_errors=True)
                with ReleaseServer(self.make_debian_mirror(suites)) as server:
                    result = self.run_fetch(unreachable, env={"KADR_DEBIAN_MIRROR": f"{server.origin}/debian",
                                                              "KADR_DEBIAN_KEYRING": str(keyring),
                                                              "KADR_YT_DLP_SUITE": " ".join(suites)})
                if said:
                    self.assertIn(said, result.stderr)
                if len(suites) == 1 and said:
                    self.assertNotEqual(result.returncode, 0, result.stderr)
                    self.assertIn("no yt-dlp package from a Debian suite that passes apt's checks", result.stderr)
                    self.assertFalse(self.image.exists())
                    self.assertFalse(self.kind.exists())
                else:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(self.kind.read_text(), f"debian {DEBIAN_VERSION}\n")
                    printed = subprocess.run([str(self.image), "--version"], check=True, capture_output=True, text=True)
                    self.assertEqual(printed.stdout.strip(), DEBIAN_VERSION)

    def test_configure_calls_an_image_official_only_for_yt_dlps_key(self):
        project = self.tmp / "project"
        image = project / "build" / "downloader" / "yt-dlp"
        image.parent.mkdir(parents=True)
        image.write_bytes(executable(VERSION))
        image.chmod(0o755)
        (project / "CMakeLists.txt").write_text(
            "cmake_minimum_required(VERSION 3.25)\nproject(probe NONE)\n"
            f'include("{ROOT}/cmake/downloader_image.cmake")\nkadr_choose_downloader_image(image)\n')
        asset = platform_asset()
        cases = [
            ("verified by yt-dlp's key", f"official {VERSION} {asset} {OFFICIAL_FINGERPRINT}", "official"),
            ("verified by another key", f"official {VERSION} {asset} {self.fingerprint}", "unverified"),
            ("recorded without its key", f"official {VERSION} {asset}", "unverified"),
        ]
        if ON_LINUX:
            cases.append(("Debian's fallback", f"debian {FALLBACK_VERSION}", "debian"))
        for name, kind, expected in cases:
            with self.subTest(name):
                (image.parent / "yt-dlp.kind").write_text(kind + "\n")
                build = project / "build" / "probe"
                shutil.rmtree(build, ignore_errors=True)
                result = subprocess.run([CMAKE, "-S", str(project), "-B", str(build)],
                                        capture_output=True, text=True, timeout=300)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                recorded = re.search(r"^KADR_YT_DLP_IMAGE_KIND:INTERNAL=(.*)$",
                                     (build / "CMakeCache.txt").read_text(), re.MULTILINE)
                self.assertEqual(recorded and recorded[1], expected)
                said = result.stdout + result.stderr
                self.assertEqual("Embedded yt-dlp: official" in said, expected == "official", said)


if __name__ == "__main__":
    unittest.main(verbosity=2)
