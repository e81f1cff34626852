#pragma once
// Test helper of the spoke finders: a VPC in moto with subnets, gateway interfaces that carry an
// Elastic IP, route tables routing to them, and the controller's gateway summary entries for
// those gateways. Requests go through the signature gate (vtk_moto::Environment must be alive).
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/aws/aws.hpp"

namespace spoke_testing {

using nlohmann::ordered_json;

struct Gateway {
  std::string name;
  std::string eni;
  std::string private_ip;
  std::string public_ip;
  std::string subnet;  // where it stands
  std::string subnet_cidr;
};

class Testbed {
 public:
  explicit Testbed(platform::aws::Client ec2, const std::string& cidr = "10.7.0.0/16") : ec2_(std::move(ec2)) {
    vpc = ec2_.call("CreateVpc", {{"CidrBlock", cidr}})["Vpc"]["VpcId"];
    main_rtb = ec2_.call("DescribeRouteTables", vpc_filter())["RouteTables"][0]["RouteTableId"];
  }

  ordered_json vpc_filter() const {
    return {{"Filters", ordered_json::array({{{"Name", "vpc-id"}, {"Values", {vpc}}}})}};
  }
  std::string subnet(const std::string& cidr, const std::string& zone = "us-east-1a",
                     const std::optional<std::string>& name = std::nullopt) {
    std::string id =
        ec2_.call("CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", cidr}, {"AvailabilityZone", zone}})["Subnet"]["SubnetId"];
    if (name) ec2_.call("CreateTags", {{"Resources", {id}}, {"Tags", {{{"Key", "Name"}, {"Value", *name}}}}});
    return id;
  }
  // An interface in the subnet with an Elastic IP associated with it.
  Gateway gateway(const std::string& name, const std::string& in_subnet, const std::string& in_subnet_cidr) {
    Gateway g{name, "", "", "", in_subnet, in_subnet_cidr};
    auto eni = ec2_.call("CreateNetworkInterface", {{"SubnetId", in_subnet}})["NetworkInterface"];
    g.eni = eni["NetworkInterfaceId"];
    g.private_ip = eni["PrivateIpAddress"];
    auto eip = ec2_.call("AllocateAddress", {{"Domain", "vpc"}});
    g.public_ip = eip["PublicIp"];
    ec2_.call("AssociateAddress", {{"AllocationId", eip["AllocationId"]}, {"NetworkInterfaceId", g.eni}});
    return g;
  }
  std::string table() { return ec2_.call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"]; }
  void route(const std::string& rtb, const std::string& cidr, const std::string& eni) {
    ec2_.call("CreateRoute", {{"RouteTableId", rtb}, {"DestinationCidrBlock", cidr}, {"NetworkInterfaceId", eni}});
  }
  void associate(const std::string& rtb, const std::string& subnet_id) {
    ec2_.call("AssociateRouteTable", {{"RouteTableId", rtb}, {"SubnetId", subnet_id}});
  }
  // A table routing `cidr` to the interface, with the subnets associated, in order.
  std::string routed_table(const std::string& eni, std::initializer_list<std::string> subnets,
                           const std::string& cidr = "0.0.0.0/0") {
    std::string rtb = table();
    route(rtb, cidr, eni);
    for (const auto& s : subnets) associate(rtb, s);
    return rtb;
  }

  platform::aws::Client ec2_;
  std::string vpc, main_rtb;
};

// The controller's gateway summary entry of a gateway.
inline ordered_json entry(const Gateway& g, const std::optional<std::string>& transit = "transit-1") {
  ordered_json e = ordered_json::object();
  e["gw_name"] = g.name;
  e["private_ip"] = g.private_ip;
  e["public_ip"] = g.public_ip;
  e["gw_subnet_id"] = g.subnet;
  e["public_subnet"] = g.subnet_cidr;
  e["transit_gw_name"] = transit ? ordered_json(*transit) : ordered_json();
  return e;
}

// The HA details of a classic spoke's HA gateway.
inline ordered_json ha_details(const Gateway& g) {
  return {{"private_ip", g.private_ip}, {"gw_name", g.name}, {"public_ip", g.public_ip}};
}

}  // namespace spoke_testing
