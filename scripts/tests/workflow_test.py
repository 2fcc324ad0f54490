#!/usr/bin/env python3
"""The CI workflows in .github/workflows: well-formed YAML by Debian's yamllint, and every script,
preset and file a step names is in the repository, so a rename cannot leave the public CI
pointing at nothing. Run from CTest, or by hand: python3 scripts/tests/workflow_test.py"""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WORKFLOWS = os.path.join(ROOT, ".github", "workflows")

# GitHub's "on:" is a key, not a truth value; long shell lines are the steps' own business.
YAMLLINT_CONFIG = """
extends: default
rules:
  truthy:
    allowed-values: ["true", "false"]
    check-keys: false
  line-length:
    max: 120
  document-start: disable
"""


def workflow_files():
    return sorted(os.path.join(WORKFLOWS, name) for name in os.listdir(WORKFLOWS)
                  if name.endswith((".yml", ".yaml")))


def presets():
    with open(os.path.join(ROOT, "CMakePresets.json")) as text:
        data = json.load(text)
    names = {}
    for kind in ("configurePresets", "buildPresets", "testPresets"):
        names[kind] = {p["name"] for p in data.get(kind, []) if not p.get("hidden")}
    return names


def named_in(text):
    """The repository paths and presets that the run: lines of a workflow name."""
    paths = set(re.findall(r"(?<![\w/.-])((?:scripts|\.ci|tests|bench|packaging)/[\w./-]+)", text))
    configure = set(re.findall(r"cmake\s+--preset\s+([\w-]+)", text))
    build = set(re.findall(r"cmake\s+--build\s+--preset\s+([\w-]+)", text))
    test = set(re.findall(r"ctest\s+--preset\s+([\w-]+)", text))
    return paths, configure, build, test


class Workflows(unittest.TestCase):
    def test_there_is_a_workflow(self):
        self.assertTrue(workflow_files(), "no workflow in .github/workflows")

    def test_yamllint_finds_nothing(self):
        with tempfile.NamedTemporaryFile("w", suffix=".yml", delete=False) as config:
            config.write(YAMLLINT_CONFIG)
        try:
            run = subprocess.run(["yamllint", "--strict", "-c", config.name, *workflow_files()],
                                 capture_output=True, text=True)
        finally:
            os.unlink(config.name)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def test_every_script_preset_and_file_named_exists(self):
        known = presets()
        for path in workflow_files():
            with open(path) as text:
                content = text.read()
            paths, configure, build, test = named_in(content)
            for named in sorted(paths):
                with self.subTest(workflow=os.path.basename(path), path=named):
                    # An artifact's path may be a glob of what the build makes.
                    if any(ch in named for ch in "*?"):
                        continue
                    self.assertTrue(os.path.exists(os.path.join(ROOT, named)), f"{named} does not exist")
            for kind, names in (("configurePresets", configure), ("buildPresets", build), ("testPresets", test)):
                for name in sorted(names):
                    with self.subTest(workflow=os.path.basename(path), preset=name):
                        self.assertIn(name, known[kind], f"{kind} has no preset {name}")

    def test_the_check_sees_what_is_missing(self):
        paths, configure, build, test = named_in(
            "run: scripts/no-such-script && cmake --preset nowhere && cmake --build --preset nowhere2\n"
            "run: ctest --preset nowhere3 && bash .ci/run")
        self.assertEqual(paths, {"scripts/no-such-script", ".ci/run"})
        self.assertEqual((configure, build, test), ({"nowhere"}, {"nowhere2"}, {"nowhere3"}))


if __name__ == "__main__":
    unittest.main(verbosity=2)
