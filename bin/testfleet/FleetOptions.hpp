#pragma once
// The parsed command line of testfleet; every operation of the fleet that needs run settings
// receives it whole as `args`. Flags are bool; text options without a default are absent
// (std::nullopt) when not given.
#include <optional>
#include <string>

namespace vantorel_trialkit::bin::testfleet {

struct FleetOptions {
  bool revert = false;
  bool dry_run = false;
  std::optional<std::string> account = std::nullopt;
  std::optional<std::string> region = std::nullopt;
  std::optional<std::string> private_subnet_id = std::nullopt;
  std::optional<std::string> key_name = std::nullopt;
  std::optional<std::string> s3_bucket = std::nullopt;
  std::optional<std::string> assume_role = std::nullopt;
  std::optional<std::string> profile = std::nullopt;
  std::optional<std::string> ec2_role = std::nullopt;
  std::string test_config = "";  // required
  std::optional<std::string> output_test_config = std::nullopt;
  std::optional<std::string> tag_resource = std::nullopt;
  std::string instance_type = "t3.micro";
  std::string image = "al2023-ami-2023*";
  std::optional<std::string> workflow_account_role = std::nullopt;
  std::string backup_folder = "";  // required
  bool eip = false;
};

}  // namespace vantorel_trialkit::bin::testfleet
