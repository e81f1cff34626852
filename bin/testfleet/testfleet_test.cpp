// The real testfleet program against moto through the signature gate: AWS config and credentials
// files of its own, a role assumed through moto's STS, the address service over HTTPS on loopback.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bin/testfleet/resources.hpp"
#include "tests/fakes/address_service_fake.hpp"
#include "tests/moto/moto_env.hpp"
#include "tests/moto/tool_runs.hpp"
#include "tests/support/helpers.hpp"

namespace fs = std::filesystem;
namespace tf = vantorel_trialkit::bin::testfleet;
using Json = nlohmann::ordered_json;

using vtk_test::poll_until;
using vtk_test::shell_quote;
using vtk_test::slurp;

namespace {

const char* kRole = "arn:aws:iam::123456789012:role/fleet-deployer";
const char* kBucket = "fleet-bucket";



// A member of an answer, by value (a loop over a member of a temporary would outlive it).
Json member(const Json& answer, const char* key) { return answer.value(key, Json::array()); }

// What one finished run left behind. The status is the exit code, or -1 when the program did not
// exit by itself, for example when a signal ended it.
struct Outcome {
  int status;
  std::string out, err;
  std::vector<std::string> log;  // the run log's messages, without their time stamps

  // The whole run for a failure message.
  std::string text() const {
    std::string t = err + "\n--- run log:\n";
    for (const auto& l : log) t += l + "\n";
    return t;
  }
  // Compares whole messages, so an expected text must carry its leading blanks, and a message of
  // several lines is one entry with its line breaks inside. Use count_prefix where the end of a
  // message varies.
  bool has(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
  std::size_t count_prefix(const std::string& prefix) const {
    return std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
};

// Runs the program as a child process and then inspects the account through clients of its own.
// SetUp points the child's environment at the gate and at files in a folder made for the test;
// run() starts the program in that folder and collects an Outcome; live_instances, inventory and
// fleet_left read back what exists. Tests call make_vpc before subnet, because subnet uses vpc_.
// TearDown checks that no request of the whole test failed its signature check.
class FleetProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    vtk_moto::reset();
    failed_before_ = vtk_moto::gate_stats().failed;
    // The process id and the test name together keep parallel test processes and the tests of one
    // process in separate folders.
    dir_ = fs::temp_directory_path() / ("vtk_testfleet_" + std::to_string(getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before any run can read it.
    std::ofstream(dir_ / "credentials") << "[fleet]\naws_access_key_id = " << vtk_moto::kAccessKey
                                         << "\naws_secret_access_key = " << vtk_moto::kSecretKey << "\n";
    std::ofstream(dir_ / "config") << "[profile fleet]\nregion = us-east-1\n";
    // Each of these could override what is set below: key variables win over the credentials file,
    // a region variable over the profile's region, and an endpoint variable for one service over
    // AWS_ENDPOINT_URL. The last one would make the SDK ignore configured endpoints altogether. A
    // developer's own shell must not redirect the test.
    for (const char* v : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
                          "AWS_DEFAULT_PROFILE", "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_ENDPOINT_URL_EC2",
                          "AWS_ENDPOINT_URL_IAM", "AWS_ENDPOINT_URL_STS", "AWS_ENDPOINT_URL_SSM",
                          "AWS_ENDPOINT_URL_S3", "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS"}) {
      env_.set(v, std::nullopt);
    }
    env_.set("AWS_CONFIG_FILE", (dir_ / "config").string());
    env_.set("AWS_SHARED_CREDENTIALS_FILE", (dir_ / "credentials").string());
    env_.set("AWS_ENDPOINT_URL", vtk_moto::endpoints().gate);
    // Keeps credential lookup from trying the instance metadata address, which would cost time or
    // find a real role on a cloud machine.
    env_.set("AWS_EC2_METADATA_DISABLED", "true");
    env_.set("TESTFLEET_ADDRESS_SERVICE_URL", address_.url());
    env_.set("TESTFLEET_ADDRESS_SERVICE_CA_BUNDLE", address_.ca_file());
  }
  void TearDown() override {
    // A fault that was injected but not used up must not hit the requests of the next test.
    vtk_moto::clear_faults();
    EXPECT_EQ(vtk_moto::gate_stats().failed, failed_before_) << "a request failed its signature check";
    fs::remove_all(dir_);
  }

  // The program in the test's folder; the backup folder is "backup" there.
  // The shell command that runs the program there, its output going to out.txt and err.txt.
  std::string command(const std::vector<std::string>& args) const {
    const char* program = std::getenv("TESTFLEET_PROGRAM");
    // This check does not stop the function. The fallback below turns a null pointer into an empty
    // program name, since building a string from null is undefined; the shell command then fails
    // and the run shows it.
    EXPECT_NE(program, nullptr);
    // exec replaces the shell with the program, so the exit status and any signal belong to the
    // program itself. run() depends on this for its status, and the interrupted deployment depends
    // on it to kill the right process by its pid.
    std::string cmd = "cd " + shell_quote(dir_.string()) + " && exec " + shell_quote(program ? program : "");
    for (const auto& a : args) cmd += " " + shell_quote(a);
    return cmd + " >out.txt 2>err.txt";
  }

  // Blocks until the program ends. The log is cut at log_seen_, so a second run in the same test
  // does not see the first one's messages and a has() check cannot pass on old text.
  Outcome run(const std::vector<std::string>& args) {
    const std::string cmd = command(args);
    vtk_moto::ToolRun record("testfleet", args);
    int rc = std::system(cmd.c_str());
    record.done();
    Outcome r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(dir_ / "out.txt"), slurp(dir_ / "err.txt"), {}};
    // Lines of this run only: the run log is appended to.
    std::istringstream in(slurp(dir_ / "backup/log/vantorel_trialkit.log").substr(log_seen_));
    // Remembers the log's size for the next run. A test that deletes the backup folder must set
    // log_seen_ back to 0, because substr throws when its start lies past the end of the text.
    log_seen_ = fs::exists(dir_ / "backup/log/vantorel_trialkit.log") ? fs::file_size(dir_ / "backup/log/vantorel_trialkit.log") : 0;
    std::string line;
    // The stamp takes 10 + 1 + 8 + 1 + 3 + 1 = 24 characters, so the message starts at index 24. A
    // line without a stamp is joined to the message before it, and is dropped if there is none
    // yet.
    while (std::getline(in, line)) {
      // "YYYY-MM-DD HH:MM:SS,mmm message"; a message of several lines continues without a stamp.
      if (line.size() >= 24 && line[4] == '-' && line[10] == ' ' && line[19] == ',') r.log.push_back(line.substr(24));
      else if (!r.log.empty()) r.log.back() += "\n" + line;
    }
    return r;
  }

  // Both file names and the backup folder are relative: command() changes to the test's folder
  // first. Callers append further flags such as --dry_run at the end.
  std::vector<std::string> deploy_args(const std::string& in, const std::string& out) {
    return {"--assume_role", kRole, "--profile", "fleet", "--region", "us-east-1", "--ec2_role", "default",
            "--tag_resource", "team,qa", "--s3_bucket", kBucket, "--eip", "--test_config", in,
            "--output_test_config", out, "--backup_folder", "backup"};
  }
  // A revert writes no records, so it takes no output file, and it needs no tags. The input may be
  // the deployment's input or its output, because the teardown finds instances by gateway subnet.
  std::vector<std::string> revert_args(const std::string& in) {
    return {"--revert", "--assume_role", kRole, "--profile", "fleet", "--region", "us-east-1", "--ec2_role",
            "default", "--s3_bucket", kBucket, "--eip", "--test_config", in, "--backup_folder", "backup"};
  }

  std::string subnet(const std::string& cidr) {
    return ec2_.call("CreateSubnet", {{"VpcId", vpc_}, {"CidrBlock", cidr}})["Subnet"]["SubnetId"];
  }
  void make_vpc() { vpc_ = ec2_.call("CreateVpc", {{"CidrBlock", "10.9.0.0/16"}})["Vpc"]["VpcId"]; }

  void write(const std::string& name, const Json& records) {
    // The last argument escapes non-ASCII characters. The program's output is compared with text
    // made by the same dump settings.
    std::ofstream(dir_ / name) << records.dump(2, ' ', true) << "\n";
  }
  Json read(const std::string& name) { return Json::parse(slurp(dir_ / name)); }

  Json live_instances(const std::optional<std::string>& subnet = std::nullopt) {
    // Leaves out "shutting-down" and "terminated", so an instance that is on its way out no longer
    // counts as live.
    Json filters = {{{"Name", "tag:Name"}, {"Values", {"vantorel-test-ec2"}}},
                    {{"Name", "instance-state-name"}, {"Values", {"pending", "running", "stopping", "stopped"}}}};
    if (subnet) filters.push_back({{"Name", "subnet-id"}, {"Values", {*subnet}}});
    Json out = Json::array();
    for (const auto& r : member(ec2_.call("DescribeInstances", {{"Filters", filters}}), "Reservations")) {
      for (const auto& i : r["Instances"]) out.push_back(i);
    }
    return out;
  }

  // What a fleet can leave in the account, one line per resource.
  std::multiset<std::string> inventory() {
    // Tests compare two of these snapshots, so a line holds enough to show a change: ids reveal a
    // resource that was replaced. A multiset keeps equal lines apart, where a set would hide a
    // second one.
    std::multiset<std::string> out;
    for (const auto& i : live_instances()) out.insert("instance " + i["InstanceId"].get<std::string>());
    for (const auto& n : member(ec2_.call("DescribeNetworkInterfaces"), "NetworkInterfaces")) {
      out.insert("interface " + n["NetworkInterfaceId"].get<std::string>() + " " + n.value("Status", ""));
    }
    for (const auto& a : member(ec2_.call("DescribeAddresses"), "Addresses")) {
      out.insert(std::string(a.contains("AssociationId") ? "address associated " : "address free ") + a.value("PublicIp", ""));
    }
    for (const auto& g : member(ec2_.call("DescribeSecurityGroups"), "SecurityGroups")) {
      // The whole group goes into the line, so an added or removed rule shows up as a difference
      // even when the group's name and id stay the same. Default groups come with a VPC and are
      // skipped.
      if (g["GroupName"] != "default") out.insert("group " + g["GroupName"].get<std::string>() + " " + g.dump());
    }
    for (const auto& k : member(ec2_.call("DescribeKeyPairs"), "KeyPairs")) out.insert("key " + k["KeyName"].get<std::string>());
    for (const auto& r : member(iam_.call("ListRoles"), "Roles")) out.insert("role " + r["RoleName"].get<std::string>());
    for (const auto& p : member(iam_.call("ListInstanceProfiles"), "InstanceProfiles")) {
      // The list of roles tells a profile that already holds its role from one that is still
      // empty, which prints as []. The interrupted deployment looks for exactly that state.
      out.insert("profile " + p["InstanceProfileName"].get<std::string>() + " " + p["Roles"].dump());
    }
    // The scope "Local" leaves out the policies AWS manages itself, which no fleet creates.
    for (const auto& p : member(iam_.call("ListPolicies", {{"Scope", "Local"}}), "Policies")) {
      out.insert("policy " + p["PolicyName"].get<std::string>());
    }
    return out;
  }
  std::multiset<std::string> fleet_left() {
    std::multiset<std::string> out;
    for (const auto& line : inventory()) {
      // Interfaces of terminated instances stay "in-use" in moto; only detached ones are leftovers.
      if (line.rfind("interface ", 0) == 0 && line.find(" available") == std::string::npos) continue;
      out.insert(line);
    }
    return out;
  }

  vtk_moto::ScopedEnv env_;
  tests::fakes::AddressServiceFake address_{"198.51.100.7"};
  int failed_before_ = 0;
  fs::path dir_;
  // Bytes of the run log that earlier runs of this test have already consumed.
  std::uintmax_t log_seen_ = 0;
  // Keys and endpoints are given explicitly here and for the clients below because members are
  // built before SetUp runs, when the environment does not yet point at the gate. The checks also
  // stay independent of the role the program assumes.
  platform::aws::Session session_{{.region_name = "us-east-1", .aws_access_key_id = vtk_moto::kAccessKey,
                                   .aws_secret_access_key = vtk_moto::kSecretKey}};
  tf::Client ec2_ = session_.client("ec2", {.endpoint_url = vtk_moto::endpoints().gate});
  tf::Client iam_ = session_.client("iam", {.endpoint_url = vtk_moto::endpoints().gate});
  tf::Client s3_ = session_.client("s3", {.endpoint_url = vtk_moto::endpoints().gate});
  std::string vpc_;
};

// The blocks below are one story on one account, so their order matters: each starts from the
// resources, files and bucket contents the previous one left. ids and deployed carry results from
// the first deployment to the later steps.
TEST_F(FleetProgram, DeployRedeployRenewAndRevert) {
  make_vpc();
  const std::string gw1 = subnet("10.9.1.0/24"), priv1 = subnet("10.9.2.0/24");
  const std::string gw2 = subnet("10.9.3.0/24");
  const std::string gw3 = subnet("10.9.5.0/24"), priv3 = subnet("10.9.6.0/24");
  s3_.call("CreateBucket", {{"Bucket", kBucket}});
  const Json nat1 = {{"nat_gw_id", "nat-0001"}, {"gw_private_ip", "10.9.1.10"}, {"gw_public_ip", "203.0.113.1"},
                     {"gw_subnet_id", gw1}, {"gw_subnet_cidr", "10.9.1.0/24"}, {"private_subnet_id", priv1},
                     {"private_subnet_cidr", "10.9.2.0/24"}, {"private_subnet_gw_ip", "10.9.2.1"}};
  // The record that cannot be deployed: it has no private subnet. The program must skip it, report
  // it and still write it back as it came.
  const Json nat2 = {{"nat_gw_id", "nat-0002"}, {"gw_private_ip", nullptr}, {"gw_public_ip", "203.0.113.2"},
                     {"gw_subnet_id", gw2}, {"gw_subnet_cidr", "10.9.3.0/24"}, {"private_subnet_id", ""},
                     {"private_subnet_cidr", ""}, {"private_subnet_gw_ip", ""}};
  // The name holds a character outside ASCII, so the output check below can see whether it is
  // escaped.
  const Json spoke = {{"gw_name", "spoke-\u00fcber"}, {"gw_private_ip", "10.9.5.10"}, {"gw_subnet_id", gw3},
                      {"gw_subnet_cidr", "10.9.5.0/24"}, {"private_subnet_id", priv3},
                      {"private_subnet_cidr", "10.9.6.0/24"}, {"private_subnet_gw_ip", "10.9.6.1"}};
  write("in.json", Json::array({nat1, nat2, spoke}));
  const std::string key_name = "vantorel-test-ec2-key-pair-" + vpc_;

  {
    SCOPED_TRACE("dry run on an empty account");
    auto before = inventory();
    Outcome r = run([&] { auto a = deploy_args("in.json", "dry.json"); a.push_back("--dry_run"); return a; }());
    // The status is 40 when the run finished but a record was left out, here nat-0002. The
    // redeployment further down, without that record, ends with 0.
    EXPECT_EQ(r.status, 40) << r.text();
    EXPECT_EQ(inventory(), before);
    // A dry run still writes its output file, but without the two address keys, since no instance
    // exists to take them from.
    EXPECT_EQ(read("dry.json"), Json::array({nat1, nat2, spoke}));
  }

  std::map<std::string, std::string> ids;  // gateway subnet -> instance id
  {
    SCOPED_TRACE("deploy");
    Outcome r = run(deploy_args("in.json", "out.json"));
    EXPECT_EQ(r.status, 40) << r.text();
    EXPECT_TRUE(r.has("  **Error** Skip nat-0002 -- private_subnet_id not defined"));
    EXPECT_EQ(r.count_prefix("  **Error** "), 1u) << r.text();

    // The output: the input with the two keys appended, values as moto has them.
    Json expected = Json::array();
    // Takes each record by copy, so the added keys do not change the originals. ordered_json keeps
    // keys in the order they were added, so ec2_ip must be set before ec2_2nd_private_ip for the
    // text comparison below to match.
    for (Json rec : {nat1, nat2, spoke}) {
      if (!rec["private_subnet_id"].get<std::string>().empty()) {
        Json inst = live_instances(rec["gw_subnet_id"].get<std::string>());
        EXPECT_EQ(inst.size(), 1u);
        ids[rec["gw_subnet_id"]] = inst[0]["InstanceId"];
        rec["ec2_ip"] = inst[0]["PublicIpAddress"];
        for (const auto& n : inst[0]["NetworkInterfaces"]) {
          // The instance has one interface in each of its two subnets, so the subnet tells the
          // secondary interface from the primary without relying on their order in the answer.
          if (n["SubnetId"] == rec["private_subnet_id"]) rec["ec2_2nd_private_ip"] = n["PrivateIpAddress"];
        }
      }
      expected.push_back(rec);
    }
    const std::string text = slurp(dir_ / "out.json");
    // Compares the file as text and not as parsed JSON, so key order, indentation, escapes and the
    // final line break are all part of what is checked.
    EXPECT_EQ(text, expected.dump(2, ' ', true) + "\n");
    EXPECT_NE(text.find("\"gw_name\": \"spoke-\\u00fcber\""), std::string::npos);
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; }));

    // In moto: the instances with their secondary interfaces, addresses and tags.
    for (const auto& [gw, priv] : {std::pair{gw1, priv1}, std::pair{gw3, priv3}}) {
      Json inst = live_instances(gw).at(0);
      ASSERT_EQ(inst["NetworkInterfaces"].size(), 2u);
      std::set<std::string> subnets;
      for (const auto& n : inst["NetworkInterfaces"]) subnets.insert(n["SubnetId"]);
      // With exactly two interfaces, this set of two subnets means one interface in the gateway
      // subnet and one in the private subnet.
      EXPECT_EQ(subnets, (std::set<std::string>{gw, priv}));
      EXPECT_NE(inst["IamInstanceProfile"]["Arn"].get<std::string>().find("vantorel-test-ec2-instance-profile"),
                std::string::npos);
      EXPECT_EQ(inst["KeyName"], key_name);
      std::set<std::string> tags;
      for (const auto& t : inst["Tags"]) tags.insert(t["Key"].get<std::string>() + "=" + t["Value"].get<std::string>());
      // "team,qa" on the command line is one key and its value, so it arrives as team=qa beside
      // the fleet's Name tag.
      EXPECT_EQ(tags, (std::set<std::string>{"Name=vantorel-test-ec2", "team=qa"}));
    }
    Json secondaries = ec2_.call("DescribeNetworkInterfaces",
                                 {{"Filters", {{{"Name", "tag:Name"}, {"Values", {"vantorel-test-ec2-network-interface"}}},
                                               {{"Name", "subnet-id"}, {"Values", {priv1, priv3}}}}}});
    EXPECT_EQ(secondaries["NetworkInterfaces"].size(), 2u);
    Json eips = ec2_.call("DescribeAddresses",
                          {{"Filters", {{{"Name", "tag:Name"}, {"Values", {"vantorel-test-ec2-eip"}}}}}});
    // Two and not three: the skipped record must not have had an address allocated for it.
    EXPECT_EQ(eips["Addresses"].size(), 2u);
    // The groups, the SSH rule from the address service, the key pair and its key file.
    Json sg = ec2_.call("DescribeSecurityGroups",
                        {{"Filters", {{{"Name", "group-name"}, {"Values", {"vantorel-test-ec2-sg"}}}}}})["SecurityGroups"];
    ASSERT_EQ(sg.size(), 1u);
    // A single rule is expected, so the check on entry 0 covers everything that is open inbound:
    // port 22 from the one address the fake service reports, as a /32.
    ASSERT_EQ(sg[0]["IpPermissions"].size(), 1u);
    EXPECT_EQ(sg[0]["IpPermissions"][0]["FromPort"], 22);
    EXPECT_EQ(sg[0]["IpPermissions"][0]["IpRanges"][0]["CidrIp"], "198.51.100.7/32");
    Json psg = ec2_.call("DescribeSecurityGroups",
                         {{"Filters", {{{"Name", "group-name"}, {"Values", {"vantorel-test-ec2-private-interface-sg"}}}}}})
                   ["SecurityGroups"];
    ASSERT_EQ(psg.size(), 1u);
    // The group of the private interfaces is expected to have no inbound rule at all.
    EXPECT_TRUE(psg[0]["IpPermissions"].empty());
    EXPECT_EQ(ec2_.call("DescribeKeyPairs", {{"KeyNames", {key_name}}})["KeyPairs"].size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "backup" / (key_name + ".pem")).c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions. SSH clients refuse a private
    // key that others can read, so the file must be 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The IAM set.
    Json attached = iam_.call("ListAttachedRolePolicies", {{"RoleName", "vantorel-test-ec2-role"}});
    ASSERT_EQ(attached["AttachedPolicies"].size(), 1u);
    EXPECT_EQ(attached["AttachedPolicies"][0]["PolicyName"], "vantorel-test-ec2-policy");
    Json profile = iam_.call("GetInstanceProfile", {{"InstanceProfileName", "vantorel-test-ec2-instance-profile"}});
    EXPECT_EQ(profile["InstanceProfile"]["Roles"][0]["RoleName"], "vantorel-test-ec2-role");
    // The key file and the run log in the bucket.
    std::set<std::string> keys;
    for (const auto& o : member(s3_.call("ListObjectsV2", {{"Bucket", kBucket}}), "Contents")) keys.insert(o["Key"]);
    // An exact set, so an unexpected upload fails as well. The object names repeat the relative
    // paths under the backup folder.
    EXPECT_EQ(keys, (std::set<std::string>{"backup/" + key_name + ".pem", "backup/log/vantorel_trialkit.log"}));
  }

  // The records with a private subnet, as the deployment wrote them.
  Json deployed = Json::array();
  for (const auto& rec : read("out.json")) {
    // Drops nat-0002, which would otherwise keep every later deployment at status 40.
    if (!rec["private_subnet_id"].get<std::string>().empty()) deployed.push_back(rec);
  }
  write("deployed.json", deployed);
  {
    SCOPED_TRACE("redeploy from the output");
    auto before = inventory();
    Outcome r = run(deploy_args("deployed.json", "again.json"));
    EXPECT_EQ(r.status, 0) << r.text();
    EXPECT_TRUE(r.has("  Fingerprint matches"));
    // The snapshot holds resource ids, so equality means the same instances and addresses were
    // kept, not that equivalent new ones took their place.
    EXPECT_EQ(inventory(), before) << "everything reused";
    EXPECT_EQ(read("again.json"), deployed);
  }
  {
    SCOPED_TRACE("dry revert");
    auto before = inventory();
    Outcome r = run([&] { auto a = revert_args("deployed.json"); a.push_back("--dry_run"); return a; }());
    EXPECT_EQ(r.status, 0) << r.text();
    EXPECT_EQ(inventory(), before);
    // deleteEc2 logs this line before it looks at dry_run, so a dry run names the instance it
    // would terminate while the inventory stays the same.
    EXPECT_TRUE(r.has("  terminate " + ids[gw1] + " in " + gw1));
  }
  {
    SCOPED_TRACE("no stored copy of the key file: an error, and the fleet is left as it is");
    const std::string object = "backup/" + key_name + ".pem";
    // Keeps the stored key so that the end of this block can put it back and leave the bucket as
    // it was found.
    const std::string stored = s3_.get_object_bytes(kBucket, object);
    s3_.call("DeleteObject", {{"Bucket", kBucket}, {"Key", object}});
    auto before = inventory();
    Outcome r = run(deploy_args("deployed.json", "kept.json"));
    // Status 1 and no output file mark a run that gave up as a whole, unlike status 40, where the
    // remaining records are still deployed and written.
    EXPECT_EQ(r.status, 1) << r.text();
    EXPECT_TRUE(r.has("  **Error** Cannot read the stored copy of backup/" + key_name + ".pem in s3://" + kBucket +
                      ": An error occurred (NoSuchKey) when calling the GetObject operation: The specified key does "
                      "not exist."))
        << r.text();
    EXPECT_EQ(inventory(), before);
    EXPECT_FALSE(fs::exists(dir_ / "kept.json"));
    s3_.call("PutObject", {{"Bucket", kBucket}, {"Key", object}, {"Body", stored}});
  }
  {
    SCOPED_TRACE("a key file in S3 that is not the key pair's: torn down and deployed anew");
    // The pair is made just for its private key and deleted at once. That gives a well-formed key
    // whose fingerprint does not belong to the fleet's pair, so the comparison itself has to fail
    // and not the parsing.
    Json other = ec2_.call("CreateKeyPair", {{"KeyName", "other"}});
    ec2_.call("DeleteKeyPair", {{"KeyName", "other"}});
    s3_.call("PutObject", {{"Bucket", kBucket}, {"Key", "backup/" + key_name + ".pem"}, {"Body", other["KeyMaterial"]}});
    Outcome r = run(deploy_args("deployed.json", "renewed.json"));
    EXPECT_EQ(r.status, 0) << r.text();
    EXPECT_TRUE(r.has("  Fingerprint match failure - EC2 reploy needed"));
    EXPECT_TRUE(r.has("  terminate " + ids[gw1] + " in " + gw1));
    Json renewed = read("renewed.json");
    ASSERT_EQ(renewed.size(), 2u);
    for (const auto& rec : renewed) {
      Json inst = live_instances(rec["gw_subnet_id"].get<std::string>());
      ASSERT_EQ(inst.size(), 1u);
      // The id must differ from the one recorded at the first deployment. A reused instance would
      // still carry the old key.
      EXPECT_NE(inst[0]["InstanceId"], ids[rec["gw_subnet_id"]]);
      EXPECT_EQ(rec["ec2_ip"], inst[0]["PublicIpAddress"]);
    }
    // The new key pair matches its stored copy again.
    Outcome again = run(deploy_args("deployed.json", "again.json"));
    EXPECT_EQ(again.status, 0) << again.text();
    EXPECT_TRUE(again.has("  Fingerprint matches"));
  }
  {
    SCOPED_TRACE("revert");
    Outcome r = run(revert_args("deployed.json"));
    EXPECT_EQ(r.status, 0) << r.text();
    // The list covers what a fleet creates. The VPC, its subnets and the bucket belong to the test
    // and are not part of it.
    EXPECT_EQ(fleet_left(), std::multiset<std::string>{});
    // The revert uploaded its run log too.
    EXPECT_NE(s3_.get_object_bytes(kBucket, "backup/log/vantorel_trialkit.log").find("testfleet --revert"),
              std::string::npos);
    Outcome second = run(revert_args("deployed.json"));
    EXPECT_EQ(second.status, 0) << second.text();
    // One line for each of the two fleet security groups: delete_group logs it when the lookup by
    // name gives nothing. A teardown of an absent fleet is a success, not an error.
    EXPECT_EQ(second.count_prefix("  not found"), 2u);
    EXPECT_TRUE(second.has("  Key not found: " + key_name));
  }
}

TEST_F(FleetProgram, OneRecordWhoseInterfaceFailsAndADuplicateSubnet) {
  make_vpc();
  Json records = Json::array();
  std::vector<std::string> gws;
  // Gives the gateway subnets the third octets 0, 2 and 4 and the private subnets 1, 3 and 5, so
  // no blocks overlap.
  for (int i = 0; i < 3; ++i) {
    gws.push_back(subnet("10.9." + std::to_string(2 * i) + ".0/24"));
    records.push_back({{"nat_gw_id", "nat-" + std::to_string(i)}, {"gw_private_ip", "10.9.0.1"},
                       {"gw_subnet_id", gws.back()}, {"private_subnet_id", subnet("10.9." + std::to_string(2 * i + 1) + ".0/24")},
                       {"private_subnet_cidr", "10.9." + std::to_string(2 * i + 1) + ".0/24"}});
  }
  // A fourth record on the first record's gateway subnet.
  Json dup = records[0];
  // Just the NAT id differs from the first record; the gateway subnet stays the same, and that is
  // what makes it a duplicate.
  dup["nat_gw_id"] = "nat-dup";
  records.push_back(dup);
  write("in.json", records);
  // One single call gets this error. Which record's worker makes that call is not fixed, so the
  // checks below count results and do not name the record that fails.
  vtk_moto::inject_fault({.action = "CreateNetworkInterface", .code = "InsufficientFreeAddressesInSubnet",
                          .message = "no addresses", .count = 1});
  Outcome r = run({"--profile", "fleet", "--test_config", "in.json", "--output_test_config", "out.json",
               "--backup_folder", "backup"});
  EXPECT_EQ(r.status, 40) << r.text();
  EXPECT_TRUE(r.has("  **Error** Skip nat-dup -- gw_subnet_id " + gws[0] + " already taken by an earlier record"));
  EXPECT_EQ(r.count_prefix("  **Error** Failed to create natwork interface"), 1u);
  EXPECT_EQ(r.count_prefix("  **Error** Failed to create vantorel-test-ec2 in "), 1u);
  Json out = read("out.json");
  ASSERT_EQ(out.size(), 4u);
  int complete = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(out[i].contains("ec2_ip"));
    // The bool adds 0 or 1. Of the three distinct records, two must end up with a secondary
    // address, while the third keeps its instance and public address.
    complete += out[i].contains("ec2_2nd_private_ip");
    EXPECT_EQ(live_instances(gws[i]).size(), 1u);
  }
  EXPECT_EQ(complete, 2);
  EXPECT_EQ(out[3], dup) << "the duplicate is written back unchanged";

  // The teardown runs one worker per gateway subnet and leaves nothing.
  Outcome revert = run({"--revert", "--profile", "fleet", "--test_config", "in.json", "--backup_folder", "backup"});
  EXPECT_EQ(revert.status, 0) << revert.text();
  // in.json names this subnet twice, in the first record and the duplicate. terminateEc2s keeps
  // the first mention of a subnet and drops repeats, so the instance is deleted once.
  EXPECT_EQ(revert.count_prefix("- Delete vantorel-test-ec2 in " + gws[0]), 1u);
  EXPECT_EQ(fleet_left(), std::multiset<std::string>{});
}

// The key pair's private key from the workflow account's SSM (the bucket through that role too),
// and a role of the user's own for the instances.
TEST_F(FleetProgram, WorkflowAccountKeyAndACustomRole) {
  make_vpc();
  const std::string gw = subnet("10.9.1.0/24"), priv = subnet("10.9.2.0/24");
  s3_.call("CreateBucket", {{"Bucket", kBucket}});
  // The user's own key pair: EC2 holds the public half, and the private half goes into the
  // parameter store below, where the program has to fetch it from.
  const std::string key = ec2_.call("CreateKeyPair", {{"KeyName", "team-key"}})["KeyMaterial"];
  // A fleet key pair of an earlier deployment, with its stored copy: the key check reads it.
  const std::string fleet_key = tf::key_pair_name(vpc_);
  Json made = ec2_.call("CreateKeyPair", {{"KeyName", fleet_key},
                                          {"TagSpecifications", {{{"ResourceType", "key-pair"},
                                                                  {"Tags", {{{"Key", "Name"}, {"Value", tf::kKeyPairTag}}}}}}}});
  s3_.call("PutObject", {{"Bucket", kBucket}, {"Key", "backup/" + fleet_key + ".pem"}, {"Body", made["KeyMaterial"]}});
  tf::Client ssm = session_.client("ssm", {.endpoint_url = vtk_moto::endpoints().gate});
  ssm.call("PutParameter", {{"Name", std::string(tf::kSsmKeyPrefix) + "team-key"}, {"Value", key},
                            {"Type", "SecureString"}});
  iam_.call("CreateRole", {{"RoleName", "team-ec2"}, {"AssumeRolePolicyDocument", tf::trust_policy_document()}});
  // EC2 attaches a role through an instance profile, so the profile is needed beside the role.
  // Both carry the name that --ec2_role passes.
  iam_.call("CreateInstanceProfile", {{"InstanceProfileName", "team-ec2"}});
  iam_.call("AddRoleToInstanceProfile", {{"InstanceProfileName", "team-ec2"}, {"RoleName", "team-ec2"}});
  write("in.json", Json::array({{{"nat_gw_id", "nat-1"}, {"gw_private_ip", "10.9.1.10"}, {"gw_subnet_id", gw},
                                 {"private_subnet_id", priv}, {"private_subnet_cidr", "10.9.2.0/24"}}}));
  // Taken after all seeding and before the deployment, so it lists what belongs to the user plus
  // the earlier fleet key pair.
  const auto seeded = fleet_left();

  // The workflow role is given as name, account and region in one argument; the log line checked
  // below shows the ARN built from the first two.
  Outcome r = run({"--assume_role", kRole, "--profile", "fleet", "--region", "us-east-1", "--workflow_account_role",
                   "fleet-workflow,123456789012,us-east-1", "--key_name", "team-key", "--ec2_role", "team-ec2",
                   "--s3_bucket", kBucket, "--test_config", "in.json", "--output_test_config", "out.json",
                   "--backup_folder", "backup"});
  EXPECT_EQ(r.status, 0) << r.text();
  EXPECT_TRUE(r.has("- Use role arn:aws:iam::123456789012:role/fleet-workflow for SSM access")) << r.text();
  EXPECT_TRUE(r.has("- Assign role team-ec2 to vantorel-test-ec2")) << r.text();
  EXPECT_TRUE(r.has("  Fingerprint matches")) << r.text();
  // The key file where --key_name names it, owner-only.
  EXPECT_EQ(slurp(dir_ / "team-key"), key);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "team-key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Json inst = live_instances(gw);
  ASSERT_EQ(inst.size(), 1u);
  EXPECT_EQ(inst[0]["KeyName"], "team-key");
  EXPECT_NE(inst[0]["IamInstanceProfile"]["Arn"].get<std::string>().find("instance-profile/team-ec2"), std::string::npos);
  EXPECT_TRUE(read("out.json")[0].contains("ec2_2nd_private_ip"));
  std::set<std::string> keys;
  for (const auto& o : member(s3_.call("ListObjectsV2", {{"Bucket", kBucket}}), "Contents")) keys.insert(o["Key"]);
  // The exact set also shows that the user's private key was not copied into the bucket.
  EXPECT_EQ(keys, (std::set<std::string>{"backup/" + fleet_key + ".pem", "backup/log/vantorel_trialkit.log"}));

  Outcome revert = run({"--revert", "--assume_role", kRole, "--profile", "fleet", "--region", "us-east-1",
                        "--ec2_role", "team-ec2", "--test_config", "out.json", "--backup_folder", "backup"});
  EXPECT_EQ(revert.status, 0) << revert.text();
  auto expected = seeded;
  // The teardown deletes the key pair named after the VPC, whoever created it, so that line goes
  // from the expected list. Everything else that was seeded must still be there.
  expected.erase("key " + fleet_key);
  EXPECT_EQ(fleet_left(), expected) << "the user's key pair, role and profile stay";
}

TEST_F(FleetProgram, CommandLinesRefusedBeforeAnyAwsCall) {
  // The subnet id is made up. That does no harm, since these runs have to end before any request
  // could look it up.
  write("in.json", Json::array({{{"nat_gw_id", "nat-1"}, {"gw_private_ip", nullptr}, {"gw_subnet_id", "subnet-1"},
                                 {"private_subnet_id", ""}}}));
  std::ofstream(dir_ / "empty.json") << "[]\n";
  const std::vector<std::string> base = {"--test_config", "in.json", "--backup_folder", "backup"};
  // Takes the base arguments by value and appends the extra ones, so base stays the same for the
  // next row.
  auto with = [&](std::vector<std::string> extra, std::vector<std::string> args) {
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // A refused command line: the usage line, then the parser's error, on standard error only.
  const std::string usage = "Usage: testfleet [OPTIONS]\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;  // status 2: all of standard error after the usage line; else a part of it
    std::string log;  // a message the run log (or, before the log set-up, standard error) holds
    std::string log_folder = "";  // a refused backup folder that still got its run log
  };
  // Tags are given as key,value pairs, so "a,b,c" with its three items lacks a value. An empty
  // text is refused with the same message.
  const std::string odd_tags = "**Error** incomplete tag_resource pair";
  const std::string refused_folder = "Please remove the beginning \"/\" or a \".\" from backup_folder ";
  const std::string no_output = "  **Error** No --output_test_config given: nowhere to write the deployed records";
  const std::string empty_input = "  **Error** Invalid test config empty.json: expected a non-empty array of records";
  const Case cases[] = {
      {"no options", {}, 2, "--test_config is required", ""},
      {"unknown option", with({"--nope"}, base), 2, "The following argument was not expected: --nope", ""},
      {"missing value", {"--test_config"}, 2, "--test_config: 1 required TEXT missing", ""},
      // A value that begins with "-" and a letter is the next option: the line is refused.
      {"-x as a value", {"--test_config", "in.json", "--backup_folder", "-x"}, 2,
       "--backup_folder: 1 required TEXT missing", ""},
      {"-x as the value of a later option", with({"--tag_resource", "-x"}, base), 2,
       "--tag_resource: 1 required TEXT missing", ""},
      // So is one that begins with "--" and a letter: no folder "--revert", no deployment.
      {"--revert as a value", {"--test_config", "in.json", "--backup_folder", "--revert"}, 2,
       "--backup_folder: 1 required TEXT missing", ""},
      {"--revert as a value of a deployment", {"--test_config", "in.json", "--output_test_config", "o.json",
                                               "--backup_folder", "--revert"},
       2, "--backup_folder: 1 required TEXT missing", ""},
      // Arguments not expected, in the order typed; a start that names several options.
      {"unknown option with a value", with({"--nope", "x"}, base), 2,
       "The following arguments were not expected: --nope x", ""},
      {"ambiguous abbreviation", with({"--re"}, base), 2, "--re is ambiguous: it could be --revert, --region", ""},
      {"help", {"--help"}, 0, "", ""},
      {"backup folder .x", {"--test_config", "in.json", "--backup_folder", ".x"}, 1, "", refused_folder + ".x", ".x"},
      {"empty backup folder", {"--test_config", "in.json", "--backup_folder", ""}, 1, refused_folder, ""},
      // An empty joined value is the value; the next word is not taken.
      {"empty joined backup folder", {"--test_config", "in.json", "--backup_folder=", "--revert"}, 1, refused_folder, ""},
      {"odd tags", with({"--tag_resource", "a,b,c", "--revert"}, base), 1, "", odd_tags},
      {"empty tag text", with({"--tag_resource", "", "--output_test_config", "o.json"}, base), 1, "", odd_tags},
      {"empty joined tag text", with({"--tag_resource=", "--output_test_config", "o.json"}, base), 1, "", odd_tags},
      // A joined value that begins with "-" is the value, and so are "-5" and "-" after the option:
      // each is one tag item, an odd count.
      {"joined -x", with({"--tag_resource=-x", "--revert"}, base), 1, "", odd_tags},
      {"-5 as a value", with({"--tag_resource", "-5", "--revert"}, base), 1, "", odd_tags},
      {"- as a value", with({"--tag_resource", "-", "--revert"}, base), 1, "", odd_tags},
      // Options abbreviated to a start that names one: a revert of the empty input (a deployment
      // would stop first for want of an output file), the tags joined.
      {"abbreviated", {"--rev", "--test_c", "empty.json", "--back", "backup"}, 1, "", empty_input},
      {"abbreviated joined", with({"--tag=a,b,c", "--rev"}, base), 1, "", odd_tags},
      // An option given twice takes its last value; a flag given twice stays set.
      {"option twice", with({"--tag_resource", "a,b", "--tag_resource", "a,b,c", "--revert"}, base), 1, "", odd_tags},
      {"backup folder twice", {"--test_config", "in.json", "--backup_folder", "backup", "--backup_folder", ".y"}, 1, "",
       refused_folder + ".y", ".y"},
      {"flag twice", {"--revert", "--revert", "--test_config", "empty.json", "--backup_folder", "backup"}, 1, "",
       empty_input},
      {"deploy without output", base, 1, "", no_output},
      {"empty input", {"--test_config", "empty.json", "--backup_folder", "backup", "--output_test_config", "o.json"}, 1,
       "", empty_input},
      {"empty input revert", {"--revert", "--test_config", "empty.json", "--backup_folder", "backup"}, 1, "",
       empty_input},
  };
  // What the test's folder holds besides the run's standard output and error.
  auto made = [&] {
    // Just the top level is listed, which is enough to notice a new backup folder or output file.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    names.erase("out.txt");
    names.erase("err.txt");
    return names;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vtk_moto::clear_faults();
    // A refused folder may still hold a run log, so all three are removed before each row.
    // Otherwise a message from an earlier row could satisfy this one. log_seen_ goes back to 0
    // because the log it measured is gone.
    fs::remove_all(dir_ / "backup");
    fs::remove_all(dir_ / ".x");
    fs::remove_all(dir_ / ".y");
    log_seen_ = 0;
    const auto before = made();
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.text();
    if (c.status == 2) {
      // Compares standard error in full, so a second complaint or a stray log line would fail the
      // row.
      EXPECT_EQ(r.err, usage + c.err + "\n");
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(made(), before) << "nothing is made for a refused line";
    } else if (c.status == 0) {
      EXPECT_NE(r.out.find("Deploy test EC2 in test subnets"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("--test_config"), std::string::npos) << r.out;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      // An empty text is found at position 0, so rows without an expected error pass here and are
      // judged by their log message instead.
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.text();
    }
    if (!c.log.empty()) {
      if (!c.log_folder.empty()) {
        // run() reads the log under "backup" alone, so a log written into a refused folder has to
        // be opened directly.
        EXPECT_NE(slurp(dir_ / c.log_folder / "log/vantorel_trialkit.log").find(c.log), std::string::npos);
      } else {
        EXPECT_TRUE(r.has(c.log)) << r.text();
      }
    }
    EXPECT_TRUE(vtk_moto::gate_actions().empty()) << "no AWS call";
  }
  {
    SCOPED_TRACE("backup folder /x");
    // temp_directory_path gives an absolute path, so this one begins with "/" and must be refused.
    // It lies inside the test's folder, so TearDown removes the log written there.
    const fs::path abs = dir_ / "abs";
    Outcome r = run({"--test_config", "in.json", "--backup_folder", abs.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(slurp(abs / "log/vantorel_trialkit.log")
                  .find("Please remove the beginning \"/\" or a \".\" from backup_folder " + abs.string()),
              std::string::npos);
  }
}

// Retry settings the SDKs read: a value that is not valid ends a deployment or a revert with
// status 1 and the setting named, before any AWS request.
TEST_F(FleetProgram, InvalidRetrySettingsEndTheRunBeforeAnyRequest) {
  make_vpc();
  write("in.json", Json::array({{{"nat_gw_id", "nat-1"}, {"gw_private_ip", "10.9.1.10"},
                                 {"gw_subnet_id", subnet("10.9.1.0/24")}, {"gw_subnet_cidr", "10.9.1.0/24"},
                                 {"private_subnet_id", subnet("10.9.2.0/24")}, {"private_subnet_cidr", "10.9.2.0/24"},
                                 {"private_subnet_gw_ip", "10.9.2.1"}}}));
  struct Case {
    const char* variable;  // set to `value`; nullptr: the profile's `key = value` instead
    const char* key;
    const char* value;
    std::string where;
  };
  const Case cases[] = {
      {"AWS_MAX_ATTEMPTS", "", "0", "AWS_MAX_ATTEMPTS"},
      {"AWS_MAX_ATTEMPTS", "", "2.5", "AWS_MAX_ATTEMPTS"},
      {"AWS_RETRY_MODE", "", "fast", "AWS_RETRY_MODE"},
      {nullptr, "max_attempts", "many", "max_attempts of profile fleet"},
      {nullptr, "retry_mode", "off", "retry_mode of profile fleet"},
  };
  // Five settings for a deployment and the same five for a revert, ten runs in all, since both
  // directions must refuse them.
  for (const bool revert : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(revert ? "revert, " : "deploy, ") + c.where + " " + c.value);
      vtk_moto::ScopedEnv env;
      if (c.variable != nullptr) env.set(c.variable, c.value);
      // Opening the stream truncates the file, so a bad profile line from the previous row is
      // gone. A row that sets a variable gets a valid profile, which leaves the variable as the
      // sole cause of the error.
      std::ofstream(dir_ / "config") << "[profile fleet]\nregion = us-east-1\n"
                                     << (c.variable == nullptr ? std::string(c.key) + " = " + c.value + "\n" : "");
      // make_vpc and subnet sent requests through the gate too. The check for an empty
      // gate_actions below counts on this call to drop them, so it has to stay between the set-up
      // and the run.
      vtk_moto::clear_faults();
      Outcome r = run(revert ? revert_args("in.json") : deploy_args("in.json", "out.json"));
      EXPECT_EQ(r.status, 1) << r.text();
      EXPECT_NE(r.err.find("Invalid value '" + std::string(c.value) + "' for " + c.where), std::string::npos) << r.err;
      EXPECT_EQ(vtk_moto::gate_actions(), (std::map<std::string, int>{})) << "no AWS request";
      EXPECT_FALSE(fs::exists(dir_ / "out.json"));
    }
  }
}

// A deploy stopped part-way: the gate answers the row's request, holds the next one until the
// program has been killed (SIGKILL, or SIGINT as from a terminal), and drops it. The revert takes
// the deploy's input file and options and leaves nothing of the fleet; a second one finds nothing
// either. Another fleet's unassociated addresses (tagged for another VPC, or with no VPC tag) stay.
TEST_F(FleetProgram, AnInterruptedDeployIsRevertedFromItsInputFile) {
  // One point at which the deployment is stopped. left proves that the resource of the answered
  // request exists, and not_yet that the deployment got no further; without both, a row could pass
  // while testing a different moment.
  struct Row {
    const char* after;    // the last request answered
    int signal;
    std::string left;     // an inventory line that begins so is there before the revert
    std::string not_yet;  // and none that begins so ("": not checked)
  };
  // The rows follow the order in which a deployment creates things, so not_yet usually names the
  // next resource. The empty role list [] in the profile row shows that the role had not been
  // added yet. In the AllocateAddress row the address exists but is still free.
  const Row rows[] = {
      {"CreateSecurityGroup", SIGKILL, "group vantorel-test-ec2-sg ", "group vantorel-test-ec2-private-interface-sg "},
      {"CreateKeyPair", SIGKILL, "key vantorel-test-ec2-key-pair-", "policy "},
      {"CreatePolicy", SIGKILL, "policy vantorel-test-ec2-policy", "role "},
      {"CreateRole", SIGKILL, "role vantorel-test-ec2-role", "profile "},
      {"CreateInstanceProfile", SIGKILL, "profile vantorel-test-ec2-instance-profile []", "instance "},
      {"RunInstances", SIGINT, "instance ", "address "},
      {"AllocateAddress", SIGKILL, "address free ", "address associated "},
      {"AssociateAddress", SIGKILL, "address associated ", "interface "},
      {"CreateNetworkInterface", SIGKILL, "interface ", ""},  // listed only while detached
  };
  const std::vector<std::string> args = deploy_args("in.json", "out.json");
  // Not const, because the argument array below needs a writable char pointer into it. It must
  // also outlive the spawn call.
  std::string cmd = command(args);
  const fs::path log_file = dir_ / "backup/log/vantorel_trialkit.log";
  // Waits, a minute at most, until `done` holds; false when it never did.
  auto until = [](const std::function<bool()>& done) { return poll_until(done, std::chrono::minutes(1)); };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.after);
    // Each row starts from an empty account. The VPC and the bucket are therefore made again, and
    // the log position returns to 0 with the deleted backup folder.
    vtk_moto::reset();
    fs::remove_all(dir_ / "backup");
    fs::remove(dir_ / "out.json");
    log_seen_ = 0;
    make_vpc();
    s3_.call("CreateBucket", {{"Bucket", kBucket}});
    write("in.json", Json::array({{{"nat_gw_id", "nat-1"}, {"gw_private_ip", "10.9.0.1"},
                                   {"gw_subnet_id", subnet("10.9.0.0/24")}, {"private_subnet_id", subnet("10.9.1.0/24")},
                                   {"private_subnet_cidr", "10.9.1.0/24"}}}));
    std::multiset<std::string> others;
    // The foreign addresses are as free as one that an interrupted deployment leaves behind, so
    // being unassociated is no reason to release them; the VPC tag has to decide.
    for (const Json& tags : {Json::array({{{"Key", "Name"}, {"Value", tf::kEipTag}}, {{"Key", tf::kEipVpcTag}, {"Value", "vpc-0another"}}}),
                             Json::array({{{"Key", "Name"}, {"Value", tf::kEipTag}}})}) {
      const Json a = ec2_.call("AllocateAddress", {{"Domain", "vpc"}, {"TagSpecifications", {{{"ResourceType", "elastic-ip"}, {"Tags", tags}}}}});
      others.insert("address free " + a["PublicIp"].get<std::string>());
    }

    // Injected after the set-up, because the set-up allocates addresses itself: in the
    // AllocateAddress row an earlier injection would hold one of the test's own requests.
    vtk_moto::inject_fault({.action = row.after, .hold_after = true});
    vtk_moto::ToolRun record("testfleet", args);
    std::vector<char*> argv = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), cmd.data(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A signal that the parent ignores stays ignored across exec, and then the SIGINT row would
    // not stop the program. The set takes effect through the POSIX_SPAWN_SETSIGDEF flag below.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &defaults);  // as at a terminal, whatever this test inherited
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // Unlike std::system, this returns while the child still runs and gives its pid, which is
    // needed to stop it part-way.
    ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv.data(), environ), 0);
    posix_spawnattr_destroy(&attr);
    int status = 0;
    bool ended = false;
    const bool held = until([&] {
      // Once the child has been reaped, ended stays true and waitpid is not called again, since
      // its pid is no longer ours. A program that ends before any request is held stops the wait
      // early and makes held false.
      ended = ended || ::waitpid(pid, &status, WNOHANG) == pid;
      return ended || vtk_moto::gate_stats().held > 0;
    }) && !ended;
    // Also runs when the wait timed out, so no child outlives the row. The blocking waitpid leaves
    // the final status for the signal check.
    if (!ended) {
      ::kill(pid, row.signal);
      ::waitpid(pid, &status, 0);
    }
    record.done();
    // The held request's client is gone: the gate drops it before the hold ends.
    EXPECT_TRUE(until([] { return vtk_moto::gate_stats().discarded == 1; }));
    // Released only after the wait for the drop. If the held request were let through first, it
    // could still create a resource that the stopped deployment never saw.
    vtk_moto::release_held();
    // Checked this late on purpose: by now the child is reaped and the hold is released, so
    // leaving the test here strands neither.
    ASSERT_TRUE(held) << "no request after " << row.after << ": " << slurp(dir_ / "err.txt");
    // The program must die from the signal itself. An exit code, even a failing one, would mean it
    // ended in another way and perhaps cleaned up first.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.signal) << "status " << status;
    EXPECT_FALSE(fs::exists(dir_ / "out.json")) << "stopped before its output";
    // Skips the stopped deployment's messages, so a failing revert reports its own log.
    log_seen_ = fs::exists(log_file) ? fs::file_size(log_file) : 0;
    // The foreign addresses are taken out before the prefix checks, otherwise "address free "
    // would match them in every row.
    auto made = fleet_left();
    for (const auto& o : others) made.erase(o);
    auto begins = [&](const std::string& prefix) {
      return std::any_of(made.begin(), made.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(begins(row.left)) << ::testing::PrintToString(made);
    if (!row.not_yet.empty()) {
      EXPECT_FALSE(begins(row.not_yet)) << ::testing::PrintToString(made);
    }

    for (const char* pass : {"revert", "second revert"}) {
      SCOPED_TRACE(pass);
      // The stopped deployment wrote no output, so its input is all a user has. The resources have
      // to be found again by subnet, name and tag.
      Outcome r = run(revert_args("in.json"));
      EXPECT_EQ(r.status, 0) << r.text();
      // Equality works both ways: a fleet resource that is left fails the row, and so does a
      // foreign address that was released. The second pass shows that a revert can be repeated.
      EXPECT_EQ(fleet_left(), others) << r.text();
    }
  }
}

}  // namespace
