// The testfleet command line and run: logging, the two option checks, the sessions and clients,
// the key fingerprint check, deployment or teardown, the log upload and the run exit status.
#include "bin/testfleet/testfleet.hpp"

#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>

#include "bin/cli/cli_run.hpp"
#include "bin/core/Globals.hpp"
#include "bin/core/RunVerdict.hpp"
#include "bin/lib/aws.hpp"
#include "bin/lib/s3.hpp"
#include "bin/lib/sharedkit.hpp"
#include "platform/aws/errors.hpp"
#include "platform/logging/logging.hpp"
#include "platform/text/text.hpp"
#include "platform/util/exit.hpp"

namespace vantorel_trialkit::bin::testfleet {

namespace {

using lib::comm;

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

// A session opener's result: the session, or the run ends (the opener logged its failure).
platform::aws::Session session_or_end(SessionOrFailure opened) {
  if (auto* s = std::get_if<platform::aws::Session>(&opened)) return *s;
  throw platform::ExitRequest{1};
}

platform::aws::Session profile_session(const FleetOptions& args) {
  return platform::aws::Session({.profile_name = args.profile});
}

// The key check before a deployment with a bucket: when EC2 holds the fleet key pair and its
// fingerprint differs from that of the key file kept in S3, the fleet is torn down first.
void check_fingerprint(const Client& ec2_client, const Client& s3_client, const Json& records, const FleetOptions& args) {
  auto& log = platform::logging::getLogger("vantorel_trialkit");
  const std::string vpc_id = getVpcId(ec2_client, records.at(0).at("gw_subnet_id").get<std::string>());
  log.info("- Check existence of keypair " + key_pair_name(vpc_id));
  const auto ec2_record = getAwsKey(ec2_client, vpc_id);
  const std::string in_ec2 = ec2_record.count("fingerprint") ? ec2_record.at("fingerprint") : "";
  // Without a fleet key pair in EC2 there is nothing to compare (and, on a first deploy, no
  // stored copy to read either).
  if (in_ec2.empty()) return;
  const std::string key_path = key_file_path(args.backup_folder, vpc_id);
  std::string in_s3;
  try {
    in_s3 = lib::S3BackupCmd(s3_client, std::nullopt, *args.s3_bucket, key_path).getS3KeyFileFingerprint()["fingerprint"];
  } catch (const std::exception& e) {
    // No readable stored copy says nothing about the key pair: the fleet is left as it is.
    log.error("  **Error** Cannot read the stored copy of " + key_path + " in s3://" + *args.s3_bucket + ": " +
              e.what());
    throw platform::ExitRequest{1};
  }
  if (in_s3 != in_ec2) {
    log.info("  Fingerprint match failure - EC2 reploy needed");
    terminateEc2s(ec2_client, args);
  } else {
    log.info("  Fingerprint matches");
  }
}

}  // namespace

void add_options(CLI::App& app, FleetOptions& args) {
  app.description("Deploy test EC2 in test subnets");
  auto text = [&](const char* name, std::optional<std::string>& field, const char* help) {
    app.add_option_function<std::string>(name, [&field](const std::string& v) { field = v; }, help);
  };
  app.add_flag("--revert", args.revert, "revert the operation");
  app.add_flag("--dry_run", args.dry_run, "Dry run deploy test ec2 logic and show what will be done");
  text("--account", args.account, "account");
  text("--region", args.region, "region");
  text("--private_subnet_id", args.private_subnet_id, "private subnet ID");
  text("--key_name", args.key_name, "key name");
  text("--s3_bucket", args.s3_bucket, "s3 bucket name");
  text("--assume_role", args.assume_role, "Specify the role used to deploy EC2 in the account");
  text("--profile", args.profile, "Specify the AWS Credentials profile used to deploy EC2 in the account");
  text("--ec2_role", args.ec2_role, "Specify the role to assign to the EC2");
  app.add_option("--test_config", args.test_config, "specify input test config file")->required();
  text("--output_test_config", args.output_test_config, "specify output test config file");
  text("--tag_resource", args.tag_resource, "tag created resources, e.g., sg, vm");
  app.add_option("--instance_type", args.instance_type, "instance type, default to t3.micro");
  app.add_option("--image", args.image, "VM image name, default to al2023-ami-2023*");
  text("--workflow_account_role", args.workflow_account_role,
       "specify workflow account <role>,<number>,<region> where account number and region are optional");
  app.add_option("--backup_folder", args.backup_folder, "specify a local folder for storing the VPC specific key-pair")
      ->required();
  app.add_flag("--eip", args.eip, "Use EIP");
}

int run(const FleetOptions& args, const std::vector<std::string>& arguments) {
  const std::string refused = "Please remove the beginning \"/\" or a \".\" from backup_folder ";
  // An empty folder would put the log folder and the key file at the filesystem root: refused
  // before anything is written.
  if (args.backup_folder.empty()) {
    platform::logging::getLogger("vantorel_trialkit").error(refused);
    throw platform::ExitRequest{1};
  }
  comm::initLogLocation(args.backup_folder);
  std::string command = "testfleet";
  for (const auto& a : arguments) command += " " + a;
  comm::logCommandOptions(command);
  auto& log = platform::logging::getLogger("vantorel_trialkit");
  core::Globals::dry_run = args.dry_run;

  if (args.backup_folder[0] == '/' || args.backup_folder[0] == '.') {
    log.error(refused + args.backup_folder);
    throw platform::ExitRequest{1};
  }
  if (args.tag_resource && platform::text::split(*args.tag_resource, ",").size() % 2 != 0) {
    log.info("**Error** incomplete tag_resource pair");
    throw platform::ExitRequest{1};
  }
  // Refused before any AWS call: a deployment with nowhere to write its records, an input that
  // is not a list of records with the keys the run reads.
  if (!args.revert && !non_empty(args.output_test_config)) {
    log.error("  **Error** No --output_test_config given: nowhere to write the deployed records");
    throw platform::ExitRequest{1};
  }
  const Json records = detail::read_records(args, !args.revert);

  std::optional<Client> s3_client;
  if (!args.revert) {
    if (non_empty(args.workflow_account_role)) {
      const auto items = platform::text::split(*args.workflow_account_role, ",");
      std::string account, region;
      if (items.size() > 2) {
        account = items[1];
        region = items[2];
      } else {
        const Json document = get_aws_metadata();
        account = document.at("accountId").get<std::string>();
        region = document.at("region").get<std::string>();
      }
      const std::string arn = "arn:aws:iam::" + account + ":role/" + items[0];
      log.info("- Use role " + arn + " for SSM access");
      const auto workflow = session_or_end(start_aws_session(arn, args.profile));
      const Client ssm_client = workflow.client("ssm", {.region_name = region});
      s3_client = workflow.client("s3");
      if (non_empty(args.key_name)) getPemKeyFromSSM(ssm_client, kSsmKeyPrefix + *args.key_name, args);
    } else {
      s3_client = profile_session(args).client("s3");
    }
  } else if (non_empty(args.s3_bucket)) {
    // The log upload at the end of a revert needs a client too.
    s3_client = profile_session(args).client("s3");
  }

  const auto account = non_empty(args.assume_role) ? session_or_end(start_aws_session(*args.assume_role, args.profile))
                                                   : profile_session(args);
  const Client ec2_client = account.client("ec2", {.region_name = args.region});
  const Client iam_client = account.client("iam", {.region_name = args.region});

  if (!args.revert) {
    const std::string ami = lib::aws::get_latest_amazon_linux_ami(ec2_client, args);
    if (non_empty(args.s3_bucket)) check_fingerprint(ec2_client, *s3_client, records, args);
    deployEc2s(ec2_client, *s3_client, iam_client, ami, args, account.client("sts"));
  } else {
    terminateEc2s(ec2_client, args);
    if (args.ec2_role && *args.ec2_role == "default") deleteInstanceProfile(iam_client);
  }

  if (non_empty(args.s3_bucket)) {
    lib::S3BackupCmd(*s3_client, ".", *args.s3_bucket, args.backup_folder + "/log/vantorel_trialkit.log").uploadAFile();
  }
  return core::RunVerdict().getStatus();
}

int main(int argc, char** argv) {
  // The address service that the SSH rule's source address comes from can be pointed elsewhere
  // (a stand-in for tests and demos); it must still speak https.
  auto s = settings();
  if (const char* url = std::getenv("TESTFLEET_ADDRESS_SERVICE_URL")) s.address_service_url = url;
  if (const char* ca = std::getenv("TESTFLEET_ADDRESS_SERVICE_CA_BUNDLE")) s.address_service_ca_bundle = ca;
  set_settings(s);
  platform::aws::set_default_max_attempts(lib::aws::kMaxAttempts);

  CLI::App app{"Deploy test EC2 in test subnets", "testfleet"};
  FleetOptions args;
  add_options(app, args);
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return cli::run_main(app, argc, argv, [&] { return run(args, arguments); });
}

}  // namespace vantorel_trialkit::bin::testfleet
