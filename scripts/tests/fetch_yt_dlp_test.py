#!/usr/bin/env python3
"""scripts/fetch-yt-dlp against a loopback release server.

Every release here is made by the test: a tiny executable that prints its version, the
SHA2-256SUMS listing it and a detached binary signature made with a key generated in a
temporary GNUPGHOME. The Debian fallback is pre-seeded in the output folder, so no test
reaches Debian's mirror.
"""

import functools
import hashlib
import http.server
import os
import platform
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest
from pathlib import Path

SCRIPT = Path(os.environ.get("KADR_FETCH_YT_DLP") or Path(__file__).resolve().parents[1] / "fetch-yt-dlp")
VERSION = "2031.02.03"
FALLBACK_VERSION = "2020.01.01"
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


class ReleaseServer:
    """http.server on 127.0.0.1 at a free port, serving <root>/download/<version>/<file>."""

    def __init__(self, root):
        self.requests = []
        requests = self.requests

        class Handler(http.server.SimpleHTTPRequestHandler):
            def log_message(self, fmt, *args):
                requests.append(self.path)

        self.httpd = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(Handler, directory=str(root)))
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}/download"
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
        cls.gpg("--passphrase", "", "--quick-gen-key", "Test Release <release@kadr.invalid>",
                "ed25519", "sign", "never")
        cls.fingerprint = next(
            line.split(":")[9] for line in cls.gpg("--with-colons", "--list-keys").splitlines()
            if line.startswith("fpr:"))
        cls.key_file = cls.keys / "test-release-key.asc"
        cls.key_file.write_text(cls.gpg("--armor", "--export", cls.fingerprint))

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["gpgconf", "--homedir", str(cls.gnupg), "--kill", "all"], check=False)
        shutil.rmtree(cls.keys, ignore_errors=True)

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
        # A fallback kept from an earlier run: a refusal must never turn into it.
        fallback = self.out / "debian" / "yt-dlp"
        fallback.parent.mkdir(parents=True)
        fallback.write_bytes(executable(FALLBACK_VERSION))
        fallback.chmod(0o755)

    def make_release(self, *, printed=VERSION, listed=ASSETS, after_signing=None):
        root = self.tmp / "server"
        shutil.rmtree(root, ignore_errors=True)
        release = root / "download" / VERSION
        release.mkdir(parents=True)
        body = executable(printed)
        for name in ASSETS:
            (release / name).write_bytes(body)
            (release / name).chmod(0o755)
        (release / "SHA2-256SUMS").write_text("".join(f"{sha256(body)}  {name}\n" for name in listed))
        self.gpg("--yes", "--local-user", self.fingerprint, "--detach-sign",
                 "--output", str(release / "SHA2-256SUMS.sig"), str(release / "SHA2-256SUMS"))
        if after_signing:
            after_signing(release)
        return root

    def run_fetch(self, base, *, script=SCRIPT, trust_test_key=True, version=VERSION):
        env = {k: v for k, v in os.environ.items() if not k.startswith("KADR_")}
        env.update(KADR_DOWNLOADER_DIR=str(self.out), KADR_YT_DLP_VERSION=version,
                   KADR_YT_DLP_RELEASE_URL=base,
                   KADR_DEBIAN_MIRROR=f"http://127.0.0.1:{closed_port()}/debian")
        if trust_test_key:
            env["KADR_YT_DLP_RELEASE_KEY"] = str(self.key_file)
        return subprocess.run([str(script)], env=env, capture_output=True, text=True, timeout=300)

    def assert_official(self, body):
        self.assertEqual(self.image.read_bytes(), body)
        self.assertTrue(os.access(self.image, os.X_OK))
        self.assertEqual(self.kind.read_text(), f"official {VERSION} {platform_asset()}\n")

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
        cases = [
            ("executable changed after signing", {"after_signing": append_to_executables}, True,
             "is not the signed file"),
            ("sums changed after signing", {"after_signing": append_to_sums}, True,
             "it was changed after signing"),
            # yt-dlp's own key is trusted, the release is signed by the test key.
            ("signed by another key", {}, False, "is signed by another key"),
            ("executable not listed", {"listed": near_misses}, True,
             f"SHA2-256SUMS does not list {platform_asset()}"),
            ("executable prints another version", {"printed": "2031.02.04"}, True,
             f'--version printed "2031.02.04", not {VERSION}'),
            ("release without a signature", {"after_signing": drop_signature}, True,
             "the release has no SHA2-256SUMS.sig (HTTP 404"),
        ]
        for name, release, trust_test_key, message in cases:
            with self.subTest(name):
                shutil.rmtree(self.out / "official", ignore_errors=True)
                shutil.copy(self.out / "debian" / "yt-dlp", self.image)
                self.kind.write_text(f"debian {FALLBACK_VERSION}\n")
                with ReleaseServer(self.make_release(**release)) as server:
                    result = self.run_fetch(server.base, trust_test_key=trust_test_key)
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
        for base in ["http://example.invalid/download", "http://127.0.0.1.example.invalid/download",
                     "ftp://127.0.0.1/download", "file:///tmp/download"]:
            with self.subTest(base):
                result = self.run_fetch(base)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("KADR_YT_DLP_RELEASE_URL must start with https://", result.stderr)
                self.assertFalse(self.image.exists())

    def test_an_unreachable_release_falls_back_until_it_can_be_reached(self):
        unreachable = f"http://127.0.0.1:{closed_port()}/download"
        result = self.run_fetch(unreachable)
        if not ON_LINUX:
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn("There is no fallback", result.stderr)
            self.assertFalse(self.image.exists())
            return
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.image.read_bytes(), executable(FALLBACK_VERSION))
        self.assertEqual(self.kind.read_text(), f"debian {FALLBACK_VERSION}\n")
        self.assertIn(f"official release {VERSION} cannot be reached", result.stderr)
        self.assertIn("It cannot impersonate Chrome", result.stderr)
        self.assertIn("every download from a real site fails", result.stderr)
        self.assertIn("run: scripts/fetch-yt-dlp", result.stderr)

        # Still unreachable: the same warning, the image left as it is (no re-link).
        image_time = self.image.stat().st_mtime_ns
        again = self.run_fetch(unreachable)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("It cannot impersonate Chrome", again.stderr)
        self.assertEqual(self.image.stat().st_mtime_ns, image_time)

        # Reachable again: the official executable replaces the fallback.
        with ReleaseServer(self.make_release()) as server:
            upgraded = self.run_fetch(server.base)
        self.assertEqual(upgraded.returncode, 0, upgraded.stderr)
        self.assertNotIn("Chrome", upgraded.stderr)
        self.assert_official(executable(VERSION))


if __name__ == "__main__":
    unittest.main(verbosity=2)
