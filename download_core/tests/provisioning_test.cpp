#include "download/provisioning.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "download/descriptor.hpp"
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
}  // namespace
}  // namespace download
