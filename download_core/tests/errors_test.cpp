#include "download/errors.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace download {
namespace {

std::string os_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

const std::string kGeneral1 = "yt-dlp завершился с кодом 1. Проверьте ссылку и доступность видео.";
const std::string kJsCheck =
    "YouTube не отдал видеоформаты, потому что yt-dlp не смог выполнить JavaScript-проверку. "
    "Установите Deno 2.3+ (рекомендуется) или Node.js 22+ и перезапустите приложение.";
const std::string k410 =
    "Сайт вернул HTTP 410 Gone на запрос yt-dlp. Это может означать удалённое видео, но если "
    "ссылка открывается и воспроизводится в браузере, сайт, вероятно, отклонил автоматизированный "
    "запрос.";
const std::string k404 =
    "Сервер вернул HTTP 404 Not Found: страница видео не найдена. Проверьте, что ссылка "
    "скопирована полностью и видео ещё существует.";
const std::string k403 =
    "Сервер отказал в доступе (HTTP 403). Обычно это означает, что нужны cookies, авторизация в "
    "браузере или другой сетевой маршрут.";
const std::string kUnsupported =
    "Текущий yt-dlp не поддерживает эту ссылку. Проверьте формат URL или обновите встроенный "
    "yt-dlp.";

std::string explained(const std::string& explanation, int code) {
  return fmt::format("{}\n\nКод yt-dlp: {}. Подробности доступны в меню «Лог».", explanation, code);
}

DownloadError failed(int code, std::optional<std::string> stderr_text,
                     std::filesystem::path folder = "/home/u/Downloads") {
  return error::ProcessFailed{code, std::move(stderr_text), std::move(folder)};
}

const std::string kStoppedBySystem =
    "yt-dlp был остановлен системой (завершён сигналом), и загрузка прервалась. Попробуйте "
    "скачать видео ещё раз.";

struct MessageCase {
  const char* name;
  DownloadError error;
  std::string message;
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class MessageTest : public testing::TestWithParam<MessageCase> {};

TEST_P(MessageTest, RendersTheUsersText) {
  EXPECT_EQ(GetParam().error.message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, MessageTest,
    testing::Values(
        MessageCase{"EmptyUrl", error::EmptyUrl{}, "Укажите ссылку на видео"},
        MessageCase{"SaveFileFullDisk", error::SaveFile{"/home/u/Downloads", SystemError::from_errno(ENOSPC)},
                    "Не хватает места на диске, чтобы сохранить видео в папку \"/home/u/Downloads\". "
                    "Освободите место и попробуйте снова."},
        MessageCase{"SaveFileNoRight", error::SaveFile{"/home/u/Downloads", SystemError::from_errno(EACCES)},
                    "Нет прав на запись в папку \"/home/u/Downloads\". Проверьте права доступа к этой "
                    "папке."},
        MessageCase{"SaveFileOther", error::SaveFile{"/home/u/Downloads", SystemError::from_errno(EIO)},
                    "Не удалось сохранить видео в папку \"/home/u/Downloads\": " + os_text(EIO)},
        MessageCase{"DirUnavailable", error::DownloadDirUnavailable{},
                    "Не удалось определить папку загрузок пользователя"},
        MessageCase{"CreateDir",
                    error::CreateDownloadDir{"/home/u/Downloads",
                                             SystemError::from_errno(EACCES)},
                    "Не удалось создать папку для загрузки \"/home/u/Downloads\": " +
                        os_text(EACCES)},
        MessageCase{"CreateDirNotUtf8",
                    error::CreateDownloadDir{"/tmp/a\xff" "b", SystemError::from_errno(ENOTDIR)},
                    "Не удалось создать папку для загрузки \"/tmp/a\xEF\xBF\xBD" "b\": " +
                        os_text(ENOTDIR)},
        MessageCase{"SpawnNotFound",
                    error::Spawn{"/tmp/kadr-yt-dlp", SystemError::from_errno(ENOENT)},
                    "Не удалось запустить yt-dlp (исполняемый файл \"/tmp/kadr-yt-dlp\" не "
                    "найден).\nУстановите yt-dlp или укажите корректный путь к бинарнику."},
        MessageCase{"SpawnOther", error::Spawn{"/tmp/kadr-yt-dlp", SystemError::from_errno(EACCES)},
                    "Не удалось запустить yt-dlp: " + os_text(EACCES)},
        MessageCase{"MissingStdout", error::MissingStdout{},
                    "Не удалось получить вывод yt-dlp (stdout). Попробуйте перезапустить "
                    "приложение."},
        MessageCase{"ReadOutputUtf8", error::ReadOutput{SystemError::invalid_utf8()},
                    "Ошибка при чтении вывода yt-dlp: stream did not contain valid UTF-8"},
        MessageCase{"ReadOutputOs", error::ReadOutput{SystemError::from_errno(EIO)},
                    "Ошибка при чтении вывода yt-dlp: " + os_text(EIO)},
        MessageCase{"Wait", error::Wait{SystemError::from_errno(ECHILD)},
                    "Ошибка при ожидании завершения yt-dlp: " + os_text(ECHILD)},
        MessageCase{"PrepareBinary", error::PrepareBinary{SystemError::from_errno(EROFS)},
                    "Не удалось подготовить встроенный yt-dlp: " + os_text(EROFS)},
        MessageCase{"Unsupported", error::UnsupportedPlatform{},
                    "Встроенный yt-dlp не доступен для данной платформы."},
        MessageCase{"Cancelled", error::Cancelled{}, "Загрузка отменена"},
        // The downloader's failures.
        MessageCase{"NoStderr", failed(1, std::nullopt), kGeneral1},
        // Ended by a signal: nothing about the link, which was not at fault.
        MessageCase{"SignalNoStderr", failed(-1, std::nullopt), kStoppedBySystem},
        MessageCase{"SignalWithStderr", failed(-1, "WARNING: slow\n"),
                    kStoppedBySystem + "\n\nПодробности yt-dlp:\nWARNING: slow"},
        // Reasons of the user's own machine name the folder and keep the downloader's line.
        MessageCase{"DiskFull", failed(101, "ERROR: unable to write data: [Errno 28] No space left "
                                            "on device"),
                    "Не хватает места на диске, чтобы сохранить видео в папку "
                    "\"/home/u/Downloads\". Освободите место и попробуйте снова.\n\n"
                    "Подробности yt-dlp:\nERROR: unable to write data: [Errno 28] No space left "
                    "on device"},
        MessageCase{"FolderNotWritable",
                    failed(101, "ERROR: unable to open for writing: [Errno 13] Permission denied: "
                                "'/home/u/Downloads/clip.mp4.part'"),
                    "Нет прав на запись в папку \"/home/u/Downloads\". Проверьте права доступа "
                    "к этой папке.\n\nПодробности yt-dlp:\nERROR: unable to open for writing: "
                    "[Errno 13] Permission denied: '/home/u/Downloads/clip.mp4.part'"},
        // The downloader prints a folder that is not UTF-8 without the bytes it cannot show.
        MessageCase{"FolderNotWritableNotUtf8",
                    failed(1, "ERROR: [Errno 13] Permission denied: '/home/a b/D/x.part'",
                           "/home/a\xff\xfe b/D"),
                    "Нет прав на запись в папку \"/home/a\uFFFD\uFFFD b/D\". Проверьте права "
                    "доступа к этой папке.\n\nПодробности yt-dlp:\nERROR: [Errno 13] Permission "
                    "denied: '/home/a b/D/x.part'"},
        // Permission denied elsewhere (a browser's cookie store) is not about the folder.
        MessageCase{"PermissionElsewhere",
                    failed(1, "ERROR: [Errno 13] Permission denied: '/home/u/.mozilla/cookies'"),
                    kGeneral1 + "\n\nПодробности yt-dlp:\nERROR: [Errno 13] Permission denied: "
                                "'/home/u/.mozilla/cookies'"},
        MessageCase{"SiteReasonFirst",
                    failed(1, "ERROR: HTTP Error 404: Not Found\nNo space left on device"),
                    explained(k404, 1)},
        MessageCase{"NothingSaved", error::NothingSaved{"/home/u/Downloads"},
                    "yt-dlp завершил работу, но ничего не сохранил в папку "
                    "\"/home/u/Downloads\". Возможно, по ссылке нет видео для загрузки."},
        MessageCase{"Stalled", error::Stalled{},
                    "Сервер перестал присылать данные, и загрузка остановлена. Попробуйте скачать "
                    "видео ещё раз позже."},
        MessageCase{"AlreadyDownloading", error::AlreadyDownloading{"/home/u/Downloads"},
                    "Это видео уже скачивается в папку \"/home/u/Downloads\" в другом окне "
                    "Кадрона или в kadron-cli. Дождитесь окончания той загрузки."},
        MessageCase{"WhiteSpaceOnly", failed(1, "  \n \t\n "), kGeneral1},
        MessageCase{"UnicodeWhiteSpaceOnly", failed(1, "\u00a0\u3000\n"), kGeneral1},
        MessageCase{"JsCheck",
                    failed(1, "WARNING: [youtube] abc: n challenge solving failed\n"
                              "ERROR: [youtube] abc: Only images are available for download"),
                    explained(kJsCheck, 1)},
        MessageCase{"JsCheckBeatsHttp",
                    failed(1, "HTTP Error 404\nn challenge solving failed\n"
                              "only images are available for download"),
                    explained(kJsCheck, 1)},
        MessageCase{"ChallengeAloneFallsThrough",
                    failed(1, "n challenge solving failed\nERROR: HTTP Error 403: Forbidden"),
                    explained(k403, 1)},
        MessageCase{"Http410", failed(1, "ERROR: unable to download: HTTP Error 410: Gone"),
                    explained(k410, 1)},
        MessageCase{"Http410BeatsOthers",
                    failed(1, "HTTP Error 403: Forbidden\nHTTP Error 404\nhttp error 410"),
                    explained(k410, 1)},
        MessageCase{"Http404", failed(2, "ERROR: HTTP Error 404: Not Found"), explained(k404, 2)},
        MessageCase{"Http404BeatsHttp403", failed(1, "HTTP Error 403\nHTTP Error 404"),
                    explained(k404, 1)},
        MessageCase{"Http403MixedCase", failed(1, "ERROR: hTtP eRrOr 403: Forbidden"),
                    explained(k403, 1)},
        MessageCase{"Http4031IsASubstring", failed(1, "HTTP Error 4031"), explained(k403, 1)},
        MessageCase{"HttpErrorPhrase", failed(1, "got HTTPError 404 from server"),
                    explained(k404, 1)},
        MessageCase{"StatusCodePhrase", failed(1, "bad status code 403"), explained(k403, 1)},
        MessageCase{"HttpStatusPhrase", failed(1, "HTTP status 410"), explained(k410, 1)},
        MessageCase{"UnsupportedUrl", failed(1, "ERROR: Unsupported URL: https://example.com/"),
                    explained(kUnsupported, 1)},
        MessageCase{"UnsupportedUrlUpper", failed(1, "UNSUPPORTED URL"),
                    explained(kUnsupported, 1)},
        MessageCase{"NothingMatches", failed(2, "\n  ERROR: Something Else\nsecond line  \n"),
                    "yt-dlp завершился с кодом 2. Проверьте ссылку и доступность видео."
                    "\n\nПодробности yt-dlp:\nERROR: Something Else\nsecond line"},
        MessageCase{"BareNumberIsNoStatus", failed(1, "error 404"),
                    kGeneral1 + "\n\nПодробности yt-dlp:\nerror 404"}),
    [](const testing::TestParamInfo<MessageCase>& p) { return std::string(p.param.name); });

TEST(HttpStatusTest, MatchesEachPhraseAndNoOtherStatus) {
  struct Case {
    std::string_view text;
    std::uint16_t status;
    bool expected;
  };
  const Case cases[] = {
      {"HTTP Error 404: Not Found", 404, true},
      {"xhttperror 404x", 404, true},
      {"HTTP STATUS 403", 403, true},
      {"Status Code 410 received", 410, true},
      {"HTTP Error 404", 403, false},
      {"HTTP Error  404", 404, false},
      {"HTTP-Error 404", 404, false},
      {"", 404, false},
      {"http error 4040", 404, true},
      {"http error 40", 404, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stderr_mentions_http_status(c.text, c.status), c.expected)
        << c.text << " / " << c.status;
  }
}

TEST(SystemErrorTest, NotFoundIsOnlyAnOsEnoent) {
  EXPECT_TRUE(SystemError::from_errno(ENOENT).is_not_found());
  EXPECT_FALSE(SystemError::from_errno(EACCES).is_not_found());
  EXPECT_FALSE(SystemError::invalid_utf8().is_not_found());
  EXPECT_EQ(SystemError::from_errno(ENOENT).text(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace download
