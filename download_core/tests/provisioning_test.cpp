#include "download/provisioning.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>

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
  const fs::path own = kadr_test::make_private_temp_in(tmp.path());
  const auto path = resolve_embedded_yt_dlp_binary();
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, own / "kadr-yt-dlp");
  EXPECT_EQ(kadr_test::read_file(*path), image_bytes());
  EXPECT_TRUE(S_ISREG(mode_of(*path)));
  EXPECT_EQ(mode_of(*path) & 07777, 0755u);
  // Nothing else is left behind in either folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(own), fs::directory_iterator()), 1);
}

TEST(ProvisioningTest, HalfWrittenImagesOfEarlierRunsAreRemovedOnlyWhenNobodyWritesThem) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path().native());
  const fs::path own = kadr_test::make_private_temp_in(tmp.path());
  kadr_test::write_file(own / "kadr-yt-dlp.Ab12Cd", "interrupted");
  set_mtime(own / "kadr-yt-dlp.Ab12Cd", std::time(nullptr) - 120, 0);
  // Unlocked but just made: its writer may not have taken the lock yet.
  kadr_test::write_file(own / "kadr-yt-dlp.Nn00Ww", "just made");
  // One still being written by another copy of the program: it holds a lock on it.
  kadr_test::write_file(own / "kadr-yt-dlp.Zz99Yy", "in progress");
  const int writer = ::open((own / "kadr-yt-dlp.Zz99Yy").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  // Not ours by name: left alone.
  kadr_test::write_file(own / "kadr-yt-dlp.notes.txt", "");
  kadr_test::write_file(own / "other.Ab12Cd", "");
  fs::create_directory(own / "kadr-yt-dlp.Folder");

  ASSERT_TRUE(resolve_embedded_yt_dlp_binary().has_value());
  EXPECT_FALSE(fs::exists(own / "kadr-yt-dlp.Ab12Cd"));
  EXPECT_TRUE(fs::exists(own / "kadr-yt-dlp.Nn00Ww"));
  EXPECT_TRUE(fs::exists(own / "kadr-yt-dlp.Zz99Yy"));
  EXPECT_TRUE(fs::exists(own / "kadr-yt-dlp.notes.txt"));
  EXPECT_TRUE(fs::exists(own / "other.Ab12Cd"));
  EXPECT_TRUE(fs::exists(own / "kadr-yt-dlp.Folder"));
  ::close(writer);
}

TEST(ProvisioningTest, ReplacesAnOlderFileWhateverItsContentsAndMode) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path().native());
  const fs::path own = kadr_test::make_private_temp_in(tmp.path());
  kadr_test::write_file(own / "kadr-yt-dlp", std::string(100000, 'x'));
  ::chmod((own / "kadr-yt-dlp").c_str(), 0600);

  ASSERT_TRUE(resolve_embedded_yt_dlp_binary().has_value());
  EXPECT_EQ(kadr_test::read_file(own / "kadr-yt-dlp"), image_bytes());
  EXPECT_EQ(mode_of(own / "kadr-yt-dlp") & 07777, 0755u);
  // And a second run does it all again.
  ASSERT_TRUE(resolve_embedded_yt_dlp_binary().has_value());
  EXPECT_EQ(kadr_test::read_file(own / "kadr-yt-dlp"), image_bytes());
}

TEST(ProvisioningTest, APlantedLinkDoesNotRedirectTheWrite) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path().native());
  const fs::path own = kadr_test::make_private_temp_in(tmp.path());
  kadr_test::write_file(own / "victim", "keep me");
  fs::create_symlink(own / "victim", own / "kadr-yt-dlp");

  ASSERT_TRUE(resolve_embedded_yt_dlp_binary().has_value());
  EXPECT_EQ(kadr_test::read_file(own / "victim"), "keep me");
  EXPECT_TRUE(S_ISREG(mode_of(own / "kadr-yt-dlp")));
  EXPECT_EQ(kadr_test::read_file(own / "kadr-yt-dlp"), image_bytes());
}

TEST(ProvisioningTest, ARunningEarlierCopyDoesNotBlockTheNextOne) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path().native());
  const fs::path own = kadr_test::make_private_temp_in(tmp.path());
  fs::copy_file("/bin/sleep", own / "kadr-yt-dlp");
  // The child holds the writing end of a pipe that closes on exec: end of file on the reading end
  // says the file is being executed.
  int exec_seen[2];
  ASSERT_EQ(::pipe(exec_seen), 0);
  ASSERT_EQ(::fcntl(exec_seen[1], F_SETFD, FD_CLOEXEC), 0);
  const std::string program = (own / "kadr-yt-dlp").native();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(program.c_str(), "kadr-yt-dlp", "600", static_cast<char*>(nullptr));
    const char failed = 'x';
    (void)::write(exec_seen[1], &failed, 1);
    ::_exit(127);
  }
  ::close(exec_seen[1]);
  char byte = 0;
  ssize_t got = 0;
  do {
    got = ::read(exec_seen[0], &byte, 1);
  } while (got < 0 && errno == EINTR);
  ::close(exec_seen[0]);
  if (got != 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    FAIL() << "the earlier copy did not start";
  }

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

TEST(TempDirTest, APrivateFolderOfOursInsideTmpdir) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 01777);  // shared by every user, as /tmp is
  ScopedEnv env("TMPDIR", tmp.path().native());
  const fs::path expected = kadr_test::private_temp_in(tmp.path());
  const auto folder = private_temp_dir();
  ASSERT_TRUE(folder.has_value()) << folder.error().text();
  EXPECT_EQ(folder->path, expected);
  EXPECT_EQ(folder->usual_refused, std::nullopt);
  EXPECT_EQ(mode_of(expected) & 07777, 0700u);
  EXPECT_EQ(user_temp_dir(), expected) << "and again: the same folder";
}

// Whatever holds the usual name, this process gets a fresh private folder of its own beside it,
// keeps it, and never touches what stands there.
TEST(TempDirTest, ANameHeldByAnythingElseGivesAFreshFolderForThisProcess) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& usual, const fs::path& elsewhere)> plant;
    const char* problem;
  };
  const Case cases[] = {
      {"a file", [](const fs::path& usual, const fs::path&) { kadr_test::write_file(usual, "x"); },
       "is not a folder"},
      {"a FIFO", [](const fs::path& usual, const fs::path&) { ::mkfifo(usual.c_str(), 0600); },
       "is not a folder"},
      {"a link to a private folder",
       [](const fs::path& usual, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, usual);
       },
       "is a symbolic link"},
      {"a folder others may enter",
       [](const fs::path& usual, const fs::path&) {
         fs::create_directory(usual);
         ::chmod(usual.c_str(), 0755);
       },
       "is open to its group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    TempDir elsewhere;
    ::chmod(elsewhere.path().c_str(), 0700);
    ScopedEnv env("TMPDIR", tmp.path().native());
    const fs::path usual = kadr_test::private_temp_in(tmp.path());
    c.plant(usual, elsewhere.path());

    const auto folder = private_temp_dir();
    ASSERT_TRUE(folder.has_value()) << folder.error().text();
    EXPECT_EQ(folder->path.parent_path(), tmp.path());
    EXPECT_TRUE(folder->path.filename().native().starts_with(usual.filename().native() + "."))
        << folder->path;
    EXPECT_EQ(mode_of(folder->path) & 07777, 0700u);
    EXPECT_TRUE(S_ISDIR(mode_of(folder->path)));
    EXPECT_EQ(folder->usual_refused, usual.native() + ": " + c.problem);
    const auto again = private_temp_dir();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->path, folder->path) << "one folder for the whole process";

    // The image goes there, and nothing goes into what was planted.
    const auto image = resolve_embedded_yt_dlp_binary();
    ASSERT_TRUE(image.has_value()) << image.error().message();
    EXPECT_EQ(*image, folder->path / "kadr-yt-dlp");
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  }
}

TEST(TempDirTest, ANameSquattedByAnotherUserGivesAFreshFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 01777);
  ScopedEnv env("TMPDIR", tmp.path().native());
  const fs::path usual = kadr_test::private_temp_in(tmp.path());
  fs::create_directory(usual);
  ::chmod(usual.c_str(), 0700);
  ASSERT_EQ(::chown(usual.c_str(), 65534, 65534), 0);

  const auto image = resolve_embedded_yt_dlp_binary();
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_NE(image->parent_path(), usual);
  EXPECT_EQ(image->parent_path().parent_path(), tmp.path());
  EXPECT_TRUE(fs::is_empty(usual));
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
