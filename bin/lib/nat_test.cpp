// NAT gateway records, the lookup of a VPC's public NAT gateways (against moto, through the
// gate) and the history filter.
#include "bin/lib/nat.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "bin/core/Globals.hpp"
#include "bin/lib/nat_testbed.hpp"
#include "platform/logging/log_capture.hpp"
#include "platform/util/exit.hpp"
#include "tests/moto/moto_env.hpp"
#include "tests/support/helpers.hpp"

using nlohmann::ordered_json;
using vantorel_trialkit::bin::lib::FinderOptions;
using vantorel_trialkit::bin::lib::Nat;
using vantorel_trialkit::bin::lib::NatGwInfo;
using vantorel_trialkit::bin::lib::NatGwInfos;
using platform::logging::testing::LogCapture;
namespace fs = std::filesystem;

using vtk_test::exit_status;

namespace {

// Must stay equal to the logger name given in the header of the class: the tests below that expect
// an empty capture say nothing about the code if it logs under another name.
constexpr const char* kLogger = "vantorel_trialkit.bin.lib.nat";


// The dump is compared as text, so both the values and the key order are fixed here. An absent
// optional comes out as null, while the plain string fields that were never filled come out as "".
TEST(NatGwInfo, FreshRecordGivesTheTestRecordInFileOrder) {
  NatGwInfo r("nat-1", "subnet-1", "1.2.3.4", std::nullopt);
  EXPECT_EQ(r.toDict().dump(), R"({"nat_gw_id":"nat-1","gw_private_ip":null,"gw_public_ip":"1.2.3.4",)"
                               R"("gw_subnet_id":"subnet-1","gw_subnet_cidr":null,"private_subnet_id":"",)"
                               R"("private_subnet_cidr":"","private_subnet_gw_ip":""})");
  r.nat_gw_ip = "10.0.0.5";
  r.subnet_cidr = "10.0.0.0/24";
  r.az = "us-east-1a";
  // Zone and private subnets are filled before the second conversion, so the size check shows that
  // they are left out even when they hold something.
  r.private_subnets = {"subnet-2"};
  ordered_json d = r.toDict();
  EXPECT_EQ(d["gw_private_ip"], "10.0.0.5");
  EXPECT_EQ(d["gw_subnet_cidr"], "10.0.0.0/24");
  EXPECT_EQ(d.size(), 8u);  // neither az nor private_subnets
}

// Members are built in declaration order, so the environment is in place before the session
// creates its client, and it outlives that client on destruction. Keep env_ above ec2_.
class NatLookup : public ::testing::Test {
 protected:
  void SetUp() override { vtk_moto::reset(); }
  // Checked after the test body, so a request that the gate counts as failed fails the test even
  // if the expectations in the body held.
  void TearDown() override { EXPECT_EQ(vtk_moto::gate_stats().failed, 0); }
  vtk_moto::Environment env_;
  platform::aws::Client ec2_ = platform::aws::Session().client("ec2");
};

TEST_F(NatLookup, PublicGatewaysInAnswerOrderWithTheirSubnets) {
  auto v = nat_testbed::seed(ec2_);
  // Starts a new tally of actions at the gate, so that the exact counts at the end belong to the
  // lookup and not to the seeding.
  vtk_moto::clear_faults();
  LogCapture logs(kLogger);
  NatGwInfos infos = Nat::get_natgw_infos(ec2_, v["vpc"]);
  std::vector<std::string> ids;
  // The map iterates in insertion order, so this list shows the order in which the lookup added
  // its records.
  for (const auto& [id, r] : infos) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{v["nat_a"], v["nat_b"], v["nat_c"]}));  // nat_p is private
  const NatGwInfo& a = *infos.at(v["nat_a"]);
  // The private address is optional in the record; the comparison fails for an absent value too,
  // so it needs no separate check for presence.
  EXPECT_EQ(a.nat_gw_ip, v["nat_a.private_ip"]);
  EXPECT_EQ(a.nat_gw_public_ip, v["nat_a.public_ip"]);
  EXPECT_EQ(a.subnet_id, v["pub_a"]);
  EXPECT_EQ(a.subnet_cidr, "10.30.0.0/24");
  EXPECT_EQ(a.az, "us-east-1a");
  EXPECT_EQ(infos.at(v["nat_c"])->az, "us-east-1c");
  // The lookup fills in the gateway's own subnet and zone only; choosing private subnets behind it
  // is a later step of the run.
  EXPECT_TRUE(a.private_subnets.empty());
  auto actions = vtk_moto::gate_actions();
  EXPECT_EQ(actions["DescribeNatGateways"], 1);
  // Three gateways in three subnets cost a single request: the subnet ids are collected first and
  // described together.
  EXPECT_EQ(actions["DescribeSubnets"], 1);
  EXPECT_TRUE(logs.messages().empty());
}

// Two ways to end up with nothing are covered: a VPC whose gateways are private and get filtered
// out, and a VPC without a gateway, where the answer itself is empty.
TEST_F(NatLookup, NoPublicGatewayEndsWithStatusOneBeforeAnySubnetRequest) {
  auto v = nat_testbed::seed_private_only(ec2_);
  const std::string empty_vpc = ec2_.call("CreateVpc", {{"CidrBlock", "10.32.0.0/16"}})["Vpc"]["VpcId"];
  for (const std::string& vpc : {v["vpc"], empty_vpc}) {
    SCOPED_TRACE(vpc);
    vtk_moto::clear_faults();
    LogCapture logs(kLogger);
    // The lookup ends by throwing ExitRequest; exit_status runs the call and hands back the status
    // it carried, so the test process goes on.
    EXPECT_EQ(exit_status([&] { Nat::get_natgw_infos(ec2_, vpc); }), 1);
    EXPECT_EQ(logs.messages(platform::logging::ERROR),
              (std::vector<std::string>{"  **Error** No available public NAT gateway found in " + vpc}));
    // This counts the key in the tally, not the requests: 0 means the action was not recorded
    // since the last clear_faults.
    EXPECT_EQ(vtk_moto::gate_actions().count("DescribeSubnets"), 0u);
  }
}

// EC2 sends every field the lookup reads. An answer without one ends the lookup with an error that
// names the gateway (or subnet) and the field and reaches the caller: no gateway is skipped, no
// error line is logged, nothing is guessed. The answers are the gate's, around one real subnet.
TEST_F(NatLookup, AnswerWithoutAFieldTheLookupReadsIsAnError) {
  // The VPC and subnet really exist in moto because the last lookup of this test lets moto answer
  // DescribeSubnets for the subnet id written into the made-up gateway.
  const std::string vpc = ec2_.call("CreateVpc", {{"CidrBlock", "10.34.0.0/16"}})["Vpc"]["VpcId"];
  const std::string sn = ec2_.call("CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", "10.34.0.0/24"},
                                                    {"AvailabilityZone", "us-east-1a"}})["Subnet"]["SubnetId"];
  // Wraps the items in the XML envelope of an EC2 answer. Empty items are valid: with "subnetSet"
  // and "" the result holds <subnetSet></subnetSet>, an answer that succeeded but lists no subnet.
  auto answer = [](const std::string& operation, const std::string& set, const std::string& items) {
    return "<" + operation + "Response xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>r1</requestId><" +
           set + ">" + items + "</" + set + "></" + operation + "Response>";
  };
  // A description of the public gateway nat-1 in `sn`, without the parts named in `omit`.
  auto gateway = [&](const std::set<std::string>& omit) {
    // Parts are named by the field name that the error messages use, not by the XML element name,
    // so "PublicIp" in the set drops the publicIp element.
    auto part = [&](const char* name, const std::string& xml) { return omit.count(name) ? std::string() : xml; };
    // The address fields are cut separately from the list around them: omitting "PublicIp" leaves
    // an address item with just the private address, whereas omitting "NatGatewayAddresses" drops
    // the whole list.
    const std::string address = part("PublicIp", "<publicIp>198.51.100.7</publicIp>") +
                                part("PrivateIp", "<privateIp>10.34.0.9</privateIp>");
    return "<item>" + part("NatGatewayId", "<natGatewayId>nat-1</natGatewayId>") +
           part("SubnetId", "<subnetId>" + sn + "</subnetId>") + "<vpcId>" + vpc + "</vpcId><state>available</state>" +
           part("ConnectivityType", "<connectivityType>public</connectivityType>") +
           part("NatGatewayAddresses", "<natGatewayAddressSet><item>" + address + "</item></natGatewayAddressSet>") +
           "</item>";
  };
  // A gateway is named by its id in the messages. When the id is the missing field, its position
  // stands in, counted from 1: the single item of that case is "NAT gateway 1".
  const std::string gw = "NAT gateway nat-1 in the DescribeNatGateways answer";
  struct Case {
    std::string what;
    std::string natgws;                  // the DescribeNatGateways items
    // Absent and empty differ: absent injects no subnet answer, and the lookup must then fail
    // before asking for one; "" injects an answer with an empty list, as in the last case.
    std::optional<std::string> subnets;  // DescribeSubnets items; moto's answer when absent
    std::string message;
  };
  // In the second case nat-0 has no subnet or addresses, yet the error is about nat-1: once its
  // type reads private, a gateway is passed over without its other fields being required. The last
  // case shows that a subnet missing from the answer is reported together with the gateway that
  // refers to it.
  const Case cases[] = {
      {"no type", gateway({"ConnectivityType"}), std::nullopt, gw + " has no \"ConnectivityType\""},
      {"no type after a private gateway",
       "<item><natGatewayId>nat-0</natGatewayId><connectivityType>private</connectivityType></item>" +
           gateway({"ConnectivityType"}),
       std::nullopt, gw + " has no \"ConnectivityType\""},
      {"no id", gateway({"NatGatewayId"}), std::nullopt,
       "NAT gateway 1 in the DescribeNatGateways answer has no \"NatGatewayId\""},
      {"no subnet", gateway({"SubnetId"}), std::nullopt, gw + " has no \"SubnetId\""},
      {"no addresses", gateway({"NatGatewayAddresses"}), std::nullopt, gw + " has no \"NatGatewayAddresses\""},
      {"no public address", gateway({"PublicIp"}), std::nullopt, "the first address of " + gw + " has no \"PublicIp\""},
      {"no private address", gateway({"PrivateIp"}), std::nullopt,
       "the first address of " + gw + " has no \"PrivateIp\""},
      {"subnet without CIDR block", gateway({}),
       "<item><subnetId>" + sn + "</subnetId><availabilityZone>us-east-1a</availabilityZone></item>",
       "subnet " + sn + " in the DescribeSubnets answer has no \"CidrBlock\""},
      {"subnet without zone", gateway({}), "<item><subnetId>" + sn + "</subnetId><cidrBlock>10.34.0.0/24</cidrBlock></item>",
       "subnet " + sn + " in the DescribeSubnets answer has no \"AvailabilityZone\""},
      {"subnet left out", gateway({}), "", "the DescribeSubnets answer has no subnet " + sn + " of NAT gateway nat-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a clean start: faults left from the previous one would answer in place of
    // its own, and the request check at the end of the loop reads the tally that begins here.
    vtk_moto::clear_faults();
    // Status 200 makes this an ordinary successful answer, so the error has to come from reading
    // the description and not from the client's handling of a failed request.
    vtk_moto::inject_fault({.action = "DescribeNatGateways", .status = 200,
                            .body = answer("DescribeNatGateways", "natGatewaySet", c.natgws), .content_type = "text/xml"});
    if (c.subnets) {
      vtk_moto::inject_fault({.action = "DescribeSubnets", .status = 200,
                              .body = answer("DescribeSubnets", "subnetSet", *c.subnets), .content_type = "text/xml"});
    }
    LogCapture logs(kLogger);
    std::string message;
    try {
      Nat::get_natgw_infos(ec2_, vpc);
      // ADD_FAILURE does not leave the function. The message stays empty, so the comparison below
      // fails as well and shows which error was expected.
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.message);
    EXPECT_TRUE(logs.messages().empty());
    // A description is read whole before the subnets are asked for.
    EXPECT_EQ(vtk_moto::gate_actions().count("DescribeSubnets"), c.subnets ? 1u : 0u);
  }
  // The same answer with every field is a record.
  vtk_moto::inject_fault({.action = "DescribeNatGateways", .status = 200,
                          .body = answer("DescribeNatGateways", "natGatewaySet", gateway({})), .content_type = "text/xml"});
  // No clear_faults comes before this lookup, so it relies on an injected answer serving one
  // request: the empty subnet list of the last case must be used up for moto to answer with the
  // real subnet.
  NatGwInfos infos = Nat::get_natgw_infos(ec2_, vpc);
  // ASSERT rather than EXPECT, because the next statement looks up nat-1 and dereferences the
  // record.
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos.at("nat-1")->toDict().dump(),
            R"({"nat_gw_id":"nat-1","gw_private_ip":"10.34.0.9","gw_public_ip":"198.51.100.7","gw_subnet_id":")" + sn +
                R"(","gw_subnet_cidr":"10.34.0.0/24","private_subnet_id":"","private_subnet_cidr":"","private_subnet_gw_ip":""})");
}

TEST_F(NatLookup, TagFilterNeedsKeyAndValue) {
  auto v = nat_testbed::seed(ec2_);
  {
    // An absent tag and an empty one both log nothing, so the single expected line belongs to the
    // third call. It quotes the tag whole, including the part after the second colon.
    LogCapture logs(kLogger);
    Nat::get_existing_natgws(ec2_, std::nullopt, v["vpc"]);
    Nat::get_existing_natgws(ec2_, "", v["vpc"]);
    Nat::get_existing_natgws(ec2_, "team:qa:extra", v["vpc"]);
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"NAT gateway tag specified team:qa:extra"}));
  }
  // Three requests were sent above, so the zero expected below holds only because this call also
  // empties the action tally. With it, the check proves that the malformed tag is rejected before
  // a request goes out.
  vtk_moto::clear_faults();
  EXPECT_THROW(Nat::get_existing_natgws(ec2_, "team", v["vpc"]), std::invalid_argument);
  EXPECT_EQ(vtk_moto::gate_actions().count("DescribeNatGateways"), 0u);
}

// The history filter, on hand-made live records: A (public address p1) and B (p2).
class HistoryFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nat-history-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the template is a writable array
    // and is copied to dir_ only afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    args_.backup_folder = dir_;
    // Live records carry a private address and records from the history do not. The summary and
    // the identity check below tell the two apart by this, so keep the fourth argument filled.
    auto a = std::make_shared<NatGwInfo>("nat-a", "subnet-pa", "p1", "10.0.0.5");
    auto b = std::make_shared<NatGwInfo>("nat-b", "subnet-pb", "p2", "10.0.1.5");
    live_["nat-a"] = a;
    live_["nat-b"] = b;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void history(const std::string& text) {
    // Removes whatever is at the path, a folder included, since a folder there would keep the
    // stream from opening. The temporary stream is destroyed at the end of its statement, so the
    // text is on file before the filter reads it.
    fs::remove_all(dir_ + "/history.json");
    std::ofstream(dir_ + "/history.json") << text;
  }
  // Builds the expected shape, an array whose first element holds the "natgws" list. Entries are
  // joined by the caller with commas; "" gives a valid history with an empty list.
  static std::string natgws(const std::string& entries) { return R"([{"natgws": [)" + entries + "]}]"; }
  // id=public address, ... of the result; a record from the history shows "(h)".
  static std::string summary(const NatGwInfos& m) {
    std::string s;
    // Follows the map's order, so one string checks membership, order, address and origin
    // together: "vnat-1=pv(h) nat-a=p1" is a history record followed by a live one.
    for (const auto& [id, r] : m) {
      s += (s.empty() ? "" : " ") + id + "=" + r->nat_gw_public_ip + (r->nat_gw_ip ? "" : "(h)");
    }
    return s;
  }

  std::string dir_;
  FinderOptions args_;
  NatGwInfos live_;
};

TEST_F(HistoryFilter, WhichGatewaysPassAndInWhatOrder) {
  const std::string target = R"({"nat_gw_id": "nat-t", "subnet_id": "subnet-t", "eip": "pt",
                                 "subnet_cidr": "10.9.0.0/24", "az": "us-east-1c"})";
  // The closing brace is left off on purpose: cases add "}" themselves, or could add further
  // fields first. The id prefix "vnat-" is what makes an entry virtual.
  const std::string virt = R"({"nat_gw_id": "vnat-1", "eip": "pv", "subnet_id": "subnet-v",
                               "subnet_cidr": "10.8.0.0/24", "az": "us-east-1b")";
  struct Case {
    const char* what;
    std::string entries;
    std::string expected;
  };
  // Live gateways are matched by public address, not id: entry "x" with p1 keeps nat-a. In the
  // case with target nat-b, vnat-1 is added first, then the target takes second place under nat-b;
  // entry "y" with p2 then keeps the live nat-b, which replaces the value but not the place,
  // giving "vnat-1=pv(h) nat-b=p2". Entry "x" itself keeps nothing through p9, because an entry
  // with a target stands for that target alone.
  const Case cases[] = {
      {"an entry naming p1 keeps A", R"({"nat_gw_id": "x", "eip": "p1"})", "nat-a=p1"},
      {"a target replaces its own gateway", R"({"nat_gw_id": "x", "eip": "p1", "target_spoke": )" + target + "}",
       "nat-t=pt(h)"},
      {"a null target counts as none", R"({"nat_gw_id": "x", "eip": "p2", "target_spoke": null})", "nat-b=p2"},
      {"virtual entries first", R"({"nat_gw_id": "x", "eip": "p1"}, )" + virt + "}", "vnat-1=pv(h) nat-a=p1"},
      {"a virtual entry's address keeps a live gateway",
       R"({"nat_gw_id": "vnat-2", "eip": "p2", "subnet_id": "s", "subnet_cidr": "c", "az": "z"})",
       "vnat-2=p2(h) nat-b=p2"},
      {"a virtual entry's target is ignored, its address keeps nothing",
       R"({"nat_gw_id": "vnat-3", "eip": "p1", "subnet_id": "s", "subnet_cidr": "c", "az": "z", "target_spoke": )" +
           target + "}",
       "vnat-3=p1(h)"},
      {"a target that is a kept live gateway: the live record in the target's place",
       virt + R"(}, {"nat_gw_id": "x", "eip": "p9", "target_spoke": {"nat_gw_id": "nat-b", "subnet_id": "s",
                "eip": "pt", "subnet_cidr": "c", "az": "z"}}, {"nat_gw_id": "y", "eip": "p2"})",
       "vnat-1=pv(h) nat-b=p2"},
      {"two virtual entries of one id: the later one in the first one's place",
       virt + "}, " + R"({"nat_gw_id": "t2", "eip": "p1", "target_spoke": )" + target + "}, " +
           R"({"nat_gw_id": "vnat-1", "eip": "pv2", "subnet_id": "s", "subnet_cidr": "c", "az": "z"})",
       "vnat-1=pv2(h) nat-t=pt(h)"},
      {"an empty history lets nothing pass", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    history(natgws(c.entries));
    LogCapture logs(kLogger);
    NatGwInfos result = Nat::filterByNatgwInHistory(args_, live_);
    EXPECT_EQ(summary(result), c.expected);
    EXPECT_TRUE(logs.messages().empty());
    EXPECT_EQ(summary(live_), "nat-a=p1 nat-b=p2");  // the input is left as it was
    for (const auto& [id, r] : result) {
      // Records built from the history are skipped, as they have no live counterpart to be
      // identical with; the contains check also keeps the at() below from missing.
      if (live_.contains(id) && r->nat_gw_ip) {
        EXPECT_EQ(r.get(), live_.at(id).get());  // the same record
      }
    }
  }
  // A record built from a target or a virtual entry carries the source's subnet, CIDR and zone.
  history(natgws(R"({"nat_gw_id": "x", "eip": "p1", "target_spoke": )" + target + "}"));
  // The reference taken next points into a record owned by this map, so the map has to stay alive
  // until the last check.
  NatGwInfos result = Nat::filterByNatgwInHistory(args_, live_);
  const NatGwInfo& t = *result.at("nat-t");
  EXPECT_EQ(t.toDict().dump(), R"({"nat_gw_id":"nat-t","gw_private_ip":null,"gw_public_ip":"pt",)"
                               R"("gw_subnet_id":"subnet-t","gw_subnet_cidr":"10.9.0.0/24","private_subnet_id":"",)"
                               R"("private_subnet_cidr":"","private_subnet_gw_ip":""})");
  // Checked on the record itself, because the test record compared above does not include the
  // zone.
  EXPECT_EQ(t.az, "us-east-1c");
}

TEST_F(HistoryFilter, HistoryThatCannotBeUsedIsAnErrorWithStatusOne) {
  struct Case {
    const char* what;
    std::optional<std::string> text;  // absent: a folder at the path
    const char* reason;
  };
  // Entry numbers in the reasons count from 0. The last target case has neither an "eip" of its
  // own nor a subnet in the target, and the target's field is the one reported: an entry's own
  // address is not demanded first when it has a target.
  const Case cases[] = {
      {"not JSON", "{oops", "it is not JSON"},
      {"an empty array", "[]", "its top level is not a non-empty array"},
      {"an object at the top", R"({"natgws": []})", "its top level is not a non-empty array"},
      {"no natgws", R"([{"other": []}])", "its first element has no \"natgws\""},
      {"natgws not a list", R"([{"natgws": {}}])", "\"natgws\" is not a list"},
      {"an entry that is no object", natgws("3"), "natgws entry 0 is not an object"},
      {"an entry without eip", natgws(R"({"nat_gw_id": "x"})"), "natgws entry 0 has no text \"eip\""},
      {"an id that is no text", natgws(R"({"nat_gw_id": 7, "eip": "p1"})"), "natgws entry 0 has no text \"nat_gw_id\""},
      {"a virtual entry without zone", natgws(R"({"nat_gw_id": "vnat-1", "eip": "p", "subnet_id": "s",
                                                  "subnet_cidr": "c"})"),
       "natgws entry 0 has no text \"az\""},
      {"a target that is no object", natgws(R"({"nat_gw_id": "x", "target_spoke": "nat-t"})"),
       "natgws entry 0 has a \"target_spoke\" that is not an object"},
      {"a target without its subnet", natgws(R"({"nat_gw_id": "x", "target_spoke": {"nat_gw_id": "t"}})"),
       "natgws entry 0 target_spoke has no text \"subnet_id\""},
      {"a folder", std::nullopt, "it is a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.text) {
      history(*c.text);
    } else {
      // The previous case left a regular file here, and create_directory fails on a path that is
      // taken by a file.
      fs::remove_all(dir_ + "/history.json");
      fs::create_directory(dir_ + "/history.json");
    }
    LogCapture logs(kLogger);
    EXPECT_EQ(exit_status([&] { Nat::filterByNatgwInHistory(args_, live_); }), 1);
    EXPECT_EQ(logs.messages(platform::logging::ERROR),
              (std::vector<std::string>{"  **Error** failed to read natgws from " + dir_ + "/history.json: " +
                                        c.reason}));
  }
}

TEST_F(HistoryFilter, UnreadableFileIsTheSameError) {
  // The permission bits do not stop root, so the read would succeed and no error would appear.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a file without read permission";
  // The content is a valid empty history, which passes without an error when readable, so the
  // failure can come only from the permissions removed next.
  history(natgws(""));
  fs::permissions(dir_ + "/history.json", fs::perms::none);
  LogCapture logs(kLogger);
  EXPECT_EQ(exit_status([&] { Nat::filterByNatgwInHistory(args_, live_); }), 1);
  // Only the start of the line is compared; the reason that follows it is left open here, unlike
  // in the table above.
  EXPECT_EQ(logs.starting("  **Error** failed to read natgws from ").size(), 1u);
}

}  // namespace
