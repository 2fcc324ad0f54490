#include "download/command_line.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace download {
namespace {

using testing::ElementsAreArray;

std::vector<std::string> fixed_tail(std::string folder, std::string url) {
  return {"--newline",
          "--progress-template",
          "download:%(progress.downloaded_bytes)s|%(progress.total_bytes)s|"
          "%(progress.total_bytes_estimate)s|%(progress.fragment_index)s|"
          "%(progress.fragment_count)s|%(progress.elapsed)s",
          "--progress-delta",
          "1",
          "--http-chunk-size",
          "10M",
          "--concurrent-fragments",
          "4",
          "-f",
          "b",
          "-o",
          "%(title).200B.%(ext)s",
          "-P",
          std::move(folder),
          "--max-downloads",
          "1",
          "--",
          std::move(url)};
}

// Every command line starts by shutting out configuration files, then the resolved options.
std::vector<std::string> concat(const std::vector<std::string>& head,
                                const std::vector<std::string>& tail) {
  std::vector<std::string> all = {"--ignore-config"};
  all.insert(all.end(), head.begin(), head.end());
  all.insert(all.end(), tail.begin(), tail.end());
  return all;
}

TEST(CommandLineTest, TheProgressTemplateIsOneArgumentOf174Characters) {
  EXPECT_EQ(kProgressTemplate.size(), 174u);
}

TEST(CommandLineTest, ArgumentVectors) {
  struct Case {
    const char* name;
    DownloaderInputs inputs;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"nothing resolved",
       {std::nullopt, std::nullopt, std::nullopt, "/home/u/Downloads", "https://v.example/1"},
       concat({"--impersonate", "chrome"}, fixed_tail("/home/u/Downloads", "https://v.example/1"))},
      {"everything resolved: the proxy through its file",
       {"/run/u/run-1-1/proxy.conf", "firefox", "deno:/opt/deno", "/d", "https://v.example/2"},
       concat({"--config-locations", "/run/u/run-1-1/proxy.conf", "--impersonate", "chrome",
               "--cookies-from-browser", "firefox", "--js-runtimes", "deno:/opt/deno"},
              fixed_tail("/d", "https://v.example/2"))},
      {"cookies without runtime",
       {std::nullopt, "safari", std::nullopt, "/d", "u"},
       concat({"--impersonate", "chrome", "--cookies-from-browser", "safari"},
              fixed_tail("/d", "u"))},
      {"link that looks like an option, spaces kept",
       {std::nullopt, std::nullopt, std::nullopt, "/d", " --exec=rm -rf ~ "},
       concat({"--impersonate", "chrome"}, fixed_tail("/d", " --exec=rm -rf ~ "))},
      // Its own bytes: with U+FFFD in their place the downloader would make and fill another
      // folder while the saved file was looked for in this one.
      {"folder that is not UTF-8",
       {std::nullopt, std::nullopt, std::nullopt, "/home/\xff\xfe/Downloads", "u"},
       concat({"--impersonate", "chrome"}, fixed_tail("/home/\xff\xfe/Downloads", "u"))},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(downloader_arguments(c.inputs), ElementsAreArray(c.expected)) << c.name;
  }
}

// The proxy's options file gives the address back whole, as the downloader splits such a file
// into words (POSIX shell rules, "#" a comment outside quotes). Catches a password cut at "#" or
// a space, or a quote in it that ends the word.
TEST(CommandLineTest, TheProxysOptionsFileQuotesTheWholeAddress) {
  struct Case {
    const char* what;
    std::string url;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain", "http://127.0.0.1:3128", "'http://127.0.0.1:3128'"},
      {"a password with # and a space", "http://u:p#w d@h:1/", "'http://u:p#w d@h:1/'"},
      {"single quotes", "http://u':p'@h:1", "'http://u'\"'\"':p'\"'\"'@h:1'"},
      {"double quotes and a backslash", "http://u:\"\\@h", "'http://u:\"\\@h'"},
      {"Cyrillic", "socks5://юзер:пароль@h:1080", "'socks5://юзер:пароль@h:1080'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(proxy_options_text(c.url), "# coding: utf-8\n--proxy " + c.quoted + "\n") << c.what;
  }
}

}  // namespace
}  // namespace download
