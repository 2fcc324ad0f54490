#include "download/download_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#if defined(__linux__)
#include <sys/mount.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "download/descriptor.hpp"
#include "kadr_test/files.hpp"
#include "kadr_test/scoped_env.hpp"

namespace download {
namespace {

using kadr_test::ScopedEnv;
using kadr_test::TempDir;
namespace fs = std::filesystem;

void set_mtime(const fs::path& path, time_t seconds, long nanoseconds, bool follow = true) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0)
      << path;
}

TEST(DownloadDirTest, IsDownloadsInHomeWhetherOrNotItExists) {
  ScopedEnv env("HOME", "/nonexistent/home/someone");
  const auto dir = resolve_download_dir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, "/nonexistent/home/someone/Downloads");
}

TEST(DownloadDirTest, EmptyOrUnsetHomeFallsBackToTheAccountDatabase) {
  const struct passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  const fs::path expected = fs::path(entry->pw_dir) / "Downloads";
  for (const std::optional<std::string>& home : {std::optional<std::string>(""),
                                                 std::optional<std::string>()}) {
    ScopedEnv env("HOME", home);
    const auto dir = resolve_download_dir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(*dir, expected);
  }
}

// The finished file goes into the download folder under its own name when that is free, else the
// first free "name (n).ext"; whatever stands there keeps its name and its contents, an identical
// file already there is the answer, and across file systems the file is copied as a new one.
// Catches a file replaced, a link followed or a planted folder filled.
TEST(MoveIntoFolderTest, NothingThereIsFollowedOrReplaced) {
  struct Case {
    const char* what;
    std::string name;
    std::function<void(const fs::path& folder, const fs::path& elsewhere)> plant;
    std::string result;
  };
  const Case cases[] = {
      {"a free name", "clip.mp4", [](const fs::path&, const fs::path&) {}, "clip.mp4"},
      {"another file of the name", "clip.mp4",
       [](const fs::path& folder, const fs::path&) { kadr_test::write_file(folder / "clip.mp4", "old"); },
       "clip (1).mp4"},
      {"the same bytes under the name", "clip.mp4",
       [](const fs::path& folder, const fs::path&) { kadr_test::write_file(folder / "clip.mp4", "video"); },
       "clip.mp4"},
      {"a link to a file elsewhere", "clip.mp4",
       [](const fs::path& folder, const fs::path& elsewhere) {
         fs::create_symlink(elsewhere / "bashrc", folder / "clip.mp4");
       },
       "clip (1).mp4"},
      {"a dangling link", "clip.mp4",
       [](const fs::path& folder, const fs::path& elsewhere) {
         fs::create_symlink(elsewhere / "autostart.desktop", folder / "clip.mp4");
       },
       "clip (1).mp4"},
      {"a folder, and the first other name taken", "clip.mp4",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directory(folder / "clip.mp4");
         kadr_test::write_file(folder / "clip (1).mp4", "x");
       },
       "clip (2).mp4"},
      {"a name without an extension", "clip",
       [](const fs::path& folder, const fs::path&) { kadr_test::write_file(folder / "clip", "old"); },
       "clip (1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir work;
    TempDir folder;
    TempDir elsewhere;
    kadr_test::write_file(elsewhere.path() / "bashrc", "mine");
    kadr_test::write_file(work.path() / c.name, "video");
    c.plant(folder.path(), elsewhere.path());
    const UniqueFd from(::open(work.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto moved = move_into_folder(from.get(), c.name, folder.path());
    ASSERT_TRUE(moved.has_value()) << moved.error().text();
    EXPECT_EQ(*moved, folder.path() / c.result);
    EXPECT_EQ(kadr_test::read_file(*moved), "video");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*moved)));
    EXPECT_FALSE(fs::exists(work.path() / c.name)) << "a second copy left behind";
    EXPECT_EQ(kadr_test::read_file(elsewhere.path() / "bashrc"), "mine");
    EXPECT_FALSE(fs::exists(elsewhere.path() / "autostart.desktop")) << "written through a link";
    if (fs::is_directory(folder.path() / "clip.mp4")) {
      EXPECT_TRUE(fs::is_empty(folder.path() / "clip.mp4"));
    }
  }
}

// Across file systems (the cache on the disk, the download folder on another): a copy made as a
// new file, the name taken the same way, nothing of a failed copy left.
TEST(MoveIntoFolderTest, AcrossFileSystemsTheFileIsCopiedAsANewOne) {
#if defined(__linux__)
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  TempDir work;
  TempDir folder;
  ASSERT_EQ(::mount("tmpfs", folder.path().c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{folder.path()};
  const UniqueFd from(::open(work.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  kadr_test::write_file(work.path() / "clip.mp4", "video");
  fs::create_symlink("/etc/hostname", folder.path() / "clip.mp4");
  const auto moved = move_into_folder(from.get(), "clip.mp4", folder.path());
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  EXPECT_EQ(*moved, folder.path() / "clip (1).mp4");
  EXPECT_EQ(kadr_test::read_file(*moved), "video");
  EXPECT_FALSE(fs::exists(work.path() / "clip.mp4"));
  // Too big for the file system: the error, and no part of the copy.
  kadr_test::write_file(work.path() / "big.mp4", std::string(2 << 20, 'x'));
  const auto full = move_into_folder(from.get(), "big.mp4", folder.path());
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().code(), ENOSPC);
  EXPECT_FALSE(fs::exists(folder.path() / "big.mp4"));
  EXPECT_TRUE(fs::exists(work.path() / "big.mp4")) << "the download is kept for another try";
#else
  GTEST_SKIP() << "a small file system is mounted on Linux only";
#endif
}

TEST(CreateDownloadDirTest, CreatesMissingParentsAndAcceptsAnExistingFolder) {
  TempDir tmp;
  const fs::path dir = tmp / "a/b/c/Downloads";
  ASSERT_TRUE(create_download_dir(dir).has_value());
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(create_download_dir(dir).has_value());
}

TEST(CreateDownloadDirTest, FailureNamesTheFolderAndTheSystemError) {
  TempDir tmp;
  kadr_test::write_file(tmp / "file", "");
  const fs::path dir = tmp / "file/Downloads";
  const auto result = create_download_dir(dir);
  ASSERT_FALSE(result.has_value());
  const auto* failure = result.error().get_if<error::CreateDownloadDir>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->path, dir);
  EXPECT_EQ(result.error().message(),
            fmt::format("Не удалось создать папку для загрузки \"{}\": {} (os error {})",
                        dir.native(), std::strerror(ENOTDIR), ENOTDIR));
}

// The newest entry of the folder that is a regular file, or a link to one, by the entry's own time
// to the nanosecond. Catches a folder, a link to a folder or a broken link taken for the file, a
// link's target's time counted for the link, a hidden file passed over, the order of the listing
// changed on equal times, and an answer for a folder with no file or no folder at all.
TEST(NewestFileTest, TheLatestRegularFileByItsOwnTime) {
  struct Case {
    const char* what;
    // Fills the folder and gives the answer expected, absent for none.
    std::function<std::optional<fs::path>(const fs::path& dir)> make;
  };
  const auto file = [](const fs::path& at, time_t seconds, long nanoseconds) {
    kadr_test::write_file(at, at.filename().native());
    set_mtime(at, seconds, nanoseconds);
  };
  const Case cases[] = {
      {"nanoseconds decide; a folder, a broken link and a link to a folder do not count",
       [&](const fs::path& dir) -> std::optional<fs::path> {
         file(dir / "old.mp4", 1000, 0);
         file(dir / "new.mp4", 1000, 500);
         fs::create_directory(dir / "folder");
         set_mtime(dir / "folder", 5000, 0);
         fs::create_symlink(dir / "missing", dir / "broken-link");
         set_mtime(dir / "broken-link", 6000, 0, false);
         fs::create_directory_symlink(dir / "folder", dir / "folder-link");
         set_mtime(dir / "folder-link", 7000, 0, false);
         return dir / "new.mp4";
       }},
      {"a link to a file, by the link's own time",
       [&](const fs::path& dir) -> std::optional<fs::path> {
         fs::create_directory(dir / "elsewhere");
         file(dir / "elsewhere/target", 100, 0);
         file(dir / "video.mp4", 2000, 0);
         fs::create_symlink(dir / "elsewhere/target", dir / "link");
         set_mtime(dir / "link", 3000, 0, false);
         return dir / "link";
       }},
      {"the target's time does not count",
       [&](const fs::path& dir) -> std::optional<fs::path> {
         fs::create_directory(dir / "elsewhere");
         file(dir / "elsewhere/target", 9000, 0);
         file(dir / "video.mp4", 2000, 0);
         fs::create_symlink(dir / "elsewhere/target", dir / "link");
         set_mtime(dir / "link", 1000, 0, false);
         return dir / "video.mp4";
       }},
      {"a hidden file counts like any other",
       [&](const fs::path& dir) -> std::optional<fs::path> {
         file(dir / "video.mp4", 2000, 0);
         file(dir / ".DS_Store", 2001, 0);
         return dir / ".DS_Store";
       }},
      {"on equal times the first listed stays",
       [&](const fs::path& dir) -> std::optional<fs::path> {
         for (const char* name : {"a", "b", "c", "d"}) file(dir / name, 4242, 7);
         std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
         while (const dirent* entry = listing ? ::readdir(listing.get()) : nullptr) {
           if (entry->d_name[0] != '.') return dir / entry->d_name;
         }
         return std::nullopt;
       }},
      {"an empty folder", [](const fs::path&) -> std::optional<fs::path> { return std::nullopt; }},
      {"only a folder and a broken link",
       [](const fs::path& dir) -> std::optional<fs::path> {
         fs::create_directory(dir / "sub");
         fs::create_symlink(dir / "nowhere", dir / "broken");
         return std::nullopt;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const auto expected = c.make(tmp.path());
    EXPECT_EQ(newest_file_in_dir(tmp.path()), expected);
  }
  TempDir tmp;
  EXPECT_EQ(newest_file_in_dir(tmp / "missing"), std::nullopt) << "no folder at all";
}

TEST(UserDirsTest, ReadsTheDownloadFolder) {
  const std::filesystem::path home = "/home/someone";
  struct Case {
    const char* what;
    std::string content;
    std::optional<std::filesystem::path> expected;
  };
  const Case cases[] = {
      {"Russian name under home",
       "# This file is written by xdg-user-dirs-update\n"
       "XDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n",
       "/home/someone/Загрузки"},
      {"absolute path elsewhere", "XDG_DOWNLOAD_DIR=\"/data/video\"\n", "/data/video"},
      {"spaces around, CRLF, escaped quote",
       "  XDG_DOWNLOAD_DIR = \"$HOME/My \\\"Files\\\"\"\r\n", "/home/someone/My \"Files\""},
      {"last assignment counts",
       "XDG_DOWNLOAD_DIR=\"$HOME/Old\"\nXDG_DOWNLOAD_DIR=\"$HOME/New\"", "/home/someone/New"},
      {"a malformed line is skipped, the good one still counts",
       "XDG_DOWNLOAD_DIR=$HOME/Bare\nXDG_DOWNLOAD_DIR=\"$HOME/Unclosed\nXDG_DOWNLOAD_DIR\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/Good\"\n",
       "/home/someone/Good"},
      {"more slashes after $HOME/ stay in the home folder (found by fuzzing)",
       "#  \nXiR=\"$\nXDG_DOWNLOAD_DIR=\"$HOME//ИзобраШааШы\"ео\"\n",
       "/home/someone/ИзобраШааШы"},
      {"$HOME/ and slashes only is home itself", "XDG_DOWNLOAD_DIR=\"$HOME///\"\n", std::nullopt},
      {"relative value", "XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
      {"$HOME without a slash", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", std::nullopt},
      {"home itself", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt},
      {"home itself, spelled absolutely", "XDG_DOWNLOAD_DIR=\"/home/someone/\"\n", std::nullopt},
      {"home itself, spelled with dots", "XDG_DOWNLOAD_DIR=\"$HOME/.\"\n", std::nullopt},
      {"commented out", "# XDG_DOWNLOAD_DIR=\"$HOME/x\"\n", std::nullopt},
      {"another key only", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", std::nullopt},
      {"a longer key is not this key", "XDG_DOWNLOAD_DIRS=\"$HOME/x\"\n", std::nullopt},
      {"not UTF-8 (Windows-1251)", "XDG_DOWNLOAD_DIR=\"$HOME/\xc7\xe0\xe3\xf0\xf3\xe7\xea\xe8\"\n",
       std::nullopt},
      {"empty file", "", std::nullopt},
      {"a NUL inside the value", std::string("XDG_DOWNLOAD_DIR=\"/tmp\0/x\"\n", 27),
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(download_dir_from_user_dirs(c.content, home), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace download
