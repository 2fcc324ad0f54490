/*
 * Maps a command failure's kind to its page text, built anew on each call from a fixed string, a
 * template filled with the stored detail, or the detail alone.
 */
#include "host/command_error.hpp"

#include <utility>

#include <fmt/format.h>

#include "download/errors.hpp"
#include "host/texts.hpp"

namespace host {

std::string CommandError::message() const {
  switch (kind_) {
    case CommandFailure::EmptyUrl:
      // The core's own text: the page and the job refuse a blank link with the same words.
      return download::DownloadError(download::error::EmptyUrl{}).message();
    case CommandFailure::UrlInvalidCharacter:
      return std::string(texts::kUrlInvalidCharacter);
    case CommandFailure::StateUnavailable:
      return std::string(texts::kStateUnavailable);
    case CommandFailure::AlreadyRunning:
      return std::string(texts::kAlreadyRunning);
    case CommandFailure::LogUnavailable:
      return std::string(texts::kLogUnavailable);
    case CommandFailure::LogNotCreated:
      return fmt::format(texts::kLogNotCreated, detail_);
    case CommandFailure::EventNotSent:
      return detail_;
    case CommandFailure::WorkerNotStarted:
      return fmt::format(texts::kWorkerNotStarted, detail_);
    case CommandFailure::NoActiveDownload:
      return std::string(texts::kNoActiveDownload);
    case CommandFailure::PathMissing:
      return std::string(texts::kPathMissing);
    // The detail is an argument, never the template, so braces in it stay literal: "/tmp/{a}.mp4"
    // gives "Файл не найден: /tmp/{a}.mp4".
    case CommandFailure::FileNotFound:
      return fmt::format(texts::kFileNotFound, detail_);
    // reveal_downloaded_file already puts the kFileManagerNotOpened wording into the detail when
    // its thread cannot start; formatting here would double that prefix.
    case CommandFailure::FileManagerFailed:
      return detail_;
  }
  // Reaching this is undefined behaviour, so a new CommandFailure needs its own returning case
  // above.
  std::unreachable();
}

}  // namespace host
