#include "kadr_test/clean_environment.hpp"

#include <string>

#include "download/environment_variables.hpp"

namespace kadr_test {

CleanEnvironment::CleanEnvironment()
    : home_variable_("HOME", home_.path().native()), tmp_variable_("TMPDIR", tmp_.path().native()) {
  for (const std::string_view name : download::kEnvironmentVariables) {
    unset_.emplace_back(std::string(name), std::nullopt);
  }
  // Stand-ins that fail, so neither the machine's runtimes nor its desktop settings get in.
  for (const std::string_view name : download::kProbedPrograms) {
    programs_.add(name, "#!/bin/sh\nexit 1\n");
  }
}

}  // namespace kadr_test
