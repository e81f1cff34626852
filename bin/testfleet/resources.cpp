// testfleet's sessions, instance metadata, SSM key download, lookups, security groups, key pair
// and tags.
#include "bin/testfleet/resources.hpp"

#include <filesystem>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "bin/lib/aws.hpp"
#include "bin/lib/s3.hpp"
#include "bin/testfleet/resources_internal.hpp"
#include "platform/aws/metadata.hpp"
#include "platform/http/http.hpp"
#include "platform/text/text.hpp"
#include "platform/util/exit.hpp"
#include "platform/util/files.hpp"
#include "platform/util/ipv4.hpp"

namespace vantorel_trialkit::bin::testfleet {

using detail::filter;
using detail::Json;
using detail::log;
using platform::logging::print_traceback;
using detail::text_at;
using platform::aws::ClientError;

namespace detail {

// Builds the one-element array that the EC2 create calls take as TagSpecifications, so a resource
// carries its tags from the moment it exists. The Name tag goes in first and the pairs from
// rt_tags follow; without rt_tags, Name is the only tag. createKeyPair depends on this, since
// key_pair_lookup finds a key by its Name tag.
Json tag_specifications(const std::string& resource_type, const std::string& name,
                        const std::optional<std::string>& rt_tags) {
  Json tags = Json::array();
  tags.push_back(tag("Name", name));
  populateTags(tags, rt_tags);
  Json tag_set = Json::object();
  tag_set["ResourceType"] = resource_type;
  tag_set["Tags"] = std::move(tags);
  return Json::array({tag_set});
}

// EC2 ORs the values inside one filter and ANDs the filters of a request, so several states in one
// call widen a match while each further filter narrows it.
Json filter(const std::string& name, std::initializer_list<std::string> values) {
  Json f = Json::object();
  f["Name"] = name;
  f["Values"] = Json::array();
  for (const auto& v : values) f["Values"].push_back(v);
  return f;
}

// Best-effort removal of a resource whose setup failed halfway. Callers run it inside a catch
// block, so a failing delete is printed and swallowed here; otherwise it would replace the error
// that started the rollback.
void undo(const platform::aws::Client& client, const char* operation, const std::string& member,
          const std::string& value) {
  try {
    Json params = Json::object();
    params[member] = value;
    client.call(operation, params);
  } catch (const std::exception&) {
    print_traceback();
  }
}

// Strict read of a text member. The checks come first because indexing a const Json with an absent
// key is undefined behaviour. The out_of_range it throws is a std::exception, so callers' handlers
// treat a malformed answer like a failed call.
std::string text_at(const Json& j, const std::string& key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) {
    throw std::out_of_range("the answer has no text member \"" + key + "\"");
  }
  return j[key].get<std::string>();
}

}  // namespace detail

// The name depends on the VPC id alone, so each run for the same VPC arrives at the same key pair:
// createKeyPair reuses it and getAwsKey finds it again.
std::string key_pair_name(const std::string& vpc_id) { return kKeyPairPrefix + vpc_id; }

// createKeyPair writes the private key to this path. With folder "keys" and VPC "vpc-1" it is
// "keys/", then kKeyPairPrefix, then "vpc-1.pem".
std::string key_file_path(const std::string& backup_folder, const std::string& vpc_id) {
  return backup_folder + "/" + key_pair_name(vpc_id) + ".pem";
}

namespace {

// A function-local static is built on first use, in a thread-safe way, so the settings can be used
// during static initialisation of other code.
std::mutex& settings_mu() {
  static std::mutex mu;
  return mu;
}
// Hands out a bare reference, so callers must hold settings_mu() for as long as they use it.
ResourceSettings& current_settings() {
  static ResourceSettings s;
  return s;
}

}  // namespace

// Returns a copy made under the lock. A function that takes it once works with one consistent set
// of values even if set_settings runs meanwhile.
ResourceSettings settings() {
  std::lock_guard<std::mutex> lock(settings_mu());
  return current_settings();
}

// Installs s and returns the settings it replaced, so a caller can put the old ones back by
// passing the result in again.
ResourceSettings set_settings(ResourceSettings s) {
  std::lock_guard<std::mutex> lock(settings_mu());
  std::swap(current_settings(), s);
  return s;
}

// ---- Sessions, instance metadata, SSM key ----------------------------------------------------

SessionOrFailure start_aws_session(const std::string& assume_role, const std::optional<std::string>& profile) {
  // The base session serves just to call STS; the session returned below runs on the temporary
  // credentials of the assumed role.
  platform::aws::SessionOptions base_options;
  if (profile) base_options.profile_name = *profile;
  platform::aws::Session base(base_options);
  auto sts = base.client("sts");
  Json params = Json::object();
  params["RoleArn"] = assume_role;
  params["RoleSessionName"] = lib::aws::kRoleSessionName;
  Json answer = sts.call("AssumeRole", params);
  const Json& credentials = answer.at("Credentials");
  // An incomplete credentials answer becomes the kSessionFailure text instead of a session. The
  // AssumeRole call stands before this block, so its own errors reach the caller as exceptions.
  try {
    platform::aws::SessionOptions options;
    options.aws_access_key_id = text_at(credentials, "AccessKeyId");
    options.aws_secret_access_key = text_at(credentials, "SecretAccessKey");
    options.aws_session_token = text_at(credentials, "SessionToken");
    return platform::aws::Session(options);
  } catch (const std::exception&) {
    log().error(std::string("  **Error** ") + kSessionFailure);
    return std::string(kSessionFailure);
  }
}

// Fetches the instance identity document, which describes the instance the program runs on. Any
// status other than 200 ends the run with exit code 1.
nlohmann::ordered_json get_aws_metadata() {
  auto s = settings();
  platform::aws::InstanceMetadata imds(
      {.endpoint = s.metadata_address, .connect_timeout = s.metadata_connect_timeout, .timeout = s.metadata_timeout});
  auto answer = imds.get("latest/dynamic/instance-identity/document");
  if (answer.status_code != 200) {
    log().info("  **Error** failed to deduce workflow account number from meta data");
    throw platform::ExitRequest{1};
  }
  return answer.json();
}

// pemkey names the parameter in SSM, while args.key_name is the local path the key is written to.
void getPemKeyFromSSM(const Client& ssm_client, const std::string& pemkey, const FleetOptions& args) {
  log().info("- Download pem key " + pemkey + " from SSM");
  Json params = Json::object();
  params["Name"] = pemkey;
  // Without this flag SSM returns a SecureString parameter still encrypted, and the file would
  // hold ciphertext instead of a key.
  params["WithDecryption"] = true;
  Json answer = ssm_client.call("GetParameter", params);
  std::string value = text_at(answer.at("Parameter"), "Value");
  // Owner-only from the start, renamed over the path: never readable by others, never written
  // through a link standing at the path.
  platform::files::write_atomically(args.key_name.value_or(""), value, 0600);
}

// ---- Lookups ---------------------------------------------------------------------------------

TestInstanceLookup getEc2(const Client& ec2_client, const std::string& subnet_id) {
  Json params = Json::object();
  // Live states only: a terminated instance that EC2 still lists must not block a redeploy.
  params["Filters"] = Json::array({filter("tag:Name", {kInstanceName}), filter("subnet-id", {subnet_id}),
                                   filter("instance-state-name", {"pending", "running", "stopping", "stopped"})});
  Json answer = ec2_client.call("DescribeInstances", params);
  const Json& reservations = answer.at("Reservations");
  // Several matches are ambiguous, so none is picked: the caller gets the same empty result as
  // when nothing is found, and the log line tells the two apart.
  if (reservations.size() > 1) {
    log().info(std::string("  **Alert** More than one ec2 with tag Name:") + kInstanceName + " found in " + subnet_id);
    return {};
  }
  if (reservations.empty()) {
    log().info(std::string("  No ec2 with tag Name:") + kInstanceName + " found in " + subnet_id);
    return {};
  }
  const Json& instance = reservations[0].at("Instances").at(0);
  // An instance without listed interfaces yields an empty array, so the loop is skipped and both
  // public_ip and secondary stay unset.
  const Json interfaces = instance.value("NetworkInterfaces", Json::array());
  std::vector<std::string> public_ips;
  std::optional<Json> secondary;
  // Sorts the interfaces by subnet. Those in subnet_id contribute their public addresses, if they
  // have one; the first interface in another subnet becomes the secondary, and later ones are
  // ignored.
  for (const auto& inf : interfaces) {
    if (!inf.contains("SubnetId")) continue;
    if (inf["SubnetId"] == subnet_id) {
      if (inf.contains("Association") && inf["Association"].contains("PublicIp")) {
        public_ips.push_back(inf["Association"]["PublicIp"].get<std::string>());
      }
    } else if (!secondary) {
      secondary = inf;
    }
  }
  TestInstanceLookup out;
  out.instance_id = text_at(instance, "InstanceId");
  // The address is reported only when it is unambiguous: with zero or two public addresses in the
  // subnet, public_ip stays unset although instance_id is filled.
  if (public_ips.size() == 1) out.public_ip = public_ips[0];
  out.secondary = std::move(secondary);
  return out;
}

// Returns nullopt, not an empty list, when no instance is left in the VPC. Otherwise the list
// holds one id per reservation, that of its first instance.
std::optional<std::vector<std::string>> getAllEc2InVpc(const Client& ec2_client, const std::string& vpc_id) {
  Json answer;
  try {
    Json params = Json::object();
    // A launching (pending) instance must keep the shared groups and key pair too.
    params["Filters"] = Json::array({filter("tag:Name", {kInstanceName}), filter("vpc-id", {vpc_id}),
                                     filter("instance-state-name", {"pending", "running", "stopped", "stopping"})});
    answer = ec2_client.call("DescribeInstances", params);
  } catch (const std::exception&) {
    // Never "no instance left": that would delete the shared resources under live instances.
    print_traceback();
    throw platform::ExitRequest{1};
  }
  const Json& reservations = answer.at("Reservations");
  if (reservations.empty()) return std::nullopt;
  log().info(std::string("  **Alert** More than one ec2 with tag Name:") + kInstanceName + " found in " + vpc_id);
  std::vector<std::string> ids;
  for (const auto& r : reservations) ids.push_back(text_at(r.at("Instances").at(0), "InstanceId"));
  return ids;
}

// An empty Subnets list makes at(0) throw inside the try, so an unknown subnet and a failed call
// end alike, with exit code 1.
std::string getVpcId(const Client& ec2_client, const std::string& subnet_id) {
  try {
    Json params = Json::object();
    params["SubnetIds"] = Json::array({subnet_id});
    Json answer = ec2_client.call("DescribeSubnets", params);
    return text_at(answer.at("Subnets").at(0), "VpcId");
  } catch (const std::exception&) {
    log().info("  **Error** cannot find subnet " + subnet_id);
    print_traceback();
    throw platform::ExitRequest{1};
  }
}

// Here args.image goes to EC2 as a name filter, where "*" is a wildcard, so the default
// "al2023-ami-2023*" matches by prefix. getAMI compares the same option literally.
std::string getAMIByName(const Client& ec2_client, const FleetOptions& args) {
  log().info("- Lookup AMI for " + args.image);
  Json params = Json::object();
  params["ExecutableUsers"] = Json::array({"all"});
  params["Filters"] = Json::array({filter("name", {args.image})});
  // Restricting the owner keeps out public images that other accounts publish under a matching
  // name.
  params["Owners"] = Json::array({"amazon"});
  params["IncludeDeprecated"] = false;
  Json answer = ec2_client.call("DescribeImages", params);
  const Json& images = answer.at("Images");
  if (!images.empty()) {
    std::string id = text_at(images[0], "ImageId");
    log().info("  " + id);
    return id;
  }
  log().error("  **Error** Failed to find image " + args.image);
  throw platform::ExitRequest{1};
}

// Walks the SSM parameters under kAmiParameterPath page by page and returns the value of the first
// one whose name ends in args.image. Later pages are not requested once a match is found.
std::string getAMI(const Client& ssm_client, const FleetOptions& args) {
  log().info("- Lookup AMI for " + args.image);
  std::optional<std::string> token;
  do {
    Json params = Json::object();
    params["Path"] = kAmiParameterPath;
    if (token) params["NextToken"] = *token;
    Json answer = ssm_client.call("GetParametersByPath", params);
    for (const auto& p : answer.at("Parameters")) {
      std::string name = text_at(p, "Name");
      // The length check must come first: for a shorter name the unsigned subtraction would wrap
      // and compare would throw. With image "abc" and name "/x/abc", the comparison starts at 6 -
      // 3 = 3 and matches.
      if (name.size() >= args.image.size() && name.compare(name.size() - args.image.size(), args.image.size(), args.image) == 0) {
        std::string value = text_at(p, "Value");
        log().info("  " + value);
        return value;
      }
    }
    // The old token is cleared before looking for a new one; otherwise the last page, which brings
    // none, would be requested forever. An empty token also counts as the end.
    token.reset();
    if (answer.contains("NextToken") && answer["NextToken"].is_string() && !answer["NextToken"].get<std::string>().empty()) {
      token = answer["NextToken"].get<std::string>();
    }
  } while (token);
  log().error("  **Error** Failed to find image " + args.image);
  throw platform::ExitRequest{1};
}

// ---- Tags ------------------------------------------------------------------------------------

void populateTags(nlohmann::ordered_json& data, const std::optional<std::string>& rt_tags) {
  if (!rt_tags) return;
  // Names and values alternate in one comma-separated list. "team,core,env" gives three items: i =
  // 0 adds team=core, then i = 2 fails the test 3 < 3, so "env" is left out.
  auto items = platform::text::split(*rt_tags, ",");
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) data.push_back(detail::tag(items[i], items[i + 1]));
}

// ---- Security groups -------------------------------------------------------------------------

std::optional<std::string> getSgId(const Client& ec2_client, const std::string& vpc_id, const std::string& sg_name) {
  Json answer;
  try {
    Json params = Json::object();
    // Group names are unique only within a VPC, so the VPC id has to be part of the search.
    params["Filters"] = Json::array({filter("vpc-id", {vpc_id}), filter("group-name", {sg_name})});
    answer = ec2_client.call("DescribeSecurityGroups", params);
  } catch (const ClientError& e) {
    if (e.code() == "InvalidGroup.NotFound") log().error("  **Error** SG not found " + sg_name + " in " + vpc_id);
    return std::nullopt;
  }
  const Json& groups = answer.at("SecurityGroups");
  if (groups.empty()) return std::nullopt;
  return text_at(groups[0], "GroupId");
}

namespace {

// The deploying host's public address from the address service: one strict IPv4 address, or an
// error (it goes into a firewall rule).
std::string public_address() {
  // One copy of the settings covers the scheme check and the request, so the URL that was checked
  // is the URL that gets called.
  auto s = settings();
  // rfind with start position 0 can match only at the very beginning, which makes this a prefix
  // test.
  if (s.address_service_url.rfind("https://", 0) != 0) {
    throw std::invalid_argument("the address service must be reached over https: " +
                                platform::http::redact_url(s.address_service_url));
  }
  platform::http::Request r;
  r.url = s.address_service_url;
  r.query = {{"format", "json"}};
  r.connect_timeout = s.address_service_connect_timeout;
  r.timeout = s.address_service_timeout;
  r.ca_bundle = s.address_service_ca_bundle;
  auto answer = platform::http::request(r).json();
  std::string ip = text_at(answer, "ip");
  if (!platform::ipv4::is_address(ip)) {
    throw std::invalid_argument("the address service answered no IPv4 address: " + platform::text::quoted(ip));
  }
  return ip;
}

// Shared by createSG, which wants the SSH rule, and createPrivateInfSG, which does not. An
// existing group is returned as it stands, also in a dry run, with no rule or tag added. A dry run
// that finds no group returns nullopt.
std::optional<std::string> create_group(const Client& ec2_client, const std::string& vpc_id, const FleetOptions& args,
                                        const std::string& name, bool ssh_rule) {
  if (auto id = getSgId(ec2_client, vpc_id, name)) {
    log().info("- Reuse existing SG " + name + " " + *id + " in " + vpc_id);
    return id;
  }
  Json request = Json::object();
  request["Description"] = kDescription;
  request["GroupName"] = name;
  request["VpcId"] = vpc_id;
  request["TagSpecifications"] = detail::tag_specifications("security-group", name, args.tag_resource);
  log().info("- Create SG " + name + " in " + vpc_id);
  // Declared outside the try so that the handler can tell whether a group already exists and has
  // to be removed again.
  std::optional<std::string> created;
  try {
    std::string ip;
    // The address is fetched before the group is created, so a failing address service leaves
    // nothing in EC2 to undo. It also precedes the dry-run exit, so a dry run still exercises the
    // service.
    if (ssh_rule) ip = public_address();
    if (args.dry_run) return std::nullopt;
    created = text_at(ec2_client.call("CreateSecurityGroup", request), "GroupId");
    log().info("  " + *created);
    if (ssh_rule) {
      Json range = Json::object();
      // The /32 suffix covers exactly one address, so the rule admits the deploying host alone;
      // equal FromPort and ToPort below open just port 22.
      range["CidrIp"] = ip + "/32";
      range["Description"] = kSshRuleDescription;
      Json permission = Json::object();
      permission["FromPort"] = 22;
      permission["IpProtocol"] = "tcp";
      permission["IpRanges"] = Json::array({range});
      permission["ToPort"] = 22;
      Json params = Json::object();
      params["GroupId"] = *created;
      params["IpPermissions"] = Json::array({permission});
      ec2_client.call("AuthorizeSecurityGroupIngress", params);
    }
  } catch (const std::exception&) {
    print_traceback();
    // A group without its rule would be found and reused by every later run.
    if (created) detail::undo(ec2_client, "DeleteSecurityGroup", "GroupId", *created);
    throw platform::ExitRequest{1};
  }
  return created;
}

}  // namespace

std::optional<std::string> createSG(const Client& ec2_client, const std::string& vpc_id, const FleetOptions& args) {
  return create_group(ec2_client, vpc_id, args, kSgName, true);
}

std::optional<std::string> createPrivateInfSG(const Client& ec2_client, const std::string& vpc_id,
                                              const FleetOptions& args) {
  return create_group(ec2_client, vpc_id, args, kPrivateInfSgName, false);
}

// A failed delete is printed, not thrown, so the caller can carry on. EC2 refuses to delete a
// group that a network interface still uses.
void deleteSG(const Client& ec2_client, const std::string& sgId, const FleetOptions& args) {
  if (args.dry_run) return;
  try {
    Json params = Json::object();
    params["GroupId"] = sgId;
    ec2_client.call("DeleteSecurityGroup", params);
  } catch (const std::exception&) {
    print_traceback();
  }
}

// ---- Key pair --------------------------------------------------------------------------------

namespace {

// The common query of createKeyPair, getAwsKey and deleteKeyPair. Searching by filter yields an
// empty list for an unknown key, whereas asking by KeyNames would raise an error. A key with the
// right name but without the kKeyPairTag tag is not found.
Json key_pair_lookup(const std::string& name) {
  Json params = Json::object();
  params["Filters"] = Json::array({filter("tag:Name", {kKeyPairTag}), filter("key-name", {name})});
  params["IncludePublicKey"] = true;
  return params;
}

}  // namespace

std::string createKeyPair(const Client& ec2_client, const Client& s3_client, const std::string& vpcId,
                          const FleetOptions& args) {
  const std::string name = key_pair_name(vpcId);
  log().info("- Create key pair " + name);
  Json found;
  try {
    found = ec2_client.call("DescribeKeyPairs", key_pair_lookup(name));
  } catch (const std::exception& e) {
    log().error(std::string("  **Error** ") + e.what());
    throw;
  }
  // EC2 hands out a private key only once, at creation, so for an existing pair no file is written
  // and nothing is uploaded.
  if (!found.at("KeyPairs").empty()) {
    log().info("  Key " + name + " already exist");
    return name;
  }
  if (args.dry_run) return name;

  Json request = Json::object();
  request["KeyName"] = name;
  request["KeyType"] = "rsa";
  request["TagSpecifications"] = detail::tag_specifications("key-pair", kKeyPairTag, args.tag_resource);
  request["KeyFormat"] = "pem";
  std::optional<Json> created;
  // Errors caught here leave created empty and lead to the exit below. Duplicate can still occur
  // after an empty lookup, when a key of this name lacks the tag or another run has just created
  // it.
  try {
    created = ec2_client.call("CreateKeyPair", request);
  } catch (const ClientError& e) {
    if (e.code() == "InvalidKeyPair.Duplicate") log().info("  Key pair " + name + " already existed");
  } catch (const std::exception& e) {
    log().error(std::string("  **Error** ") + e.what());
  }
  if (!created || !created->contains("KeyMaterial") || !(*created)["KeyMaterial"].is_string()) {
    log().error("  Failed to create private key");
    throw platform::ExitRequest{1};
  }
  log().info("  done");

  const std::string path = key_file_path(args.backup_folder, vpcId);
  try {
    // A bare file name has an empty parent path, which create_directories would reject.
    auto folder = std::filesystem::path(path).parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder);
    // 0600 from the start, renamed over the path; a link at the path is replaced, not followed.
    platform::files::write_atomically(path, (*created)["KeyMaterial"].get<std::string>() + "\n", 0600);
  } catch (const std::exception&) {
    // Nobody would hold the private key of a key pair left in EC2.
    detail::undo(ec2_client, "DeleteKeyPair", "KeyName", name);
    throw;
  }
  // The upload reads the file just written, so it has to come after the write. An absent or empty
  // bucket name means the key stays local only.
  if (args.s3_bucket && !args.s3_bucket->empty()) {
    lib::S3BackupCmd(s3_client, ".", *args.s3_bucket, path).uploadAFile();
  }
  return name;
}

// The result contains the "fingerprint" entry whether or not the key exists; an empty value stands
// for both a failed lookup and a missing key, and the log shows which.
std::map<std::string, std::string> getAwsKey(const Client& ec2_client, const std::string& vpcId) {
  const std::string name = key_pair_name(vpcId);
  Json found;
  try {
    found = ec2_client.call("DescribeKeyPairs", key_pair_lookup(name));
  } catch (const std::exception& e) {
    log().error(std::string("  **Error** ") + e.what());
    return {{"fingerprint", ""}};
  }
  const Json& pairs = found.at("KeyPairs");
  if (!pairs.empty()) {
    log().info("  Found key " + name + " in AWS KMS");
    return {{"fingerprint", text_at(pairs[0], "KeyFingerprint")}};
  }
  log().info("  Key " + name + " not found in AWS KMS");
  return {{"fingerprint", ""}};
}

// Looks the key up first, so a missing one is logged and skipped, and a dry run still reports the
// id it would delete. A lookup error reaches the caller, while a failed delete is only logged.
void deleteKeyPair(const Client& ec2_client, const std::string& keyname, const FleetOptions& args) {
  log().info("- Delete key pair " + keyname);
  Json found = ec2_client.call("DescribeKeyPairs", key_pair_lookup(keyname));
  const Json& pairs = found.at("KeyPairs");
  if (pairs.empty()) {
    log().info("  Key not found: " + keyname);
    return;
  }
  log().info("  " + text_at(pairs[0], "KeyPairId"));
  if (args.dry_run) return;
  try {
    Json params = Json::object();
    params["KeyName"] = keyname;
    ec2_client.call("DeleteKeyPair", params);
  } catch (const std::exception& e) {
    log().error(std::string("  **Error** ") + e.what());
  }
}

}  // namespace vantorel_trialkit::bin::testfleet
