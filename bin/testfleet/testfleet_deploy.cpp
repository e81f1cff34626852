// The fleet deployment and the creation of one test instance (a deployment worker's body).
#include <set>
#include <string>
#include <vector>

#include "bin/core/MissingValueError.hpp"
#include "bin/core/test_config.hpp"
#include "bin/testfleet/testfleet.hpp"
#include "platform/aws/errors.hpp"
#include "platform/logging/logging.hpp"
#include "platform/util/exit.hpp"
#include "platform/util/hooks.hpp"

namespace vantorel_trialkit::bin::testfleet {

namespace {

// Brings up the test instances for a list of records and writes the list back with the addresses
// found. The calling thread first makes the resources that the instances share, then collects one
// set of worker arguments per accepted record and runs createEc2 for each on worker threads. A
// worker finds or launches its instance, settles the public address, then sees to the secondary
// interface. Workers write into their own records through pointers into the one record array, so
// that array must not grow or move until the jobs are done. The output file comes last, after the
// workers have been joined.
platform::logging::Logger& package_logger() { return platform::logging::getLogger("vantorel_trialkit"); }

// How a skipped record is named: its NAT gateway, else its gateway name.
std::string record_name(const Json& record) {
  // With neither key present the name falls through to null, which text_of turns into "None".
  const char* key = record.contains("nat_gw_id") ? "nat_gw_id" : "gw_name";
  return detail::text_of(record.contains(key) ? record.at(key) : Json(nullptr));
}

// Live fleet instances of a subnet, counted as getEc2 looks them up; getEc2 gives no instance
// both for none and for several, and several must not lead to yet another launch.
std::size_t live_fleet_instances(const Client& ec2_client, const std::string& subnet_id) {
  // Instances that are shutting down or terminated are left out by the state filter, so a torn
  // down instance does not block a new launch.
  Json answer = ec2_client.call(
      "DescribeInstances",
      {{"Filters",
        {{{"Name", "tag:Name"}, {"Values", {kInstanceName}}},
         {{"Name", "subnet-id"}, {"Values", {subnet_id}}},
         {{"Name", "instance-state-name"}, {"Values", {"pending", "running", "stopping", "stopped"}}}}}});
  std::size_t n = 0;
  // EC2 groups instances by reservation, so the sizes are added up: reservations of 1 and 2
  // instances give 3. A missing list counts as empty.
  for (const auto& r : answer.value("Reservations", Json::array())) n += r.value("Instances", Json::array()).size();
  return n;
}

// Takes a fresh snapshot each time; createEc2 calls it again whenever an address may have appeared
// since. An answer without the instance throws from at().
Json describe_instance(const Client& ec2_client, const std::string& id) {
  Json answer = ec2_client.call("DescribeInstances", {{"InstanceIds", {id}}});
  return answer.at("Reservations").at(0).at("Instances").at(0);
}

// A missing, non-text or empty address gives null, so callers have one case to test.
std::optional<std::string> public_ip_of(const Json& instance) {
  if (!instance.contains("PublicIpAddress") || !instance.at("PublicIpAddress").is_string()) return std::nullopt;
  std::string ip = instance.at("PublicIpAddress").get<std::string>();
  if (ip.empty()) return std::nullopt;
  return ip;
}

Json launch_request(const CreateEc2Args& a, const std::optional<std::string>& instance_profile) {
  Json tags = Json::array({{{"Key", "Name"}, {"Value", kInstanceName}}});
  if (a.args.tag_resource) populateTags(tags, a.args.tag_resource);
  // Subnet and security group go into the interface entry, because EC2 does not accept them at the
  // top level of a launch that lists its interfaces.
  Json nif = {{"DeviceIndex", 0}, {"SubnetId", a.gw_subnet_id}};
  // With --eip no public address is requested at launch; createEc2 associates an Elastic IP once
  // the instance is up.
  if (!a.args.eip) nif["AssociatePublicIpAddress"] = true;
  if (a.sg_id) nif["Groups"] = Json::array({*a.sg_id});
  Json data = {{"InstanceType", a.args.instance_type},
               {"MinCount", 1},
               {"MaxCount", 1},
               {"ImageId", a.ami},
               {"TagSpecifications", Json::array({{{"ResourceType", "instance"}, {"Tags", tags}}})},
               {"NetworkInterfaces", Json::array({nif})}};
  if (instance_profile) data["IamInstanceProfile"] = {{"Name", *instance_profile}};
  data["KeyName"] = a.key_name;
  return data;
}

// The role check of a custom --ec2_role: the role must exist and have an instance profile.
void check_custom_role(const Client& iam_client, const std::string& role) {
  auto& log = package_logger();
  Json answer;
  try {
    answer = iam_client.call("ListInstanceProfilesForRole", {{"RoleName", role}});
  } catch (const platform::aws::ClientError& e) {
    // A mistyped role name is an ordinary input error and gets a plain message; other refusals
    // also print a traceback.
    if (e.code() == "NoSuchEntity") {
      log.error("  **Error** role not found " + role);
    } else {
      log.error(std::string("  **Error** ") + e.what());
      platform::logging::print_traceback();
    }
    // Under run_worker this ends the one worker, not the process: the exit request is caught and
    // logged there.
    throw platform::ExitRequest{1};
  } catch (const std::exception& e) {
    log.error(std::string("  **Error** ") + e.what());
    platform::logging::print_traceback();
    throw platform::ExitRequest{1};
  }
  // A role can exist without an instance profile, and a launch takes a profile, not a bare role.
  if (answer.value("InstanceProfiles", Json::array()).empty()) {
    log.error("  **Error** no instance profile found for role " + role);
    throw platform::ExitRequest{1};
  }
  log.info("- Assign role " + role + " to vantorel-test-ec2");
}

}  // namespace

void createEc2(const CreateEc2Args& a) {
  auto& log = package_logger();
  const FleetOptions& args = a.args;
  const Client& ec2 = a.ec2_client;
  // The pointer is null by default and is not checked here, so a caller must set it.
  Json& record = *a.test_config;

  std::optional<std::string> instance_profile = a.instance_profile;
  // Checked before the instance lookup, so an unusable role stops the worker even when there is an
  // instance to reuse. The value "default" is left to deploy, which passes its profile in.
  if (args.ec2_role && *args.ec2_role != "default") {
    instance_profile = *args.ec2_role;
    check_custom_role(a.iam_client, *args.ec2_role);
  }

  log.info("- Create vantorel-test-ec2 in private " + a.private_subnet_id);
  auto [instance_id, public_ip, secondary] = getEc2(ec2, a.gw_subnet_id);
  bool FIRST_TIME_CREATE_EC2 = false;

  if (!instance_id) {
    if (live_fleet_instances(ec2, a.gw_subnet_id) > 1) {
      log.error("  **Error** More than one vantorel-test-ec2 in " + a.gw_subnet_id + ", no further one launched");
      return;
    }
    Json data = launch_request(a, instance_profile);
    // Stops a dry run only where a launch would follow; with an instance to reuse, the code below
    // still runs.
    if (args.dry_run) return;
    instance_id = createEc2WithRetry(ec2, data);
    // The refusal has already been logged. Repeated "InvalidParameterValue" answers arrive as an
    // exception instead and go up to run_worker.
    if (!instance_id) return;
    // Without this wait a new instance could still be pending, and the status query below would
    // take it for one that is not running.
    ec2.wait("instance_status_ok", {{"InstanceIds", {*instance_id}}});
    FIRST_TIME_CREATE_EC2 = true;
  }
  const std::string id = *instance_id;

  // By default EC2 lists only running instances here, so an empty list stands for a stopped or
  // starting one, not for an unknown id.
  Json status = ec2.call("DescribeInstanceStatus", {{"InstanceIds", {id}}});
  if (status.value("InstanceStatuses", Json::array()).empty()) {
    // A reused instance that is stopped (or still starting) has no public address to report.
    log.error("  **Error** vantorel-test-ec2 " + id + " in " + a.gw_subnet_id + " is not running");
  } else {
    Json instance = describe_instance(ec2, id);
    // Only interfaces in the gateway subnet are collected: the first receives the Elastic IP, and
    // all of them are tagged after a launch. One in another subnet must get neither.
    Json gw_interfaces = Json::array();
    for (const auto& nif : instance.value("NetworkInterfaces", Json::array())) {
      if (nif.value("SubnetId", "") == a.gw_subnet_id) gw_interfaces.push_back(nif.at("NetworkInterfaceId"));
    }
    if (!public_ip_of(instance)) {
      if (args.eip) associateEIP(ec2, gw_interfaces.at(0).get<std::string>(), args, instance.at("VpcId").get<std::string>());
      // Read again because the earlier snapshot cannot show an address that was associated or
      // assigned after it.
      instance = describe_instance(ec2, id);
    }
    // A reused instance keeps the interface tags it has.
    if (FIRST_TIME_CREATE_EC2) {
      Json tags = Json::array({{{"Key", "Name"}, {"Value", kNetworkInterfaceTag}}});
      if (args.tag_resource) populateTags(tags, args.tag_resource);
      ec2.call("CreateTags", {{"Resources", gw_interfaces}, {"Tags", tags}});
    }
    log.info("- Created vantorel-test-ec2 in " + a.private_subnet_id);
    // Allows two more reads, 5 seconds apart: if the address is still missing after the second,
    // about 10 seconds have passed and the loop ends.
    for (int counter = 0; !public_ip_of(instance) && counter < 2;) {
      ++counter;
      platform::hooks::sleep(5);
      instance = describe_instance(ec2, id);
    }
    auto ip = public_ip_of(instance);
    if (!ip) {
      log.error(args.eip ? "  Failed to allocate and associate EIP to " + id : "  Failed to allocate public IP to " + id);
      // Leaves before the secondary interface is handled, so neither address is written to the
      // record.
      return;
    }
    log.info("  public ip: " + *ip);
    record["ec2_ip"] = *ip;
  }

  // An instance that is not running also gets here, with the record's "ec2_ip" left as it was.
  if (!secondary) createNetworkfInterface(ec2, id, a.private_subnet_id, a.sg_id_private_inf, args);
  try {
    // A failure here is only logged: the record keeps its "ec2_ip" and just the second address is
    // not updated.
    lookupInf2PrivateIp(ec2, id, record);
  } catch (const std::exception& e) {
    log.error(std::string("  **Error** ") + e.what());
    platform::logging::print_traceback();
  }
}

void deployEc2s(const Client& ec2_client, const Client& s3_client, const Client& iam_client, const std::string& ami,
                const FleetOptions& args, const std::optional<Client>& sts_client) {
  // The 0 sets no limit, so all workers run at once.
  detail::deploy(ec2_client, s3_client, iam_client, ami, args, 0, sts_client);
}

namespace detail {

void deploy(const Client& ec2_client, const Client& s3_client, const Client& iam_client, const std::string& ami,
            const FleetOptions& args, int max_workers, const std::optional<Client>& sts_client) {
  auto& log = package_logger();
  // run() refuses this too, but deploy can be called without it. At this point nothing has been
  // created in AWS.
  if (!args.output_test_config || args.output_test_config->empty()) {
    log.error("  **Error** No --output_test_config given: nowhere to write the deployed records");
    throw platform::ExitRequest{1};
  }
  Json records = read_records(args, true);

  // The first record decides the VPC for the whole run. Security groups belong to one VPC, so the
  // other records' subnets must lie in it too.
  const std::string vpc_id = getVpcId(ec2_client, records.at(0).at("gw_subnet_id").get<std::string>());
  const auto sg_id = createSG(ec2_client, vpc_id, args);
  const auto sg_id_private_inf = createPrivateInfSG(ec2_client, vpc_id, args);
  // A given --key_name is used as it is, and no fleet key pair is created.
  const std::string key_name = args.key_name ? *args.key_name : createKeyPair(ec2_client, s3_client, vpc_id, args);
  std::optional<std::string> instance_profile;
  // The order matters: the role needs the policy's ARN, and the profile comes after the role. For
  // a custom role the profile stays null here and createEc2 fills it in.
  if (args.ec2_role && *args.ec2_role == "default") {
    const std::string policy_arn = createS3Policy(iam_client, args, sts_client);
    createEc2Role(iam_client, policy_arn);
    createInstanceProfile(iam_client);
    instance_profile = kInstanceProfileName;
  }

  std::vector<CreateEc2Args> workers;
  // Gateway subnets already given to a worker. Records on subnets A, B, A give two workers, and
  // the third record is skipped.
  std::set<std::string> taken;
  // Iterates by reference, because the workers keep the address of the record itself; a copy would
  // lose their results.
  for (auto& record : records) {
    // Tested before the gateway subnet is marked as taken, so a record skipped here does not block
    // a later one on the same gateway.
    if (record.at("private_subnet_id").get_ref<const std::string&>().empty()) {
      log.error("  **Error** Skip " + record_name(record) + " -- private_subnet_id not defined");
      continue;
    }
    const std::string gw = record.at("gw_subnet_id").get<std::string>();
    // Two workers on one gateway subnet would race to launch its one test instance.
    if (!taken.insert(gw).second) {
      log.error("  **Error** Skip " + record_name(record) + " -- gw_subnet_id " + gw +
                " already taken by an earlier record");
      continue;
    }
    // The clients, the image name and the options are held by reference. They outlive the workers
    // because run_jobs joins its threads before it returns.
    workers.push_back(CreateEc2Args{.ec2_client = ec2_client,
                                    .iam_client = iam_client,
                                    .ami = ami,
                                    .gw_subnet_id = gw,
                                    .private_subnet_id = record.at("private_subnet_id").get<std::string>(),
                                    .spoke_gw_ip = record.at("gw_private_ip"),
                                    .args = args,
                                    .test_config = &record,
                                    .sg_id = sg_id,
                                    .sg_id_private_inf = sg_id_private_inf,
                                    .instance_profile = instance_profile,
                                    .key_name = key_name});
  }
  // No lock is needed for the records, since each job writes only to its own. run_worker must wrap
  // the body: an exception leaving a thread would end the process.
  run_jobs(workers.size(), max_workers, [&](std::size_t i) {
    run_worker("create", workers[i].gw_subnet_id, [&] { createEc2(workers[i]); });
  });
  // Writes the full list in input order, including skipped records and those whose worker failed.
  core::test_config::write(*args.output_test_config, records);
}

}  // namespace detail

}  // namespace vantorel_trialkit::bin::testfleet
