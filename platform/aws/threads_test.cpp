// One EC2 client shared by 16 threads at once (run under the thread sanitizer in CI).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/aws/aws.hpp"
#include "tests/moto/moto_env.hpp"

TEST(SharedClient, SixteenThreads) {
  vtk_moto::Environment env;
  vtk_moto::reset();
  auto before = vtk_moto::gate_stats();
  platform::aws::Session session;
  platform::aws::Client ec2 = session.client("ec2");
  std::string vpc = ec2.call("CreateVpc", {{"CidrBlock", "10.40.0.0/16"}})["Vpc"]["VpcId"];
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < 4; ++i) {
          std::string cidr = "10.40." + std::to_string(t * 4 + i) + ".0/24";
          std::string subnet = ec2.call("CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", cidr}})["Subnet"]["SubnetId"];
          auto found = ec2.call("DescribeSubnets", {{"SubnetIds", {subnet}}});
          if (found["Subnets"][0]["CidrBlock"] == cidr) ++ok;
          else ++failed;
          // A refused request on a shared client is an error of that call alone.
          try {
            ec2.call("StopInstances", {{"InstanceIds", {"i-0000000000000000" + std::to_string(t % 10)}}});
          } catch (const platform::aws::ClientError&) {
          }
        }
      } catch (const std::exception& e) {
        ++failed;
        ADD_FAILURE() << e.what();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 64);
  EXPECT_EQ(failed.load(), 0);
  auto subnets = ec2.call("DescribeSubnets", {{"Filters", {{{"Name", "vpc-id"}, {"Values", {vpc}}}}}});
  EXPECT_EQ(subnets["Subnets"].size(), 64u);
  auto after = vtk_moto::gate_stats();
  EXPECT_EQ(after.failed, before.failed);
  EXPECT_GE(after.checked - before.checked, 16 * 4 * 3);
}
