#!/usr/bin/env python3
"""scripts/check-macos-binaries against small Mach-O files made here with Zig (scripts/setup installs
it): programs for the claimed macOS and a newer one, universal ones, one linked to a library at
Homebrew's path, and application bundles whose programs load their own frameworks or one that is
missing. Catches a shipped program that needs a newer macOS than the bundle claims, or that loads a
library a Mac without Homebrew lacks, passing the check; and a sound bundle refused."""
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts", "check-macos-binaries")
ZIG = os.path.join(ROOT, "build", "zig", "0.11.0", "zig")


class CheckMacosBinaries(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(ZIG, os.X_OK):
            raise RuntimeError(f"no Zig at {ZIG}: scripts/setup installs it")
        cls.work = tempfile.mkdtemp(prefix="kadron-macos-binaries-")
        cls.env = dict(os.environ, ZIG_GLOBAL_CACHE_DIR=os.path.join(ROOT, "build", "zig", "cache"),
                       ZIG_LOCAL_CACHE_DIR=os.path.join(ROOT, "build", "zig", "cache"))
        with open(os.path.join(cls.work, "main.c"), "w") as f:
            f.write("int main(void) { return 0; }\n")
        with open(os.path.join(cls.work, "lib.c"), "w") as f:
            f.write("int f(void) { return 1; }\n")
        with open(os.path.join(cls.work, "uses.c"), "w") as f:
            f.write("int f(void);\nint main(void) { return f(); }\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)

    def cc(self, target, output, *args):
        path = os.path.join(self.work, output)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run([ZIG, "cc", "-target", target, "-o", path, *args], cwd=self.work, env=self.env,
                       check=True, capture_output=True, timeout=300)
        return path

    def check(self, *paths, minimum="12.0"):
        run = subprocess.run([sys.executable, CHECK, "--minimum", minimum, *paths], capture_output=True,
                             text=True, timeout=60)
        return run.returncode, run.stderr

    def test_the_oldest_macos_of_every_slice(self):
        for_12 = self.cc("aarch64-macos.12.0", "arm64-12", "main.c")
        for_13 = self.cc("x86_64-macos.13.0", "x86_64-13", "main.c")
        intel_12 = self.cc("x86_64-macos.12.0", "x86_64-12", "main.c")
        universal = os.path.join(self.work, "universal")
        subprocess.run(["llvm-lipo-19", "-create", "-output", universal, for_12, for_13], check=True)
        universal_12 = os.path.join(self.work, "universal-12")
        subprocess.run(["llvm-lipo-19", "-create", "-output", universal_12, for_12, intel_12], check=True)
        cases = [
            ("built for the claimed macOS", [for_12], "12.0", 0, []),
            ("built for an older one than claimed", [for_12], "13.0", 0, []),
            ("built for a newer one", [for_13], "12.0", 1, ["x86_64-13: needs macOS 13.0, but the bundle claims 12.0"]),
            ("a universal file with one newer slice", [universal], "12.0", 1,
             ["universal (x86_64): needs macOS 13.0"]),
            ("a universal file for the claimed macOS", [universal_12], "12.0", 0, []),
        ]
        for what, paths, minimum, status, said in cases:
            with self.subTest(what):
                code, stderr = self.check(*paths, minimum=minimum)
                self.assertEqual(code, status, stderr)
                for text in said:
                    self.assertIn(text, stderr)

    def test_only_the_systems_libraries_and_the_bundles_own(self):
        # A library at Homebrew's path, as Homebrew's fmt is named.
        homebrew = self.cc("aarch64-macos.12.0", "homebrew/libfmt.dylib", "-shared", "lib.c",
                           "-Wl,-install_name,/opt/homebrew/opt/fmt/lib/libfmt.11.dylib")
        linked = self.cc("aarch64-macos.12.0", "cli/kadron-cli", "uses.c", homebrew)
        plain = self.cc("aarch64-macos.12.0", "cli-plain/kadron-cli", "main.c")

        def bundle(name, with_framework):
            app = os.path.join(self.work, name, "Кадрон.app", "Contents")
            os.makedirs(os.path.join(app, "MacOS"), exist_ok=True)
            with open(os.path.join(app, "Info.plist"), "wb") as f:
                plistlib.dump({"CFBundleExecutable": "Кадрон"}, f)
            framework = os.path.join(self.work, name, "QtCore")
            self.cc("aarch64-macos.12.0", os.path.relpath(framework, self.work), "-shared", "lib.c",
                    "-Wl,-install_name,@rpath/QtCore.framework/Versions/A/QtCore")
            executable = os.path.join(app, "MacOS", "Кадрон")
            self.cc("aarch64-macos.12.0", os.path.relpath(executable, self.work), "uses.c", framework,
                    "-Wl,-rpath,@executable_path/../Frameworks")
            os.remove(framework)
            if with_framework:
                inside = os.path.join(app, "Frameworks", "QtCore.framework", "Versions", "A")
                os.makedirs(inside)
                self.cc("aarch64-macos.12.0", os.path.relpath(os.path.join(inside, "QtCore"), self.work),
                        "-shared", "lib.c", "-Wl,-install_name,@rpath/QtCore.framework/Versions/A/QtCore")
                os.symlink("A", os.path.join(app, "Frameworks", "QtCore.framework", "Versions", "Current"))
            return os.path.dirname(os.path.dirname(app))

        whole = bundle("whole", True)
        missing = bundle("missing", False)
        cases = [
            ("a program that needs only the system", [plain], 0, []),
            ("a program linked to Homebrew", [linked], 1,
             ["loads /opt/homebrew/opt/fmt/lib/libfmt.11.dylib, a library that is not the system's"]),
            ("a bundle with its framework, beside a plain program", [whole, plain], 0, []),
            ("a bundle whose framework is missing", [missing], 1,
             ["loads @rpath/QtCore.framework/Versions/A/QtCore, a library outside the bundle"]),
            ("a bundle's program given alone", [os.path.join(whole, "Кадрон.app", "Contents", "MacOS", "Кадрон")],
             0, []),
        ]
        for what, paths, status, said in cases:
            with self.subTest(what):
                code, stderr = self.check(*paths)
                self.assertEqual(code, status, stderr)
                for text in said:
                    self.assertIn(text, stderr)

    def test_nothing_to_check_or_nothing_there(self):
        empty = os.path.join(self.work, "empty")
        os.makedirs(empty, exist_ok=True)
        with open(os.path.join(empty, "readme.txt"), "w") as f:
            f.write("text\n")
        self.assertEqual(self.check(empty)[0], 1)
        code, stderr = self.check(os.path.join(self.work, "absent"))
        self.assertEqual(code, 1)
        self.assertIn("no such file or folder", stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
