#include "download/private_folder.hpp"
#include "download/provisioning.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download/descriptor.hpp"
#include "kadr_test/files.hpp"
#include "kadr_test/scoped_env.hpp"

namespace download {
namespace {

using kadr_test::ScopedEnv;
using kadr_test::TempDir;
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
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
// A folder of an unfinished download that nothing was written to for the time kept, and whose
// link nobody is fetching, goes; everything else stays. Catches: a partial folder left for good
// by a download cancelled once and never started again, one removed while its link is being
// fetched or just after a write into it, and a link followed out of the folder.
TEST(PartialFolderSweepTest, OnlyFoldersUnusedForTheTimeKeptAndNotFetchedGo) {
  TempDir partials_dir;
  TempDir locks_dir;
  TempDir elsewhere;
  ::chmod(partials_dir.path().c_str(), 0700);
  ::chmod(locks_dir.path().c_str(), 0700);
  const auto held_open = [](const fs::path& path) {
    auto held = ensure_private_folder(path);
    EXPECT_TRUE(held.has_value()) << held.error().text();
    return PrivateTempDir{path, std::make_shared<const UniqueFd>(std::move(*held)), std::nullopt};
  };
  const PrivateTempDir partials = held_open(partials_dir.path());
  const PrivateTempDir locks = held_open(locks_dir.path());
  constexpr std::chrono::seconds kKept = std::chrono::hours(24 * 7);
  const std::time_t now = std::time(nullptr);
  const std::time_t week_and_a_day_ago = now - 8 * 24 * 3600;
  const std::time_t a_day_ago = now - 24 * 3600;
  const auto stamp = [](const fs::path& at, std::time_t when) {
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << at;
  };
  // A partial folder with its unfinished file, all last written at `when`.
  const auto partial = [&](const std::string& key, std::time_t when) {
    const fs::path folder = partials.path / ("partial-" + key);
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    kadr_test::write_file(folder / "clip.mp4.part", "half");
    stamp(folder / "clip.mp4.part", when);
    stamp(folder, when);
    return folder;
  };
  std::vector<UniqueFd> holders;

  struct Case {
    const char* what;
    std::function<fs::path()> make;
    bool goes;
  };
  const Case cases[] = {
      {"unused for longer, no lock file", [&] { return partial("1", week_and_a_day_ago); }, true},
      {"unused for longer, its lock file left by an ended run",
       [&] {
         kadr_test::write_file(locks.path / "fetch-2.lock", "");
         return partial("2", week_and_a_day_ago);
       },
       true},
      {"unused for longer, but its link is being fetched",
       [&] {
         kadr_test::write_file(locks.path / "fetch-3.lock", "");
         holders.emplace_back(::open((locks.path / "fetch-3.lock").c_str(), O_RDONLY | O_CLOEXEC));
         EXPECT_EQ(::flock(holders.back().get(), LOCK_EX), 0);
         return partial("3", week_and_a_day_ago);
       },
       false},
      {"written a day ago", [&] { return partial("4", a_day_ago); }, false},
      {"an old folder with a file written a day ago",
       [&] {
         const fs::path folder = partial("5", week_and_a_day_ago);
         stamp(folder / "clip.mp4.part", a_day_ago);
         return folder;
       },
       false},
      {"a link by such a name to an old folder elsewhere",
       [&] {
         fs::create_directory(elsewhere / "old");
         kadr_test::write_file(elsewhere / "old/keep", "keep");
         stamp(elsewhere / "old", week_and_a_day_ago);
         const fs::path link = partials.path / "partial-6";
         fs::create_directory_symlink(elsewhere / "old", link);
         stamp(link, week_and_a_day_ago);
         return link;
       },
       false},
      {"another name",
       [&] {
         const fs::path folder = partials.path / "kept-7";
         fs::create_directory(folder);
         stamp(folder, week_and_a_day_ago);
         return folder;
       },
       false},
  };
  std::vector<fs::path> made;
  for (const Case& c : cases) made.push_back(c.make());
  sweep_partial_folders(partials, locks, kKept);
  for (std::size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(fs::exists(fs::symlink_status(made[i])), !cases[i].goes);
  }
  EXPECT_EQ(kadr_test::read_file(elsewhere / "old/keep"), "keep");
}

}  // namespace
}  // namespace download
