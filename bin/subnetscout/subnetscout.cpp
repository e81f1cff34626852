/*
 * Parses the command line, opens an AWS session on the assumed role and hands over to one of two
 * discoveries, NAT gateways or spoke gateways. Control goes from main_run through the parser to
 * run, which checks the backup folder, sets up logging, opens the session and settles the output
 * path before either discovery starts. Fatal conditions found here leave run as ExitRequest
 * exceptions carrying the exit status. The raw argument vector travels beside the parsed options,
 * because the banner and the rewriting of parser messages both work on the words as typed.
 */
#include "bin/subnetscout/subnetscout.hpp"

#include <filesystem>
#include <string_view>
#include <tuple>
#include <utility>

#include "bin/cli/cli_run.hpp"
#include "bin/core/Globals.hpp"
#include "bin/lib/aws.hpp"
#include "bin/lib/nat.hpp"
#include "bin/lib/sharedkit.hpp"
#include "bin/subnetscout/spoke_run.hpp"
#include "platform/logging/logging.hpp"
#include "platform/util/exit.hpp"
#include "platform/util/ttl_cache.hpp"

namespace vantorel_trialkit::bin::subnetscout {

using nlohmann::ordered_json;
using core::Globals;
using lib::FinderOptions;

namespace {

// The folder is appended directly, so the trailing blank is part of the message; for an empty
// folder the line ends with it.
const std::string kBackupFolderError = "Please remove the beginning \"/\" or a \".\" from backup_folder ";

platform::logging::Logger& package_logger() { return platform::logging::getLogger("vantorel_trialkit"); }

using SessionKey = std::tuple<std::string, std::optional<std::string>>;

// Room for one entry: asking for another role or profile pushes the previous session out, and
// going back to the first one assumes the role again.
platform::TtlCache<SessionKey, SessionResult>& session_cache() {
  static platform::TtlCache<SessionKey, SessionResult> cache(1, 1200);
  return cache;
}

// Only a failure to build the session from the credentials becomes the failure text, which the
// cache then keeps. The AssumeRole call and the lookup of "Credentials" stand outside the try, so
// their errors reach the caller as exceptions.
SessionResult open_session(const std::string& assume_role, const std::optional<std::string>& profile) {
  auto& log = package_logger();
  platform::aws::Session source(platform::aws::SessionOptions{.profile_name = profile});
  platform::aws::Client sts = source.client("sts");
  ordered_json answer =
      sts.call("AssumeRole", {{"RoleArn", assume_role}, {"RoleSessionName", lib::aws::kRoleSessionName}});
  ordered_json credentials = answer.at("Credentials");
  try {
    // at() throws when a field is absent, so an answer without "SessionToken" ends in the catch
    // below instead of giving a session with partial credentials.
    auto session = std::make_shared<const platform::aws::Session>(platform::aws::SessionOptions{
        .aws_access_key_id = credentials.at("AccessKeyId").get<std::string>(),
        .aws_secret_access_key = credentials.at("SecretAccessKey").get<std::string>(),
        .aws_session_token = credentials.at("SessionToken").get<std::string>(),
    });
    return AwsSession{std::move(session), std::move(credentials)};
  } catch (const std::exception&) {
    log.error(std::string("  **Error** ") + kSessionFailed);
    return std::string(kSessionFailed);
  }
}

// Where the controller password's values sit in an argument vector, for messages about arguments
// the parser refused: the argument after any option that begins like the password option, or the
// text after "=" within that option's own argument (joined).
struct PasswordArg {
  std::size_t index;
  bool joined;
};

// Matching on the start of the name also catches abbreviations and misspellings:
// "--controller_pasword" counts, "--controller_user" does not. For {"p", "--controller_p", "pw",
// "--controller_pa=x"} the result is {2, false} and {3, true}. An option at the very end, with no
// word after it, adds nothing.
std::vector<PasswordArg> password_args(const std::vector<std::string>& argv) {
  std::vector<PasswordArg> at;
  for (std::size_t k = 1; k < argv.size(); ++k) {
    const std::string& a = argv[k];
    const std::size_t eq = a.find('=');
    std::string_view name = std::string_view(a).substr(0, eq);
    if (name.rfind("--controller_p", 0) != 0 && name.rfind("--controller-p", 0) != 0) continue;
    if (eq != std::string::npos) {
      at.push_back({k, true});
    } else if (k + 1 < argv.size()) {
      // Stepping over the value keeps it from being read as an option itself when it begins like
      // one.
      at.push_back({++k, false});
    }
  }
  return at;
}

void refuse_backup_folder(const std::string& backup_folder) {
  package_logger().error(kBackupFolderError + backup_folder);
  throw platform::ExitRequest{1};
}

int run(const FinderOptions& args, const std::vector<std::string>& argv) {
  // An empty folder would put the log folder at the filesystem root: refused before anything.
  if (args.backup_folder.empty()) refuse_backup_folder(args.backup_folder);

  // This precedes the check of the folder's first character, so a folder such as "./x" is refused
  // only after its log folder exists, and the refusal reaches the run log.
  lib::Common::initLogLocation(args.backup_folder);
  lib::Common::logCommandOptions(banner_text(argv));
  auto& log = package_logger();

  SessionResult opened = start_aws_session(args.assume_role, args.profile);
  // The failure text was logged when the session was opened, so only the exit status is left to
  // give.
  if (!std::holds_alternative<AwsSession>(opened)) throw platform::ExitRequest{1};
  const AwsSession& assumed = std::get<AwsSession>(opened);

  // EC2 is read with the role's temporary credentials, while the S3 client below uses the caller's
  // own profile.
  platform::aws::Client ec2_client = assumed.session->client("ec2", {.region_name = args.region});
  platform::aws::Client s3_client =
      platform::aws::Session(platform::aws::SessionOptions{.profile_name = args.profile}).client("s3");

  const std::string output = args.backup_folder + "/" + args.output_test_config;
  if (!args.info) {
    // The folder is not empty here, so the first character of output is the folder's own: "/abs",
    // "./x" and ".x" are all refused. With --info this check and the folder creation are skipped.
    if (output.front() == '/' || output.front() == '.') refuse_backup_folder(args.backup_folder);
    // A link counts as what it points to: a dangling one is no file, and the writer replaces it.
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::status(output, ec))) {
      log.info("- Found " + output);
      throw platform::ExitRequest{0};
    }
    // The output name may have a folder part: "sub/t.config" under BACKUP needs BACKUP/sub to
    // exist.
    std::filesystem::path parent = std::filesystem::path(output).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
  }
  Globals::TEST_CONFIG = output;

  if (args.subparser_name == "natgw") {
    lib::Nat::findNatGws(args, ec2_client, s3_client);
    return 0;
  }
  // The parser demands exactly one sub-command, so whatever is not "natgw" is "spoke".
  return spoke_run(args, ec2_client);
}

}  // namespace

SessionResult start_aws_session(const std::string& assume_role, const std::optional<std::string>& profile) {
  return session_cache().get_or_compute(SessionKey{assume_role, profile},
                                        [&] { return open_session(assume_role, profile); });
}

void clear_session_cache() { session_cache().clear(); }

// The options write straight into this object's members through references, so the object must
// stay where it is from construction until result() has been read.
Parser::Parser() : app_(std::make_unique<CLI::App>("find subnet with spoke gw inside", "subnetscout")) {
  CLI::App& app = *app_;
  app.add_option("--vpc", args_.vpc, "AWS VPC ID")->required();
  app.add_option("--profile", profile_, "AWS Credentials Profile Name");
  app.add_option("--assume_role", args_.assume_role, "AWS IAM role ARN to assume")->required();
  app.add_option("--region", args_.region, "AWS Region")->required();
  app.add_option("--output_test_config", args_.output_test_config, "specify output test config file name")
      ->capture_default_str();
  app.add_option("--backup_folder", args_.backup_folder, "specify backup folder")->required();
  app.add_option("--s3_bucket", s3_bucket_, "s3 bucket name");
  app.add_flag("--info", args_.info, "show spoke/NATgw private subnet info");

  spoke_ = app.add_subcommand("spoke", "search subnet with spoke");
  // The login and the API addresses are built from it: a spoke run without it is refused here,
  // before anything runs.
  spoke_->add_option("--controller_ip", controller_ip_, "Vantorel Controller IP")->required();
  spoke_->add_option("--controller_user", controller_user_, "Vantorel Controller user");
  spoke_->add_option("--controller_password", controller_password_, "Vantorel Controller password");
  spoke_->add_option("--spoke_gw_name", spoke_gw_name_, "find subnet(s) with spoke gateway <spoke_gw_name>");
  spoke_->add_flag("--horizontal_scaling", args_.horizontal_scaling,
                   "find subnet(s) with horizontal-scaling spoke gateway");
  natgw_ = app.add_subcommand("natgw", "search subnet with natgw");
  // Without a sub-command there is no run to do: a usage error before anything runs.
  app.require_subcommand(1);
}

FinderOptions Parser::result() const {
  FinderOptions a = args_;
  // The count, not the text, tells whether an option was typed: "--s3_bucket=" gives "", while
  // leaving the option out gives nullopt.
  auto given = [&](const CLI::App& app, const std::string& name, const std::string& value) {
    return app.count(name) > 0 ? std::optional<std::string>(value) : std::nullopt;
  };
  a.profile = given(*app_, "--profile", profile_);
  a.s3_bucket = given(*app_, "--s3_bucket", s3_bucket_);
  if (natgw_->parsed()) a.subparser_name = "natgw";
  if (spoke_->parsed()) {
    a.subparser_name = "spoke";
    a.controller_ip = given(*spoke_, "--controller_ip", controller_ip_);
    a.controller_user = given(*spoke_, "--controller_user", controller_user_);
    a.controller_password = given(*spoke_, "--controller_password", controller_password_);
    a.spoke_gw_name = given(*spoke_, "--spoke_gw_name", spoke_gw_name_);
  }
  return a;
}

std::string banner_text(const std::vector<std::string>& argv) {
  std::vector<std::string> shown = argv;
  // Guarantees an element 0 for the program name to be written into.
  if (shown.empty()) shown.emplace_back();
  shown[0] = "subnetscout";
  return lib::Common::maskedCommand(shown);
}

std::string redact_password(const std::string& message, const std::vector<std::string>& argv) {
  std::string out = message;
  for (const PasswordArg& p : password_args(argv)) {
    const std::string& a = argv[p.index];
    // Cut at the first "=", so a password holding one stays whole: "--controller_password=a=b"
    // gives "a=b".
    const std::string value = p.joined ? a.substr(a.find('=') + 1) : a;
    // An empty string is found at every position, so the replacing loop would never end.
    if (value.empty()) continue;
    for (std::size_t at = out.find(value); at != std::string::npos; at = out.find(value, at + 1)) {
      out.replace(at, value.size(), kPasswordMask);
    }
  }
  return out;
}

int main_run(int argc, char** argv) {
  // Set before the run creates its first AWS client.
  platform::aws::set_default_max_attempts(lib::aws::kMaxAttempts);
  std::vector<std::string> args(argv, argv + argc);
  Parser parser;
  // result() is called inside the callback because the bound members hold the typed values only
  // after parsing.
  return cli::run_main(
      parser.app(), argc, argv, [&] { return run(parser.result(), args); },
      [&](const std::string& message) { return redact_password(message, args); });
}

}  // namespace vantorel_trialkit::bin::subnetscout
