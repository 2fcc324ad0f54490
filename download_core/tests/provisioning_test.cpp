#include "download/provisioning.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "download/embedded_image.hpp"
#include "kadr_test/files.hpp"
#include "kadr_test/scoped_env.hpp"

namespace download {
namespace {

using kadr_test::ScopedEnv;
using kadr_test::TempDir;
namespace fs = std::filesystem;

std::string image_bytes() {
  const auto image = embedded_downloader_image();
  return {reinterpret_cast<const char*>(image.data()), image.size()};
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

void set_mtime(const fs::path& path, time_t seconds, long nanoseconds, bool follow = true) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0)
      << path;
}

TEST(ProvisioningTest, TheTestImageIsTheFakeDownloaderUnchanged) {
  EXPECT_EQ(image_bytes(), kadr_test::read_file(KADR_FAKE_IMAGE_PATH));
}

TEST(ProvisioningTest, WritesTheImageIntoTmpdirWithMode0755) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path().native());
  const auto path = resolve_embedded_yt_dlp_binary();
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, tmp / "kadr-yt-dlp");
  EXPECT_EQ(kadr_test::read_file(*path), image_bytes());
  EXPECT_TRUE(S_ISREG(mode_of(*path)));
  EXPECT_EQ(mode_of(*path) & 07777, 0755u);
  // Nothing else is left behind in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(ProvisioningTest, HalfWrittenImagesOfEarlierRunsAreRemovedOnlyWhenNobodyWritesThem) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path().native());
  kadr_test::write_file(tmp / "kadr-yt-dlp.Ab12Cd", "interrupted");
  // One still being written by another copy of the program: it holds a lock on it.
  kadr_test::write_file(tmp / "kadr-yt-dlp.Zz99Yy", "in progress");
  const int writer = ::open((tmp / "kadr-yt-dlp.Zz99Yy").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  // Not ours by name: left alone.
  kadr_test::write_file(tmp / "kadr-yt-dlp.notes.txt", "");
  kadr_test::write_file(tmp / "other.Ab12Cd", "");
  fs::create_directory(tmp / "kadr-yt-dlp.Folder");

  ASSERT_TRUE(resolve_embedded_yt_dlp_binary().has_value());
  EXPECT_FALSE(fs::exists(tmp / "kadr-yt-dlp.Ab12Cd"));
  EXPECT_TRUE(fs::exists(tmp / "kadr-yt-dlp.Zz99Yy"));
  EXPECT_TRUE(fs::exists(tmp / "kadr-yt-dlp.notes.txt"));
  EXPECT_TRUE(fs::exists(tmp / "other.Ab12Cd"));
  EXPECT_TRUE(fs::exists(tmp / "kadr-yt-dlp.Folder"));
  ::close(writer);
}

TEST(ProvisioningTest, ReplacesAnOlderFileWhateverItsContentsAndMode) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path().native());
  kadr_test::write_file(tmp / "kadr-yt-dlp", std::string(100000, 'x'));
  ::chmod((tmp / "kadr-yt-dlp").c_str(), 0600);

  ASSERT_TRUE(resolve_embedded_yt_dlp_binary().has_value());
  EXPECT_EQ(kadr_test::read_file(tmp / "kadr-yt-dlp"), image_bytes());
  EXPECT_EQ(mode_of(tmp / "kadr-yt-dlp") & 07777, 0755u);
  // And a second run does it all again.
  ASSERT_TRUE(resolve_embedded_yt_dlp_binary().has_value());
  EXPECT_EQ(kadr_test::read_file(tmp / "kadr-yt-dlp"), image_bytes());
}

TEST(ProvisioningTest, APlantedLinkDoesNotRedirectTheWrite) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path().native());
  kadr_test::write_file(tmp / "victim", "keep me");
  fs::create_symlink(tmp / "victim", tmp / "kadr-yt-dlp");

  ASSERT_TRUE(resolve_embedded_yt_dlp_binary().has_value());
  EXPECT_EQ(kadr_test::read_file(tmp / "victim"), "keep me");
  EXPECT_TRUE(S_ISREG(mode_of(tmp / "kadr-yt-dlp")));
  EXPECT_EQ(kadr_test::read_file(tmp / "kadr-yt-dlp"), image_bytes());
}

TEST(ProvisioningTest, ARunningEarlierCopyDoesNotBlockTheNextOne) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path().native());
  fs::copy_file("/bin/sleep", tmp / "kadr-yt-dlp");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string program = (tmp / "kadr-yt-dlp").native();
    ::execl(program.c_str(), "kadr-yt-dlp", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::usleep(200 * 1000);  // let it start executing the file

  const auto path = resolve_embedded_yt_dlp_binary();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(kadr_test::read_file(*path), image_bytes());
}

TEST(ProvisioningTest, AFolderThatCannotBeWrittenGivesPrepareBinaryWithTheSystemError) {
  TempDir tmp;
  kadr_test::write_file(tmp / "plain-file", "");
  // Root may write into any folder, so a path below a plain file stands in for an unwritable one.
  const bool root = ::geteuid() == 0;
  fs::path folder = root ? tmp / "plain-file" : tmp / "locked";
  int expected = ENOTDIR;
  if (!root) {
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0500);
    expected = EACCES;
  }
  ScopedEnv env("TMPDIR", folder.native());

  const auto result = resolve_embedded_yt_dlp_binary();
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(result.error().is<error::PrepareBinary>());
  EXPECT_EQ(result.error().message(),
            fmt::format("Не удалось подготовить встроенный yt-dlp: {} (os error {})",
                        std::strerror(expected), expected));
}

TEST(TempDirTest, TmpdirWhenSetOtherwiseTmp) {
  {
    ScopedEnv env("TMPDIR", "/some/where");
    EXPECT_EQ(user_temp_dir(), "/some/where");
  }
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

TEST(NewestFileTest, PicksTheLatestRegularFileByItsOwnTime) {
  TempDir tmp;
  kadr_test::write_file(tmp / "old.mp4", "a");
  kadr_test::write_file(tmp / "new.mp4", "b");
  set_mtime(tmp / "old.mp4", 1000, 0);
  set_mtime(tmp / "new.mp4", 1000, 500);
  fs::create_directory(tmp / "folder");
  set_mtime(tmp / "folder", 5000, 0);
  fs::create_symlink(tmp / "missing", tmp / "broken-link");
  set_mtime(tmp / "broken-link", 6000, 0, false);
  fs::create_directory_symlink(tmp / "folder", tmp / "folder-link");
  set_mtime(tmp / "folder-link", 7000, 0, false);

  EXPECT_EQ(newest_file_in_dir(tmp.path()), tmp / "new.mp4");
}

TEST(NewestFileTest, ALinkToAFileCountsWithTheLinksOwnTime) {
  TempDir tmp;
  fs::create_directory(tmp / "elsewhere");
  kadr_test::write_file(tmp / "elsewhere/target", "x");
  set_mtime(tmp / "elsewhere/target", 100, 0);
  kadr_test::write_file(tmp / "video.mp4", "v");
  set_mtime(tmp / "video.mp4", 2000, 0);
  fs::create_symlink(tmp / "elsewhere/target", tmp / "link");
  set_mtime(tmp / "link", 3000, 0, false);
  EXPECT_EQ(newest_file_in_dir(tmp.path()), tmp / "link");

  set_mtime(tmp / "link", 1000, 0, false);
  set_mtime(tmp / "elsewhere/target", 9000, 0);  // the target's time does not count
  EXPECT_EQ(newest_file_in_dir(tmp.path()), tmp / "video.mp4");
}

TEST(NewestFileTest, AHiddenFileCountsLikeAnyOther) {
  TempDir tmp;
  kadr_test::write_file(tmp / "video.mp4", "v");
  kadr_test::write_file(tmp / ".DS_Store", "s");
  set_mtime(tmp / "video.mp4", 2000, 0);
  set_mtime(tmp / ".DS_Store", 2001, 0);
  EXPECT_EQ(newest_file_in_dir(tmp.path()), tmp / ".DS_Store");
}

TEST(NewestFileTest, OnEqualTimesTheFirstListedStays) {
  TempDir tmp;
  for (const char* name : {"a", "b", "c", "d"}) {
    kadr_test::write_file(tmp / name, name);
    set_mtime(tmp / name, 4242, 7);
  }
  std::string first;
  DIR* listing = ::opendir(tmp.path().c_str());
  ASSERT_NE(listing, nullptr);
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] != '.') {
      first = entry->d_name;
      break;
    }
  }
  ::closedir(listing);
  EXPECT_EQ(newest_file_in_dir(tmp.path()), tmp / first);
}

TEST(NewestFileTest, NothingForFoldersOnlyAnEmptyFolderOrAMissingOne) {
  TempDir tmp;
  EXPECT_EQ(newest_file_in_dir(tmp.path()), std::nullopt);
  fs::create_directory(tmp / "sub");
  fs::create_symlink(tmp / "nowhere", tmp / "broken");
  EXPECT_EQ(newest_file_in_dir(tmp.path()), std::nullopt);
  EXPECT_EQ(newest_file_in_dir(tmp / "missing"), std::nullopt);
}

}  // namespace
}  // namespace download
