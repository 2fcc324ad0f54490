/*
 * Turns download errors into the Russian messages for the user. DownloadError::message visits the
 * stored error with MessageOf, and the overload for its type writes the text. A failed yt-dlp run
 * takes the longest way: a signal is told first, then the rules for known site answers, then
 * reasons on this computer, and last a general message with the exit code. SystemError::text
 * supplies the operating system's words wherever a message carries a cause. Nothing here changes
 * shared state, so the result depends on the error and the hint passed in.
 */
#include "download/errors.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "download/text.hpp"

namespace download {
namespace {

// Used through fmt::runtime, so the compiler does not check its placeholder: it must keep exactly
// one for the exit code, since a second would throw when the message is built.
constexpr std::string_view kGeneralFailure =
    "yt-dlp завершился с кодом {}. Проверьте ссылку и доступность видео.";

// The lambdas in the table capture nothing, so they convert to plain function pointers and the
// table can be constexpr. Each gets the stderr twice, lowered for phrases and as printed.
struct Explanation {
  bool (*matches)(std::string_view lowered, std::string_view details);
  std::string_view text;
};

// First matching rule wins; the order is part of the behaviour.
constexpr Explanation kExplanations[] = {
    {[](std::string_view lowered, std::string_view) {
       // Both phrases are required; with only one of them the search goes on to the later rules.
       // They are written in lower case because they are looked for in lowered text.
       return lowered.find("n challenge solving failed") != std::string_view::npos &&
              lowered.find("only images are available for download") != std::string_view::npos;
     },
     "YouTube не отдал видеоформаты, потому что yt-dlp не смог выполнить JavaScript-проверку. "
     "Установите Deno 2.3+ (рекомендуется) или Node.js 22+ и перезапустите приложение."},
    {[](std::string_view, std::string_view details) {
       // The HTTP rules pass the text as printed because the helper lowers it itself. Stderr that
       // mentions both 410 and 403 gets this explanation, as this rule stands earlier.
       return stderr_mentions_http_status(details, 410);
     },
     "Сайт вернул HTTP 410 Gone на запрос yt-dlp. Это может означать удалённое видео, но если "
     "ссылка открывается и воспроизводится в браузере, сайт, вероятно, отклонил "
     "автоматизированный запрос."},
    {[](std::string_view, std::string_view details) {
       return stderr_mentions_http_status(details, 404);
     },
     "Сервер вернул HTTP 404 Not Found: страница видео не найдена. Проверьте, что ссылка "
     "скопирована полностью и видео ещё существует."},
    {[](std::string_view, std::string_view details) {
       return stderr_mentions_http_status(details, 403);
     },
     "Сервер отказал в доступе (HTTP 403). Обычно это означает, что нужны cookies, авторизация в "
     "браузере или другой сетевой маршрут."},
    {[](std::string_view lowered, std::string_view) {
       return lowered.find("unsupported url") != std::string_view::npos;
     },
     "Текущий yt-dlp не поддерживает эту ссылку. Проверьте формат URL или обновите встроенный "
     "yt-dlp."},
};

// Starts with an empty line because it is appended to a message that is already complete.
constexpr std::string_view kDetails = "\n\nПодробности yt-dlp:\n{}";

// Whether the text names the folder in any form the downloader may print it in.
bool mentions_folder(std::string_view details, const std::filesystem::path& folder) {
  // An empty string is found in any text, so an empty folder is turned away before the search.
  if (folder.empty()) return false;
  for (const std::string& form : printed_forms(folder)) {
    // Compared byte for byte with the text as printed, not the lowered one, so letter case in the
    // folder's name counts.
    if (details.find(form) != std::string_view::npos) return true;
  }
  return false;
}

// Reasons the user can act on, after the site's own; each keeps the downloader's words below it.
std::optional<std::string> local_reason(const error::ProcessFailed& failed,
                                        std::string_view lowered, std::string_view details) {
  // Either the system's phrase or its error number is enough, and the folder need not be
  // mentioned.
  if (lowered.find("no space left on device") != std::string_view::npos ||
      lowered.find("[errno 28]") != std::string_view::npos) {
    return fmt::format(
        "Не хватает места на диске, чтобы сохранить видео в папку \"{}\". Освободите место и "
        "попробуйте снова.",
        path_display(failed.folder));
  }
  // The refusal may concern some other file, so the folder is blamed only when the stderr names
  // it; otherwise the general message is used.
  if ((lowered.find("permission denied") != std::string_view::npos ||
       lowered.find("[errno 13]") != std::string_view::npos) &&
      mentions_folder(details, failed.folder)) {
    return fmt::format(
        "Нет прав на запись в папку \"{}\". Проверьте права доступа к этой папке.",
        path_display(failed.folder));
  }
  return std::nullopt;
}

std::string process_failed_message(const error::ProcessFailed& failed,
                                   std::string_view details_hint) {
  // Absent stderr and stderr of white space alone both become an empty view. Otherwise the view
  // points into `failed`, which must outlive it.
  const std::string_view details =
      failed.stderr_text ? text::trim_white_space(*failed.stderr_text) : std::string_view{};
  // Checked before the rules, so that an HTTP status printed before the signal is not given as the
  // cause.
  if (failed.code == -1) {
    // Ended by a signal: nothing about the link, and the downloader's words when it had any.
    std::string message =
        "yt-dlp был остановлен системой (завершён сигналом), и загрузка прервалась. Попробуйте "
        "скачать видео ещё раз.";
    if (!details.empty()) message += fmt::format(kDetails, details);
    return message;
  }
  // Leaves early so that no details heading appears with nothing under it.
  if (details.empty()) return fmt::format(fmt::runtime(kGeneralFailure), failed.code);

  const std::string lowered = text::lower_ascii(details);
  for (const auto& rule : kExplanations) {
    if (rule.matches(lowered, details)) {
      // Here the hint stands in place of the raw stderr: code 1 gives the explanation, an empty
      // line, then the code and the hint.
      return fmt::format("{}\n\nКод yt-dlp: {}. {}", rule.text, failed.code, details_hint);
    }
  }
  if (auto reason = local_reason(failed, lowered, details)) {
    // The reason already holds a folder name, which may contain braces, so it is joined on and
    // never used as a format string.
    return *reason + fmt::format(kDetails, details);
  }
  return fmt::format(fmt::runtime(kGeneralFailure), failed.code) + fmt::format(kDetails, details);
}

// std::visit needs a call that fits every alternative, so a new error type needs its own overload
// here to compile. Only ProcessFailed reads the hint.
struct MessageOf {
  std::string_view details_hint;

  std::string operator()(const error::EmptyUrl&) const { return "Укажите ссылку на видео"; }
  std::string operator()(const error::DownloadDirUnavailable&) const {
    return "Не удалось определить папку загрузок пользователя";
  }
  std::string operator()(const error::CreateDownloadDir& e) const {
    return fmt::format("Не удалось создать папку для загрузки \"{}\": {}", path_display(e.path),
                       e.cause.text());
  }
  std::string operator()(const error::Spawn& e) const {
    if (e.cause.is_not_found()) {
      return fmt::format(
          "Не удалось запустить yt-dlp (исполняемый файл \"{}\" не найден).\n"
          "Установите yt-dlp или укажите корректный путь к бинарнику.",
          e.program);
    }
    return fmt::format("Не удалось запустить yt-dlp: {}", e.cause.text());
  }
  std::string operator()(const error::MissingStdout&) const {
    return "Не удалось получить вывод yt-dlp (stdout). Попробуйте перезапустить приложение.";
  }
  std::string operator()(const error::ReadOutput& e) const {
    return fmt::format("Ошибка при чтении вывода yt-dlp: {}", e.cause.text());
  }
  std::string operator()(const error::Wait& e) const {
    return fmt::format("Ошибка при ожидании завершения yt-dlp: {}", e.cause.text());
  }
  std::string operator()(const error::ProcessFailed& e) const {
    return process_failed_message(e, details_hint);
  }
  std::string operator()(const error::PrepareBinary& e) const {
    return fmt::format("Не удалось подготовить встроенный yt-dlp: {}", e.cause.text());
  }
  std::string operator()(const error::UnsupportedPlatform&) const {
    return "Встроенный yt-dlp не доступен для данной платформы.";
  }
  std::string operator()(const error::Cancelled&) const { return "Загрузка отменена"; }
  std::string operator()(const error::NothingSaved& e) const {
    return fmt::format(
        "yt-dlp завершил работу, но ничего не сохранил в папку \"{}\". Возможно, по ссылке нет "
        "видео для загрузки.",
        path_display(e.folder));
  }
  std::string operator()(const error::Stalled&) const {
    return "Сервер перестал присылать данные, и загрузка остановлена. Попробуйте скачать видео "
           "ещё раз позже.";
  }
  std::string operator()(const error::SaveFile& e) const {
    if (e.cause.code() == ENOSPC) {
      return fmt::format(
          "Не хватает места на диске, чтобы сохранить видео в папку \"{}\". Освободите место и "
          "попробуйте снова.",
          path_display(e.folder));
    }
    // A file system mounted read-only (EROFS) is told as missing rights too.
    if (e.cause.code() == EACCES || e.cause.code() == EPERM || e.cause.code() == EROFS) {
      return fmt::format("Нет прав на запись в папку \"{}\". Проверьте права доступа к этой папке.",
                         path_display(e.folder));
    }
    return fmt::format("Не удалось сохранить видео в папку \"{}\": {}", path_display(e.folder),
                       e.cause.text());
  }
  std::string operator()(const error::AlreadyDownloading& e) const {
    return fmt::format(
        "Это видео уже скачивается в папку \"{}\" в другом окне Кадрона или в kadron-cli. "
        "Дождитесь окончания той загрузки.",
        path_display(e.folder));
  }
};

}  // namespace

namespace {

// strerror_r comes in two flavours, told apart by what it returns: the GNU one gives the text
// (which may not be in the buffer), the XSI one (macOS, libc++ builds with _GNU_SOURCE off) fills
// the buffer and gives a status. Overloads keep the branch not taken out of the compile.
[[maybe_unused]] const char* description_from(char* result, const char*) { return result; }
[[maybe_unused]] const char* description_from(int, const char* buffer) { return buffer; }

}  // namespace

// A message given in words wins over the code. Otherwise code 2 reads "No such file or directory
// (os error 2)" on Linux.
std::string SystemError::text() const {
  if (!message_.empty()) return message_;
  // Zeroed so that the text is still terminated if strerror_r writes nothing; strerror_r also
  // avoids the shared buffer strerror may use.
  char buffer[256] = {};
  const char* description = description_from(strerror_r(code_, buffer, sizeof buffer), buffer);
  return fmt::format("{} (os error {})", description, code_);
}

std::string DownloadError::message(std::string_view details_hint) const {
  return std::visit(MessageOf{details_hint}, value_);
}

bool stderr_mentions_http_status(std::string_view text, std::uint16_t status) {
  const std::string lowered = text::lower_ascii(text);
  // The number must follow one of these phrases: 404 is found in "HTTP Error 404: Not Found", but
  // not as bare digits in a link.
  for (const char* phrase : {"http error {}", "httperror {}", "http status {}", "status code {}"}) {
    const std::string needle = fmt::format(fmt::runtime(phrase), status);
    if (lowered.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace download
