#pragma once

#include <string_view>

// Every text of the host that reaches the page, and every line it writes to the download log.
// Values shown as {} are filled in with fmt.
namespace host::texts {

// Command refusals: the messages of host::CommandError.
inline constexpr std::string_view kUrlInvalidCharacter = "Ссылка содержит недопустимый символ";
inline constexpr std::string_view kStateUnavailable =
    "Не удалось получить доступ к состоянию загрузки";
inline constexpr std::string_view kAlreadyRunning = "Загрузка уже выполняется";
inline constexpr std::string_view kLogUnavailable = "Не удалось подготовить лог";
inline constexpr std::string_view kLogNotCreated = "Не удалось создать лог: {}";
inline constexpr std::string_view kNoActiveDownload = "Нет активной загрузки";
inline constexpr std::string_view kWorkerNotStarted = "Не удалось запустить загрузку: {}";
inline constexpr std::string_view kPathMissing = "Путь к файлу не указан";
inline constexpr std::string_view kFileNotFound = "Файл не найден: {}";
inline constexpr std::string_view kFileManagerNotOpened =
    "Не удалось открыть файловый менеджер: {}";
inline constexpr std::string_view kFileManagerExitCode = "Файловый менеджер завершился с кодом {}";

// Fixed texts of the final payloads.
inline constexpr std::string_view kCompleted = "Загрузка завершена";
inline constexpr std::string_view kCancelled = "Отменено";
inline constexpr std::string_view kFailedTitle = "Ошибка при загрузке";

// The download log.
inline constexpr std::string_view kLogFileName = "Кадрон-developer.log";
inline constexpr std::string_view kLogHeader =
    "[backend] started download id={}\n[url] {}\n[hint] raw yt-dlp output will appear below\n\n";
inline constexpr std::string_view kLogAccepted = "[status] download command accepted";
inline constexpr std::string_view kLogBootstrap =
    "[bootstrap] using embedded yt-dlp (bundled at compile time)";
inline constexpr std::string_view kLogStatus = "[status] {}";
inline constexpr std::string_view kLogSuccess = "[result] success output={}";
inline constexpr std::string_view kLogCancelled = "[result] cancelled by user";
inline constexpr std::string_view kLogError = "[result] error {}";

}  // namespace host::texts
