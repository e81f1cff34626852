// The demo's stand-in AWS account: seeds the local moto with a VPC shaped like a controller's
// deployment, and counts what a test fleet left behind.
//
//   demo_aws seed BUCKET        prints {"vpc": ..., "nat_gateways": [...], "private_subnets": [...]}
//   demo_aws count VPC          one line per kind of fleet resource; exit 0 when nothing is left
//
// AWS access goes through the usual environment (AWS_ENDPOINT_URL at the local gate, the test
// credentials): scripts/demo sets it.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aws/aws.hpp"

using nlohmann::ordered_json;

namespace {

// Builds one entry for an EC2 "Filters" list. EC2 takes a resource that matches any of the values
// in one entry, but it must satisfy every entry in the list.
ordered_json filter(const std::string& name, const std::vector<std::string>& values) {
  return {{"Name", name}, {"Values", values}};
}

// Gives a "TagSpecifications" list with one entry that sets the Name tag. The extra braces around
// Key and Value make "Tags" a list holding one object; with one pair fewer it would be the object
// itself, which is not the shape EC2 expects.
ordered_json name_tag(const std::string& type, const std::string& name) {
  return ordered_json::array({{{"ResourceType", type}, {"Tags", {{{"Key", "Name"}, {"Value", name}}}}}});
}

// Builds the network step by step, each call using ids from the answers before it. Both public
// subnets share one route table to the internet gateway; each private subnet gets its own table,
// so its traffic leaves through the NAT gateway of its own zone. A failed call throws to main, and
// what was created by then stays.
int seed(const std::string& bucket) {
  platform::aws::Session session;
  auto ec2 = session.client("ec2");
  auto s3 = session.client("s3");
  std::string vpc = ec2.call("CreateVpc", {{"CidrBlock", "10.60.0.0/16"},
                                           {"TagSpecifications", name_tag("vpc", "demo-transit-vpc")}})["Vpc"]["VpcId"];
  std::string igw = ec2.call("CreateInternetGateway")["InternetGateway"]["InternetGatewayId"];
  // EC2 accepts a route to an internet gateway only when it is attached to the route table's VPC,
  // so this comes before CreateRoute.
  ec2.call("AttachInternetGateway", {{"InternetGatewayId", igw}, {"VpcId", vpc}});
  std::string public_rtb = ec2.call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
  ec2.call("CreateRoute", {{"RouteTableId", public_rtb}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"GatewayId", igw}});

  // The two arrays run in parallel: entry i of each belongs to zones[i].
  ordered_json out = {{"vpc", vpc}, {"nat_gateways", ordered_json::array()}, {"private_subnets", ordered_json::array()}};
  const char* zones[] = {"us-east-1a", "us-east-1b"};
  for (int i = 0; i < 2; ++i) {
    std::string n = std::to_string(i);
    std::string pub = ec2.call("CreateSubnet", {{"VpcId", vpc},
                                                {"CidrBlock", "10.60." + n + ".0/24"},
                                                {"AvailabilityZone", zones[i]},
                                                {"TagSpecifications", name_tag("subnet", "demo-public-" + n)}})
                          ["Subnet"]["SubnetId"];
    ec2.call("AssociateRouteTable", {{"RouteTableId", public_rtb}, {"SubnetId", pub}});
    // A public NAT gateway needs an Elastic IP, named by its allocation id, so the address is
    // allocated first.
    std::string alloc = ec2.call("AllocateAddress", {{"Domain", "vpc"}})["AllocationId"];
    std::string nat = ec2.call("CreateNatGateway", {{"SubnetId", pub}, {"AllocationId", alloc},
                                                    {"ConnectivityType", "public"}})["NatGateway"]["NatGatewayId"];
    std::string priv = ec2.call("CreateSubnet", {{"VpcId", vpc},
                                                 {"CidrBlock", "10.60." + std::to_string(10 + i) + ".0/24"},
                                                 {"AvailabilityZone", zones[i]},
                                                 {"TagSpecifications", name_tag("subnet", "demo-private-" + n)}})
                           ["Subnet"]["SubnetId"];
    std::string rtb = ec2.call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
    ec2.call("CreateRoute", {{"RouteTableId", rtb}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", nat}});
    ec2.call("AssociateRouteTable", {{"RouteTableId", rtb}, {"SubnetId", priv}});
    out["nat_gateways"].push_back(nat);
    out["private_subnets"].push_back(priv);
  }
  s3.call("CreateBucket", {{"Bucket", bucket}});
  // Printed only after the last call has succeeded, so a failed seed leaves standard output empty.
  std::cout << out.dump() << std::endl;
  return 0;
}

// Collects one row per kind of resource, prints them with their sum, and returns 0 only for a sum
// of zero. Instances, security groups and interfaces are looked up inside the given VPC; key
// pairs, Elastic IPs and the IAM items are matched by name or tag alone, whichever VPC they
// served.
int count(const std::string& vpc) {
  platform::aws::Session session;
  auto ec2 = session.client("ec2");
  auto iam = session.client("iam");
  struct Row {
    std::string what;
    std::size_t n;
  };
  std::vector<Row> rows;
  std::size_t live = 0;
  // Instances that are shutting down or terminated are left out on purpose: EC2 goes on listing a
  // terminated instance for a while.
  auto reservations = ec2.call("DescribeInstances", {{"Filters", {filter("vpc-id", {vpc}),
                                                                   filter("tag:Name", {"vantorel-test-ec2"}),
                                                                   filter("instance-state-name",
                                                                          {"pending", "running", "stopping", "stopped"})}}});
  // Instances come grouped by reservation, so the groups are summed: two reservations with 1 and 2
  // instances count as 3.
  for (const auto& r : reservations["Reservations"]) live += r["Instances"].size();
  rows.push_back({"live test instances", live});
  rows.push_back({"security groups",
                  ec2.call("DescribeSecurityGroups",
                           {{"Filters", {filter("vpc-id", {vpc}),
                                         filter("group-name", {"vantorel-test-ec2-sg",
                                                               "vantorel-test-ec2-private-interface-sg"})}}})
                      ["SecurityGroups"].size()});
  rows.push_back({"key pairs", ec2.call("DescribeKeyPairs", {{"Filters", {filter("tag:Name", {"vantorel-test-ec2-key-pair"})}}})
                                   ["KeyPairs"].size()});
  // The addresses that seed allocates for its NAT gateways carry no Name tag, so they do not count
  // here.
  rows.push_back({"Elastic IPs", ec2.call("DescribeAddresses", {{"Filters", {filter("tag:Name", {"vantorel-test-ec2-eip"})}}})
                                     ["Addresses"].size()});
  // Status "available" means attached to nothing; an interface still in use by an instance is not
  // in this row.
  rows.push_back({"available test interfaces",
                  ec2.call("DescribeNetworkInterfaces",
                           {{"Filters", {filter("vpc-id", {vpc}), filter("tag:Name", {"vantorel-test-ec2-network-interface"}),
                                         filter("status", {"available"})}}})["NetworkInterfaces"].size()});
  std::size_t roles = 0, profiles = 0, policies = 0;
  // Each answer is kept whole while its list is walked.
  const ordered_json role_list = iam.call("ListRoles");
  // These IAM lists cannot be filtered by name in the request, so the names are compared here;
  // each match adds true, which is 1.
  for (const auto& r : role_list["Roles"]) roles += r["RoleName"] == "vantorel-test-ec2-role";
  const ordered_json profile_list = iam.call("ListInstanceProfiles");
  for (const auto& p : profile_list["InstanceProfiles"])
    profiles += p["InstanceProfileName"] == "vantorel-test-ec2-instance-profile";
  // Scope "Local" limits the answer to the account's own policies and leaves out those managed by
  // AWS.
  const ordered_json policy_list = iam.call("ListPolicies", {{"Scope", "Local"}});
  for (const auto& p : policy_list["Policies"]) policies += p["PolicyName"] == "vantorel-test-ec2-policy";
  rows.push_back({"IAM roles", roles});
  rows.push_back({"IAM instance profiles", profiles});
  rows.push_back({"IAM policies", policies});
  std::size_t total = 0;
  for (const auto& row : rows) {
    std::printf("  %-26s %zu\n", row.what.c_str(), row.n);
    total += row.n;
  }
  std::printf("  %-26s %zu\n", "left in all", total);
  return total == 0 ? 0 : 1;
}

}  // namespace

// Exit status 2 means wrong arguments. Status 1 means either that count found something left or
// that a call threw; only the second writes a "demo_aws:" line to standard error.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 2 && args[0] == "seed") return seed(args[1]);
    if (args.size() == 2 && args[0] == "count") return count(args[1]);
  } catch (const std::exception& e) {
    std::cerr << "demo_aws: " << e.what() << std::endl;
    return 1;
  }
  std::cerr << "usage: demo_aws seed BUCKET | demo_aws count VPC" << std::endl;
  return 2;
}
