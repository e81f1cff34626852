// The private-subnet resolver against route tables built in moto (requests through the gate).
#include "bin/lib/sharedkit_aws.hpp"

#include <gtest/gtest.h>

#include <map>

#include "platform/aws/aws.hpp"
#include "tests/moto/moto_env.hpp"

using vantorel_trialkit::bin::lib::CommonAws;
using vantorel_trialkit::bin::lib::GwInfoMap;
using nlohmann::ordered_json;
using Subnets = std::vector<std::string>;

namespace {

struct Record {  // stands in for the finders' gateway records
  std::vector<std::string> private_subnets;
};
struct Options {  // stands in for FinderOptions
  std::string vpc;
};

// Forwards to the real client and notes which operations were sent.
struct RecordingClient {
  platform::aws::Client client;
  mutable std::vector<std::string> ops;
  ordered_json call(const std::string& op, const ordered_json& params) const {
    ops.push_back(op);
    return client.call(op, params);
  }
};

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vtk_moto::reset();
    vpc_ = ec2_.call("CreateVpc", {{"CidrBlock", "10.9.0.0/16"}})["Vpc"]["VpcId"];
    auto tables = ec2_.call("DescribeRouteTables", {{"Filters", {{{"Name", "vpc-id"}, {"Values", {vpc_}}}}}});
    main_rtb_ = tables["RouteTables"][0]["RouteTableId"];
  }
  std::string subnet(int n) {
    return ec2_.call("CreateSubnet", {{"VpcId", vpc_}, {"CidrBlock", "10.9." + std::to_string(n) + ".0/24"}})
        ["Subnet"]["SubnetId"];
  }
  // A public NAT gateway with its Elastic IP, as EC2 makes one.
  std::string nat(const std::string& in_subnet) {
    const std::string allocation = ec2_.call("AllocateAddress", {{"Domain", "vpc"}})["AllocationId"];
    return ec2_.call("CreateNatGateway", {{"SubnetId", in_subnet}, {"AllocationId", allocation},
                                          {"ConnectivityType", "public"}})["NatGateway"]["NatGatewayId"];
  }
  std::string table() { return ec2_.call("CreateRouteTable", {{"VpcId", vpc_}})["RouteTable"]["RouteTableId"]; }
  void route(const std::string& rtb, const std::string& cidr, const std::string& field, const std::string& target) {
    ec2_.call("CreateRoute", {{"RouteTableId", rtb}, {"DestinationCidrBlock", cidr}, {field, target}});
  }
  void associate(const std::string& rtb, const std::string& subnet_id) {
    ec2_.call("AssociateRouteTable", {{"RouteTableId", rtb}, {"SubnetId", subnet_id}});
  }
  void TearDown() override { EXPECT_EQ(vtk_moto::gate_stats().failed, 0); }

  vtk_moto::Environment env_;
  platform::aws::Client ec2_ = platform::aws::Session().client("ec2");
  std::string vpc_, main_rtb_;
};

TEST_F(ResolverTest, OrderingOfTablesRoutesAndMainTable) {
  std::string pub = subnet(0);
  std::string a = subnet(1), b = subnet(2), c = subnet(3), d = subnet(4), e = subnet(5), f = subnet(6);
  std::string nat1 = nat(pub), nat2 = nat(pub), other = nat(pub);
  std::string igw = ec2_.call("CreateInternetGateway")["InternetGateway"]["InternetGatewayId"];
  ec2_.call("AttachInternetGateway", {{"InternetGatewayId", igw}, {"VpcId", vpc_}});

  // Main table -> nat1, with an explicit association of its own (pub).
  route(main_rtb_, "0.0.0.0/0", "NatGatewayId", nat1);
  associate(main_rtb_, pub);
  // t1: two subnets -> nat1.
  std::string t1 = table();
  route(t1, "0.0.0.0/0", "NatGatewayId", nat1);
  associate(t1, a);
  associate(t1, b);
  // t2: an internet route and a gateway outside the map come first, then nat2, then nat1:
  // nat2 decides.
  std::string t2 = table();
  route(t2, "1.0.0.0/8", "GatewayId", igw);
  route(t2, "2.0.0.0/8", "NatGatewayId", other);
  route(t2, "3.0.0.0/8", "NatGatewayId", nat2);
  route(t2, "4.0.0.0/8", "NatGatewayId", nat1);
  associate(t2, c);
  // t3: routes to nat1 again, without associations: adds nothing.
  std::string t3 = table();
  route(t3, "0.0.0.0/0", "NatGatewayId", nat1);
  // t4: explicitly associated, routes to no gateway of the map: d is no main-table subnet.
  std::string t4 = table();
  route(t4, "0.0.0.0/0", "GatewayId", igw);
  associate(t4, d);
  // e and f are unassociated: they use the main table.

  GwInfoMap<Record> gw;
  gw[nat1].private_subnets = {"subnet-before"};
  gw[nat2];
  RecordingClient client{ec2_, {}};
  CommonAws::get_private_subnets(client, Options{vpc_}, gw, "NatGatewayId");
  // Expected order: tables in the order moto lists them, then unassociated subnets in the order
  // of its DescribeSubnets answer.
  Subnets expected{"subnet-before"};
  auto listed = ec2_.call("DescribeRouteTables", {{"Filters", {{{"Name", "vpc-id"}, {"Values", {vpc_}}}}}});
  for (const auto& t : listed["RouteTables"]) {
    if (t["RouteTableId"] == main_rtb_) expected.push_back(pub);
    if (t["RouteTableId"] == t1) expected.insert(expected.end(), {a, b});
  }
  auto all = ec2_.call("DescribeSubnets", {{"Filters", {{{"Name", "vpc-id"}, {"Values", {vpc_}}}}}});
  for (const auto& sn : all["Subnets"]) {
    if (sn["SubnetId"] == e || sn["SubnetId"] == f) expected.push_back(sn["SubnetId"]);
  }
  EXPECT_EQ(gw.at(nat1).private_subnets, expected);
  EXPECT_EQ(gw.at(nat2).private_subnets, (Subnets{c}));
  EXPECT_EQ(client.ops, (std::vector<std::string>{"DescribeRouteTables", "DescribeSubnets"}));
  // Insertion order of the map is kept.
  EXPECT_EQ(gw.begin()->first, nat1);

  // Again: the lists grow again, ids found again are appended again.
  CommonAws::get_private_subnets(client, Options{vpc_}, gw, "NatGatewayId");
  EXPECT_EQ(gw.at(nat2).private_subnets, (Subnets{c, c}));
}

TEST_F(ResolverTest, NoMainTableGatewayMeansNoSubnetLookup) {
  std::string pub = subnet(0), a = subnet(1);
  subnet(2);  // unassociated, goes to nobody
  std::string nat1 = nat(pub);
  std::string t1 = table();
  route(t1, "0.0.0.0/0", "NatGatewayId", nat1);
  associate(t1, a);
  std::map<std::string, Record> gw{{nat1, {}}};  // any map with find/end works
  RecordingClient client{ec2_, {}};
  CommonAws::get_private_subnets(client, Options{vpc_}, gw, "NatGatewayId");
  EXPECT_EQ(gw[nat1].private_subnets, (Subnets{a}));
  EXPECT_EQ(client.ops, (std::vector<std::string>{"DescribeRouteTables"}));

  GwInfoMap<std::shared_ptr<Record>> empty;
  client.ops.clear();
  CommonAws::get_private_subnets(client, Options{vpc_}, empty, "NatGatewayId");
  EXPECT_EQ(client.ops, (std::vector<std::string>{"DescribeRouteTables"}));
}

TEST_F(ResolverTest, InterfaceTargetsAndPointerRecords) {
  std::string a = subnet(1), b = subnet(2);
  std::string nat1 = nat(a);
  std::string eni = ec2_.call("CreateNetworkInterface", {{"SubnetId", a}})["NetworkInterface"]["NetworkInterfaceId"];
  std::string t1 = table();
  route(t1, "10.0.0.0/8", "NatGatewayId", nat1);  // lacks NetworkInterfaceId: passed over
  route(t1, "0.0.0.0/0", "NetworkInterfaceId", eni);
  associate(t1, b);
  auto spoke = std::make_shared<Record>();
  GwInfoMap<std::shared_ptr<Record>> gw;
  gw[eni] = spoke;
  CommonAws::get_private_subnets(ec2_, Options{vpc_}, gw, "NetworkInterfaceId");
  EXPECT_EQ(spoke->private_subnets, (Subnets{b}));
}

// The association's "Main" flag marks the main table; a table whose only association lacks
// "SubnetId" because it is a gateway (edge) association is not the main table.
TEST(ResolverDecision, GatewayAssociationIsNotTheMainTable) {
  std::vector<std::string> ops;
  auto answer = [&](const std::string& op, const ordered_json&) -> ordered_json {
    ops.push_back(op);
    if (op == "DescribeSubnets") {
      return {{"Subnets", {{{"SubnetId", "subnet-a"}}, {{"SubnetId", "subnet-free"}}}}};
    }
    return {{"RouteTables",
             {{{"Associations", {{{"Main", true}, {"RouteTableAssociationId", "rtbassoc-m"}}}},
               {"Routes", {{{"NatGatewayId", "nat-main"}}}}},
              {{"Associations", {{{"Main", false}, {"GatewayId", "igw-1"}}, {{"Main", false}, {"SubnetId", "subnet-a"}}}},
               {"Routes", {{{"NatGatewayId", "nat-edge"}}}}}}}};
  };
  struct Fn {
    std::function<ordered_json(const std::string&, const ordered_json&)> f;
    ordered_json call(const std::string& op, const ordered_json& p) const { return f(op, p); }
  } client{answer};
  GwInfoMap<Record> gw;
  gw["nat-main"];
  gw["nat-edge"];
  CommonAws::get_private_subnets(client, Options{"vpc-1"}, gw, "NatGatewayId");
  EXPECT_EQ(gw.at("nat-main").private_subnets, (Subnets{"subnet-free"}));
  EXPECT_EQ(gw.at("nat-edge").private_subnets, (Subnets{"subnet-a"}));
}

}  // namespace
