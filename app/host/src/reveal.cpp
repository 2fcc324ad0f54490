#include "host/reveal.hpp"

#include <chrono>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "download/process.hpp"
#include "host/texts.hpp"

namespace host::reveal {
namespace {

// Starting the file manager through D-Bus activation may take a moment on a cold desktop.
constexpr std::chrono::milliseconds kShowItemsTimeLimit{10000};

// Runs a utility with our standard streams and waits for it to end; the reply of the reveal
// command.
std::expected<void, std::string> run_file_manager_utility(const std::string& program,
                                                          const std::vector<std::string>& args) {
  const download::SpawnOptions inherit_all{
      download::StdinMode::Inherit, download::OutputMode::Inherit, download::OutputMode::Inherit};
  auto child = download::Child::spawn(program, args, inherit_all);
  if (!child) {
    return std::unexpected(fmt::format(texts::kFileManagerNotOpened, child.error().text()));
  }
  const auto status = child->wait();
  if (!status) {
    return std::unexpected(fmt::format(texts::kFileManagerNotOpened, status.error().text()));
  }
  // A utility ended by a signal has no exit code; its signal number stands in its place.
  if (!status->succeeded()) {
    return std::unexpected(fmt::format(texts::kFileManagerExitCode, status->value));
  }
  return {};
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::expected<void, std::string> with_open(const std::filesystem::path& path) {
  // `open` would take a relative path that begins with "-" for an option; "./" keeps it a path.
  std::string argument = path.native();
  if (argument.starts_with('-')) argument.insert(0, "./");
  return run_file_manager_utility("open", {"-R", std::move(argument)});
}

std::expected<void, std::string> with_file_manager1(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) {
    return std::unexpected(fmt::format(texts::kFileManagerNotOpened,
                                       download::SystemError::from_errno(error.value()).text()));
  }

  // The URI is percent-encoded throughout, so it cannot end the quoted string of the GVariant text.
  const std::string items = fmt::format("['{}']", file_uri(absolute));
  const auto shown =
      download::run_captured("gdbus",
                             {"call", "--session", "--dest", "org.freedesktop.FileManager1",
                              "--object-path", "/org/freedesktop/FileManager1", "--method",
                              "org.freedesktop.FileManager1.ShowItems", items, ""},
                             kShowItemsTimeLimit);
  if (download::succeeded(shown)) return {};

  // No file manager service on the session bus (or no gdbus): open the folder that holds the entry.
  // xdg-open tells by its exit status whether it found a program for folders and that program
  // started, so it is waited for like `open`. Where it runs the file manager in the foreground, the
  // reply comes when that window closes; the caller's thread is not the window's.
  std::filesystem::path entry = absolute;
  if (!entry.has_filename()) entry = entry.parent_path();  // "dir/" names the folder itself
  return run_file_manager_utility("xdg-open", {entry.parent_path().native()});
}

std::string file_uri(const std::filesystem::path& absolute_path) {
  std::string uri = "file://";
  for (const char byte : absolute_path.native()) {
    const auto c = static_cast<unsigned char>(byte);
    if (is_unreserved(c) || c == '/') {
      uri.push_back(byte);
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  return uri;
}

}  // namespace host::reveal
