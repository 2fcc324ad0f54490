#include "download/errors.hpp"

#include <cstring>

#include <fmt/format.h>

#include "download/text.hpp"

namespace download {
namespace {

constexpr std::string_view kGeneralFailure =
    "yt-dlp завершился с кодом {}. Проверьте ссылку и доступность видео.";

struct Explanation {
  bool (*matches)(std::string_view lowered, std::string_view details);
  std::string_view text;
};

// First matching rule wins; the order is part of the behaviour.
constexpr Explanation kExplanations[] = {
    {[](std::string_view lowered, std::string_view) {
       return lowered.find("n challenge solving failed") != std::string_view::npos &&
              lowered.find("only images are available for download") != std::string_view::npos;
     },
     "YouTube не отдал видеоформаты, потому что yt-dlp не смог выполнить JavaScript-проверку. "
     "Установите Deno 2.3+ (рекомендуется) или Node.js 22+ и перезапустите приложение."},
    {[](std::string_view, std::string_view details) {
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

std::string process_failed_message(const error::ProcessFailed& failed,
                                   std::string_view details_hint) {
  const std::string_view details =
      failed.stderr_text ? trim_white_space(*failed.stderr_text) : std::string_view{};
  if (details.empty()) return fmt::format(fmt::runtime(kGeneralFailure), failed.code);

  const std::string lowered = lower_ascii(details);
  for (const auto& rule : kExplanations) {
    if (rule.matches(lowered, details)) {
      return fmt::format("{}\n\nКод yt-dlp: {}. {}", rule.text, failed.code, details_hint);
    }
  }
  return fmt::format(fmt::runtime(kGeneralFailure), failed.code) +
         fmt::format("\n\nПодробности yt-dlp:\n{}", details);
}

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
};

}  // namespace

std::string SystemError::text() const {
  if (!message_.empty()) return message_;
  char buffer[256] = {};
  // strerror_r comes in two flavours; both leave a usable description behind one of the pointers.
  const auto result = strerror_r(code_, buffer, sizeof buffer);
  const char* description = buffer;
  if constexpr (std::is_same_v<std::remove_cv_t<decltype(result)>, char*>) {
    description = result;
  }
  return fmt::format("{} (os error {})", description, code_);
}

std::string DownloadError::message(std::string_view details_hint) const {
  return std::visit(MessageOf{details_hint}, value_);
}

bool stderr_mentions_http_status(std::string_view text, std::uint16_t status) {
  const std::string lowered = lower_ascii(text);
  for (const char* phrase : {"http error {}", "httperror {}", "http status {}", "status code {}"}) {
    const std::string needle = fmt::format(fmt::runtime(phrase), status);
    if (lowered.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace download
