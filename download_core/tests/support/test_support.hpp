#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "download/process.hpp"

namespace kadr_test {

// A fresh folder under the system temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt, unsets) an environment variable and puts the old value back at the end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view contents);
// Writes an executable script (mode 0755).
void write_script(const std::filesystem::path& path, std::string_view contents);

// The shell's printf form of some text: every byte as an octal escape.
std::string printf_escaped(std::string_view text);

// Waits for a child with a guard: a child that does not end within `guard` is killed and the
// test fails.
download::ExitStatus wait_guarded(download::Child& child,
                                  std::chrono::seconds guard = std::chrono::seconds(60));

// Whether `pid` names a process that still runs; a zombie (ended, not yet reaped) does not.
bool process_running(pid_t pid);
// Whether `pid` names any process at all, a zombie included: false once it has been reaped.
bool process_exists(pid_t pid);

// Waits until `condition` holds; false when the guard, which only keeps a broken test from
// hanging, runs out first.
bool eventually(const std::function<bool()>& condition,
                std::chrono::seconds guard = std::chrono::seconds(20));

// The pid a fake program wrote into `file`, waited for; 0 when none came within the guard.
pid_t read_pid_file(const std::filesystem::path& file,
                    std::chrono::seconds guard = std::chrono::seconds(20));

}  // namespace kadr_test
