#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace download {

// An operating-system error, or an error that carries its own message (such as invalid UTF-8 in
// the downloader's output).
class SystemError {
 public:
  static SystemError from_errno(int code) noexcept { return SystemError(code, {}); }
  static SystemError with_message(std::string message) {
    return SystemError(0, std::move(message));
  }
  static SystemError invalid_utf8() { return with_message("stream did not contain valid UTF-8"); }

  int code() const noexcept { return code_; }
  bool is_not_found() const noexcept { return message_.empty() && code_ == ENOENT_VALUE; }
  // "description (os error N)", or the error's own message.
  std::string text() const;

  friend bool operator==(const SystemError&, const SystemError&) = default;

 private:
  static constexpr int ENOENT_VALUE = 2;
  SystemError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  int code_;
  std::string message_;
};

namespace error {
struct EmptyUrl {};
struct DownloadDirUnavailable {};
struct CreateDownloadDir {
  std::filesystem::path path;
  SystemError cause;
};
struct Spawn {
  std::string program;
  SystemError cause;
};
struct MissingStdout {};
struct ReadOutput {
  SystemError cause;
};
struct Wait {
  SystemError cause;
};
struct ProcessFailed {
  std::int32_t code;
  std::optional<std::string> stderr_text;
  // The download folder, named by the reasons that are about it (a full disk, no right to write).
  std::filesystem::path folder = {};
};
struct PrepareBinary {
  SystemError cause;
};
struct UnsupportedPlatform {};
struct Cancelled {};
// The downloader ended as if it had succeeded, but no file of this download is in the folder and
// it gave no reason.
struct NothingSaved {
  std::filesystem::path folder;
};
// The server stopped sending: the downloaded bytes stopped growing for longer than the job waits.
struct Stalled {};
// The finished file could not be put into the download folder.
struct SaveFile {
  std::filesystem::path folder;
  SystemError cause;
};
// Another download of the same user is fetching the same link into the same folder.
struct AlreadyDownloading {
  std::filesystem::path folder;
};
}  // namespace error

// The closing sentence of an explained downloader failure in the window: the downloader's own lines
// are on its log screen.
inline constexpr std::string_view kDetailsInLogMenu = "Подробности доступны в меню «Лог».";

// Every way a download can fail. Its message is the only text the user sees of it.
class DownloadError {
 public:
  using Variant = std::variant<error::EmptyUrl, error::DownloadDirUnavailable,
                               error::CreateDownloadDir, error::Spawn, error::MissingStdout,
                               error::ReadOutput, error::Wait, error::ProcessFailed,
                               error::PrepareBinary, error::UnsupportedPlatform, error::Cancelled,
                               error::NothingSaved, error::Stalled, error::AlreadyDownloading,
                               error::SaveFile>;

  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  DownloadError(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT: implicit by design

  template <typename T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value_);
  }
  template <typename T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value_);
  }
  const Variant& value() const noexcept { return value_; }

  // `details_hint` closes an explained downloader failure; a front end without the log menu says
  // where it shows the downloader's lines instead.
  std::string message(std::string_view details_hint = kDetailsInLogMenu) const;

 private:
  Variant value_;
};

// Whether the text names the HTTP status the way the downloader words it ("HTTP Error 404", ...).
bool stderr_mentions_http_status(std::string_view text, std::uint16_t status);

}  // namespace download
