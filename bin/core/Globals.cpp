/*
 * Holds the run-wide settings' starting values and the prefix test on gateway ids.
 */
#include "bin/core/Globals.hpp"

namespace vantorel_trialkit::bin::core {

std::string Globals::TEST_CONFIG = "test.config";
std::vector<std::string> Globals::VIRTUAL_NATGW = {"vnat-"};
bool Globals::dry_run = false;

bool Globals::is_virtual_natgw(std::string_view id) {
  for (const auto& prefix : VIRTUAL_NATGW) {
    // An empty prefix would match each id, so it is skipped; substr clamps, so a short id is
    // simply unequal.
    if (!prefix.empty() && id.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

}  // namespace vantorel_trialkit::bin::core
