// The fleet teardown and the deletion of one test instance (a teardown worker's body).
#include <set>
#include <string>
#include <vector>

#include "bin/testfleet/resources_internal.hpp"
#include "bin/testfleet/testfleet.hpp"
#include "platform/logging/logging.hpp"

namespace vantorel_trialkit::bin::testfleet {

namespace {

platform::logging::Logger& package_logger() { return platform::logging::getLogger("vantorel_trialkit"); }

// One fleet security group of the VPC: looked up by name and deleted. A group that is still
// there afterwards is an error, so a teardown that leaves one behind never ends as a success.
void delete_group(const Client& ec2_client, const std::string& vpc_id, const std::string& name, const FleetOptions& args) {
  auto& log = package_logger();
  log.info("- Delete SG " + name);
  auto id = getSgId(ec2_client, vpc_id, name);
  if (!id) {
    log.info("  not found");
    return;
  }
  log.info("  delete SG " + *id);
  deleteSG(ec2_client, *id, args);
  if (!args.dry_run && getSgId(ec2_client, vpc_id, name)) log.error("  **Error** Failed to delete SG " + *id);
}

}  // namespace

void deleteEc2(const Client& ec2_client, const std::string& gw_subnet_id, const FleetOptions& args) {
  auto& log = package_logger();
  auto [instance_id, public_ip, secondary] = getEc2(ec2_client, gw_subnet_id);
  std::optional<std::string> attachment_id, interface_id;
  if (secondary) {
    attachment_id = detail::attachment_id_of(*secondary);
    interface_id = detail::text_member(*secondary, "NetworkInterfaceId");
  }
  deleteAttachment(ec2_client, attachment_id, gw_subnet_id, args);
  deleteNetworkInterface(ec2_client, interface_id, args);
  if (!instance_id) return;

  // An instance without an Elastic IP (getEipAllocationId gives null) is simply terminated.
  std::optional<std::string> allocation_id;
  if (public_ip && args.eip) allocation_id = getEipAllocationId(ec2_client, *instance_id, *public_ip);

  log.info("- Delete vantorel-test-ec2 in " + gw_subnet_id);
  log.info("  terminate " + *instance_id + " in " + gw_subnet_id);
  if (!args.dry_run) {
    ec2_client.call("TerminateInstances", {{"InstanceIds", {*instance_id}}});
    ec2_client.wait("instance_terminated", {{"InstanceIds", {*instance_id}}});
  }
  if (allocation_id) releaseEIP(ec2_client, *public_ip, *allocation_id, *instance_id, args);
}

void terminateEc2s(const Client& ec2_client, const FleetOptions& args) {
  const Json records = detail::read_records(args, false);

  // One worker per gateway subnet: two workers on one subnet would act on the same instance.
  std::vector<std::string> subnets;
  std::set<std::string> seen;
  for (const auto& record : records) {
    if (record.at("private_subnet_id").get_ref<const std::string&>().empty()) continue;
    const std::string gw = record.at("gw_subnet_id").get<std::string>();
    if (seen.insert(gw).second) subnets.push_back(gw);
  }
  detail::run_jobs(subnets.size(), 0, [&](std::size_t i) {
    detail::run_worker("delete", subnets[i], [&] { deleteEc2(ec2_client, subnets[i], args); });
  });

  const std::string vpc_id = getVpcId(ec2_client, records.at(0).at("gw_subnet_id").get<std::string>());
  // The workers found the addresses of the instances; these are the ones no instance leads to.
  if (args.eip) release_unassociated_eips(ec2_client, vpc_id, args);
  const auto remaining = getAllEc2InVpc(ec2_client, vpc_id);
  if (remaining && !remaining->empty() && !args.dry_run) return;

  delete_group(ec2_client, vpc_id, kSgName, args);
  for (const auto& nif : getNetworkInterfaces(ec2_client, vpc_id)) {
    deleteNetworkInterface(ec2_client, detail::text_member(nif, "NetworkInterfaceId"), args);
  }
  delete_group(ec2_client, vpc_id, kPrivateInfSgName, args);
  deleteKeyPair(ec2_client, key_pair_name(vpc_id), args);
}

}  // namespace vantorel_trialkit::bin::testfleet
