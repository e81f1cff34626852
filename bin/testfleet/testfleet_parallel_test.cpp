// A deployment and a teardown of eight records in one process: eight workers share the EC2 and
// IAM clients, the logger and the run status at once (also run under the thread sanitizer).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "bin/core/Globals.hpp"
#include "bin/testfleet/testfleet.hpp"
#include "platform/logging/log_capture.hpp"
#include "tests/fakes/address_service_fake.hpp"
#include "tests/moto/moto_env.hpp"

namespace fs = std::filesystem;
namespace tf = vantorel_trialkit::bin::testfleet;
namespace lg = platform::logging;
using tf::Json;

namespace {

const char* kImage = "ami-0a1000000000000a2";  // from tests/moto/amis.json
constexpr int kRecords = 8;

TEST(FleetInProcess, EightRecordsDeployedAndRevertedInParallel) {
  vtk_moto::Environment env;
  vtk_moto::reset();
  const int failed_before = vtk_moto::gate_stats().failed;
  tests::fakes::AddressServiceFake address("198.51.100.7");
  // The settings outlive this test, so the old ones are kept here and put back before it ends.
  auto old_settings = tf::settings();
  auto s = old_settings;
  s.address_service_url = address.url();
  s.address_service_ca_bundle = address.ca_file();
  tf::set_settings(s);
  vantorel_trialkit::bin::core::Globals::dry_run = false;

  // The process id keeps two test processes apart; the removal clears what an earlier process with
  // the same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("vtk_fleet_parallel_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  platform::aws::Session session;
  const tf::Client ec2 = session.client("ec2");
  const tf::Client iam = session.client("iam");
  const tf::Client s3 = session.client("s3");
  const std::string vpc = ec2.call("CreateVpc", {{"CidrBlock", "10.40.0.0/16"}})["Vpc"]["VpcId"];
  Json records = Json::array();
  for (int i = 0; i < kRecords; ++i) {
    auto subnet = [&](int third) {
      return ec2.call("CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", "10.40." + std::to_string(third) + ".0/24"}})
          ["Subnet"]["SubnetId"]
          .get<std::string>();
    };
    records.push_back({{"nat_gw_id", "nat-" + std::to_string(i)},
                       {"gw_private_ip", "10.40." + std::to_string(2 * i) + ".9"},
                       {"gw_subnet_id", subnet(2 * i)},
                       {"private_subnet_id", subnet(2 * i + 1)},
                       {"private_subnet_cidr", "10.40." + std::to_string(2 * i + 1) + ".0/24"}});
  }
  std::ofstream(dir / "in.json") << records.dump(2) << "\n";

  tf::FleetOptions args;
  args.test_config = (dir / "in.json").string();
  args.output_test_config = (dir / "out.json").string();
  args.backup_folder = (dir / "backup").string();
  args.ec2_role = "default";
  args.tag_resource = "team,qa";
  fs::create_directories(args.backup_folder);

  lg::testing::LogCapture log("vantorel_trialkit");
  tf::deployEc2s(ec2, s3, iam, kImage, args);
  // gtest evaluates the streamed part only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(log.messages(lg::ERROR).empty()) << log.messages(lg::ERROR).front();

  std::ifstream in(dir / "out.json");
  const Json out = Json::parse(in);
  // This has to stop the test: out is const, and indexing a const array past its end, or a const
  // object by a missing key, is undefined. The two contains checks below guard the keys in the
  // same way.
  ASSERT_EQ(out.size(), static_cast<std::size_t>(kRecords));
  std::set<std::string> ips;
  for (int i = 0; i < kRecords; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i]["nat_gw_id"], records[i]["nat_gw_id"]);
    ASSERT_TRUE(out[i].contains("ec2_ip"));
    ASSERT_TRUE(out[i].contains("ec2_2nd_private_ip"));
    EXPECT_EQ(out[i]["ec2_2nd_private_ip"].get<std::string>().rfind("10.40." + std::to_string(2 * i + 1) + ".", 0), 0u);
    ips.insert(out[i]["ec2_ip"].get<std::string>());
  }
  EXPECT_EQ(ips.size(), static_cast<std::size_t>(kRecords)) << "one public address per instance";
  Json live = ec2.call("DescribeInstances",
                       {{"Filters", {{{"Name", "tag:Name"}, {"Values", {"vantorel-test-ec2"}}},
                                     {{"Name", "instance-state-name"}, {"Values", {"running"}}}}}});
  EXPECT_EQ(live["Reservations"].size(), static_cast<std::size_t>(kRecords));

  // Drops the deployment's messages, so the next check sees errors of the teardown alone.
  log.clear();
  tf::terminateEc2s(ec2, args);
  EXPECT_TRUE(log.messages(lg::ERROR).empty()) << log.messages(lg::ERROR).front();
  // Terminated instances can stay listed for a while, so the filter names the states that would
  // mean a survivor.
  live = ec2.call("DescribeInstances",
                  {{"Filters", {{{"Name", "tag:Name"}, {"Values", {"vantorel-test-ec2"}}},
                                {{"Name", "instance-state-name"}, {"Values", {"pending", "running", "stopped"}}}}}});
  EXPECT_TRUE(live["Reservations"].empty());
  Json groups = ec2.call("DescribeSecurityGroups", {{"Filters", {{{"Name", "vpc-id"}, {"Values", {vpc}}}}}});
  // The default group comes with the VPC and cannot be deleted, so it is the one name allowed to
  // remain.
  for (const auto& g : groups["SecurityGroups"]) EXPECT_EQ(g["GroupName"], "default");
  EXPECT_TRUE(ec2.call("DescribeKeyPairs")["KeyPairs"].empty());
  Json nifs = ec2.call("DescribeNetworkInterfaces", {{"Filters", {{{"Name", "vpc-id"}, {"Values", {vpc}}}}}});
  // An interface in the state "available" is attached to nothing, which marks it as a leftover of
  // the fleet.
  for (const auto& n : nifs["NetworkInterfaces"]) EXPECT_NE(n.value("Status", ""), "available") << n.dump();

  tf::set_settings(old_settings);
  fs::remove_all(dir);
  EXPECT_EQ(vtk_moto::gate_stats().failed, failed_before);
}

}  // namespace
