#pragma once

#include <deque>
#include <filesystem>

#include "kadr_test/fake_programs.hpp"
#include "kadr_test/files.hpp"
#include "kadr_test/scoped_env.hpp"

namespace kadr_test {

// A download environment the machine does not leak into, all put back at the end:
// - HOME and TMPDIR are fresh empty folders;
// - PATH is a folder of fake programs, then /usr/bin:/bin; in it every program the resolvers probe
//   (download::kProbedPrograms: the runtimes, the settings tools) is a stand-in that fails, so
//   nothing of the machine is found (a test may replace them);
// - every variable the resolvers read (download::kEnvironmentVariables) is unset.
class CleanEnvironment {
 public:
  CleanEnvironment();

  const std::filesystem::path& home() const { return home_.path(); }
  const std::filesystem::path& tmp() const { return tmp_.path(); }
  // Where the code keeps its files inside tmp(): the downloader, run folders, the download log.
  std::filesystem::path own_tmp() const { return private_temp_in(tmp_.path()); }
  const FakePrograms& programs() const { return programs_; }

 private:
  TempDir home_;
  TempDir tmp_;
  // Made before TMPDIR changes, so the test's temporary folder holds only what the code put there.
  FakePrograms programs_{FakePrograms::Search::BeforeSystemBins};
  ScopedEnv home_variable_;
  ScopedEnv tmp_variable_;
  std::deque<ScopedEnv> unset_;
};

}  // namespace kadr_test
