#!/usr/bin/env python3
"""The universal kadron-cli of the macOS cross build, read with Debian's llvm-objdump as a Mac's
loader reads it: one arm64 and one x86_64 slice, each an executable whose LC_BUILD_VERSION says
platform macos and minos the deployment target of CMakeLists.txt, loading no library but libSystem
(Zig links its libc++ in). Each thin executable it was joined from must fail the check: a missing
slice is found. Run by scripts/build-macos:

    python3 scripts/tests/macos_universal_test.py UNIVERSAL [THIN...]"""
import os
import re
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OBJDUMP = "llvm-objdump-19"
ARCHITECTURES = {"ARM64": "arm64", "X86_64": "x86_64"}
LIBSYSTEM = "/usr/lib/libSystem.B.dylib"


def deployment_target():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as text:
        found = re.search(r'^set\(CMAKE_OSX_DEPLOYMENT_TARGET "([0-9.]+)"', text.read(), re.M)
    if not found:
        raise AssertionError("CMakeLists.txt sets no CMAKE_OSX_DEPLOYMENT_TARGET")
    return found.group(1)


def load_commands(block):
    """The load commands of one slice's headers, each a dict of its fields ("cmd", "name", ...)."""
    commands = []
    for chunk in re.split(r"^Load command \d+$", block, flags=re.M)[1:]:
        fields = {}
        for line in chunk.splitlines():
            parts = line.split(None, 1)
            if len(parts) == 2 and parts[0] not in fields:
                fields[parts[0]] = parts[1]
        commands.append(fields)
    return commands


def slices(path):
    """{architecture: (file type, load commands)} of every slice of a Mach-O file, thin or fat."""
    dump = subprocess.run([OBJDUMP, "--macho", "--private-headers", "--arch=all", path],
                          capture_output=True, text=True, check=True).stdout
    found = {}
    for block in dump.split("Mach header\n")[1:]:
        header = block.splitlines()[1].split()
        architecture = ARCHITECTURES.get(header[1], header[1])
        if architecture in found:
            raise AssertionError(f"{path} has two {architecture} slices")
        found[architecture] = (header[4], load_commands(block))
    return found


def problems(path, minos):
    """What keeps `path` from being a universal macOS executable of this build, in words."""
    said = []
    found = slices(path)
    for architecture in sorted(set(ARCHITECTURES.values()) - found.keys()):
        said.append(f"no {architecture} slice")
    for architecture, (file_type, commands) in sorted(found.items()):
        if architecture not in ARCHITECTURES.values():
            said.append(f"a slice for {architecture}")
        if file_type != "EXECUTE":
            said.append(f"{architecture}: file type {file_type}, not EXECUTE")
        builds = [c for c in commands if c.get("cmd") == "LC_BUILD_VERSION"]
        if len(builds) != 1:
            said.append(f"{architecture}: {len(builds)} LC_BUILD_VERSION commands")
        for build in builds:
            if build.get("platform") != "macos":
                said.append(f"{architecture}: platform {build.get('platform')}")
            if build.get("minos") != minos:
                said.append(f"{architecture}: minos {build.get('minos')}, not {minos}")
        libraries = [re.sub(r" \(offset \d+\)$", "", c.get("name", "?")) for c in commands
                     if c.get("cmd", "").endswith("_DYLIB")]
        if libraries != [LIBSYSTEM]:
            said.append(f"{architecture}: loads {libraries}, not only {LIBSYSTEM}")
    return said


class UniversalKadronCli(unittest.TestCase):
    universal = None
    thin = []

    def test_universal_executable_for_both_macs(self):
        self.assertEqual(problems(self.universal, deployment_target()), [])

    def test_each_thin_slice_misses_the_other(self):
        minos = deployment_target()
        for path in self.thin:
            with self.subTest(path=path):
                (architecture,) = slices(path)
                other = ({"arm64", "x86_64"} - {architecture}).pop()
                self.assertEqual(problems(path, minos), [f"no {other} slice"])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    UniversalKadronCli.universal = sys.argv[1]
    UniversalKadronCli.thin = sys.argv[2:]
    unittest.main(argv=sys.argv[:1], verbosity=2)
