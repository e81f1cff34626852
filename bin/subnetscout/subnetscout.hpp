#pragma once
// subnetscout: finds, behind each NAT gateway of a VPC (`natgw`) or behind each gateway of one
// spoke (`spoke`), a private subnet to test from, and has the discovery write the test
// configuration file under the backup folder.
//
//   subnetscout --vpc VPC --assume_role ARN --region R --backup_folder DIR [--profile P]
//               [--output_test_config NAME] [--s3_bucket B] [--info]
//               natgw | spoke [--controller_ip IP] [--controller_user U] [--controller_password PW]
//                             [--spoke_gw_name NAME] [--horizontal_scaling]
//
// Exit statuses: 2 for a command line the parser refuses (a sub-command is required), 0 for help,
// 1 for a fatal error (a refused backup folder, a failed AWS session, an error that escapes the
// run), 0 after a `natgw` run or when the output file exists already, the run status (0 or 40)
// after a `spoke` run. The controller password is never written: the banner shows a mask in its
// place, and the parser's own messages never echo it.
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "bin/lib/FinderOptions.hpp"
#include "platform/aws/aws.hpp"

namespace vantorel_trialkit::bin::subnetscout {

// The failure text of the session opener.
inline constexpr const char* kSessionFailed = "The AWS new session attempt has failed";
// What the banner shows in place of the controller password.
inline constexpr const char* kPasswordMask = "********";

// An assumed-role session: the session on the role's temporary credentials (no profile, no
// region) and the "Credentials" of the AssumeRole answer as received. Callers that get it from
// the cache share the same session object.
struct AwsSession {
  std::shared_ptr<const platform::aws::Session> session;
  nlohmann::ordered_json credentials;
};
using SessionResult = std::variant<AwsSession, std::string>;  // the pair, or kSessionFailed

// AssumeRole (RoleSessionName lib::aws::kRoleSessionName) from the profile's session (the default
// credential chain when `profile` is absent; "" is a profile name). The last result, failure text
// included, is kept for 1200 s on platform::hooks::monotonic, keyed by both arguments; an error
// of the AWS layer (unknown profile, AssumeRole refused...) reaches the caller and stores nothing.
SessionResult start_aws_session(const std::string& assume_role,
                                const std::optional<std::string>& profile = std::nullopt);
// Empties the session cache (tests).
void clear_session_cache();

// The option parser of the tool, bound to a FinderOptions record filled by result() after parse.
class Parser {
 public:
  Parser();
  CLI::App& app() { return *app_; }
  // The parsed command line (call after a successful parse).
  lib::FinderOptions result() const;

 private:
  std::unique_ptr<CLI::App> app_;
  CLI::App* spoke_ = nullptr;
  CLI::App* natgw_ = nullptr;
  lib::FinderOptions args_;
  std::string profile_, s3_bucket_, controller_ip_, controller_user_, controller_password_, spoke_gw_name_;
};

// The banner text: "subnetscout " and the arguments after the program name, joined by blanks,
// with the controller password's value masked in every form the parser accepts.
std::string banner_text(const std::vector<std::string>& argv);

// Rewrites a parser message so that no value typed for the controller password (in the right
// place or not) appears in it.
std::string redact_password(const std::string& message, const std::vector<std::string>& argv);

// The whole program: parse, run, and the exit status.
int main_run(int argc, char** argv);

}  // namespace vantorel_trialkit::bin::subnetscout
