// The real fleet deployment of N records against a private moto and signature gate that adds a
// fixed latency to every AWS request, measured against a peer in the same run: the same records
// deployed one worker at a time. Also the deployment of one record (the parallel deployment of N
// should cost little more), and a run with the gate throttling every 10th request, after which
// every record must be complete and a revert must leave nothing.
//
//   bench_fleet_deploy [N [LATENCY_MS]]     defaults: 20 records, 200 ms
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bin/core/Globals.hpp"
#include "bin/lib/aws.hpp"
#include "bin/testfleet/testfleet.hpp"
#include "platform/logging/log_capture.hpp"
#include "tests/fakes/address_service_fake.hpp"
#include "tests/moto/moto_env.hpp"

namespace fs = std::filesystem;
namespace tf = vantorel_trialkit::bin::testfleet;
using tf::Json;

namespace {

const char* kImage = "ami-0a1000000000000a2";  // from tests/moto/amis.json

struct Bed {
  tf::Client ec2, s3, iam;
  fs::path dir;
  Json records = Json::array();
};

// N gateway subnets with a private subnet each, in one VPC.
void make_records(Bed& bed, int n) {
  const std::string vpc = bed.ec2.call("CreateVpc", {{"CidrBlock", "10.60.0.0/16"}})["Vpc"]["VpcId"];
  for (int i = 0; i < n; ++i) {
    auto subnet = [&](int third) {
      return bed.ec2.call("CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", "10.60." + std::to_string(third) + ".0/24"}})
          ["Subnet"]["SubnetId"]
          .get<std::string>();
    };
    bed.records.push_back({{"nat_gw_id", "nat-" + std::to_string(i)},
                           {"gw_private_ip", "10.60." + std::to_string(2 * i) + ".9"},
                           {"gw_subnet_id", subnet(2 * i)},
                           {"private_subnet_id", subnet(2 * i + 1)},
                           {"private_subnet_cidr", "10.60." + std::to_string(2 * i + 1) + ".0/24"}});
  }
}

tf::FleetOptions options(const Bed& bed, int n) {
  Json some = Json::array();
  for (int i = 0; i < n; ++i) some.push_back(bed.records[i]);
  const std::string in = (bed.dir / ("in-" + std::to_string(n) + ".json")).string();
  std::ofstream(in) << some.dump(2) << "\n";
  tf::FleetOptions args;
  args.test_config = in;
  args.output_test_config = (bed.dir / "out.json").string();
  args.backup_folder = (bed.dir / "backup").string();
  return args;
}

// Records of the output file that lack an address.
int incomplete(const tf::FleetOptions& args) {
  std::ifstream in(*args.output_test_config);
  int n = 0;
  for (const auto& r : Json::parse(in)) n += !(r.contains("ec2_ip") && r.contains("ec2_2nd_private_ip"));
  return n;
}

// Fleet resources left in the account: live instances, detached fleet interfaces, groups other
// than the default ones, key pairs, addresses.
int leftovers(const Bed& bed) {
  int n = 0;
  Json live = bed.ec2.call("DescribeInstances", {{"Filters", {{{"Name", "instance-state-name"},
                                                               {"Values", {"pending", "running", "stopping", "stopped"}}}}}});
  for (const auto& r : live["Reservations"]) n += static_cast<int>(r["Instances"].size());
  Json nifs = bed.ec2.call("DescribeNetworkInterfaces", {{"Filters", {{{"Name", "status"}, {"Values", {"available"}}}}}});
  n += static_cast<int>(nifs["NetworkInterfaces"].size());
  Json groups = bed.ec2.call("DescribeSecurityGroups");
  for (const auto& g : groups["SecurityGroups"]) n += g["GroupName"] != "default";
  n += static_cast<int>(bed.ec2.call("DescribeKeyPairs")["KeyPairs"].size());
  n += static_cast<int>(bed.ec2.call("DescribeAddresses")["Addresses"].size());
  return n;
}

struct Outcome {
  double seconds = 0;
  int requests = 0;  // AWS requests of the deployment, retries included
  int errors = 0, incomplete = 0, left = 0;
  int throttled = 0;  // requests the gate answered with a throttling error, deployment and teardown
  int pass_requests = 0;  // AWS requests of deployment and teardown, retries included
};

// One deployment with the latency on, then (without it) a check of the output and a teardown.
Outcome deploy_once(const Bed& bed, int n, int max_workers, int latency_ms, int throttle = 0) {
  platform::logging::testing::LogCapture log("vantorel_trialkit");
  const tf::FleetOptions args = options(bed, n);
  vtk_moto::clear_faults();  // also zeroes the gate's request counts
  vtk_moto::set_latency_ms(latency_ms);
  vtk_moto::throttle_every(throttle);
  auto t0 = std::chrono::steady_clock::now();
  tf::detail::deploy(bed.ec2, bed.s3, bed.iam, kImage, args, max_workers);
  auto t1 = std::chrono::steady_clock::now();
  Outcome o;
  o.seconds = std::chrono::duration<double>(t1 - t0).count();
  for (const auto& [action, count] : vtk_moto::gate_actions()) o.requests += count;
  if (std::getenv("BENCH_ACTIONS")) {
    for (const auto& [action, count] : vtk_moto::gate_actions()) std::printf("  %s %d\n", action.c_str(), count);
  }
  o.incomplete = incomplete(args);
  if (!throttle) vtk_moto::set_latency_ms(0);
  tf::terminateEc2s(bed.ec2, args);
  const vtk_moto::GateStats stats = vtk_moto::gate_stats();
  o.throttled = stats.throttled;
  for (const auto& [action, count] : stats.actions) o.pass_requests += count;
  vtk_moto::set_latency_ms(0);
  vtk_moto::throttle_every(0);
  o.errors = static_cast<int>(log.messages(platform::logging::ERROR).size());
  o.left = leftovers(bed);
  return o;
}

// The run of median time among three (the quick runs vary more, relative to their length, than
// the long one-at-a-time peer).
Outcome median_of_three(const Bed& bed, int n, int max_workers, int latency_ms) {
  std::vector<Outcome> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(deploy_once(bed, n, max_workers, latency_ms));
  std::sort(runs.begin(), runs.end(), [](const Outcome& a, const Outcome& b) { return a.seconds < b.seconds; });
  Outcome m = runs[1];
  for (const auto& r : runs) {
    m.errors = std::max(m.errors, r.errors);
    m.incomplete = std::max(m.incomplete, r.incomplete);
    m.left = std::max(m.left, r.left);
  }
  return m;
}

void report(const char* name, const Outcome& o) {
  std::printf("%-36s %8.2f s  %4d requests   errors %d, incomplete records %d, left behind %d\n", name, o.seconds,
              o.requests, o.errors, o.incomplete, o.left);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20;
  const int latency = argc > 2 ? std::atoi(argv[2]) : 200;
  if (n < 1 || n > 100 || latency < 0) {
    std::fprintf(stderr, "usage: bench_fleet_deploy [N (1..100) [LATENCY_MS]]\n");
    return 2;
  }
  fs::remove_all(VTK_BENCH_STATE);
  vtk_moto::PrivateMoto moto(VTK_BENCH_STATE);
  vtk_moto::Environment env;
  vtk_moto::reset();
  tests::fakes::AddressServiceFake address("198.51.100.7");
  auto s = tf::settings();
  s.address_service_url = address.url();
  s.address_service_ca_bundle = address.ca_file();
  tf::set_settings(s);
  vantorel_trialkit::bin::core::Globals::dry_run = false;
  // The tools' own default attempts, as the programs install it (AWS_MAX_ATTEMPTS and
  // AWS_RETRY_MODE still win, as in the programs).
  platform::aws::set_default_max_attempts(vantorel_trialkit::bin::lib::aws::kMaxAttempts);

  platform::aws::Session session;
  Bed bed{session.client("ec2"), session.client("s3"), session.client("iam"),
          fs::temp_directory_path() / ("vtk_bench_fleet_" + std::to_string(getpid()))};
  fs::remove_all(bed.dir);
  fs::create_directories(bed.dir / "backup");
  make_records(bed, n);

  std::printf("fleet deployment, %d records, %d ms added to every AWS request\n", n, latency);
  const Outcome parallel = median_of_three(bed, n, 0, latency);
  report("all workers at once (median of 3)", parallel);
  const Outcome serial = deploy_once(bed, n, 1, latency);
  report("one worker at a time (peer)", serial);
  const Outcome single = median_of_three(bed, 1, 0, latency);
  report("one record (median of 3)", single);
  const Outcome throttled = deploy_once(bed, n, 0, latency, 10);
  report("all at once, every 10th throttled", throttled);

  std::printf("\nspeed-up over one at a time: %.1fx (target >= 8)\n", serial.seconds / parallel.seconds);
  std::printf("%d records against one:      %.2fx (target <= 2)\n", n, parallel.seconds / single.seconds);
  std::printf("throttled run: %d of %d requests (deployment and teardown) throttled, %d records incomplete, %d left "
              "behind\n",
              throttled.throttled, throttled.pass_requests, throttled.incomplete, throttled.left);

  fs::remove_all(bed.dir);
  const bool whole = parallel.incomplete + serial.incomplete + single.incomplete + throttled.incomplete == 0 &&
                     parallel.left + serial.left + single.left + throttled.left == 0;
  return whole ? 0 : 1;
}
