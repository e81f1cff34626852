#pragma once
// Test helper: a VPC seeded in moto for the NAT gateway discovery, and golden files with
// placeholders for the ids and addresses that moto makes up.
//
// Zones us-east-1a/b/c. Public subnets pub_a (10.30.0.0/24, a), pub_b (10.30.1.0/24, b) and
// pub_c (10.30.3.0/24, c) share a table with an internet route. NAT gateways, in creation order:
//   nat_a  public, in pub_a; table rtb_a (0.0.0.0/0 -> nat_a) explicitly holds
//          priv_a1 (10.30.20.0/24, a, Name "private-a1") and priv_a2 (10.30.100.0/24, b, no tags)
//   nat_b  public, in pub_b; the main table routes to it, so it holds the subnets without an
//          explicit association: priv_b1 (10.30.2.0/24, b, Name "private-b1") and
//          priv_b2 (10.30.30.0/24, c, tagged Team=qa but no Name)
//   nat_p  private, in pub_a; table rtb_p (0.0.0.0/0 -> nat_p) holds priv_p (10.30.40.0/24, a)
//   nat_c  public, in pub_c; no table routes to it
// Values: "vpc", the ids above, and NAME.public_ip / NAME.private_ip for each NAT gateway.
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/aws/aws.hpp"

namespace nat_testbed {

using Values = std::map<std::string, std::string>;
using nlohmann::ordered_json;

inline ordered_json tags(const std::string& type, const std::map<std::string, std::string>& kv) {
  ordered_json list = ordered_json::array();
  for (const auto& [k, v] : kv) list.push_back({{"Key", k}, {"Value", v}});
  return ordered_json::array({{{"ResourceType", type}, {"Tags", list}}});
}

inline Values seed(const platform::aws::Client& ec2) {
  Values v;
  v["vpc"] = ec2.call("CreateVpc", {{"CidrBlock", "10.30.0.0/16"}})["Vpc"]["VpcId"];
  auto subnet = [&](const std::string& name, const std::string& cidr, const std::string& az,
                    const std::map<std::string, std::string>& kv) {
    ordered_json p = {{"VpcId", v["vpc"]}, {"CidrBlock", cidr}, {"AvailabilityZone", az}};
    if (!kv.empty()) p["TagSpecifications"] = tags("subnet", kv);
    v[name] = ec2.call("CreateSubnet", p)["Subnet"]["SubnetId"];
  };
  auto table = [&](const std::string& name) {
    v[name] = ec2.call("CreateRouteTable", {{"VpcId", v["vpc"]}})["RouteTable"]["RouteTableId"];
  };
  auto associate = [&](const std::string& rtb, const std::string& sn) {
    ec2.call("AssociateRouteTable", {{"RouteTableId", v[rtb]}, {"SubnetId", v[sn]}});
  };
  auto route = [&](const std::string& rtb_id, const std::string& field, const std::string& target) {
    ec2.call("CreateRoute", {{"RouteTableId", rtb_id}, {"DestinationCidrBlock", "0.0.0.0/0"}, {field, target}});
  };
  auto nat = [&](const std::string& name, const std::string& sn, bool is_public) {
    ordered_json p = {{"SubnetId", v[sn]}, {"ConnectivityType", is_public ? "public" : "private"}};
    if (is_public) p["AllocationId"] = ec2.call("AllocateAddress", {{"Domain", "vpc"}})["AllocationId"];
    ordered_json g = ec2.call("CreateNatGateway", p)["NatGateway"];
    v[name] = g["NatGatewayId"];
    const ordered_json& a = g["NatGatewayAddresses"][0];
    v[name + ".public_ip"] = a.value("PublicIp", "");
    v[name + ".private_ip"] = a.value("PrivateIp", "");
  };

  std::string igw = ec2.call("CreateInternetGateway")["InternetGateway"]["InternetGatewayId"];
  ec2.call("AttachInternetGateway", {{"InternetGatewayId", igw}, {"VpcId", v["vpc"]}});
  subnet("pub_a", "10.30.0.0/24", "us-east-1a", {{"Name", "public-a"}});
  subnet("pub_b", "10.30.1.0/24", "us-east-1b", {{"Name", "public-b"}});
  subnet("pub_c", "10.30.3.0/24", "us-east-1c", {{"Name", "public-c"}});
  table("rtb_pub");
  route(v["rtb_pub"], "GatewayId", igw);
  for (const char* sn : {"pub_a", "pub_b", "pub_c"}) associate("rtb_pub", sn);

  subnet("priv_a1", "10.30.20.0/24", "us-east-1a", {{"Name", "private-a1"}});
  subnet("priv_a2", "10.30.100.0/24", "us-east-1b", {});
  subnet("priv_b1", "10.30.2.0/24", "us-east-1b", {{"Name", "private-b1"}});
  subnet("priv_b2", "10.30.30.0/24", "us-east-1c", {{"Team", "qa"}});
  subnet("priv_p", "10.30.40.0/24", "us-east-1a", {{"Name", "private-p"}});

  nat("nat_a", "pub_a", true);
  nat("nat_b", "pub_b", true);
  nat("nat_p", "pub_a", false);
  nat("nat_c", "pub_c", true);

  table("rtb_a");
  route(v["rtb_a"], "NatGatewayId", v["nat_a"]);
  associate("rtb_a", "priv_a1");
  associate("rtb_a", "priv_a2");
  table("rtb_p");
  route(v["rtb_p"], "NatGatewayId", v["nat_p"]);
  associate("rtb_p", "priv_p");
  auto tables = ec2.call("DescribeRouteTables", {{"Filters", {{{"Name", "vpc-id"}, {"Values", {v["vpc"]}}},
                                                              {{"Name", "association.main"}, {"Values", {"true"}}}}}});
  v["rtb_main"] = tables["RouteTables"][0]["RouteTableId"];
  route(v["rtb_main"], "NatGatewayId", v["nat_b"]);
  return v;
}

// A VPC whose only NAT gateway is private.
inline Values seed_private_only(const platform::aws::Client& ec2) {
  Values v;
  v["vpc"] = ec2.call("CreateVpc", {{"CidrBlock", "10.31.0.0/16"}})["Vpc"]["VpcId"];
  v["sn"] = ec2.call("CreateSubnet", {{"VpcId", v["vpc"]}, {"CidrBlock", "10.31.0.0/24"}})["Subnet"]["SubnetId"];
  v["nat"] = ec2.call("CreateNatGateway", {{"SubnetId", v["sn"]}, {"ConnectivityType", "private"}})
      ["NatGateway"]["NatGatewayId"];
  return v;
}

// A VPC with one subnet (10.33.0.0/24, us-east-1a) holding the NAT gateway "untyped", created
// with an address but without ConnectivityType (moto then leaves the field out of its answers;
// EC2 always names it), and, with `with_public`, first the public NAT gateway "public" beside it.
inline Values seed_untyped(const platform::aws::Client& ec2, bool with_public) {
  Values v;
  v["vpc"] = ec2.call("CreateVpc", {{"CidrBlock", "10.33.0.0/16"}})["Vpc"]["VpcId"];
  v["sn"] = ec2.call("CreateSubnet", {{"VpcId", v["vpc"]}, {"CidrBlock", "10.33.0.0/24"},
                                      {"AvailabilityZone", "us-east-1a"}})["Subnet"]["SubnetId"];
  auto nat = [&](const std::string& name, bool typed) {
    ordered_json p = {{"SubnetId", v["sn"]},
                      {"AllocationId", ec2.call("AllocateAddress", {{"Domain", "vpc"}})["AllocationId"]}};
    if (typed) p["ConnectivityType"] = "public";
    v[name] = ec2.call("CreateNatGateway", p)["NatGateway"]["NatGatewayId"];
  };
  if (with_public) nat("public", true);
  nat("untyped", false);
  return v;
}

// `text` with every "${NAME}" replaced by its value; an unknown name throws.
inline std::string fill(const std::string& text, const Values& values) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    std::size_t open = text.find("${", i);
    if (open == std::string::npos) break;
    std::size_t close = text.find('}', open);
    out += text.substr(i, open - i);
    std::string name = text.substr(open + 2, close - open - 2);
    auto it = values.find(name);
    if (it == values.end()) throw std::runtime_error("golden file names an unknown value " + name);
    out += it->second;
    i = close + 1;
  }
  return out + text.substr(i);
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace nat_testbed
