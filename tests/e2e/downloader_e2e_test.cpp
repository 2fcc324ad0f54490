// The real downloader, end to end: the embedded yt-dlp fetches from a local HTTP server.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "download/job.hpp"
#include "download/process.hpp"
#include "kadr_test/clean_environment.hpp"
#include "kadr_test/processes.hpp"

namespace download {
namespace {

using kadr_test::ScopedEnv;
using kadr_test::TempDir;
namespace fs = std::filesystem;

constexpr std::size_t kClipSize = 4 * 1024 * 1024;

class DownloaderE2eTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_dir_ = new TempDir();
    const fs::path port_file = *server_dir_ / "port";
    auto child = Child::spawn("python3",
                              {KADR_E2E_DIR "/loopback_server.py", "--port-file", port_file.native(),
                               "--size", std::to_string(kClipSize), "--rate",
                               std::to_string(1.5 * 1024 * 1024)},
                              {StdinMode::Empty, OutputMode::Discard, OutputMode::Inherit});
    ASSERT_TRUE(child.has_value()) << child.error().text();
    server_ = new Child(std::move(*child));
    port_ = kadr_test::wait_for_number(port_file);
    ASSERT_NE(port_, 0) << "the loopback server did not start";
  }

  static void TearDownTestSuite() {
    delete server_;  // kills and reaps it
    server_ = nullptr;
    delete server_dir_;
    server_dir_ = nullptr;
  }

  DownloaderE2eTest() {
    const fs::path plugin_dir =
        env_.home() / ".config/yt-dlp/plugins/kadr_loopback/yt_dlp_plugins/extractor";
    fs::create_directories(plugin_dir);
    fs::copy_file(KADR_E2E_DIR "/yt_dlp_plugin/kadr_loopback.py", plugin_dir / "kadr_loopback.py");
  }

  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}/{}", port_, path);
  }

  std::expected<fs::path, DownloadError> run(const std::string& link) {
    updates_.clear();
    return download_blocking_with_controller(
        link, controller_, [this](DownloadUpdate u) { updates_.push_back(std::move(u)); });
  }

  std::string joined_output() const {
    std::string text;
    for (const auto& u : updates_) {
      if (const auto* o = std::get_if<update::Output>(&u)) text += o->line.text + "\n";
    }
    return text;
  }

  static inline TempDir* server_dir_ = nullptr;
  static inline Child* server_ = nullptr;
  static inline int port_ = 0;

  kadr_test::CleanEnvironment env_;
  // yt-dlp finds the loopback plugin under the test HOME.
  ScopedEnv env_xdg_{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv env_runtime_{"KADR_JS_RUNTIME", "none"};
  DownloadController controller_ = DownloadController::create();
  std::vector<DownloadUpdate> updates_;
};

TEST_F(DownloaderE2eTest, TheFileLandsInDownloadsWithRisingProgress) {
  const auto result = run(url("clip.mp4"));
  ASSERT_TRUE(result.has_value()) << result.error().message() << "\n" << joined_output();
  EXPECT_EQ(*result, env_.home() / "Downloads/clip.mp4");
  EXPECT_EQ(fs::file_size(*result), kClipSize);

  std::vector<double> percents;
  for (const auto& u : updates_) {
    if (const auto* p = std::get_if<update::Progress>(&u)) percents.push_back(p->percent);
  }
  ASSERT_GE(percents.size(), 2u) << joined_output();
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_DOUBLE_EQ(percents.back(), 100.0);
  // yt-dlp stops at its download limit with 101, which is a success.
  EXPECT_THAT(updates_, testing::Contains(DownloadUpdate(update::Exited{101})));
  EXPECT_THAT(updates_, testing::Contains(DownloadUpdate(update::Status{status::kDownloading})));
}

TEST_F(DownloaderE2eTest, FailuresAreExplainedFromTheDownloadersOwnWords) {
  const std::string code_line = "\n\nКод yt-dlp: 1. Подробности доступны в меню «Лог».";
  struct Case {
    const char* path;
    std::string message;
  };
  const Case cases[] = {
      {"missing.mp4",
       "Сервер вернул HTTP 404 Not Found: страница видео не найдена. Проверьте, что ссылка "
       "скопирована полностью и видео ещё существует." + code_line},
      {"forbidden.mp4",
       "Сервер отказал в доступе (HTTP 403). Обычно это означает, что нужны cookies, авторизация "
       "в браузере или другой сетевой маршрут." + code_line},
      {"gone.mp4",
       "Сайт вернул HTTP 410 Gone на запрос yt-dlp. Это может означать удалённое видео, но если "
       "ссылка открывается и воспроизводится в браузере, сайт, вероятно, отклонил "
       "автоматизированный запрос." + code_line},
      {"page.html",
       "Текущий yt-dlp не поддерживает эту ссылку. Проверьте формат URL или обновите встроенный "
       "yt-dlp." + code_line},
  };
  for (const auto& c : cases) {
    const auto result = run(url(c.path));
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error().message(), c.message) << c.path << "\n" << joined_output();
    EXPECT_TRUE(fs::is_empty(env_.home() / "Downloads")) << c.path;
  }
}

}  // namespace
}  // namespace download
