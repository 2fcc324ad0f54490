#include "host/app_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kadr_test/files.hpp"
#include "kadr_test/scoped_env.hpp"
#include "recording_app.hpp"

namespace host {
namespace {

namespace fs = std::filesystem;
using kadr_test::read_file;
using kadr_test::ScopedEnv;
using kadr_test::TempDir;

constexpr char kLogName[] = "Кадрон-developer.log";

// Leaves the lock unusable the way real code would: an exception escapes while it is held.
template <typename Lockable>
void fail_while_holding(Lockable& lockable) {
  try {
    auto held = lockable.lock();
    ASSERT_TRUE(held.has_value());
    throw std::runtime_error("failure while the lock is held");
  } catch (const std::runtime_error&) {
  }
}

class AppStateTest : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", tmp.path().native()};
  // Where the log lives: our own folder inside TMPDIR.
  fs::path own = kadr_test::private_temp_in(tmp.path());
  AppState state = AppState::create();
};

TEST_F(AppStateTest, IdsStartAtOneAndARefusedStartTakesNoId) {
  auto first = state.begin_download();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->id, 1u);

  const auto second = state.begin_download();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "Загрузка уже выполняется");

  state.finish_download(1);
  const auto third = state.begin_download();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->id, 2u);
}

TEST_F(AppStateTest, CopiesShareOneState) {
  const AppState copy = state;
  ASSERT_TRUE(copy.begin_download().has_value());
  EXPECT_EQ(state.begin_download().error().message(), "Загрузка уже выполняется");
  EXPECT_EQ(state.active_download_id(), 1u);
}

TEST_F(AppStateTest, FinishWithAnotherIdLeavesTheDownloadRegistered) {
  ASSERT_TRUE(state.begin_download().has_value());
  state.finish_download(2);
  state.finish_download(0);
  EXPECT_EQ(state.active_download_id(), 1u);
  state.finish_download(1);
  EXPECT_EQ(state.active_download_id(), std::nullopt);
  state.finish_download(1);  // an empty slot stays empty
  EXPECT_EQ(state.active_download_id(), std::nullopt);
}

TEST_F(AppStateTest, CancelSetsTheSharedFlagTwiceAndKeepsTheSlot) {
  const auto idle = state.cancel_active_download();
  ASSERT_FALSE(idle.has_value());
  EXPECT_EQ(idle.error().message(), "Нет активной загрузки");

  const auto begun = state.begin_download();
  ASSERT_TRUE(begun.has_value());
  EXPECT_FALSE(begun->controller.is_cancelled());
  EXPECT_TRUE(state.cancel_active_download().has_value());
  EXPECT_TRUE(state.cancel_active_download().has_value());
  EXPECT_TRUE(begun->controller.is_cancelled());
  EXPECT_EQ(state.active_download_id(), 1u);
}

TEST_F(AppStateTest, TheHeaderReplacesTheLogAndLinesAreAppendedBelowIt) {
  EXPECT_EQ(AppState::log_path(), own / kLogName);

  const auto path = state.start_download_log(3, "https://example.com/watch?v=1");
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, (own / kLogName).native());
  state.append_log_line("[status] download command accepted");
  state.append_log_line("");
  EXPECT_EQ(read_file(own / kLogName),
            "[backend] started download id=3\n"
            "[url] https://example.com/watch?v=1\n"
            "[hint] raw yt-dlp output will appear below\n"
            "\n"
            "[status] download command accepted\n"
            "\n");

  ASSERT_TRUE(state.start_download_log(4, "b").has_value());
  EXPECT_EQ(
      read_file(own / kLogName),
      "[backend] started download id=4\n[url] b\n[hint] raw yt-dlp output will appear below\n\n");
}

// What the file holds is safe to show on a terminal and holds no password: control characters in
// a line (a server's reason phrase with ESC and BEL) escaped as kadron-cli shows them, tabs kept,
// and the link's credentials left out of the header. Catches a `cat` or `tail -f` of the log that
// runs a server's escape sequences, and a password in a file of the shared temporary folder.
TEST_F(AppStateTest, TheLogFileHoldsNoControlCharacterAndNoPassword) {
  ASSERT_TRUE(state.start_download_log(5, "https://user:secret@example.com/@channel/v?x=1\x1b[2J").has_value());
  state.append_log_line("[stderr] ERROR: HTTP Error 404: Not\x1b]0;pwned\x07 Found\x1b[2J");
  state.append_log_line("[stdout] a\ttab and a line\nfeed \xff");
  EXPECT_EQ(read_file(own / kLogName),
            "[backend] started download id=5\n"
            "[url] https://example.com/@channel/v?x=1\\x1B[2J\n"
            "[hint] raw yt-dlp output will appear below\n"
            "\n"
            "[stderr] ERROR: HTTP Error 404: Not\\x1B]0;pwned\\x07 Found\\x1B[2J\n"
            "[stdout] a\ttab and a line\\x0Afeed \\xFF\n");
}

TEST_F(AppStateTest, EveryLineOpensTheFileAfresh) {
  state.append_log_line("first");
  EXPECT_EQ(read_file(own / kLogName), "first\n");

  // A handle kept from the first line would still write into the old, renamed file.
  fs::rename(own / kLogName, own / "old.log");
  state.append_log_line("second");
  EXPECT_EQ(read_file(own / kLogName), "second\n");
  EXPECT_EQ(read_file(own / "old.log"), "first\n");
}

TEST_F(AppStateTest, AnUnwritableTemporaryFolderRefusesTheHeaderAndDropsLines) {
  // Permission bits do not stop root; a folder below a plain file cannot exist for anyone.
  kadr_test::write_file(tmp / "plain", "");
  ScopedEnv unusable("TMPDIR", (tmp / "plain" / "sub").native());

  const auto header = state.start_download_log(1, "https://example.com");
  ASSERT_FALSE(header.has_value());
  EXPECT_EQ(header.error().message(), "Не удалось создать лог: Not a directory (os error 20)");

  state.append_log_line("lost");  // silently
  EXPECT_EQ(read_file(tmp / "plain"), "");
}

// Only a regular file is written under the log's name: a link is not followed, and a FIFO or a
// folder is refused at once instead of holding the thread in open() or taking the lines.
TEST_F(AppStateTest, AnythingButARegularFileUnderTheLogNameIsRefused) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& log)> plant;
    std::string problem;
  };
  const Case cases[] = {
      {"a link", [&](const fs::path& log) { fs::create_symlink(tmp / "victim", log); },
       "Too many levels of symbolic links (os error 40)"},
      {"a FIFO nobody reads", [](const fs::path& log) { ::mkfifo(log.c_str(), 0600); },
       "No such device or address (os error 6)"},
      {"a folder", [](const fs::path& log) { fs::create_directory(log); },
       "Is a directory (os error 21)"},
  };
  kadr_test::write_file(tmp / "victim", "precious\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(own);
    const fs::path log = kadr_test::make_private_temp_in(tmp.path()) / kLogName;
    c.plant(log);
    const auto header = state.start_download_log(1, "u");
    ASSERT_FALSE(header.has_value());
    EXPECT_EQ(header.error().message(), "Не удалось создать лог: " + c.problem);
    state.append_log_line("line");  // dropped, without waiting for anyone
  }
  EXPECT_EQ(read_file(tmp / "victim"), "precious\n");

  // A FIFO that someone reads would take the lines: refused as well.
  fs::remove_all(own);
  const fs::path log = kadr_test::make_private_temp_in(tmp.path()) / kLogName;
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const auto header = state.start_download_log(1, "u");
  ASSERT_FALSE(header.has_value());
  EXPECT_EQ(header.error().message(),
            "Не удалось создать лог: " + log.native() + " is not a regular file");
  state.append_log_line("line");
  char buffer[16];
  EXPECT_EQ(::read(reader, buffer, sizeof buffer), 0) << "nothing was written into it";
  ::close(reader);
}

TEST_F(AppStateTest, ALogPathThatIsNotUtf8IsReportedWithReplacementCharacters) {
  const fs::path odd = tmp / "bad\xff\xfe";
  std::error_code error;
  if (!fs::create_directory(odd, error)) {
    GTEST_SKIP() << "this file system takes only UTF-8 names: " << error.message();
  }
  ScopedEnv env("TMPDIR", odd.native());

  const auto path = state.start_download_log(1, "u");
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, tmp.path().native() + "/bad\uFFFD\uFFFD/" + own.filename().native() + "/" +
                       kLogName);
  EXPECT_TRUE(fs::exists(kadr_test::private_temp_in(odd) / kLogName));
}

TEST_F(AppStateTest, AnUnusableSlotLockRefusesStartsAndCancelsAndIgnoresFinish) {
  ASSERT_TRUE(state.begin_download().has_value());
  fail_while_holding(state.inner->active_download);

  EXPECT_EQ(state.begin_download().error().message(),
            "Не удалось получить доступ к состоянию загрузки");
  EXPECT_EQ(state.cancel_active_download().error().message(),
            "Не удалось получить доступ к состоянию загрузки");
  state.finish_download(1);
  EXPECT_EQ(state.begin_download().error().message(),
            "Не удалось получить доступ к состоянию загрузки");
  // The log lock is a lock of its own and still works.
  EXPECT_TRUE(state.start_download_log(1, "u").has_value());
}

TEST_F(AppStateTest, AnUnusableLogLockRefusesTheHeaderAndDropsLines) {
  state.append_log_line("before");
  fail_while_holding(state.inner->log_lock);

  EXPECT_EQ(state.start_download_log(1, "u").error().message(), "Не удалось подготовить лог");
  state.append_log_line("after");
  EXPECT_EQ(read_file(own / kLogName), "before\n");
  EXPECT_TRUE(state.begin_download().has_value());
}

TEST_F(AppStateTest, LinesFromManyThreadsArriveWholeAndNoneIsLost) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) {
        state.append_log_line(
            fmt::format("[stdout] writer {} line {} {}", t, i, std::string(300, 'x')));
      }
    });
  }
  for (auto& w : writers) w.join();

  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      expected.insert(fmt::format("[stdout] writer {} line {} {}", t, i, std::string(300, 'x')));
    }
  }
  std::set<std::string> seen;
  std::size_t count = 0;
  const std::string text = read_file(own / kLogName);
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    seen.insert(text.substr(start, end - start));
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, expected.size());
  EXPECT_EQ(seen, expected);
}

TEST_F(AppStateTest, ConcurrentStartsGetConsecutiveIdsOneAtATime) {
  constexpr int kThreads = 4;
  constexpr int kAttempts = 200;
  std::mutex mutex;
  std::vector<std::uint64_t> ids;
  std::vector<std::thread> starters;
  for (int t = 0; t < kThreads; ++t) {
    starters.emplace_back([&] {
      for (int i = 0; i < kAttempts; ++i) {
        auto begun = state.begin_download();
        if (!begun) {
          EXPECT_EQ(begun.error().message(), "Загрузка уже выполняется");
          continue;
        }
        {
          std::lock_guard lock(mutex);
          ids.push_back(begun->id);
        }
        state.finish_download(begun->id);
      }
    });
  }
  for (auto& s : starters) s.join();

  std::sort(ids.begin(), ids.end());
  ASSERT_FALSE(ids.empty());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 1);
  EXPECT_EQ(state.inner->next_download_id.load(), ids.size());
}

}  // namespace
}  // namespace host
