#pragma once
// Run-wide settings shared by the discoveries and the tools.
//
// TEST_CONFIG: where the discoveries write the test configuration file. subnetscout sets it
//   (backup folder + "/" + output file name) before it starts a discovery; a library user who
//   calls a discovery directly must set it first.
// VIRTUAL_NATGW: prefixes that mark a virtual NAT gateway id in history.json. Real NAT gateway
//   ids start with "nat-", so "vnat-" can never be mistaken for one.
// dry_run: testfleet's --dry_run flag, set right after its logging set-up.
//
// Written on the main thread before any worker starts; read anywhere.
#include <string>
#include <string_view>
#include <vector>

namespace vantorel_trialkit::bin::core {

struct Globals {
  static std::string TEST_CONFIG;
  static std::vector<std::string> VIRTUAL_NATGW;
  static bool dry_run;

  // True when `id` starts with one of the VIRTUAL_NATGW prefixes (read anew at each call).
  static bool is_virtual_natgw(std::string_view id);
};

}  // namespace vantorel_trialkit::bin::core
