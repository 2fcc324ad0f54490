#include "download/provisioning.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#if defined(__linux__)
#include <sys/mount.h>
#endif
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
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
    ScopedEnv runtime_env("XDG_RUNTIME_DIR", std::nullopt);
    const fs::path usual = kadr_test::private_temp_in(tmp.path());
    c.plant(usual, elsewhere.path());

    const auto folder = private_temp_dir();
    ASSERT_TRUE(folder.has_value()) << folder.error().text();
#if defined(__APPLE__)
    // Every Mac has the closed per-user temporary folder, where all processes of the user meet.
    EXPECT_EQ(folder->path, kadr_test::per_user_base({}) / usual.filename());
#else
    EXPECT_EQ(folder->path.parent_path(), tmp.path());
    EXPECT_TRUE(folder->path.filename().native().starts_with(usual.filename().native() + "."))
        << folder->path;
#endif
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
  ScopedEnv runtime_env("XDG_RUNTIME_DIR", std::nullopt);
  const fs::path usual = kadr_test::private_temp_in(tmp.path());
  fs::create_directory(usual);
  ::chmod(usual.c_str(), 0700);
  ASSERT_EQ(::chown(usual.c_str(), 65534, 65534), 0);

  const auto image = resolve_embedded_yt_dlp_binary();
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_NE(image->parent_path(), usual);
#if defined(__APPLE__)
  EXPECT_EQ(image->parent_path(), kadr_test::per_user_base({}) / usual.filename());
#else
  EXPECT_EQ(image->parent_path().parent_path(), tmp.path());
#endif
  EXPECT_TRUE(fs::is_empty(usual));
}

// With the usual name in a shared temporary folder held by another user, a runtime folder of the
// user's own is where every process of the user meets, so that the per-link lock still sees the
// others: the folder there, not one for this process alone. Catches another user switching the
// lock off by making the name first (two downloads of one link then both ran).
TEST(TempDirTest, ANameSquattedByAnotherUserSendsEveryProcessToTheRuntimeFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 01777);
  TempDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  ScopedEnv env("TMPDIR", tmp.path().native());
  ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().native());
  const fs::path usual = kadr_test::private_temp_in(tmp.path());
  fs::create_directory(usual);
  ::chmod(usual.c_str(), 0700);
  ASSERT_EQ(::chown(usual.c_str(), 65534, 65534), 0);

  const auto folder = private_temp_dir();
  ASSERT_TRUE(folder.has_value()) << folder.error().text();
  EXPECT_EQ(folder->path, kadr_test::per_user_base(runtime.path()) / usual.filename());
  EXPECT_FALSE(folder->this_process_only);
  EXPECT_EQ(mode_of(folder->path) & 07777, 0700u);
  EXPECT_TRUE(fs::is_empty(usual));
  // Another process of the user's finds the same folder: its choice, made in a child.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const auto theirs = private_temp_dir();
    const std::string path = theirs ? theirs->path.native() : "(none)";
    (void)!::write(pipe_ends[1], path.data(), path.size());
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string theirs;
  char buffer[512];
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) theirs.append(buffer, static_cast<std::size_t>(got));
  ::close(pipe_ends[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(theirs, folder->path.native());
}

// The folders from the root to the temporary folder are looked at as OpenSSH looks at a path:
// one that someone other than the user and root could change lets another user swap the private
// folder for one of theirs between the check and the start of the downloader. Such a temporary
// folder is refused with its reason and the per-user base (here the runtime folder) is used;
// links are resolved first, and the real path is what is used afterwards.
TEST(TempDirTest, ATemporaryFolderOthersCouldChangeIsRefusedForThePerUserBase) {
  struct Case {
    const char* what;
    // Makes the folders under `root` and returns what TMPDIR says.
    std::function<fs::path(const fs::path& root)> make;
    // The folder named in the refusal and why, relative to `root`; empty when accepted.
    const char* refused_at;
    const char* problem;
    // Where the private folder is when accepted, relative to `root`.
    const char* used = "";
    bool needs_root = false;
  };
  const auto folder = [](const fs::path& at, mode_t mode) {
    fs::create_directories(at);
    EXPECT_EQ(::chmod(at.c_str(), mode), 0);
  };
  const Case cases[] = {
      {"0777 without the sticky bit",
       [&](const fs::path& root) {
         folder(root / "shared", 0777);
         return root / "shared";
       },
       "shared", "can be written by other users"},
      {"1777, as /tmp",
       [&](const fs::path& root) {
         folder(root / "shared", 01777);
         return root / "shared";
       },
       "", "", "shared"},
      {"0775: the group may change it",
       [&](const fs::path& root) {
         folder(root / "team", 0775);
         return root / "team";
       },
       "team", "can be written by its group"},
      {"a 0700 folder of ours inside a 0777 one",
       [&](const fs::path& root) {
         folder(root / "shared", 0777);
         folder(root / "shared/mine", 0700);
         return root / "shared/mine";
       },
       "shared", "can be written by other users"},
      {"a 0700 folder of ours inside a 1777 one",
       [&](const fs::path& root) {
         folder(root / "shared", 01777);
         folder(root / "shared/mine", 0700);
         return root / "shared/mine";
       },
       "", "", "shared/mine"},
      {"a link in a 0777 folder to a safe folder: the real folder is used",
       [&](const fs::path& root) {
         folder(root / "safe", 0700);
         folder(root / "shared", 0777);
         fs::create_directory_symlink(root / "safe", root / "shared/link");
         return root / "shared/link";
       },
       "", "", "safe"},
      {"a link to a 0777 folder",
       [&](const fs::path& root) {
         folder(root / "shared", 0777);
         fs::create_directory_symlink(root / "shared", root / "link");
         return root / "link";
       },
       "shared", "can be written by other users"},
      {"a folder of another user",
       [&](const fs::path& root) {
         folder(root / "theirs", 0755);
         EXPECT_EQ(::chown((root / "theirs").c_str(), 65534, 65534), 0);
         return root / "theirs";
       },
       "theirs", "belongs to another user", "", true},
      {"a 1777 folder of another user, who may remove what is in it",
       [&](const fs::path& root) {
         folder(root / "theirs", 01777);
         EXPECT_EQ(::chown((root / "theirs").c_str(), 65534, 65534), 0);
         return root / "theirs";
       },
       "theirs", "belongs to another user", "", true},
  };
  const std::string own = "kadron-" + std::to_string(::getuid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a folder away
    TempDir root;
    TempDir runtime;
    ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().native());
    ScopedEnv env("TMPDIR", c.make(root.path()).native());

    const auto folder_now = private_temp_dir();
    ASSERT_TRUE(folder_now.has_value()) << folder_now.error().text();
    if (*c.refused_at == '\0') {
      EXPECT_EQ(folder_now->path, root / c.used / own);
      EXPECT_EQ(folder_now->usual_refused, std::nullopt);
    } else {
      EXPECT_EQ(folder_now->path, kadr_test::per_user_base(runtime.path()) / own);
      EXPECT_EQ(folder_now->usual_refused,
                (root / c.refused_at).native() + ": " + c.problem);
    }
    // The image goes where the folder is, and nothing at all goes under the refused one.
    const auto image = resolve_embedded_yt_dlp_binary();
    ASSERT_TRUE(image.has_value()) << image.error().message();
    EXPECT_EQ(*image, folder_now->path / "kadr-yt-dlp");
    if (*c.refused_at != '\0') {
      EXPECT_FALSE(fs::exists(root / c.refused_at / own));
    }
  }
}

// The per-user base taken instead of a refused temporary folder: on Linux the runtime folder only
// when it is an absolute 0700 folder of ours on a safe path, else /tmp; on macOS the per-user
// temporary folder.
TEST(TempDirTest, ThePerUserBaseIsTheRuntimeFolderOnlyWhenItIsPrivate) {
  const std::string own = "kadron-" + std::to_string(::getuid());
  TempDir root;
  fs::create_directory(root / "shared");
  ::chmod((root / "shared").c_str(), 0777);
  struct Case {
    const char* what;
    std::function<std::optional<std::string>(const fs::path& runtime)> make;
    bool used;
  };
  const Case cases[] = {
      {"0700, ours", [](const fs::path& runtime) { return runtime.native(); }, true},
      {"0755",
       [](const fs::path& runtime) {
         ::chmod(runtime.c_str(), 0755);
         return runtime.native();
       },
       false},
      {"relative", [](const fs::path&) { return std::string("run/user"); }, false},
      {"unset", [](const fs::path&) { return std::nullopt; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir runtime;
    ScopedEnv runtime_env("XDG_RUNTIME_DIR", c.make(runtime.path()));
    ScopedEnv env("TMPDIR", (root / "shared").native());
    const auto folder_now = private_temp_dir();
    ASSERT_TRUE(folder_now.has_value()) << folder_now.error().text();
#if defined(__APPLE__)
    // No runtime folder there: the per-user temporary folder, whatever the variable says.
    const fs::path expected = kadr_test::per_user_base(runtime.path()) / own;
#else
    const fs::path expected = c.used ? runtime / own : fs::path("/tmp") / own;
#endif
    EXPECT_EQ(folder_now->path, expected);
    EXPECT_TRUE(folder_now->usual_refused.has_value());
  }
}

TEST(TempDirTest, ARelativeTemporaryFolderIsTakenByItsAbsolutePath) {
  TempDir root;
  fs::create_directory(root / "tmp");
  ::chmod((root / "tmp").c_str(), 0700);
  const fs::path before = fs::current_path();
  fs::current_path(root.path());
  ScopedEnv env("TMPDIR", "tmp");
  const auto folder_now = private_temp_dir();
  fs::current_path(before);
  ASSERT_TRUE(folder_now.has_value()) << folder_now.error().text();
  EXPECT_EQ(folder_now->path, root / "tmp" / ("kadron-" + std::to_string(::getuid())));
  EXPECT_EQ(folder_now->usual_refused, std::nullopt);
}

// A process whose usual folder is held by someone else works in a folder of its own; one that
// ended without removing its folder (killed) leaves it to the next process, which removes it only
// when it is a real folder of ours, not just made, and locked by no living process.
TEST(TempDirTest, FallbackFoldersOfEndedProcessesAreRemovedByTheNextOne) {
#if defined(__APPLE__)
  GTEST_SKIP() << "every Mac has a closed per-user temporary folder: no folder per process is made";
#endif
  TempDir tmp;
  TempDir outside;
  kadr_test::write_file(outside / "precious", "keep");
  ScopedEnv env("TMPDIR", tmp.path().native());
  ScopedEnv runtime_env("XDG_RUNTIME_DIR", std::nullopt);
  const fs::path usual = kadr_test::private_temp_in(tmp.path());
  kadr_test::write_file(usual, "held by someone else");
  const auto fallback = [&](const char* suffix) {
    fs::path at = usual;
    at += suffix;
    return at;
  };
  const auto make_old = [](const fs::path& at) {
    fs::create_directory(at);
    ::chmod(at.c_str(), 0700);
    const struct timeval old[2] = {{std::time(nullptr) - 600, 0}, {std::time(nullptr) - 600, 0}};
    ASSERT_EQ(::utimes(at.c_str(), old), 0);
  };

  // A dead process's folder, with its image, a run folder and a link out of it.
  const fs::path dead = fallback(".dEaD01");
  fs::create_directory(dead);
  fs::create_directory(dead / "run-1-1");
  kadr_test::write_file(dead / "kadr-yt-dlp", "image");
  fs::create_directory_symlink(outside.path(), dead / "run-1-1/out");
  make_old(dead);
  // One a living process holds.
  const fs::path held = fallback(".HeLd01");
  make_old(held);
  const UniqueFd holder(::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_SH), 0);
  // One just made, whose maker may not have locked it yet.
  const fs::path young = fallback(".yOuNg1");
  fs::create_directory(young);
  // A link by such a name, to a folder outside.
  const fs::path link = fallback(".LiNk01");
  fs::create_directory_symlink(outside.path(), link);
  // Not such a name.
  const fs::path other = fallback(".other-name");
  make_old(other);

  const auto folder_now = private_temp_dir();
  ASSERT_TRUE(folder_now.has_value()) << folder_now.error().text();
  EXPECT_TRUE(folder_now->this_process_only);
  EXPECT_FALSE(fs::exists(dead));
  for (const fs::path& kept : {held, young, link, other}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
  }
  EXPECT_EQ(kadr_test::read_file(outside / "precious"), "keep");
  EXPECT_EQ(kadr_test::read_file(usual), "held by someone else");
  // This process's own folder is locked while it lives: no other process takes it for dead.
  const UniqueFd mine(::open(folder_now->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_NE(::flock(mine.get(), LOCK_EX | LOCK_NB), 0);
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

}  // namespace
}  // namespace download
