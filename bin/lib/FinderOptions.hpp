#pragma once
// The parsed command line of subnetscout, handed whole as `args` to the discovery it runs.
// Text options without a default are absent (std::nullopt) when not given; the five spoke fields
// are set only when the "spoke" sub-command was given.
#include <optional>
#include <string>

namespace vantorel_trialkit::bin::lib {

struct FinderOptions {
  std::string vpc = "";  // required
  std::optional<std::string> profile = std::nullopt;
  std::string assume_role = "";  // required
  std::string region = "";       // required
  std::string output_test_config = "subnet.config";
  std::string backup_folder = "";  // required
  std::optional<std::string> s3_bucket = std::nullopt;
  bool info = false;
  // "spoke" or "natgw"; absent when no sub-command was given.
  std::optional<std::string> subparser_name = std::nullopt;
  // Options of the "spoke" sub-command.
  std::optional<std::string> controller_ip = std::nullopt;
  std::optional<std::string> controller_user = std::nullopt;
  std::optional<std::string> controller_password = std::nullopt;
  std::optional<std::string> spoke_gw_name = std::nullopt;
  bool horizontal_scaling = false;
};

}  // namespace vantorel_trialkit::bin::lib
