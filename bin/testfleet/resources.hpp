#pragma once
// The single-operation AWS functions of testfleet: sessions and instance metadata, lookups of
// instances, VPCs and images, security groups, the key pair, the IAM policy, role and instance
// profile, secondary network interfaces, Elastic IPs and tags. The driver calls them; each logs
// through the package logger "vantorel_trialkit" and handles its own errors as noted below.
//
// Conventions:
//   - "ends the process with status N" throws platform::ExitRequest{N} (a worker thread that
//     meets one ends quietly); a "traceback" goes to the standard error stream.
//   - A dry run (args.dry_run; for the IAM functions, which take no options, Globals::dry_run)
//     sends no request that creates, changes or deletes anything; lookups still run and the
//     progress lines are logged.
//   - Clients are platform::aws::Client handles; they may be shared by threads.
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/testfleet/FleetOptions.hpp"
#include "platform/aws/aws.hpp"

namespace vantorel_trialkit::bin::testfleet {

using Client = platform::aws::Client;

// ---- Fleet resource names ------------------------------------------------------------------
inline constexpr const char* kInstanceName = "vantorel-test-ec2";  // Name tag of instances, policy, profile
inline constexpr const char* kSgName = "vantorel-test-ec2-sg";
inline constexpr const char* kPrivateInfSgName = "vantorel-test-ec2-private-interface-sg";
inline constexpr const char* kKeyPairPrefix = "vantorel-test-ec2-key-pair-";  // + VPC id
inline constexpr const char* kKeyPairTag = "vantorel-test-ec2-key-pair";
inline constexpr const char* kNetworkInterfaceTag = "vantorel-test-ec2-network-interface";
inline constexpr const char* kEipTag = "vantorel-test-ec2-eip";
inline constexpr const char* kEipVpcTag = "vantorel-test-ec2-vpc";  // tag key of an Elastic IP: the VPC id
inline constexpr const char* kPolicyName = "vantorel-test-ec2-policy";
inline constexpr const char* kRoleName = "vantorel-test-ec2-role";
inline constexpr const char* kInstanceProfileName = "vantorel-test-ec2-instance-profile";
inline constexpr const char* kDescription = "Vantorel test ec2";
inline constexpr const char* kPolicyDescription = "vantorel test ec2 policy";
inline constexpr const char* kRoleDescription = "vantorel test ec2 role";
inline constexpr const char* kSshRuleDescription = "SSH access from the workflow engine";
inline constexpr const char* kSessionFailure = "The AWS new session attempt has failed";
inline constexpr const char* kSsmKeyPrefix = "/vantorel/workflow/secrets/";  // + key name
inline constexpr const char* kAmiParameterPath = "/aws/service/ami-amazon-linux-latest";

// "vantorel-test-ec2-key-pair-" + vpc_id
std::string key_pair_name(const std::string& vpc_id);
// backup_folder + "/" + key pair name + ".pem", joined as given
std::string key_file_path(const std::string& backup_folder, const std::string& vpc_id);

// ---- Settings --------------------------------------------------------------------------------
// Where the two outside HTTP services are. Process-wide; tests point them at loopback fakes.
struct ResourceSettings {
  // The what-is-my-IP service: HTTPS only; asked with "?format=json", answers {"ip": "A.B.C.D"}.
  std::string address_service_url = "https://api.ipify.org";
  std::string address_service_ca_bundle = "";  // trust store; "" for the default one
  double address_service_connect_timeout = 10;
  double address_service_timeout = 30;
  // The EC2 instance-metadata service (plain HTTP, link-local).
  std::string metadata_address = "http://169.254.169.254";
  double metadata_connect_timeout = 2;
  double metadata_timeout = 5;
};

ResourceSettings settings();
// Installs new settings; returns the old ones.
ResourceSettings set_settings(ResourceSettings s);

// ---- Sessions, instance metadata, SSM key (main thread) -----------------------------------

// A session with the role's temporary credentials (AssumeRole with RoleSessionName
// lib::aws::kRoleSessionName), or the text kSessionFailure when that session could not be
// built (logged at error level). Errors of the base session and of AssumeRole reach the caller.
using SessionOrFailure = std::variant<platform::aws::Session, std::string>;
SessionOrFailure start_aws_session(const std::string& assume_role,
                                   const std::optional<std::string>& profile = std::nullopt);

// The instance identity document, decoded. Asks for a session token first. A status other than
// 200 logs the info line and ends the process with status 1; transport errors and a body that is
// not JSON reach the caller.
nlohmann::ordered_json get_aws_metadata();

// Writes the decrypted parameter `pemkey` to the file args.key_name (0600 from the start, a
// temporary file renamed over the path). Errors reach the caller.
void getPemKeyFromSSM(const Client& ssm_client, const std::string& pemkey, const FleetOptions& args);

// ---- Lookups -------------------------------------------------------------------------------

// The test instance of a subnet (live states only: pending, running, stopping, stopped); all
// three null when the subnet holds none or more than one. Unpack as
//   auto [instance_id, public_ip, secondary] = getEc2(ec2, subnet);
struct TestInstanceLookup {
  std::optional<std::string> instance_id;
  std::optional<std::string> public_ip;           // when exactly one interface in the subnet has one
  std::optional<nlohmann::ordered_json> secondary;  // the first interface entry in another subnet
};
TestInstanceLookup getEc2(const Client& ec2_client, const std::string& subnet_id);

// The ids of the VPC's test instances (pending, running, stopping, stopped), or null when there
// are none. A failed request prints the traceback and ends the process with status 1.
std::optional<std::vector<std::string>> getAllEc2InVpc(const Client& ec2_client, const std::string& vpc_id);

// The subnet's VPC id; any failure logs, prints the traceback and ends the process with status 1.
std::string getVpcId(const Client& ec2_client, const std::string& subnet_id);

// The first image named args.image owned by Amazon; none ends the process with status 1.
std::string getAMIByName(const Client& ec2_client, const FleetOptions& args);

// The value of the first public Amazon Linux parameter whose name ends with args.image (all
// pages read); none ends the process with status 1.
std::string getAMI(const Client& ssm_client, const FleetOptions& args);

// ---- IAM (main thread; dry run from Globals::dry_run) --------------------------------------

// The trust policy of the role and the fleet's S3 policy, as one-line JSON text.
std::string trust_policy_document();
std::string s3_policy_document();

// Creates the fleet policy; returns its ARN. When it exists already, the ARN is built from
// args.account, or, without it, from the account STS GetCallerIdentity names (`sts_client`;
// without one the ARN is looked up by name in IAM). In a dry run nothing is created and the ARN
// is the one the policy has or would have.
std::string createS3Policy(const Client& iam_client, const FleetOptions& args,
                           const std::optional<Client>& sts_client = std::nullopt);

// Creates the role and attaches the policy; an existing role that lacks the policy gets it
// attached. Returns AttachRolePolicy's answer, or null when nothing was attached.
std::optional<nlohmann::ordered_json> createEc2Role(const Client& iam_client, const std::string& policy_arn);

// Creates the instance profile and adds the role; an existing profile without a role gets it.
void createInstanceProfile(const Client& iam_client);

// Removes the role from the profile, deletes the profile, detaches and deletes the fleet policy
// (also one attached to nothing; none when the account holds two) and deletes the role. Anything
// already gone counts as removed.
void deleteInstanceProfile(const Client& iam_client);

// ---- Security groups, key pair, tags -------------------------------------------------------

// The group id of a fleet group by name, or null when there is none.
std::optional<std::string> getSgId(const Client& ec2_client, const std::string& vpc_id, const std::string& sg_name);

// Find-or-create the instance group (with its SSH rule from the address service) and the
// private-interface group. Null only in a dry run without the group. A failure prints the
// traceback, removes a group made by this call, and ends the process with status 1.
std::optional<std::string> createSG(const Client& ec2_client, const std::string& vpc_id, const FleetOptions& args);
std::optional<std::string> createPrivateInfSG(const Client& ec2_client, const std::string& vpc_id,
                                              const FleetOptions& args);

// Deletes a group; failures only print the traceback.
void deleteSG(const Client& ec2_client, const std::string& sgId, const FleetOptions& args);

// Find-or-create the fleet key pair of the VPC; returns its name. A new key pair's private key
// goes to key_file_path(args.backup_folder, vpcId) (0600 from the start) and, with
// args.s3_bucket, to S3. A key file that cannot be written deletes the new key pair again and
// the error reaches the caller.
std::string createKeyPair(const Client& ec2_client, const Client& s3_client, const std::string& vpcId,
                          const FleetOptions& args);

// {"fingerprint": EC2's KeyFingerprint of the fleet key pair, or ""}.
std::map<std::string, std::string> getAwsKey(const Client& ec2_client, const std::string& vpcId);

void deleteKeyPair(const Client& ec2_client, const std::string& keyname, const FleetOptions& args);

// Appends the key,value pairs of rt_tags (split at every ",") to the tag list `data` (a JSON
// array of {"Key", "Value"}); nothing when rt_tags is null.
void populateTags(nlohmann::ordered_json& data, const std::optional<std::string>& rt_tags);

// ---- Secondary network interfaces (worker threads) -----------------------------------------

// Creates the secondary interface in subnet_id with sg_id and attaches it as device 1. A failed
// create logs at error level, prints the traceback and ends the worker (ExitRequest{1}).
void createNetworkfInterface(const Client& ec2_client, const std::string& instance_id, const std::string& subnet_id,
                             const std::optional<std::string>& sg_id, const FleetOptions& args);

// Detaches and waits (every 2 s, at most kDetachChecks checks) until the instance of subnet_id
// shows no attached secondary interface (one shown without its attachment counts as detached).
inline constexpr int kDetachChecks = 150;
void deleteAttachment(const Client& ec2_client, const std::optional<std::string>& attachment_id,
                      const std::string& subnet_id, const FleetOptions& args);

void deleteNetworkInterface(const Client& ec2_client, const std::optional<std::string>& network_interface_id,
                            const FleetOptions& args);

// The VPC's available interfaces with the fleet interface Name tag (a JSON array); [] on failure.
nlohmann::ordered_json getNetworkInterfaces(const Client& ec2_client, const std::string& vpc_id);

// ---- Elastic IPs (worker threads) ----------------------------------------------------------

// Allocates an Elastic IP, tagged Name kEipTag, kEipVpcTag = vpc_id (the interface's VPC) and the
// --tag_resource pairs, and associates it with the interface; a refused association releases the
// address and the error reaches the caller.
void associateEIP(const Client& ec2_client, const std::string& networkInfId, const FleetOptions& args,
                  const std::string& vpc_id);

// The allocation id of the instance's Elastic IP public_ip, or null (none, or not an Elastic IP).
std::optional<std::string> getEipAllocationId(const Client& ec2_client, const std::string& insId,
                                              const std::string& public_ip);

void releaseEIP(const Client& ec2_client, const std::string& eip, const std::string& eipAllocIp,
                const std::string& insId, const FleetOptions& args);

// Releases the Elastic IPs tagged as this VPC's fleet's (Name kEipTag, kEipVpcTag = vpc_id) that
// are associated with nothing: no instance leads to them, as after a deploy stopped between
// allocation and association, or an allocation retried after its answer was lost. Addresses of
// another VPC's fleet and addresses without the VPC tag are never touched. A failed lookup or
// release logs at error level and prints the traceback; a dry run only logs. Main thread only.
void release_unassociated_eips(const Client& ec2_client, const std::string& vpc_id, const FleetOptions& args);

}  // namespace vantorel_trialkit::bin::testfleet
