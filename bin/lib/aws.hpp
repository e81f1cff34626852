#pragma once
// kRoleSessionName: the RoleSessionName of every AssumeRole the tools send (subnetscout's and
// testfleet's session openers), so that the role's sessions of both show the same name.
//
// kMaxAttempts: the attempts in all of each AWS request of the tools when neither
// AWS_MAX_ATTEMPTS nor the profile's max_attempts names a number; the programs install it with
// platform::aws::set_default_max_attempts at start. More than the SDKs' 3, so that a fleet's
// bursts of requests ride out throttling (README, "Retries and throttling").
//
// get_latest_amazon_linux_ami: the newest available x86_64 image owned by Amazon whose name is
// args.image (an exact name or a DescribeImages name pattern), in the region of the EC2 client.
// Logs through "vantorel_trialkit.bin.lib.aws". When nothing matches it logs the error line and
// ends the process with status 1 (throws platform::ExitRequest{1}).
//
// ec2_client: anything with call(operation, params) -> nlohmann::ordered_json
// (platform::aws::Client). args: any record with `image` (text) and `region` (text, or an
// optional text that is null when --region was not given) - FleetOptions.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vantorel_trialkit::bin::lib::aws {

inline constexpr const char* kRoleSessionName = "Vantorel_Workflow";
inline constexpr int kMaxAttempts = 6;

namespace detail {

using Call = std::function<nlohmann::ordered_json(const std::string& operation,
                                                  const nlohmann::ordered_json& params)>;

std::string latest_image(const Call& call, const nlohmann::ordered_json& image,
                         const std::string& image_text, const std::string& region_text);

// The text form of an option value: the text unchanged, "None" for a null value.
inline std::string text_form(const std::string& s) { return s; }
inline std::string text_form(const char* s) { return s ? std::string(s) : std::string("None"); }
inline std::string text_form(const std::optional<std::string>& s) { return s ? *s : std::string("None"); }
inline nlohmann::ordered_json json_value(const std::string& s) { return s; }
inline nlohmann::ordered_json json_value(const char* s) { return s ? nlohmann::ordered_json(s) : nullptr; }
inline nlohmann::ordered_json json_value(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

}  // namespace detail

template <typename Ec2Client, typename Args>
std::string get_latest_amazon_linux_ami(const Ec2Client& ec2_client, const Args& args) {
  return detail::latest_image(
      [&](const std::string& op, const nlohmann::ordered_json& params) { return ec2_client.call(op, params); },
      detail::json_value(args.image), detail::text_form(args.image), detail::text_form(args.region));
}

}  // namespace vantorel_trialkit::bin::lib::aws
