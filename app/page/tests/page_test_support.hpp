/*
 * Gives GoogleTest readable failure text for the page's state, builds sample states and JSON
 * messages, and stands in for the host. The PrintTo overloads sit in namespace page so that
 * GoogleTest finds them through the argument's type. FakeHost keeps each command's reply callback
 * beside the command in one list; a test issues commands, then answers them by index with succeed
 * or fail. With answer_at_once set, the reply runs inside the command itself and is not kept.
 */
#pragma once

// What the page model's tests share: readable states in failure messages, a page in the middle of
// a download, and a host whose replies the test releases one by one.

#include <cstdint>
#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "page/host.hpp"
#include "page/page_state.hpp"

namespace page {

inline void PrintTo(const LogLines& lines, std::ostream* out) {
  *out << "[";
  for (std::size_t i = 0; i < lines.size(); ++i) *out << (i ? ", " : "") << '"' << lines.line(i) << '"';
  *out << "]";
}

inline void PrintTo(const PageState& s, std::ostream* out) {
  // Quotes go around a present value only, so a missing one prints as none while a real text of
  // that word prints in quotes.
  const auto text = [](const std::optional<std::string>& v) {
    return v ? fmt::format("\"{}\"", *v) : std::string("none");
  };
  *out << fmt::format(
      "{{screen {}, url \"{}\", downloading {}, status \"{}\", error {}, percent {}, eta {}, "
      "speed {}, file {}, log path {}, id {}, log ",
      s.screen == Screen::Log ? "log" : "download", s.url, s.is_downloading, s.status_message,
      text(s.error_message), s.progress_percent, s.eta_seconds, s.speed_bytes,
      text(s.downloaded_file_path), text(s.log_path),
      s.current_download_id ? std::to_string(*s.current_download_id) : "none");
  PrintTo(s.log_lines, out);
  *out << "}";
}

namespace test {

inline LogLines lines_of(std::initializer_list<std::string_view> lines) {
  LogLines log;
  for (const auto line : lines) log.append(line);
  return log;
}

// A page in the middle of download 7, with something in every field.
inline PageState following7() {
  PageState s;
  s.url = " https://example.org/v ";
  s.is_downloading = true;
  s.status_message = "Загрузка…";
  s.error_message = "Старая ошибка";
  s.progress_percent = 42;
  s.eta_seconds = 12.5;
  s.speed_bytes = 2048;
  s.log_lines = lines_of({"[stdout] first"});
  s.log_path = "/tmp/Кадрон-developer.log";
  s.current_download_id = 7;
  return s;
}

// Payloads in the host's wire form.
inline std::string started(std::uint64_t id, std::string_view log_path = "/tmp/log") {
  // Doubled braces come out as single ones. The path goes in unescaped, as do the texts in the
  // helpers below, so a quote or backslash in an argument must already be in JSON form. started(7)
  // gives {"type":"started","id":7,"logPath":"/tmp/log"}.
  return fmt::format(R"({{"type":"started","id":{},"logPath":"{}"}})", id, log_path);
}
inline std::string status(std::uint64_t id, std::string_view message) {
  return fmt::format(R"({{"type":"status","id":{},"message":"{}"}})", id, message);
}
// Needs finite numbers: a NaN or an infinity would be printed as a bare word, which is not JSON.
inline std::string progress(std::uint64_t id, double percent, double eta, double speed) {
  return fmt::format(
      R"({{"type":"progress","id":{},"percent":{},"etaSeconds":{},"speedBytes":{}}})", id,
      percent, eta, speed);
}
inline std::string log(std::uint64_t id, std::string_view line, std::string_view source = "stdout") {
  return fmt::format(R"({{"type":"log","id":{},"source":"{}","line":"{}"}})", id, source, line);
}
inline std::string completed(std::uint64_t id, std::string_view path) {
  return fmt::format(
      R"({{"type":"completed","id":{},"message":"Загрузка завершена","outputPath":"{}"}})", id,
      path);
}
// Separate from completed, which puts quotes around its path and so cannot write a bare null.
inline std::string completed_without_file(std::uint64_t id) {
  return fmt::format(
      R"({{"type":"completed","id":{},"message":"Загрузка завершена","outputPath":null}})", id);
}
inline std::string cancelled(std::uint64_t id) {
  return fmt::format(R"({{"type":"cancelled","id":{},"message":"Отменено"}})", id);
}
inline std::string failed(std::uint64_t id, std::string_view message) {
  return fmt::format(
      R"({{"type":"failed","id":{},"title":"Ошибка при загрузке","message":"{}"}})", id, message);
}

// Names parameterized cases after their `name` field.
struct ByName {
  // GoogleTest takes letters, digits and underscores in these names, and refuses an empty one or a
  // repeat within a suite.
  template <typename T>
  std::string operator()(const testing::TestParamInfo<T>& p) const {
    return std::string(p.param.name);
  }
};

// A host that records each command; the test answers them later, in any order.
class FakeHost final : public Host {
 public:
  struct Call {
    std::string command;
    std::string argument;
    // Empty in an entry that was answered at once; succeed and fail are for entries that still
    // hold one.
    CommandReply reply;
  };

  void start_download(std::string url, CommandReply reply) override {
    record("start_download", std::move(url), std::move(reply));
  }
  void cancel_download(CommandReply reply) override {
    record("cancel_download", "", std::move(reply));
  }
  void reveal_downloaded_file(std::string path, CommandReply reply) override {
    record("reveal_downloaded_file", std::move(path), std::move(reply));
  }

  [[nodiscard]] std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& call : calls) out.push_back(call.command);
    return out;
  }
  // An index past the recorded calls makes at() throw std::out_of_range. The reply stays in its
  // entry after it runs.
  void succeed(std::size_t index) { calls.at(index).reply(CommandResult{}); }
  void fail(std::size_t index, std::string text) {
    calls.at(index).reply(std::unexpected(std::move(text)));
  }

  std::vector<Call> calls;
  // When set, every command is answered with it before the call returns.
  std::optional<CommandResult> answer_at_once;

 private:
  void record(std::string command, std::string argument, CommandReply reply) {
    if (answer_at_once) {
      // Recorded before the reply runs, so a reply that looks at the list or issues another
      // command finds this one in place. The reply is called from the parameter, which a growing
      // list does not move.
      calls.push_back({std::move(command), std::move(argument), {}});
      reply(*answer_at_once);
      return;
    }
    calls.push_back({std::move(command), std::move(argument), std::move(reply)});
  }
};

}  // namespace test
}  // namespace page
