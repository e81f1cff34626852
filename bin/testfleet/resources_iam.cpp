// testfleet's IAM set: the fleet's S3 policy, the role that carries it and the instance profile
// that lends the role to the instances. The names are account-wide, so an existing role or
// profile is checked and repaired rather than reused as it stands, and a dry run (Globals::dry_run
// for the calls that take no options) sends no changing request at all.
#include <functional>

#include "bin/core/Globals.hpp"
#include "bin/testfleet/resources.hpp"
#include "bin/testfleet/resources_internal.hpp"

namespace vantorel_trialkit::bin::testfleet {

using detail::Json;
using detail::log;
using platform::logging::print_traceback;
using detail::text_at;
using platform::aws::ClientError;

namespace {

// One line, ", " and ": " between items, non-ASCII escaped, keys in their order.
std::string one_line(const Json& j) {
  if (j.is_object()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : j.items()) {
      if (!first) out += ", ";
      first = false;
      out += Json(k).dump(-1, ' ', true) + ": " + one_line(v);
    }
    return out + "}";
  }
  if (j.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < j.size(); ++i) {
      if (i) out += ", ";
      out += one_line(j[i]);
    }
    return out + "]";
  }
  return j.dump(-1, ' ', true);
}

bool dry_run() { return core::Globals::dry_run; }

bool is_code(const ClientError& e, const char* code) { return e.code() == code; }

// Reads every page of a listing that pages with Marker / IsTruncated.
void each_page(const Client& iam, const char* operation, Json params, const std::function<void(const Json&)>& fn) {
  while (true) {
    Json answer = iam.call(operation, params);
    fn(answer);
    if (!answer.value("IsTruncated", false) || !answer.contains("Marker")) return;
    params["Marker"] = answer["Marker"];
  }
}

bool role_has_policy(const Client& iam, const std::string& policy_arn) {
  bool found = false;
  Json params = Json::object();
  params["RoleName"] = kRoleName;
  each_page(iam, "ListAttachedRolePolicies", params, [&](const Json& page) {
    for (const auto& p : page.at("AttachedPolicies")) {
      if (p.value("PolicyArn", "") == policy_arn) found = true;
    }
  });
  return found;
}

// The profile's description, or null when it does not exist.
std::optional<Json> instance_profile(const Client& iam) {
  try {
    Json params = Json::object();
    params["InstanceProfileName"] = kInstanceProfileName;
    return iam.call("GetInstanceProfile", params).at("InstanceProfile");
  } catch (const ClientError& e) {
    if (is_code(e, "NoSuchEntity")) return std::nullopt;
    throw;
  }
}

bool role_exists(const Client& iam) {
  try {
    Json params = Json::object();
    params["RoleName"] = kRoleName;
    iam.call("GetRole", params);
    return true;
  } catch (const ClientError& e) {
    if (is_code(e, "NoSuchEntity")) return false;
    throw;
  }
}

std::string policy_arn_for(const std::string& account) {
  return "arn:aws:iam::" + account + ":policy/" + kPolicyName;
}

// The account's policies named kPolicyName (any path), attached or not, as ListPolicies lists them.
std::vector<Json> fleet_policies(const Client& iam) {
  std::vector<Json> found;
  Json params = Json::object();
  params["Scope"] = "Local";
  each_page(iam, "ListPolicies", params, [&](const Json& page) {
    for (const auto& p : page.at("Policies")) {
      if (p.value("PolicyName", "") == kPolicyName) found.push_back(p);
    }
  });
  return found;
}

// The ARN of the fleet policy: from --account, else from the caller's account, else (no STS
// client) from IAM's own list.
std::string existing_policy_arn(const Client& iam, const FleetOptions& args, const std::optional<Client>& sts) {
  if (args.account) return policy_arn_for(*args.account);
  if (sts) return policy_arn_for(text_at(sts->call("GetCallerIdentity"), "Account"));
  const auto found = fleet_policies(iam);
  if (found.empty()) throw std::runtime_error(std::string("the account of ") + kPolicyName + " is not known: give --account");
  return text_at(found[0], "Arn");
}

// Calls a deleting request; a resource already gone counts as removed.
void remove(const Client& iam, const char* operation, const Json& params) {
  try {
    iam.call(operation, params);
  } catch (const ClientError& e) {
    if (!is_code(e, "NoSuchEntity")) throw;
  }
}

}  // namespace

std::string trust_policy_document() {
  Json principal = Json::object();
  principal["Service"] = "ec2.amazonaws.com";
  Json statement = Json::object();
  statement["Effect"] = "Allow";
  statement["Principal"] = principal;
  statement["Action"] = "sts:AssumeRole";
  Json doc = Json::object();
  doc["Version"] = "2012-10-17";
  doc["Statement"] = Json::array({statement});
  return one_line(doc);
}

std::string s3_policy_document() {
  Json statements = Json::array();
  for (const char* action : {"s3:ListBucket", "s3:GetObject", "s3:PutObject"}) {
    Json st = Json::object();
    st["Effect"] = "Allow";
    st["Action"] = Json::array({action});
    st["Resource"] = Json::array({"arn:aws:s3:::*"});
    statements.push_back(st);
  }
  Json doc = Json::object();
  doc["Version"] = "2012-10-17";
  doc["Statement"] = statements;
  return one_line(doc);
}

std::string createS3Policy(const Client& iam_client, const FleetOptions& args, const std::optional<Client>& sts_client) {
  log().info(std::string("- Create policy ") + kPolicyName);
  if (args.dry_run) return existing_policy_arn(iam_client, args, sts_client);
  Json params = Json::object();
  params["PolicyName"] = kPolicyName;
  params["PolicyDocument"] = s3_policy_document();
  params["Description"] = kPolicyDescription;
  params["Tags"] = Json::array({detail::tag("Name", kInstanceName)});
  Json answer;
  try {
    answer = iam_client.call("CreatePolicy", params);
  } catch (const ClientError& e) {
    if (is_code(e, "EntityAlreadyExists")) return existing_policy_arn(iam_client, args, sts_client);
    throw;
  } catch (const std::exception& e) {
    log().error(std::string("  **Error** ") + e.what());
    print_traceback();
    throw;
  }
  return text_at(answer.at("Policy"), "Arn");
}

std::optional<nlohmann::ordered_json> createEc2Role(const Client& iam_client, const std::string& policy_arn) {
  log().info(std::string("- Create role ") + kRoleName);
  bool existed = false;
  if (dry_run()) {
    existed = role_exists(iam_client);
  } else {
    Json params = Json::object();
    params["RoleName"] = kRoleName;
    params["AssumeRolePolicyDocument"] = trust_policy_document();
    params["Description"] = kRoleDescription;
    try {
      iam_client.call("CreateRole", params);
    } catch (const ClientError& e) {
      if (is_code(e, "EntityAlreadyExists")) {
        log().info(std::string("  **Alert** ") + e.what());
        existed = true;
      }
      // Another error code: the attach below meets whatever IAM holds.
    }
  }
  // An existing role is complete only with the fleet policy attached.
  if (existed && role_has_policy(iam_client, policy_arn)) return std::nullopt;
  log().info("- Attach policy to role");
  if (dry_run()) return std::nullopt;
  Json params = Json::object();
  params["RoleName"] = kRoleName;
  params["PolicyArn"] = policy_arn;
  return iam_client.call("AttachRolePolicy", params);
}

void createInstanceProfile(const Client& iam_client) {
  log().info(std::string("- Create instance profile ") + kInstanceProfileName);
  bool existed = false;
  if (dry_run()) {
    existed = instance_profile(iam_client).has_value();
  } else {
    Json params = Json::object();
    params["InstanceProfileName"] = kInstanceProfileName;
    params["Tags"] = Json::array({detail::tag("Name", kInstanceName)});
    try {
      iam_client.call("CreateInstanceProfile", params);
    } catch (const ClientError& e) {
      if (is_code(e, "EntityAlreadyExists")) {
        log().info(std::string("  **Alert** ") + e.what());
        existed = true;
      }
    }
  }
  if (existed) {
    // A profile holds at most one role: one that has it (ours or another) is left as it is.
    auto profile = instance_profile(iam_client);
    if (profile && !profile->value("Roles", Json::array()).empty()) return;
  }
  log().info("- Add role to instance profile");
  if (dry_run()) return;
  Json params = Json::object();
  params["InstanceProfileName"] = kInstanceProfileName;
  params["RoleName"] = kRoleName;
  iam_client.call("AddRoleToInstanceProfile", params);
}

void deleteInstanceProfile(const Client& iam_client) {
  Json profile_params = Json::object();
  profile_params["InstanceProfileName"] = kInstanceProfileName;

  log().info(std::string("  Remove role from instance profile ") + kInstanceProfileName);
  std::optional<Json> profile;
  try {
    profile = instance_profile(iam_client);
    bool holds_role = false;
    if (profile) {
      for (const auto& r : profile->value("Roles", Json::array())) {
        if (r.value("RoleName", "") == kRoleName) holds_role = true;
      }
    }
    if (holds_role && !dry_run()) {
      Json params = profile_params;
      params["RoleName"] = kRoleName;
      remove(iam_client, "RemoveRoleFromInstanceProfile", params);
    }
  } catch (const std::exception& e) {
    log().error(std::string("  **Error** ") + e.what());
    print_traceback();
  }

  log().info(std::string("  Delete instance profile ") + kInstanceProfileName);
  if (!dry_run()) {
    try {
      remove(iam_client, "DeleteInstanceProfile", profile_params);
    } catch (const std::exception& e) {
      log().error(std::string("  **Error** ") + e.what());
      print_traceback();
    }
  }

  // Attached or not: a deploy stopped before AttachRolePolicy leaves the policy attached to
  // nothing. Two fleet policies (other paths) would leave it open which one is ours: touch
  // neither. The role is still deleted below: with a policy left on it IAM refuses, and that
  // refusal reaches the caller instead of a revert that looks complete.
  const auto policies = fleet_policies(iam_client);
  if (policies.size() == 1) {
    const std::string arn = text_at(policies[0], "Arn");
    // Without a count it may be attached: the detach then only meets NoSuchEntity at worst.
    const bool attached = !policies[0].contains("AttachmentCount") || policies[0]["AttachmentCount"] != 0;
    if (attached) log().info(std::string("  Detach ") + kRoleName + " from " + kPolicyName + " " + arn + " ");
    if (attached && !dry_run()) {
      Json params = Json::object();
      params["RoleName"] = kRoleName;
      params["PolicyArn"] = arn;
      remove(iam_client, "DetachRolePolicy", params);
    }
    log().info("  Delete policy " + arn);
    if (!dry_run()) {
      Json params = Json::object();
      params["PolicyArn"] = arn;
      remove(iam_client, "DeletePolicy", params);
    }
  }
  // Deleted also without a listed policy, so that a half-made set is cleared.
  log().info(std::string("  Delete ") + kRoleName);
  if (!dry_run()) {
    Json params = Json::object();
    params["RoleName"] = kRoleName;
    remove(iam_client, "DeleteRole", params);
  }
}

}  // namespace vantorel_trialkit::bin::testfleet
