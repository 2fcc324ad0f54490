#!/usr/bin/env python3
"""cmake --install into a temporary prefix, then the installed files as the desktop reads them:
desktop-file-validate, appstreamcli validate --no-net and man --warnings pass; the launcher entry
names the installed program, its window class and an icon that is installed in every size; the
AppStream file matches the entry, the version and the pictures in docs/. Also the macOS Info.plist
that the same identity fills in.

Environment: KADR_BUILD_DIR, KADR_SOURCE_DIR, KADR_PRODUCT_NAME, KADR_IDENTIFIER, KADR_VERSION."""
import configparser
import gzip
import os
import plistlib
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

BUILD = os.environ["KADR_BUILD_DIR"]
SOURCE = os.environ["KADR_SOURCE_DIR"]
NAME = os.environ["KADR_PRODUCT_NAME"]
ID = os.environ["KADR_IDENTIFIER"]
VERSION = os.environ["KADR_VERSION"]
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256, 512]
XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG"
    return struct.unpack(">II", head[16:24])


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A prefix with a space in it: nothing may depend on a plain one.
        cls.tmp = tempfile.mkdtemp(prefix="kadron-install-")
        cls.prefix = os.path.join(cls.tmp, "my prefix")
        result = run("cmake", "--install", BUILD, "--prefix", cls.prefix)
        if result.returncode != 0:
            raise RuntimeError(f"cmake --install failed:\n{result.stdout}{result.stderr}")
        cls.share = os.path.join(cls.prefix, "share")
        cls.desktop_path = os.path.join(cls.share, "applications", f"{ID}.desktop")
        cls.metainfo_path = os.path.join(cls.share, "metainfo", f"{ID}.metainfo.xml")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def desktop_entry(self):
        parser = configparser.ConfigParser(interpolation=None, delimiters=("=",))
        parser.optionxform = str  # keys are case-sensitive
        with open(self.desktop_path, encoding="utf-8") as f:
            parser.read_file(f)
        return parser["Desktop Entry"]

    def test_programs_are_installed_executable(self):
        for program in ("kadron", "kadron-cli"):
            path = os.path.join(self.prefix, "bin", program)
            self.assertTrue(os.path.isfile(path) and os.access(path, os.X_OK), path)

    def test_desktop_entry_is_valid(self):
        result = run("desktop-file-validate", self.desktop_path)
        output = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, output)
        # Hints are no faults: one is that Network and AudioVideo are both main categories.
        self.assertNotRegex(output, r": (error|warning): ", output)

    def test_desktop_entry_names_the_installed_program_and_its_window(self):
        entry = self.desktop_entry()
        self.assertEqual(entry["Type"], "Application")
        self.assertEqual(entry["Name"], NAME)
        self.assertEqual(entry["Categories"], "Network;AudioVideo;")
        for key in ("GenericName", "Comment"):
            self.assertRegex(entry[key], r"^[A-Za-z][ -~]+$", f"{key}: an English fallback")
            self.assertRegex(entry[f"{key}[ru]"], r"[а-яА-Я]", f"{key}[ru]: Russian")
        # Exec: the installed program, quoted as the entry's rules ask for a path with a space, and
        # the link dropped on the launcher or opened with it.
        exec_line = entry["Exec"]
        self.assertTrue(exec_line.endswith(" %u"), exec_line)
        exec_line = exec_line[:-len(" %u")]
        self.assertTrue(exec_line.startswith('"') and exec_line.endswith('"'), exec_line)
        program = exec_line[1:-1]
        self.assertEqual(program, os.path.join(self.prefix, "bin", "kadron"))
        self.assertTrue(os.access(program, os.X_OK))
        # Qt names the X11 window's class instance after the program file, and GNOME Shell matches
        # it against StartupWMClass; Wayland's app id is the entry's own name (the identifier).
        self.assertEqual(entry["StartupWMClass"], os.path.basename(program))
        self.assertEqual(os.path.basename(self.desktop_path), f"{ID}.desktop")
        self.assertEqual(entry["Icon"], ID)

    def test_icon_is_installed_in_every_size_under_the_entry_icon_name(self):
        icon = self.desktop_entry()["Icon"]
        hicolor = os.path.join(self.share, "icons", "hicolor")
        for size in ICON_SIZES:
            path = os.path.join(hicolor, f"{size}x{size}", "apps", f"{icon}.png")
            self.assertEqual(png_size(path), (size, size), path)
        svg = os.path.join(hicolor, "scalable", "apps", f"{icon}.svg")
        self.assertEqual(ET.parse(svg).getroot().tag, "{http://www.w3.org/2000/svg}svg")

    def test_metainfo_is_valid(self):
        result = run("appstreamcli", "validate", "--no-net", "--explain", self.metainfo_path)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # Warnings fail validation; pedantic notes and infos are only shown.
        self.assertNotRegex(result.stdout, r"(?m)^[EW]: ", result.stdout)

    def test_metainfo_matches_the_entry_version_and_pictures(self):
        root = ET.parse(self.metainfo_path).getroot()
        self.assertEqual(root.get("type"), "desktop-application")
        self.assertEqual(root.findtext("id"), ID)
        self.assertEqual(root.findtext("name"), NAME)
        self.assertEqual(root.find("launchable[@type='desktop-id']").text, os.path.basename(self.desktop_path))
        self.assertTrue(root.findtext("project_license"))
        self.assertEqual([r.get("version") for r in root.iter("release")], [VERSION])
        self.assertRegex(root.find("releases/release").get("date"), r"^\d{4}-\d{2}-\d{2}$")
        summaries = {s.get(XML_LANG): s.text for s in root.findall("summary")}
        self.assertIn(None, summaries)
        self.assertIn("ru", summaries)
        # Every picture the README shows, each as a screenshot, the first the default one.
        pictures = sorted(f for f in os.listdir(os.path.join(SOURCE, "docs")) if f.endswith(".png"))
        shots = root.findall("screenshots/screenshot")
        self.assertEqual(shots[0].get("type"), "default")
        urls = [s.findtext("image") for s in shots]
        self.assertEqual(sorted(u.rsplit("/", 1)[1] for u in urls), pictures)
        for url in urls:
            self.assertTrue(url.startswith("https://"), url)
        binaries = sorted(b.text for b in root.iter("binary"))
        self.assertEqual(binaries, ["kadron", "kadron-cli"])

    def test_manual_pages_render_without_warnings(self):
        env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
        for page, sections in {
            "kadron-cli": ["СИНТАКСИС", "ВЫВОД", "КОДЫ ЗАВЕРШЕНИЯ", "ОКРУЖЕНИЕ"],
            "kadron": ["СИНТАКСИС", "ОПИСАНИЕ"],
        }.items():
            path = os.path.join(self.share, "man", "man1", f"{page}.1.gz")
            with gzip.open(path, "rt", encoding="utf-8") as f:
                source = f.read()
            self.assertIn(f'"{NAME} {VERSION}"', source.splitlines()[1])
            result = run("man", "--warnings", "-l", path, env=env)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stderr, "", f"{page}: groff warnings")
            for section in sections:
                self.assertRegex(result.stdout, rf"(?m)^{section}$", page)
            # whatis and apropos find the page by its name line.
            whatis = run("lexgrog", path, env=env)
            self.assertIn(f'"{page} - ', whatis.stdout, whatis.stdout + whatis.stderr)

    def test_cli_page_lists_every_exit_code_and_variable(self):
        with gzip.open(os.path.join(self.share, "man", "man1", "kadron-cli.1.gz"), "rt", encoding="utf-8") as f:
            source = f.read()
        for code in ("0", "1", "2", "130"):
            self.assertRegex(source, rf"(?m)^\.TP\n\.B {code}$")
        for variable in ("KADR_PROXY_URL", "KADR_JS_RUNTIME", "KADR_COOKIES_BROWSER", "TMPDIR", "HOME"):
            self.assertRegex(source, rf"(?m)^\.TP\n\.B {variable}$")

    def test_package_documents(self):
        doc = os.path.join(self.share, "doc", "kadron")
        with open(os.path.join(doc, "copyright"), encoding="utf-8") as f:
            self.assertTrue(f.readline().startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"))
        with gzip.open(os.path.join(doc, "changelog.gz"), "rt", encoding="utf-8") as f:
            self.assertEqual(f.readline(), f"kadron ({VERSION}) stable; urgency=medium\n")


class MacBundle(unittest.TestCase):
    def test_info_plist_carries_the_identity(self):
        with open(os.path.join(BUILD, "packaging", "Info.plist.in"), encoding="utf-8") as f:
            text = f.read()
        self.assertNotRegex(text, r"@[A-Z_]+@")
        plist = plistlib.loads(text.replace("${MACOSX_BUNDLE_EXECUTABLE_NAME}", NAME).encode())
        self.assertEqual(plist["CFBundleExecutable"], NAME)
        self.assertEqual(plist["CFBundleName"], NAME)
        self.assertEqual(plist["CFBundleIdentifier"], ID)
        self.assertEqual(plist["CFBundleShortVersionString"], VERSION)
        self.assertEqual(plist["CFBundleVersion"], VERSION)
        self.assertTrue(plist["NSHighResolutionCapable"])
        self.assertRegex(plist["LSMinimumSystemVersion"], r"^\d+\.\d+$")
        self.assertTrue(plist["LSApplicationCategoryType"].startswith("public.app-category."))
        self.assertTrue(os.path.isfile(os.path.join(SOURCE, "resources", "icons", plist["CFBundleIconFile"])))
        # Link files are opened (by type and by extension), never as the default handler; web links
        # themselves are not claimed, which would make the application a candidate web browser.
        self.assertNotIn("CFBundleURLTypes", plist)
        kinds = plist["CFBundleDocumentTypes"]
        self.assertEqual([t for kind in kinds for t in kind.get("LSItemContentTypes", [])],
                         ["com.apple.web-internet-location", "public.url"])
        self.assertEqual([e for kind in kinds for e in kind.get("CFBundleTypeExtensions", [])], ["webloc", "url"])
        self.assertEqual({kind["LSHandlerRank"] for kind in kinds}, {"Alternate"})
        # The first look into ~/Downloads asks the user, in the application's language.
        self.assertRegex(plist["NSDownloadsFolderUsageDescription"], r"[А-Яа-я]")

    def test_the_icon_has_every_size_the_finder_and_the_dock_ask_for(self):
        """Catches an icon without its double-density and 1024-pixel images, which the Dock and the
        Finder then draw blurred from a smaller one."""
        with open(os.path.join(SOURCE, "resources", "icons", "icon.icns"), "rb") as f:
            data = f.read()
        self.assertEqual(data[:4], b"icns")
        self.assertEqual(struct.unpack(">I", data[4:8])[0], len(data))
        sizes = {}
        at = 8
        while at < len(data):
            kind, length = struct.unpack(">4sI", data[at:at + 8])
            image = data[at + 8:at + length]
            self.assertEqual(image[:8], b"\x89PNG\r\n\x1a\n", kind)
            sizes[kind.decode()] = struct.unpack(">II", image[16:24])
            at += length
        expected = {"icp4": 16, "ic11": 32, "icp5": 32, "ic12": 64, "ic07": 128, "ic13": 256, "ic08": 256,
                    "ic14": 512, "ic09": 512, "ic10": 1024}
        self.assertEqual(sizes, {kind: (pixels, pixels) for kind, pixels in expected.items()})


if __name__ == "__main__":
    unittest.main(verbosity=2)
