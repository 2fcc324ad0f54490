#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "kadron/identity.hpp"
#include "text/link.hpp"

// Every text the two screens show, written once. The host's own texts (its status lines, its
// refusals) reach the page inside payloads and command replies and are shown as they come.
namespace page::texts {

namespace detail {
// The characters of two literals one after the other, with one terminating zero.
template <std::size_t A, std::size_t B>
consteval std::array<char, A + B - 1> join(const char (&a)[A], const char (&b)[B]) {
  std::array<char, A + B - 1> out{};
  for (std::size_t i = 0; i + 1 < A; ++i) out[i] = a[i];
  for (std::size_t i = 0; i < B; ++i) out[A - 1 + i] = b[i];
  return out;
}
inline constexpr auto kLogHeadingChars = join("Лог ", kadr::identity::kProductName);
}  // namespace detail

inline constexpr std::string_view kProductName = kadr::identity::kProductName;

// The download screen.
inline constexpr std::string_view kSubtitle = "Скачивание видео";
inline constexpr std::string_view kIdleStatus = "Вставьте ссылку, чтобы начать загрузку";
inline constexpr std::string_view kFetchingInfoStatus = "Получение информации о видео...";
inline constexpr std::string_view kStartFailedStatus = "Ошибка при загрузке";
inline constexpr std::string_view kEmptyLinkError = "Укажите ссылку на видео";
// A link over text::kMaxLinkBytes, typed, pasted, dropped or given.
inline constexpr std::string_view kLinkTooLongError = text::kLinkTooLongError;
inline constexpr std::string_view kLinkPlaceholder = "Укажите ссылку на видео";
inline constexpr std::string_view kStartButton = "Скачать";
inline constexpr std::string_view kCancelButton = "Отмена";
inline constexpr std::string_view kFinishing = "Завершение...";
inline constexpr std::string_view kRemainingPrefix = "Осталось: ";
inline constexpr std::string_view kSpeedPrefix = "Скорость: ";
inline constexpr std::string_view kUnknownSpeed = "—";
inline constexpr std::string_view kSavedLabel = "Загрузка завершена:";
inline constexpr std::string_view kDownloadAnotherButton = "Скачать другое видео";
// The progress bar has no visible label; this is its name for assistive technology.
inline constexpr std::string_view kProgressBarName = "Ход загрузки";

// Friendlier status lines for a few of the downloader's lines, shown until progress starts.
inline constexpr std::string_view kHintExtracting = "Подготавливаем запрос к видео...";
inline constexpr std::string_view kHintSlowWebpage =
    "Сайт отвечает медленно, получаем страницу видео...";
inline constexpr std::string_view kHintRetrying = "Сайт не ответил вовремя, повторяем запрос...";

// The log screen.
inline constexpr std::string_view kLogHeading{detail::kLogHeadingChars.data(),
                                              detail::kLogHeadingChars.size() - 1};
inline constexpr std::string_view kCloseLog = "Закрыть лог";
inline constexpr std::string_view kOpenLogFile = "Открыть файл лога";
inline constexpr std::string_view kCopyLog = "Скопировать лог";
inline constexpr std::string_view kEmptyLog = "Лог пока пуст";
// The log area has no visible label; this is its name for assistive technology.
inline constexpr std::string_view kLogAreaName = "Лог";

// Prefixes of the lines the page adds to the log itself.
inline constexpr std::string_view kResultLinePrefix = "[result] ";
inline constexpr std::string_view kErrorLinePrefix = "[error] ";

}  // namespace page::texts
