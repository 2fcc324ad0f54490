#include "page/page_model.hpp"

#include "text/link.hpp"

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "page_test_support.hpp"

namespace page {
namespace {

using namespace page::test;
using Commands = std::vector<std::string>;

// A model on a fake host, counting its change notices.
class PageModelTest : public testing::Test {
 protected:
  PageModelTest() {
    model.set_on_change([this] { ++notices; });
  }
  void emit(const std::string& json) { model.handle_event(kDownloadStateEvent, json); }
  void open_log_from_menu() { model.handle_event(kRouteLogEvent, "null"); }
  const PageState& state() const { return model.state(); }

  FakeHost host;
  PageModel model{host};
  int notices = 0;
};

TEST_F(PageModelTest, StartRefusesALinkOfSpacesWithoutSendingAnything) {
  model.on_url_change("   ");
  PageState expected = state();
  expected.error_message = "Укажите ссылку на видео";
  model.on_start();
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ(state(), expected);
}

TEST_F(PageModelTest, StartSendsTheTrimmedLinkKeepsTheTypedOneAndWaitsForTheHost) {
  model.on_url_change("  https://example.org/v \n");
  model.on_start();
  ASSERT_EQ(host.commands(), Commands{"start_download"});
  EXPECT_EQ(host.calls[0].argument, "https://example.org/v");
  EXPECT_EQ(state().url, "  https://example.org/v \n");
  EXPECT_FALSE(state().is_downloading);
  EXPECT_EQ(state().status_message, "Получение информации о видео...");
  emit(started(1, "/tmp/log-1"));
  EXPECT_TRUE(state().is_downloading);
  EXPECT_EQ(state().current_download_id, 1u);
  EXPECT_EQ(state().log_path, "/tmp/log-1");
}

enum class Order { StartedFirst, ReplyFirst, ReplyAtOnce };

void PrintTo(Order order, std::ostream* os) {
  *os << (order == Order::StartedFirst ? "started first"
          : order == Order::ReplyFirst ? "reply first"
                                       : "reply at once");
}

class StartOrder : public PageModelTest, public testing::WithParamInterface<Order> {};

TEST_P(StartOrder, GivesTheSameStateWhicheverComesFirst) {
  if (GetParam() == Order::ReplyAtOnce) host.answer_at_once = CommandResult{};
  model.on_url_change("u");
  model.on_start();
  if (GetParam() == Order::StartedFirst) emit(started(3));
  if (GetParam() != Order::ReplyAtOnce) host.succeed(0);
  if (GetParam() != Order::StartedFirst) emit(started(3));

  PageState expected;
  expected.url = "u";
  expected.is_downloading = true;
  expected.current_download_id = 3;
  expected.status_message = "Получение информации о видео...";
  expected.log_path = "/tmp/log";
  EXPECT_EQ(state(), expected);
}

INSTANTIATE_TEST_SUITE_P(Orders, StartOrder,
                         testing::Values(Order::StartedFirst, Order::ReplyFirst, Order::ReplyAtOnce));

class StartFailure : public PageModelTest, public testing::WithParamInterface<bool> {};

TEST_P(StartFailure, ShowsTheHostsTextAsTheErrorLine) {
  const bool at_once = GetParam();
  if (at_once) host.answer_at_once = std::unexpected(std::string("Загрузка уже выполняется"));
  model.on_url_change("u");
  model.on_start();
  if (!at_once) host.fail(0, "Загрузка уже выполняется");
  EXPECT_FALSE(state().is_downloading);
  EXPECT_EQ(state().status_message, "Ошибка при загрузке");
  EXPECT_EQ(state().error_message, "Загрузка уже выполняется");
  EXPECT_EQ(state().url, "u");
}

INSTANTIATE_TEST_SUITE_P(Replies, StartFailure, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? "answered_at_once" : "answered_later";
                         });

TEST_F(PageModelTest, TheHostsRefusalOfASecondStartLeavesTheFirstDownloadGoingOn) {
  model.on_url_change("u");
  model.on_start();
  model.on_start();  // pressed again before "started" came
  ASSERT_EQ(host.commands(), (Commands{"start_download", "start_download"}));
  emit(started(1));
  host.succeed(0);
  host.fail(1, "Загрузка уже выполняется");
  EXPECT_FALSE(state().is_downloading);
  EXPECT_EQ(state().status_message, "Ошибка при загрузке");
  EXPECT_EQ(state().error_message, "Загрузка уже выполняется");
  EXPECT_EQ(state().current_download_id, 1u);
  // The first download's payloads keep their effects, and its end ends it as usual.
  emit(status(1, "Загрузка…"));
  EXPECT_EQ(state().status_message, "Загрузка…");
  emit(completed(1, "/d/v.mp4"));
  EXPECT_EQ(state().downloaded_file_path, "/d/v.mp4");
  EXPECT_EQ(state().error_message, std::nullopt);
  EXPECT_EQ(state().current_download_id, std::nullopt);
}

TEST_F(PageModelTest, StartDoesNothingWhileADownloadRunsWhateverTheLink) {
  model.on_url_change("https://example.org/v");
  model.on_start();
  emit(started(1));
  emit(log(1, "x"));
  for (const char* url : {"https://example.org/other", "   "}) {
    model.on_url_change(url);
    model.on_start();
  }
  EXPECT_EQ(host.commands(), Commands{"start_download"});
  EXPECT_TRUE(state().is_downloading);
  EXPECT_EQ(state().error_message, std::nullopt);
  EXPECT_EQ(state().log_lines, lines_of({"[stdout] x"}));
}

// The last end, by the id and kind its final payload gave, stays through a new start and "Скачать
// другое видео", and a stale payload of another download does not touch it: whoever follows the
// page tells each end once by comparing ids. Catches an end told from the text of a log line, and
// an end missed when the next download started before a redraw.
TEST_F(PageModelTest, TheLastEndIsKeptByItsIdAndKind) {
  const auto run = [&](std::uint64_t id, const std::string& ending) {
    model.on_url_change("https://example.org/" + std::to_string(id));
    model.on_start();
    host.succeed(host.calls.size() - 1);
    emit(started(id));
    emit(completed(id - 1, "/d/stale.mp4"));  // another download's: dropped
    emit(ending);
  };
  EXPECT_EQ(state().last_end, std::nullopt);
  run(1, completed_without_file(1));
  EXPECT_EQ(state().last_end, (DownloadEnd{1, EndKind::Completed}));
  model.on_download_another();
  run(2, failed(2, "ERROR: x"));
  EXPECT_EQ(state().last_end, (DownloadEnd{2, EndKind::Failed}));
  run(3, cancelled(3));
  EXPECT_EQ(state().last_end, (DownloadEnd{3, EndKind::Cancelled}));
  // A start does not clear it, and a failure written as a result line does not fool it.
  model.on_url_change("https://example.org/4");
  model.on_start();
  host.succeed(host.calls.size() - 1);
  emit(started(4));
  emit(log(4, "[result] Загрузка завершена"));
  EXPECT_EQ(state().last_end, (DownloadEnd{3, EndKind::Cancelled}));
}

// A link given from outside starts at once from whatever shows, and is refused while a download
// runs or is being started, changing nothing. Catches: a running download replaced or its screen
// reset, a second start asked of the host, a link left waiting in the field.
TEST_F(PageModelTest, ALinkFromOutsideStartsAtOnceUnlessADownloadRunsOrStarts) {
  using Outside = PageModel::OutsideLink;
  // From a finished download, with the log open.
  model.on_url_change("https://example.org/1");
  model.on_start();
  host.succeed(0);
  emit(started(1));
  emit(completed(1, "/d/1.mp4"));
  open_log_from_menu();
  ASSERT_EQ(model.on_link_from_outside("https://example.org/2"), Outside::Started);
  EXPECT_EQ(state().screen, Screen::Download);
  EXPECT_EQ(state().url, "https://example.org/2");
  EXPECT_EQ(state().downloaded_file_path, std::nullopt);
  ASSERT_EQ(host.commands(), (Commands{"start_download", "start_download"}));
  EXPECT_EQ(host.calls[1].argument, "https://example.org/2");

  // Being started (no answer yet), then running: refused, nothing changes.
  const PageState starting = state();
  EXPECT_EQ(model.on_link_from_outside("https://example.org/3"), Outside::Busy);
  EXPECT_EQ(state(), starting);
  host.succeed(1);
  EXPECT_EQ(model.on_link_from_outside("https://example.org/3"), Outside::Busy);
  emit(started(2));
  const PageState running = state();
  EXPECT_EQ(model.on_link_from_outside("https://example.org/3"), Outside::Busy);
  EXPECT_EQ(state(), running);
  EXPECT_EQ(host.commands().size(), 2u);

  // After a failed start, and after the end of a download, it is taken again.
  emit(failed(2, "нет сети"));
  ASSERT_EQ(model.on_link_from_outside("https://example.org/4"), Outside::Started);
  host.fail(2, "Загрузка уже выполняется");
  EXPECT_EQ(model.on_link_from_outside("https://example.org/5"), Outside::Started);
  EXPECT_EQ(host.commands().size(), 4u);
}

// The longest link is 64 KiB of UTF-8: one byte more, typed, set or given, is refused with the
// reason and the link before it stays. Catches: a link the downloader could not be started with
// (over its 128 KiB argument limit) taken into the field or started, a refusal without a word, and
// a limit counted in characters (a Cyrillic letter is two bytes).
TEST_F(PageModelTest, ALinkOver64KiBIsRefusedWithItsReason) {
  using Outside = PageModel::OutsideLink;
  const std::string base = "https://example.org/";
  const std::string longest = base + std::string(text::kMaxLinkBytes - base.size(), 'a');
  const auto cyrillic = [](int letters) {
    std::string text;
    for (int i = 0; i < letters; ++i) text += "я";
    return text;
  };
  struct Case {
    const char* what;
    std::string link;
    bool taken;
  };
  const Case cases[] = {
      {"64 KiB", longest, true},
      {"a byte more", longest + "a", false},
      {"megabytes", base + std::string(4 << 20, 'a'), false},
      {"40,000 Cyrillic letters: fewer letters than 64 KiB, more bytes", base + cyrillic(40'000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model.on_download_another();
    model.on_url_change("https://example.org/typed");
    const std::size_t calls = host.calls.size();
    model.on_url_change(c.link);
    if (c.taken) {
      EXPECT_EQ(state().url, c.link);
      EXPECT_EQ(state().error_message, std::nullopt);
    } else {
      EXPECT_EQ(state().url, "https://example.org/typed") << "the link before stays";
      EXPECT_EQ(state().error_message, "Ссылка слишком длинная: больше 64 КБ");
      // Given from outside: refused the same way, nothing started.
      model.on_download_another();
      EXPECT_EQ(model.on_link_from_outside(c.link), Outside::TooLong);
      EXPECT_EQ(state().error_message, "Ссылка слишком длинная: больше 64 КБ");
      EXPECT_EQ(host.calls.size(), calls);
    }
  }
}

TEST_F(PageModelTest, AFailedCancelSetsOnlyTheErrorWhichTheFinalPayloadClears) {
  emit(started(5));
  PageState expected = state();
  expected.error_message = "Нет активной загрузки";
  model.on_cancel();
  ASSERT_EQ(host.commands(), Commands{"cancel_download"});
  host.fail(0, "Нет активной загрузки");
  EXPECT_EQ(state(), expected);
  emit(cancelled(5));
  EXPECT_FALSE(state().is_downloading);
  EXPECT_EQ(state().status_message, "Отменено");
  EXPECT_EQ(state().error_message, std::nullopt);
}

TEST_F(PageModelTest, ASuccessfulCancelChangesNothingUntilThePayload) {
  emit(started(5));
  const PageState before = state();
  const auto revision = model.revision();
  const int seen = notices;
  model.on_cancel();
  host.succeed(0);
  EXPECT_EQ(state(), before);
  EXPECT_EQ(model.revision(), revision);
  EXPECT_EQ(notices, seen);
}

class Reveal : public PageModelTest, public testing::WithParamInterface<bool> {};

TEST_P(Reveal, AsksTheHostAndKeepsItsFailure) {
  const bool log_file = GetParam();
  emit(started(2));
  emit(completed(2, "/d/очень длинное имя.mp4"));
  if (log_file) {
    model.on_reveal_log_file("/tmp/log");
  } else {
    model.on_reveal_file("/d/очень длинное имя.mp4");
  }
  ASSERT_EQ(host.commands(), Commands{"reveal_downloaded_file"});
  EXPECT_EQ(host.calls[0].argument, log_file ? "/tmp/log" : "/d/очень длинное имя.mp4");
  host.fail(0, "Файл не найден: /d/очень длинное имя.mp4");
  EXPECT_EQ(state().error_message, "Файл не найден: /d/очень длинное имя.mp4");
  EXPECT_EQ(state().downloaded_file_path, "/d/очень длинное имя.mp4");
}

INSTANTIATE_TEST_SUITE_P(Files, Reveal, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? "log_file" : "saved_file";
                         });

TEST_F(PageModelTest, DownloadAnotherClearsTheScreenForTheNextLink) {
  model.on_url_change("u");
  model.on_start();
  emit(started(2));
  emit(completed(2, "/d/v.mp4"));
  open_log_from_menu();
  model.on_download_another();
  PageState fresh;
  fresh.screen = Screen::Log;
  fresh.last_end = DownloadEnd{2, EndKind::Completed};  // kept, for what follows the page
  EXPECT_EQ(state(), fresh);
  // A late failure of that start is still shown, on the state as it is by then.
  host.fail(0, "мост закрыт");
  EXPECT_EQ(state().error_message, "мост закрыт");
}

TEST_F(PageModelTest, EnterInTheLinkFieldStartsOnlyWhenTheButtonCould) {
  model.on_url_change(" ");
  model.on_link_entered();
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ(state().error_message, std::nullopt);  // the button is disabled: no error line

  model.on_url_change("https://x");
  model.on_link_entered();
  EXPECT_EQ(host.commands(), Commands{"start_download"});
  EXPECT_EQ(host.calls[0].argument, "https://x");
  emit(started(1));
  model.on_link_entered();  // never cancels
  EXPECT_EQ(host.commands(), Commands{"start_download"});
}

TEST_F(PageModelTest, TheLogOpensFromTheMenuAndClosesBackWithoutTouchingTheDownload) {
  EXPECT_EQ(model.screen(), Screen::Download);
  emit(started(4));
  emit(progress(4, 30, 20, 5000));
  PageState expected = state();
  model.handle_event(kRouteLogEvent, "not read at all");
  expected.screen = Screen::Log;
  EXPECT_EQ(state(), expected);
  emit(log(4, "more"));
  EXPECT_EQ(state().log_lines.line(state().log_lines.size() - 1), "[stdout] more");
  model.on_close_log();
  EXPECT_EQ(model.screen(), Screen::Download);
  EXPECT_TRUE(state().is_downloading);
  EXPECT_EQ(state().progress_percent, 30);
}

TEST_F(PageModelTest, OtherEventsAreIgnored) {
  const PageState before = state();
  model.handle_event("app://route/settings", "null");
  model.handle_event("download://other", started(1));
  EXPECT_EQ(state(), before);
  EXPECT_EQ(notices, 0);
}

TEST_F(PageModelTest, ParsedPayloadsAreTakenAsWell) {
  model.handle_download_payload(nlohmann::json::parse(started(9)));
  EXPECT_EQ(state().current_download_id, 9u);
}

TEST_F(PageModelTest, NoticesComeForChangesOnly) {
  model.on_url_change("u");
  EXPECT_EQ(notices, 1);
  model.on_url_change("u");  // the field reporting back what it was given
  model.on_close_log();      // already on the download screen
  emit("not json");
  EXPECT_EQ(notices, 1);
  emit(started(1));
  emit(progress(2, 50, 1, 1));  // another download's
  emit(status(1, "Загрузка…"));
  emit(status(1, "Загрузка…"));  // the same line again
  EXPECT_EQ(notices, 3);
  const auto revision = model.revision();
  const std::vector<std::string> batch = {log(1, "a"), log(9, "stale"), log(1, "b"), progress(1, 5, 1, 1)};
  model.handle_download_payloads(batch);
  EXPECT_EQ(notices, 4);
  EXPECT_GT(model.revision(), revision);
  EXPECT_EQ(state().log_lines, lines_of({"[stdout] a", "[stdout] b"}));
  EXPECT_EQ(state().progress_percent, 5);
}

TEST_F(PageModelTest, AListenerMayChangeTheModelAndIsToldOnceMoreAfterwards) {
  std::vector<std::string> seen;
  model.set_on_change([&] {
    seen.push_back(state().url);
    // A window whose refresh writes the field back, edited once by the user meanwhile.
    if (state().url == "typed") model.on_url_change("typed, then edited");
    model.on_url_change(state().url);
  });
  model.on_url_change("typed");
  EXPECT_EQ(seen, (std::vector<std::string>{"typed", "typed, then edited"}));
}

TEST(ModelLifetime, ARepliesAfterTheModelIsGoneDoNothing) {
  FakeHost host;
  {
    PageModel model(host);
    model.on_url_change("u");
    model.on_start();
    model.on_cancel();
  }
  host.fail(0, "поздно");
  host.fail(1, "поздно");
  EXPECT_EQ(host.calls.size(), 2u);
}

// The view that the window keeps of the log: appends only lines it has not drawn.
struct LogView {
  std::uint64_t generation = 0;
  std::size_t drawn = 0;
  std::string text;
  void refresh(const LogLines& log) {
    if (log.generation() != generation) {
      generation = log.generation();
      text.clear();
      drawn = 0;
    }
    if (log.size() == drawn) return;
    if (drawn > 0) text.push_back('\n');
    text.append(log.text_from(drawn));
    drawn = log.size();
  }
};

TEST_F(PageModelTest, ABurstOfAHundredThousandLinesReachesAViewThatAppendsOnlyNewLines) {
  constexpr int kLines = 100'000;
  LogView view;
  model.set_on_change([&] {
    ++notices;
    view.refresh(state().log_lines);
  });
  model.on_url_change("u");
  model.on_start();
  emit(started(1));
  for (int i = 0; i < kLines; ++i) emit(log(1, fmt::format("line {}", i)));
  // Some arrive in batches, as a window that gathers queued payloads would hand them over.
  std::vector<std::string> batch;
  for (int i = kLines; i < kLines + 1000; ++i) batch.push_back(log(1, fmt::format("line {}", i)));
  model.handle_download_payloads(batch);

  ASSERT_EQ(state().log_lines.size(), static_cast<std::size_t>(kLines + 1000));
  EXPECT_EQ(state().log_lines.line(kLines - 1), fmt::format("[stdout] line {}", kLines - 1));
  EXPECT_EQ(view.text, state().log_lines.text());
  EXPECT_EQ(notices, 2 + 1 + kLines + 1);  // link, prepare, started, every line, the batch
  // A new start empties the view's log through a new generation.
  emit(completed(1, "/d/v.mp4"));
  model.on_download_another();
  EXPECT_EQ(view.text, "");
  EXPECT_EQ(view.drawn, 0u);
}

}  // namespace
}  // namespace page
