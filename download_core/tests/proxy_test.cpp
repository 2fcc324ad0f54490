#include "download/process.hpp"
#include "download/proxy.hpp"

#include <chrono>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download/environment_variables.hpp"
#include "kadr_test/fake_programs.hpp"
#include "kadr_test/scoped_env.hpp"

namespace download {
namespace {

using kadr_test::ScopedEnv;
using kadr_test::printf_escaped;
using namespace std::chrono_literals;

// No proxy variable set, and a folder for a fake `scutil` as the whole search path.
class ProxyTest : public ::testing::Test {
 protected:
  ProxyTest() {
    for (const std::string_view name : kProxyVariables) set(name, std::nullopt);
  }
  ~ProxyTest() override {
    // Newest first, so that every variable gets its value from before the test back.
    while (!env_.empty()) env_.pop_back();
  }

  void set(std::string_view name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<ScopedEnv>(std::string(name), std::move(value)));
  }

  // A fake `scutil` that notes each run and, given exactly "--proxy", prints `output` and ends
  // with `exit_code`.
  void fake_scutil(std::string_view output, int exit_code = 0, std::string_view extra = "") {
    bin_.add("scutil", "#!/bin/sh\n"
                       "echo run >> '" + (bin_ / "runs").native() + "'\n" + std::string(extra) +
                       "[ $# -eq 1 ] && [ \"$1\" = --proxy ] || exit 64\n"
                       "printf '" + printf_escaped(output) + "'\n"
                       "exit " + std::to_string(exit_code) + "\n");
  }

  bool scutil_ran() const { return std::filesystem::exists(bin_ / "runs"); }

  kadr_test::FakePrograms bin_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

constexpr std::string_view kSocksAndHttps =
    "<dictionary> {\n"
    "  ExceptionsList : <array> {\n"
    "    0 : *.local\n"
    "    1 : 169.254/16\n"
    "  }\n"
    "  FTPPassive : 1\n"
    "  HTTPSEnable : 1\n"
    "  HTTPSPort : 8443\n"
    "  HTTPSProxy : secure.example\n"
    "  SOCKSEnable : 1\n"
    "  SOCKSPort : 1080\n"
    "  SOCKSProxy : 127.0.0.1\n"
    "}\n";

TEST_F(ProxyTest, VariablesComeFirstInTheirOrder) {
  struct Case {
    std::map<std::string, std::string> variables;
    std::string expected;
  };
  const Case cases[] = {
      {{{"KADR_PROXY_URL", "  http://own:1  "}, {"ALL_PROXY", "socks5://all:1"}}, "http://own:1"},
      {{{"KADR_PROXY_URL", " \t "}, {"ALL_PROXY", "socks5://all:1"}}, "socks5://all:1"},
      {{{"KADR_PROXY_URL", ""}, {"http_proxy", "http://low:1"}}, "http://low:1"},
      {{{"KADR_PROXY_URL", "http://\xff:1"}, {"http_proxy", "http://low:1"}}, "http://low:1"},
      {{{"ALL_PROXY", "socks5://all:1"}, {"HTTPS_PROXY", "http://s:1"}}, "socks5://all:1"},
      {{{"all_proxy", "socks5://all:1"}, {"HTTPS_PROXY", "http://s:1"}}, "socks5://all:1"},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}}, "http://upper:1"},
      {{{"https_proxy", "http://s:1"}, {"HTTP_PROXY", "http://h:1"}}, "http://s:1"},
      {{{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"}}, "http://upper:1"},
      {{{"http_proxy", "\u3000proxy.local\u00a0\n"}}, "proxy.local"},  // no scheme added
      {{{"ALL_PROXY", "none"}}, "none"},                                 // not a switch
      {{{"KADR_PROXY_URL", " http://u:p w@h:1 "}}, "http://u:p w@h:1"},
  };
  fake_scutil(kSocksAndHttps);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::list<ScopedEnv> scoped;
    for (const auto& [name, value] : c.variables) scoped.emplace_back(name, value);
    EXPECT_EQ(resolve_proxy_url(), c.expected);
  }
  EXPECT_FALSE(scutil_ran());
}

// The macOS probe itself runs anywhere; which probe the resolver asks is the platform's choice.
TEST_F(ProxyTest, TheScutilProbeReadsTheSystemSettings) {
  fake_scutil(kSocksAndHttps);
  EXPECT_EQ(system_proxy_from_scutil(kProbeTimeLimit), "socks5://127.0.0.1:1080");
  EXPECT_TRUE(scutil_ran());
}

TEST_F(ProxyTest, AFailedScutilMeansNoProxy) {
  struct Case {
    const char* what;
    std::string output;
    int exit_code;
    std::string extra;  // more shell lines before the output
  };
  const Case cases[] = {
      {"non-zero exit", std::string(kSocksAndHttps), 1, ""},
      {"not UTF-8", std::string(kSocksAndHttps) + "  Extra : \xff\xfe\n", 0, ""},
      {"settings on the error stream only", "", 0,
       "printf '  HTTPEnable : 1\\n  HTTPPort : 80\\n  HTTPProxy : h\\n' >&2\n"},
      {"ended by a signal", std::string(kSocksAndHttps), 0, "kill -9 $$\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_scutil(c.output, c.exit_code, c.extra);
    EXPECT_EQ(system_proxy_from_scutil(kProbeTimeLimit), std::nullopt);
  }
}

TEST_F(ProxyTest, TheErrorStreamIsIgnored) {
  fake_scutil(kSocksAndHttps, 0, "printf 'warning: \\377\\n' >&2\n");
  EXPECT_EQ(system_proxy_from_scutil(kProbeTimeLimit), "socks5://127.0.0.1:1080");
}

TEST_F(ProxyTest, MissingScutilMeansNoProxy) {
  EXPECT_EQ(system_proxy_from_scutil(kProbeTimeLimit), std::nullopt);
}

TEST_F(ProxyTest, AHangingScutilIsGivenUp) {
  fake_scutil(kSocksAndHttps, 0, "/bin/sleep 30\n");
  EXPECT_EQ(system_proxy_from_scutil(300ms), std::nullopt);
  EXPECT_TRUE(scutil_ran());
}

TEST(SystemProxyTest, ChoosesFromTheScutilOutput) {
  struct Case {
    const char* what;
    std::string output;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"SOCKS before the secure web proxy", std::string(kSocksAndHttps),
       "socks5://127.0.0.1:1080"},
      {"a NUL in the host", std::string("  HTTPEnable : 1\n  HTTPPort : 80\n  HTTPProxy : h\0x\n", 51),
       std::nullopt},
      {"secure web proxy as http",
       "<dictionary> {\n  HTTPSEnable : 1\n  HTTPSPort : 8443\n  HTTPSProxy : s.example\n"
       "  HTTPEnable : 1\n  HTTPPort : 80\n  HTTPProxy : h.example\n}\n",
       "http://s.example:8443"},
      {"web proxy", "<dictionary> {\n  HTTPEnable : 1\n  HTTPPort : 3128\n  HTTPProxy : 10.0.0.1\n}",
       "http://10.0.0.1:3128"},
      {"web proxy switched off", "<dictionary> {\n  HTTPEnable : 0\n  HTTPPort : 80\n  HTTPProxy : h\n}\n",
       std::nullopt},
      {"enable values other than 1",
       "<dictionary> {\n  SOCKSEnable : true\n  SOCKSPort : 1\n  SOCKSProxy : s\n"
       "  HTTPSEnable : 2\n  HTTPSPort : 2\n  HTTPSProxy : s\n"
       "  HTTPEnable : 01\n  HTTPPort : 3\n  HTTPProxy : h\n}\n",
       std::nullopt},
      {"an enabled SOCKS proxy without a port ends the choice",
       "<dictionary> {\n  SOCKSEnable : 1\n  SOCKSProxy : s\n"
       "  HTTPEnable : 1\n  HTTPPort : 80\n  HTTPProxy : h\n}\n",
       std::nullopt},
      {"an enabled secure web proxy without a host ends the choice",
       "<dictionary> {\n  HTTPSEnable : 1\n  HTTPSPort : 443\n"
       "  HTTPEnable : 1\n  HTTPPort : 80\n  HTTPProxy : h\n}\n",
       std::nullopt},
      {"an enabled secure web proxy with a port that is not a number ends the choice (found by "
       "fuzzing)",
       "<dictionary> {\n  HTTPEnable : 1\n  HTTPPort : 3128\n  HTTPProxy : proxy.example.com\n"
       "  HTTPSEnable : 1\n  HTTPSPort : #128\n  HTTPSProxy : proxy.example.com\n}\n",
       std::nullopt},
      {"port 0", "<dictionary> {\n  HTTPEnable : 1\n  HTTPPort : 0\n  HTTPProxy : h\n}\n",
       std::nullopt},
      {"port 65536", "<dictionary> {\n  HTTPEnable : 1\n  HTTPPort : 65536\n  HTTPProxy : h\n}\n",
       std::nullopt},
      {"a signed port", "<dictionary> {\n  SOCKSEnable : 1\n  SOCKSPort : +1080\n  SOCKSProxy : s\n}\n",
       std::nullopt},
      {"port 65535 is the last one",
       "<dictionary> {\n  SOCKSEnable : 1\n  SOCKSPort : 65535\n  SOCKSProxy : s\n}\n",
       "socks5://s:65535"},
      {"an empty host ends the choice",
       "<dictionary> {\n  SOCKSEnable : 1\n  SOCKSPort : 1080\n  SOCKSProxy :\n"
       "  HTTPEnable : 1\n  HTTPPort : 80\n  HTTPProxy : h\n}\n",
       std::nullopt},
      {"a line without a colon spoils everything",
       "<dictionary> {\n  HTTPEnable : 1\n  HTTPPort : 80\n  HTTPProxy : h\n  garbage\n}\n",
       std::nullopt},
      {"an opening other than a dictionary's is a line without a colon",
       "<array> {\n  HTTPEnable : 1\n  HTTPPort : 80\n  HTTPProxy : h\n}\n", std::nullopt},
      {"a later value of the same key counts",
       "<dictionary> {\n  HTTPEnable : 1\n  HTTPPort : 80\n  HTTPProxy : first\n"
       "  Nested : <dictionary> {\n    HTTPProxy : second\n  }\n}\n",
       "http://second:80"},
      {"keys are case-sensitive", "<dictionary> {\n  httpenable : 1\n  HTTPPort : 80\n  HTTPProxy : h\n}\n",
       std::nullopt},
      {"carriage returns, values with colons, empty values",
       "<dictionary> {\r\n  HTTPEnable : 1\r\n  HTTPPort :\r\n  HTTPProxy : ::1\r\n}\r\n",
       "http://[::1]:"},
      {"an IPv6 address goes in brackets, so its last group is not read as the port",
       "<dictionary> {\n  SOCKSEnable : 1\n  SOCKSPort : 1080\n  SOCKSProxy : fd00::5\n}\n",
       "socks5://[fd00::5]:1080"},
      {"no key at all", "", std::nullopt},
      {"only blank lines and braces", "\n  \n}\n<dictionary> {\n", std::nullopt},
      {"not UTF-8", "<dictionary> {\n  HTTPEnable : 1\n  HTTPPort : 80\n  HTTPProxy : h\xff\n}\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(system_proxy_from_scutil_output(c.output), c.expected) << c.what;
  }
}

TEST(ProxyDisplayTest, LeavesOutUserAndPassword) {
  struct Case {
    std::string_view url, shown;
  };
  const Case cases[] = {
      {"http://user:secret@proxy.example:8080", "http://proxy.example:8080"},
      {"socks5://user@127.0.0.1:1080", "socks5://127.0.0.1:1080"},
      {"socks5h://a:b@c", "socks5h://c"},
      {"user:secret@proxy:3128", "proxy:3128"},
      {"http://u:se@cr/et#x@host:1", "http://host:1"},  // unencoded "@", "/", "#" in a password
      {"http://u:p@[::1]:8080/", "http://[::1]:8080/"},
      {"weird:se://cret@host:1", "host:1"},
      {"http://@host:1", "http://host:1"},
      {"http://proxy.example:8080", "http://proxy.example:8080"},
      {"proxy.local", "proxy.local"},
      {"none", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_for_display(c.url), c.shown) << c.url;
}

// The Linux desktops' proxy settings.

TEST(GvariantTest, ReadsStringsAndPorts) {
  EXPECT_EQ(gvariant_string("'manual'\n"), "manual");
  EXPECT_EQ(gvariant_string("\"it's\""), "it's");
  EXPECT_EQ(gvariant_string("'a\\'b\\\\c'"), "a'b\\c");
  EXPECT_EQ(gvariant_string("@s 'x'"), "x");
  EXPECT_EQ(gvariant_string("''"), "");
  const std::string with_nul("'a\0b'", 5);
  for (const std::string& bad : std::vector<std::string>{"manual", "'open", "'a'b'", "'x'y", "",
                                                         "'", "uint32 3", with_nul}) {
    EXPECT_EQ(gvariant_string(bad), std::nullopt) << bad;
  }

  EXPECT_EQ(gvariant_port("3128\n"), 3128u);
  EXPECT_EQ(gvariant_port("uint32 3128"), 3128u);
  EXPECT_EQ(gvariant_port("int32 8080"), 8080u);
  EXPECT_EQ(gvariant_port("65535"), 65535u);
  for (const char* bad : {"0", "uint32 0", "65536", "-1", "'80'", "80x", "", "99999999999"}) {
    EXPECT_EQ(gvariant_port(bad), std::nullopt) << bad;
  }
}

// A fake settings store: (schema, key) to what `gsettings get` prints; missing means it failed.
struct FakeGsettings {
  std::map<std::pair<std::string, std::string>, std::string> values;
  mutable std::vector<std::string> asked;
  std::optional<std::string> operator()(std::string_view schema, std::string_view key) const {
    asked.push_back(std::string(schema) + " " + std::string(key));
    const auto it = values.find({std::string(schema), std::string(key)});
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

TEST(GnomeProxyTest, ManualModeChoosesTheFirstCompleteProxy) {
  const std::string base = "org.gnome.system.proxy";
  const auto with = [&](std::string mode, std::map<std::string, std::pair<std::string, std::string>>
                                              proxies) {
    FakeGsettings fake;
    fake.values[{base, "mode"}] = std::move(mode);
    for (auto& [kind, host_port] : proxies) {
      fake.values[{base + "." + kind, "host"}] = host_port.first;
      fake.values[{base + "." + kind, "port"}] = host_port.second;
    }
    return fake;
  };
  struct Case {
    const char* what;
    FakeGsettings settings;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"SOCKS first",
       with("'manual'", {{"socks", {"'s.example'", "1080"}}, {"https", {"'h.example'", "443"}}}),
       "socks5://s.example:1080"},
      {"secure web proxy as http://",
       with("'manual'", {{"https", {"'h.example'", "uint32 3128"}}, {"http", {"'p'", "80"}}}),
       "http://h.example:3128"},
      {"web proxy last", with("'manual'", {{"http", {"'proxy.example'", "3128"}}}),
       "http://proxy.example:3128"},
      {"empty host counts as not set",
       with("'manual'", {{"socks", {"''", "1080"}}, {"http", {"'p.example'", "8080"}}}),
       "http://p.example:8080"},
      {"port 0 counts as not set",
       with("'manual'", {{"socks", {"'s.example'", "0"}}, {"https", {"'h.example'", "int32 0"}},
                         {"http", {"'p.example'", "8080"}}}),
       "http://p.example:8080"},
      {"nothing complete", with("'manual'", {{"socks", {"''", "0"}}, {"http", {"''", "0"}}}),
       std::nullopt},
      {"mode none", with("'none'", {{"http", {"'p.example'", "8080"}}}), std::nullopt},
      {"mode auto (a PAC file)", with("'auto'", {{"http", {"'p.example'", "8080"}}}),
       std::nullopt},
      {"mode unreadable", with("manual", {{"http", {"'p.example'", "8080"}}}), std::nullopt},
      {"gsettings failed", FakeGsettings{}, std::nullopt},
      {"an IPv6 address goes in brackets", with("'manual'", {{"http", {"'fd00::5'", "3128"}}}),
       "http://[fd00::5]:3128"},
      {"one already in brackets keeps them", with("'manual'", {{"socks", {"'[::1]'", "1080"}}}),
       "socks5://[::1]:1080"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy_from_gnome(std::cref(c.settings)), c.expected) << c.what;
  }
}

TEST(GnomeProxyTest, AsksNoMoreThanItNeeds) {
  FakeGsettings off;
  off.values[{"org.gnome.system.proxy", "mode"}] = "'none'";
  EXPECT_EQ(proxy_from_gnome(std::cref(off)), std::nullopt);
  EXPECT_EQ(off.asked, std::vector<std::string>{"org.gnome.system.proxy mode"});
}

TEST(KdeProxyTest, ReadsTheManualProxyInEitherForm) {
  const auto rc = [](std::string body) { return "[Proxy Settings]\n" + body; };
  struct Case {
    const char* what;
    std::string content;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"space form", rc("ProxyType=1\nhttpProxy=http://proxy.example 3128\n"),
       "http://proxy.example:3128"},
      {"colon form", rc("ProxyType=1\nhttpsProxy=http://secure.example:8443\n"),
       "http://secure.example:8443"},
      {"SOCKS before the others",
       rc("ProxyType=1\nhttpProxy=http://p 80\nsocksProxy=socks://s.example 1080\n"
          "httpsProxy=http://h 443\n"),
       "socks5://s.example:1080"},
      {"https before http", rc("httpProxy=http://p 80\nhttpsProxy=http://h.example 443\n"
                               "ProxyType=1\n"),
       "http://h.example:443"},
      {"an empty entry is passed over", rc("ProxyType=1\nsocksProxy=\nhttpProxy=http://p.example:80"),
       "http://p.example:80"},
      {"port 0 is passed over", rc("ProxyType=1\nsocksProxy=socks://s 0\nhttpProxy=p.example 81"),
       "http://p.example:81"},
      {"no port at all", rc("ProxyType=1\nhttpProxy=http://p.example\n"), std::nullopt},
      {"trailing slash", rc("ProxyType=1\nhttpProxy=http://p.example:3128/\n"),
       "http://p.example:3128"},
      {"no proxy", rc("ProxyType=0\nhttpProxy=http://p.example 3128\n"), std::nullopt},
      {"PAC file", rc("ProxyType=2\nhttpProxy=http://p.example 3128\n"), std::nullopt},
      {"system variables", rc("ProxyType=4\nhttpProxy=HTTP_PROXY\n"), std::nullopt},
      {"other group",
       "[Other]\nProxyType=1\nhttpProxy=http://p 3128\n[Proxy Settings]\nProxyType=0\n",
       std::nullopt},
      {"keys after another group do not count",
       "[Proxy Settings]\nProxyType=1\n[Cache]\nhttpProxy=http://p.example 3128\n", std::nullopt},
      {"CRLF and comments", "# kde\r\n[Proxy Settings]\r\nProxyType=1\r\nhttpProxy=http://p.example 8\r\n",
       "http://p.example:8"},
      {"IPv6 in the space form", rc("ProxyType=1\nhttpProxy=http://fd00::5 3128\n"),
       "http://[fd00::5]:3128"},
      {"IPv6 in brackets in the colon form", rc("ProxyType=1\nsocksProxy=socks://[::1]:1080\n"),
       "socks5://[::1]:1080"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy_from_kioslaverc(c.content), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace download
