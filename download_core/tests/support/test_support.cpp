#include "test_support.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

namespace kadr_test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kadr-test-XXXXXX").native();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave folders without write permission behind.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.native());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) throw std::runtime_error("cannot write " + path.native());
}

void write_script(const std::filesystem::path& path, std::string_view contents) {
  write_file(path, contents);
  ::chmod(path.c_str(), 0755);
}

std::string printf_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out += '\\';
    out += static_cast<char>('0' + (byte >> 6));
    out += static_cast<char>('0' + ((byte >> 3) & 7));
    out += static_cast<char>('0' + (byte & 7));
  }
  return out;
}

download::ExitStatus wait_guarded(download::Child& child, std::chrono::seconds guard) {
  const auto give_up = std::chrono::steady_clock::now() + guard;
  for (;;) {
    auto status = child.try_wait();
    if (!status) {
      ADD_FAILURE() << "try_wait failed: " << status.error().text();
      return {};
    }
    if (*status) return **status;
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "child did not end in time";
      (void)child.kill_group();
      return child.wait().value_or(download::ExitStatus{});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool process_exists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

bool process_running(pid_t pid) {
  if (!process_exists(pid)) return false;
#if defined(__linux__)
  // The state follows the command name, which ends at the last ")".
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return false;
#endif
  return true;
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds guard) {
  const auto give_up = std::chrono::steady_clock::now() + guard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

pid_t read_pid_file(const std::filesystem::path& file, std::chrono::seconds guard) {
  pid_t pid = 0;
  (void)eventually(
      [&] {
        std::ifstream in(file);
        return in >> pid && pid > 0;
      },
      guard);
  return pid > 0 ? pid : 0;
}

}  // namespace kadr_test
