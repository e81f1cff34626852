// testfleet's secondary network interfaces and Elastic IPs; these run in the driver's worker
// threads, all through one shared EC2 client (the teardown's sweep of addresses without an
// association runs in its main thread, after the workers).
#include "bin/testfleet/resources.hpp"
#include "bin/testfleet/resources_internal.hpp"
#include "platform/util/exit.hpp"
#include "platform/util/hooks.hpp"

namespace vantorel_trialkit::bin::testfleet {

using detail::filter;
using detail::Json;
using detail::log;
using platform::logging::print_traceback;
using detail::text_at;
using detail::text_form;
using platform::aws::ClientError;

void createNetworkfInterface(const Client& ec2_client, const std::string& instance_id, const std::string& subnet_id,
                             const std::optional<std::string>& sg_id, const FleetOptions& args) {
  log().info("- Create network interface in " + subnet_id + " with " + text_form(sg_id));
  if (args.dry_run) return;
  Json request = Json::object();
  request["Description"] = kDescription;
  request["Groups"] = Json::array();
  if (sg_id) request["Groups"].push_back(*sg_id);
  request["SubnetId"] = subnet_id;
  request["TagSpecifications"] = detail::tag_specifications("network-interface", kNetworkInterfaceTag, args.tag_resource);
  Json answer;
  try {
    answer = ec2_client.call("CreateNetworkInterface", request);
  } catch (const std::exception&) {
    // At error level, so that the run's status shows the record left without its interface.
    log().error("  **Error** Failed to create natwork interface");
    print_traceback();
    throw platform::ExitRequest{1};
  }
  const Json inf = answer.value("NetworkInterface", Json::object());
  if (!inf.contains("NetworkInterfaceId")) return;
  log().info("- Attach network interface to " + instance_id);
  Json params = Json::object();
  params["DeviceIndex"] = 1;
  params["InstanceId"] = instance_id;
  params["NetworkInterfaceId"] = inf["NetworkInterfaceId"];
  ec2_client.call("AttachNetworkInterface", params);
}

void deleteAttachment(const Client& ec2_client, const std::optional<std::string>& attachment_id,
                      const std::string& subnet_id, const FleetOptions& args) {
  if (!attachment_id) {
    log().info("- No attachment found");
    return;
  }
  log().info("- Delete network interface attachment " + *attachment_id + " in " + subnet_id);
  if (args.dry_run) return;
  try {
    Json params = Json::object();
    params["AttachmentId"] = *attachment_id;
    ec2_client.call("DetachNetworkInterface", params);
  } catch (const std::exception&) {
    log().error("  **Error** Failed to detach natwork interface");
    print_traceback();
  }
  auto attached = [&] {
    auto secondary = getEc2(ec2_client, subnet_id).secondary;
    return secondary && detail::attachment_id_of(*secondary);
  };
  // Checked at once, then every 2 s; bounded, so that an interface that stays attached cannot
  // hold the worker and the teardown that joins it for ever.
  for (int check = 1; attached(); ++check) {
    if (check == kDetachChecks) {
      log().error("  **Error** The secondary interface in " + subnet_id + " is still attached after " +
                  std::to_string(kDetachChecks) + " checks");
      return;
    }
    platform::hooks::sleep(2);
  }
}

void deleteNetworkInterface(const Client& ec2_client, const std::optional<std::string>& network_interface_id,
                            const FleetOptions& args) {
  if (!network_interface_id) return;
  try {
    log().info("- Delete natwork interface " + *network_interface_id);
    if (args.dry_run) return;
    Json params = Json::object();
    params["NetworkInterfaceId"] = *network_interface_id;
    ec2_client.call("DeleteNetworkInterface", params);
  } catch (const std::exception&) {
    log().error("  **Error** Failed to delete natwork interface " + *network_interface_id);
    print_traceback();
  }
}

nlohmann::ordered_json getNetworkInterfaces(const Client& ec2_client, const std::string& vpc_id) {
  try {
    Json params = Json::object();
    params["Filters"] = Json::array({filter("vpc-id", {vpc_id}), filter("tag:Name", {kNetworkInterfaceTag}),
                                     filter("status", {"available"})});
    Json answer = ec2_client.call("DescribeNetworkInterfaces", params);
    Json list = answer.at("NetworkInterfaces");
    if (!list.is_array()) throw std::runtime_error("NetworkInterfaces is not a list");
    return list;
  } catch (const std::exception&) {
    print_traceback();
    return Json::array();
  }
}

namespace {

// Gives back the Elastic IP of an allocation answer that names it only by its address: a VPC
// address is released by its allocation id, looked up here. A failure of its own only prints its
// traceback.
void release_by_address(const Client& ec2_client, const std::optional<std::string>& public_ip) {
  if (!public_ip) return;
  try {
    Json params = Json::object();
    params["PublicIps"] = Json::array({*public_ip});
    const Json addresses = ec2_client.call("DescribeAddresses", params).at("Addresses");
    if (addresses.empty()) return;
    detail::undo(ec2_client, "ReleaseAddress", "AllocationId", text_at(addresses.at(0), "AllocationId"));
  } catch (const std::exception&) {
    print_traceback();
  }
}

}  // namespace

void associateEIP(const Client& ec2_client, const std::string& networkInfId, const FleetOptions& args,
                  const std::string& vpc_id) {
  log().info("- Allocate EIP");
  if (args.dry_run) return;
  Json request = Json::object();
  request["Domain"] = "vpc";
  std::optional<std::string> rt_tags = args.tag_resource;
  if (rt_tags && rt_tags->empty()) rt_tags.reset();
  request["TagSpecifications"] = detail::tag_specifications("elastic-ip", kEipTag, rt_tags);
  // Tagged with its VPC from the first moment, so that a revert of this VPC's fleet finds it even
  // when the deploy stops before the association (release_unassociated_eips).
  Json& tags = request["TagSpecifications"][0]["Tags"];
  tags.insert(tags.begin() + 1, detail::tag(kEipVpcTag, vpc_id));
  const Json answer = ec2_client.call("AllocateAddress", request);
  // From here on an address may exist without an association: whatever goes wrong gives back
  // what the answer names.
  const auto allocation = detail::text_member(answer, "AllocationId");
  if (!allocation) {
    release_by_address(ec2_client, detail::text_member(answer, "PublicIp"));
    log().info("  **Error** fail to allocate EIP");
    return;
  }
  try {
    log().info("  allocated EIP " + text_at(answer, "PublicIp") + " " + *allocation);
    Json params = Json::object();
    params["AllocationId"] = *allocation;
    params["NetworkInterfaceId"] = networkInfId;
    ec2_client.call("AssociateAddress", params);
  } catch (const std::exception&) {
    detail::undo(ec2_client, "ReleaseAddress", "AllocationId", *allocation);
    throw;
  }
}

std::optional<std::string> getEipAllocationId(const Client& ec2_client, const std::string& insId,
                                              const std::string& public_ip) {
  Json answer;
  try {
    Json params = Json::object();
    params["Filters"] = Json::array({filter("instance-id", {insId})});
    params["PublicIps"] = Json::array({public_ip});
    answer = ec2_client.call("DescribeAddresses", params);
  } catch (const ClientError& e) {
    // A public address that is no Elastic IP: nothing to release, the instance still goes.
    if (e.code() == "InvalidAddress.NotFound") return std::nullopt;
    throw;
  }
  const Json& addresses = answer.at("Addresses");
  if (addresses.empty()) return std::nullopt;
  return text_at(addresses[0], "AllocationId");
}

void releaseEIP(const Client& ec2_client, const std::string& eip, const std::string& eipAllocIp,
                const std::string& insId, const FleetOptions& args) {
  log().info("- Delete EIP " + eip + " " + eipAllocIp + " for " + insId);
  if (args.dry_run) return;
  Json params = Json::object();
  params["AllocationId"] = eipAllocIp;
  ec2_client.call("ReleaseAddress", params);
}

void release_unassociated_eips(const Client& ec2_client, const std::string& vpc_id, const FleetOptions& args) {
  log().info("- Delete EIPs of " + vpc_id + " without association");
  Json addresses;
  try {
    Json params = Json::object();
    params["Filters"] = Json::array({filter("tag:Name", {kEipTag}), filter(std::string("tag:") + kEipVpcTag, {vpc_id})});
    addresses = ec2_client.call("DescribeAddresses", params).at("Addresses");
  } catch (const std::exception& e) {
    log().error(std::string("  **Error** ") + e.what());
    print_traceback();
    return;
  }
  for (const auto& address : addresses) {
    if (detail::text_member(address, "AssociationId")) continue;
    try {
      const std::string allocation = text_at(address, "AllocationId");
      log().info("  release " + text_form(detail::text_member(address, "PublicIp")) + " " + allocation);
      if (args.dry_run) continue;
      Json params = Json::object();
      params["AllocationId"] = allocation;
      ec2_client.call("ReleaseAddress", params);
    } catch (const std::exception& e) {
      log().error(std::string("  **Error** ") + e.what());
      print_traceback();
    }
  }
}

}  // namespace vantorel_trialkit::bin::testfleet
