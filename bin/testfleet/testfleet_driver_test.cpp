// The driver's pieces in-process, against moto through the signature gate: the launch retry and
// the secondary-address lookup with recorded pauses, the test results in S3, the input checks,
// the worker entry and the first-boot script.
#include "bin/testfleet/testfleet.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bin/core/Globals.hpp"
#include "bin/core/MissingValueError.hpp"
#include "platform/logging/log_capture.hpp"
#include "platform/util/exit.hpp"
#include "platform/util/recording_sleep.hpp"
#include "tests/moto/moto_env.hpp"
#include "tests/support/helpers.hpp"

namespace fs = std::filesystem;
namespace tf = vantorel_trialkit::bin::testfleet;
namespace lg = platform::logging;
using tf::Json;

namespace {

// The image must be one that the moto setup knows, since RunInstances is sent with it and the
// tests expect real instance ids back.
const char* kImage = "ami-0a1000000000000a2";  // from tests/moto/amis.json

// Pauses of one length among those recorded (the AWS layer's own retries pause too).
std::vector<double> pauses_of(const platform::hooks::RecordingSleep& s, double seconds) {
  std::vector<double> out;
  for (double p : s.pauses()) {
    // Exact comparison of doubles is fine here: the lengths asked for, such as 10, are whole
    // numbers that a double holds exactly.
    if (p == seconds) out.push_back(p);
  }
  return out;
}

// Fixture for the tests that send requests to moto. Each test starts from a reset server, and a
// test that sent a request with a bad signature fails in TearDown even if its own expectations
// held. A derived fixture has to run this SetUp before it creates anything.
class MotoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vtk_moto::reset();
    // Only the growth of the counter is judged, so failures counted in an earlier test are not
    // charged to this one.
    failed_before_ = vtk_moto::gate_stats().failed;
  }
  void TearDown() override {
    vtk_moto::clear_faults();
    EXPECT_EQ(vtk_moto::gate_stats().failed, failed_before_) << "a request failed its signature check";
  }

  // A VPC with a gateway subnet and a private subnet.
  void make_subnets() {
    // Both /24 ranges lie inside the /16, and the third octet tells them apart: 10.8.1.x is the
    // gateway subnet, 10.8.2.x the private one. The address lookup tests depend on the two not
    // overlapping.
    vpc_ = ec2_.call("CreateVpc", {{"CidrBlock", "10.8.0.0/16"}})["Vpc"]["VpcId"];
    gw_ = ec2_.call("CreateSubnet", {{"VpcId", vpc_}, {"CidrBlock", "10.8.1.0/24"}})["Subnet"]["SubnetId"];
    priv_ = ec2_.call("CreateSubnet", {{"VpcId", vpc_}, {"CidrBlock", "10.8.2.0/24"}})["Subnet"]["SubnetId"];
  }
  // Needs make_subnets first, because gw_ is empty until then. The first interface has to name its
  // subnet: launch_once reads SubnetId from this request, not from the answer, for its "created
  // in" line.
  Json launch_request() const {
    return {{"InstanceType", "t3.micro"},
            {"MinCount", 1},
            {"MaxCount", 1},
            {"ImageId", kImage},
            {"TagSpecifications",
             {{{"ResourceType", "instance"}, {"Tags", {{{"Key", "Name"}, {"Value", "vantorel-test-ec2"}}}}}}},
            {"NetworkInterfaces", {{{"DeviceIndex", 0}, {"SubnetId", gw_}, {"AssociatePublicIpAddress", true}}}},
            {"KeyName", "k"}};
  }
  std::string launch() { return ec2_.call("RunInstances", launch_request())["Instances"][0]["InstanceId"]; }
  // A second interface in the private subnet, attached as device 1; its address.
  std::string attach_secondary(const std::string& instance) {
    Json nif = ec2_.call("CreateNetworkInterface", {{"SubnetId", priv_}})["NetworkInterface"];
    // Index 0 is taken by the interface from the launch request, so the second one goes in as 1.
    ec2_.call("AttachNetworkInterface",
              {{"DeviceIndex", 1}, {"InstanceId", instance}, {"NetworkInterfaceId", nif["NetworkInterfaceId"]}});
    return nif["PrivateIpAddress"];
  }

  // Members are built in this order and destroyed in reverse: the session has to exist before the
  // clients made from it, and the environment outlives them all.
  vtk_moto::Environment env_;
  int failed_before_ = 0;
  platform::aws::Session session_;
  tf::Client ec2_ = session_.client("ec2");
  tf::Client s3_ = session_.client("s3");
  std::string vpc_, gw_, priv_;
  lg::testing::LogCapture log_{"vantorel_trialkit"};
};

// ---- Instance launch with retry -------------------------------------------------------------

TEST_F(MotoTest, LaunchRetriesOnlyWhileTheProfileIsNotReady) {
  make_subnets();
  // Compared as a whole line, so it must equal the text in launch_once, including the two leading
  // spaces.
  const std::string not_ready = "  Instance profile vantorel-test-ec2-instance-profile is not ready, retry in 10 sec";
  struct Case {
    std::string name;
    std::vector<vtk_moto::Fault> faults;
    int run_instances;           // requests that reached the gate
    std::size_t not_ready_lines;
    std::size_t pauses;          // of 10 s
    bool launched;
    bool gives_up;               // the sixth refusal leaves as InvalidParameterValueException
    std::size_t error_lines;
  };
  // Two refusals mean that tries 1 and 2 each log a line and are followed by a pause, and try 3
  // launches: 3 requests, 2 lines, 2 pauses. Six refusals use up all tries; there is no pause
  // after the last one, hence 6 lines but 5 pauses, and the exception reaches the caller.
  const Case cases[] = {
      {"first try", {}, 1, 0, 0, true, false, 0},
      {"two refusals", {{.action = "RunInstances", .code = "InvalidParameterValue", .message = "profile", .count = 2}},
       3, 2, 2, true, false, 0},
      {"six refusals", {{.action = "RunInstances", .code = "InvalidParameterValue", .message = "profile", .count = 6}},
       6, 6, 5, false, true, 0},
      // A code that merely resembles it is not retried.
      {"other code", {{.action = "RunInstances", .code = "InvalidParameterValueX", .message = "nope", .count = 1}},
       1, 0, 0, false, false, 1},
      {"unauthorized",
       {{.action = "RunInstances", .code = "UnauthorizedOperation", .message = "denied", .status = 403, .count = 1}},
       1, 0, 0, false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also starts the gate's request counts afresh, which is why the RunInstances count below can
    // be compared per case and not as a running total.
    vtk_moto::clear_faults();
    for (const auto& f : c.faults) vtk_moto::inject_fault(f);
    log_.clear();
    // Built anew for each case so that the recorded pauses start empty; it also spares the test
    // the real 10 second waits.
    platform::hooks::RecordingSleep sleeps;
    std::optional<std::string> id;
    bool gave_up = false;
    try {
      // A refusal that is not retried comes back as an empty optional, not as an exception, so
      // gave_up stays false for the last two cases.
      id = tf::createEc2WithRetry(ec2_, launch_request());
    } catch (const tf::InvalidParameterValueException&) {
      gave_up = true;
    }
    EXPECT_EQ(gave_up, c.gives_up);
    EXPECT_EQ(id.has_value(), c.launched);
    EXPECT_EQ(vtk_moto::gate_actions()["RunInstances"], c.run_instances);
    auto lines = log_.messages(lg::INFO);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), not_ready), static_cast<long>(c.not_ready_lines));
    EXPECT_EQ(pauses_of(sleeps, 10).size(), c.pauses);
    // The total equals the number of 10 s pauses checked above, so the AWS layer added no retries
    // of its own for these error codes.
    EXPECT_EQ(sleeps.pauses().size(), c.pauses) << "no other pause";
    EXPECT_EQ(log_.messages(lg::ERROR).size(), c.error_lines);
    if (id) {
      EXPECT_TRUE(log_.has(lg::INFO, "  Instance vantorel-test-ec2 " + *id + " created in " + gw_));
    }
    if (c.error_lines) {
      // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
      // prefix is that of an error answered by the service.
      EXPECT_EQ(log_.messages(lg::ERROR)[0].rfind("  **Error** An error occurred (", 0), 0u);
    }
  }
}

TEST_F(MotoTest, LaunchFailureThatIsNoAnswerIsLoggedWithTraceback) {
  make_subnets();
  // With the connection dropped there is no error code to look at, so the failure takes the
  // general std::exception branch of launch_once, the one that also prints a traceback.
  vtk_moto::inject_fault({.action = "RunInstances", .drop = true, .count = -1});
  platform::hooks::RecordingSleep sleeps;
  // The traceback goes to stderr and not to the captured log, so it has to be collected
  // separately.
  testing::internal::CaptureStderr();
  auto id = tf::createEc2WithRetry(ec2_, launch_request());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(id);
  ASSERT_EQ(log_.messages(lg::ERROR).size(), 1u);
  EXPECT_EQ(log_.messages(lg::ERROR)[0].rfind("  **Error** ", 0), 0u);
  EXPECT_NE(err.find("Traceback (most recent call last):"), std::string::npos);
  // Only 10 s pauses are ruled out, because the AWS layer may pause for its own retries of a
  // dropped request.
  EXPECT_TRUE(pauses_of(sleeps, 10).empty());
}

// ---- Secondary interface address ------------------------------------------------------------

TEST_F(MotoTest, SecondaryAddressLookup) {
  make_subnets();
  const std::string lookup_line = "  waiting for secondary interface private IP after attaching ...";
  {
    SCOPED_TRACE("found at once");
    std::string id = launch();
    std::string ip = attach_secondary(id);
    Json record = {{"private_subnet_cidr", "10.8.2.0/24"}, {"ec2_2nd_private_ip", "old"}, {"after", "x"}};
    platform::hooks::RecordingSleep sleeps;
    tf::lookupInf2PrivateIp(ec2_, id, record);
    // Comparing the dumps covers the whole record: the old address is replaced, the neighbouring
    // keys keep their values and nothing is added.
    EXPECT_EQ(record.dump(), Json({{"private_subnet_cidr", "10.8.2.0/24"}, {"ec2_2nd_private_ip", ip}, {"after", "x"}}).dump());
    EXPECT_TRUE(log_.has(lg::INFO, "  private subnet IP: " + ip));
    EXPECT_TRUE(sleeps.pauses().empty());
  }
  {
    SCOPED_TRACE("never there: six calls, five pauses of 2 s");
    log_.clear();
    vtk_moto::clear_faults();
    std::string id = launch();
    Json record = {{"private_subnet_cidr", "10.8.2.0/24"}};
    platform::hooks::RecordingSleep sleeps;
    try {
      tf::lookupInf2PrivateIp(ec2_, id, record);
      // Without this a lookup that returned normally would skip the catch block and its check
      // would never run.
      ADD_FAILURE() << "no error";
    } catch (const vantorel_trialkit::bin::core::MissingValueError& e) {
      EXPECT_STREQ(e.what(), "secondary interface private IP not fonud");
    }
    // launch sends RunInstances only, so all the DescribeInstances requests counted here come from
    // the lookup, one for each try.
    EXPECT_EQ(vtk_moto::gate_actions()["DescribeInstances"], 6);
    EXPECT_EQ(sleeps.pauses(), std::vector<double>(5, 2.0));
    auto lines = log_.messages(lg::INFO);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), lookup_line), 6);
    EXPECT_FALSE(record.contains("ec2_2nd_private_ip"));
  }
  {
    SCOPED_TRACE("shows up after the second pause");
    log_.clear();
    vtk_moto::clear_faults();
    std::string id = launch();
    Json record = {{"private_subnet_cidr", "10.8.2.0/24"}};
    std::vector<double> pauses;
    std::string ip;
    // The pause itself changes the fleet. Tries 1 and 2 find nothing, the second pause attaches
    // the interface and try 3 finds it, which gives two pauses and two waiting lines.
    auto old = platform::hooks::set_sleep([&](double s) {
      pauses.push_back(s);
      if (pauses.size() == 2) ip = attach_secondary(id);
    });
    tf::lookupInf2PrivateIp(ec2_, id, record);
    // The hook refers to locals of this block, so it has to be taken out before they go out of
    // scope.
    platform::hooks::set_sleep(old);
    EXPECT_EQ(pauses, std::vector<double>(2, 2.0));
    EXPECT_EQ(record.value("ec2_2nd_private_ip", ""), ip);
    auto lines = log_.messages(lg::INFO);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), lookup_line), 2);
  }
  {
    SCOPED_TRACE("unreadable CIDR: no repeat");
    vtk_moto::clear_faults();
    // A real instance is needed even for a bad CIDR, because lookup_once describes the instance
    // before it parses the range.
    std::string id = launch();
    // In turn: host bits set beyond the prefix, no prefix length, and no address at all. Each
    // raises std::invalid_argument, which is not the type the retry waits for, so it leaves at the
    // first try without a pause.
    for (const char* cidr : {"10.8.2.5/24", "10.8.2.0", "not a network"}) {
      Json record = {{"private_subnet_cidr", cidr}};
      platform::hooks::RecordingSleep sleeps;
      EXPECT_THROW(tf::lookupInf2PrivateIp(ec2_, id, record), std::invalid_argument) << cidr;
      EXPECT_TRUE(sleeps.pauses().empty());
    }
  }
}

// ---- Test results from S3 -------------------------------------------------------------------

struct TaggedOptions : tf::FleetOptions {
  // Three states matter to the tests: unset, empty and filled. Unset and empty lead to the same
  // names.
  std::optional<std::string> tag;
};

// The name is the record's name, a hyphen and the tag, and the hyphen stays when either side is
// empty. Without a record and without a tag only "-" is left, which is why the single reading
// further down uses objects such as log--.txt.
TEST(DeduceTag, RecordNameAndTagPart) {
  TaggedOptions run7;
  run7.tag = "run7";
  TaggedOptions empty_tag;
  empty_tag.tag = "";
  tf::FleetOptions plain;
  const Json spoke = {{"gw_name", "spoke-a"}, {"private_subnet_id", "subnet-1"}};
  const Json nat = {{"nat_gw_id", "nat-1"}, {"private_subnet_id", "subnet-2"}};
  // Not the same as passing no record: an empty object gives "None" as the name, a missing one
  // gives an empty name.
  const Json bare = Json::object();
  EXPECT_EQ(tf::deduceTag(run7, &spoke), "spoke-a-run7");
  EXPECT_EQ(tf::deduceTag(empty_tag, &spoke), "spoke-a-");
  EXPECT_EQ(tf::deduceTag(plain, &spoke), "spoke-a-");
  EXPECT_EQ(tf::deduceTag(run7), "-run7");
  EXPECT_EQ(tf::deduceTag(plain), "-");
  EXPECT_EQ(tf::deduceTag(run7, &nat), "nat-1-run7");  // a NAT record is named by its gateway id
  EXPECT_EQ(tf::deduceTag(plain, &bare), "None-");    // an empty record still takes the first row
}

TEST(UserData, TemplateAndItsPlaceholders) {
  const std::string t(tf::user_data_tmp);
  // The exact size and line count pin the script, so even a change of white space shows up here.
  // Whoever edits the template has to update both numbers.
  EXPECT_EQ(t.size(), 558u);
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 10);
  EXPECT_EQ(t.back(), '\n');
  // The interpreter line must be the very first bytes, or the text is not taken as a script at
  // first boot.
  EXPECT_EQ(t.rfind("#!/bin/bash -x\n", 0), 0u);
  auto count = [&](const std::string& s) {
    std::size_t n = 0;
    for (auto p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("{{spoke_gw_ip}}"), 1u);
  EXPECT_EQ(count("{{s3_bucket}}"), 2u);
  EXPECT_EQ(count("{{tag}}"), 2u);
  // 1 + 2 + 2 = 5: there is no placeholder beyond the three named above, so filling those in
  // leaves none behind.
  EXPECT_EQ(count("{{"), 5u);
  // Filled in, the last two lines name the objects getS3TestResults reads for the tag.
  std::string filled = t;
  for (auto [k, v] : {std::pair<std::string, std::string>{"{{spoke_gw_ip}}", "10.0.0.9"},
                      {"{{s3_bucket}}", "bkt"}, {"{{tag}}", "spoke-a-run7"}}) {
    // Each search starts again at the front, which ends only because no value contains its own
    // placeholder.
    for (auto p = filled.find(k); p != std::string::npos; p = filled.find(k)) filled.replace(p, k.size(), v);
  }
  EXPECT_EQ(filled.find("{{"), std::string::npos);
  EXPECT_NE(filled.find("aws s3 cp /tmp/result.txt s3://bkt/result-spoke-a-run7.txt\n"
                        "aws s3 cp /tmp/log.txt s3://bkt/log-spoke-a-run7.txt\n"),
            std::string::npos);
}

// Adds a bucket and a download folder to the moto fixture. The tests put objects as an instance
// would, point opts_ at a record file or at none, and check what getS3TestResults returns, logs
// and leaves in the folder.
class ResultsTest : public MotoTest {
 protected:
  void SetUp() override {
    // Must come first: it resets moto, which would wipe a bucket created earlier.
    MotoTest::SetUp();
    // The process id keeps test processes running side by side out of each other's folder; the
    // removal below clears what an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() / ("vtk_fleet_results_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    s3_.call("CreateBucket", {{"Bucket", "results"}});
    opts_.s3_bucket = "results";
  }
  void TearDown() override {
    fs::remove_all(dir_);
    MotoTest::TearDown();
  }
  void put(const std::string& key, const std::string& body) {
    s3_.call("PutObject", {{"Bucket", "results"}, {"Key", key}, {"Body", body}});
  }
  std::string config(const Json& records) {
    std::string p = (dir_ / "test.config").string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the caller passes the path on.
    std::ofstream(p) << records.dump(2);
    return p;
  }
  static std::string slurp(const fs::path& p) { return vtk_test::slurp(p); }
  fs::path dir_;
  TaggedOptions opts_;
};

TEST_F(ResultsTest, VerdictsOfEveryRecord) {
  const Json a = {{"gw_name", "spoke-a"}, {"private_subnet_id", "subnet-1"}};
  const Json b = {{"gw_name", "spoke-b"}, {"private_subnet_id", "subnet-2"}};
  const Json c = {{"gw_name", "spoke-c"}, {"private_subnet_id", ""}};
  opts_.tag = "run7";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> objects;
    Json records;
    int flag;
  };
  // The flag is 0 only if no record fails. White space around the verdict is ignored, so "  PASS "
  // counts, but the word itself must match exactly: "pass", "PASSED" and an empty file all give 1.
  // An empty list of records has nothing that could fail and gives 0.
  const Case cases[] = {
      {"all pass", {{"log-spoke-a-run7.txt", "ok a"}, {"result-spoke-a-run7.txt", "PASS\n"},
                    {"log-spoke-b-run7.txt", "ok b"}, {"result-spoke-b-run7.txt", "  PASS "}}, Json::array({a, b}), 0},
      {"lower case", {{"log-spoke-a-run7.txt", "l"}, {"result-spoke-a-run7.txt", "pass"}}, Json::array({a}), 1},
      {"more letters", {{"log-spoke-a-run7.txt", "l"}, {"result-spoke-a-run7.txt", "PASSED"}}, Json::array({a}), 1},
      {"empty", {{"log-spoke-a-run7.txt", "l"}, {"result-spoke-a-run7.txt", ""}}, Json::array({a}), 1},
      // The first record has no result object: the second is still judged.
      {"first missing", {{"log-spoke-a-run7.txt", "la"}, {"log-spoke-b-run7.txt", "lb"},
                         {"result-spoke-b-run7.txt", "PASS"}}, Json::array({a, b}), 1},
      {"empty private subnet", {}, Json::array({c}), 1},
      {"no records", {}, Json::array(), 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The cases share one bucket and partly the same keys. A verdict left over from "all pass"
    // would otherwise make "first missing" succeed. An empty bucket is listed without Contents,
    // hence the default.
    for (const auto& o : s3_.call("ListObjectsV2", {{"Bucket", "results"}}).value("Contents", Json::array())) {
      s3_.call("DeleteObject", {{"Bucket", "results"}, {"Key", o["Key"]}});
    }
    for (const auto& [key, body] : k.objects) put(key, body);
    opts_.test_config = config(k.records);
    log_.clear();
    EXPECT_EQ(tf::getS3TestResults(s3_, opts_, dir_.string()), k.flag);
    EXPECT_TRUE(log_.messages(lg::ERROR).empty()) << "never an error line";
  }
  // The last downloads stay in the folder; the log text was logged whole and untrimmed.
  log_.clear();
  // Makes sure that the second record has a log but no result. S3 accepts the deletion of a key
  // that does not exist, so it does not matter that the last case left the bucket empty.
  s3_.call("DeleteObject", {{"Bucket", "results"}, {"Key", "result-spoke-b-run7.txt"}});
  put("log-spoke-a-run7.txt", "line 1\nline 2\n");
  put("result-spoke-a-run7.txt", " PASS\n");
  put("log-spoke-b-run7.txt", "b");
  opts_.test_config = config(Json::array({a, b}));
  EXPECT_EQ(tf::getS3TestResults(s3_, opts_, dir_.string()), 1);
  auto lines = log_.messages(lg::INFO);
  // Fatal on purpose, since the indexed reads below would run past the end of a shorter list.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "- Test ping and traceroute in subnet-1");
  EXPECT_EQ(lines[1], "line 1\nline 2\n");
  EXPECT_EQ(lines[2], " PASS\n");
  EXPECT_EQ(lines[3], "- Test ping and traceroute in subnet-2");
  EXPECT_EQ(lines[4], "b");
  // The sixth line stands where the second verdict would be: the failed download is reported at
  // INFO level, not as an error.
  EXPECT_NE(lines[5].find("NoSuchKey"), std::string::npos) << lines[5];
  EXPECT_EQ(slurp(dir_ / "log.txt"), "b");
  // The failed download left the first record's file in place. It says PASS, yet the call returned
  // 1 above, so a stale file is not taken for the second record's verdict.
  EXPECT_EQ(slurp(dir_ / "result.txt"), " PASS\n");
}

TEST_F(ResultsTest, SingleReadingAndMissingLog) {
  // An empty path selects the single reading: one pair of objects, named from the options alone,
  // instead of one pair for each record.
  opts_.test_config = "";
  opts_.private_subnet_id = std::nullopt;
  put("log--.txt", "log");
  put("result--.txt", "PASS");
  EXPECT_EQ(tf::getS3TestResults(s3_, opts_, dir_.string()), 0);
  // An unset subnet id is printed as the word None.
  EXPECT_EQ(log_.messages(lg::INFO).at(0), "- Test ping and traceroute in None");
  // A missing log object: its result is not fetched.
  vtk_moto::clear_faults();
  s3_.call("DeleteObject", {{"Bucket", "results"}, {"Key", "log--.txt"}});
  EXPECT_EQ(tf::getS3TestResults(s3_, opts_, dir_.string()), 1);
  // The counts were restarted after the first reading, so its own fetch of this object is not
  // included. The result object still exists and holds PASS; only the missing log stops the fetch.
  EXPECT_EQ(vtk_moto::gate_actions()["s3:GET /results/result--.txt"], 0);
}

TEST_F(ResultsTest, NoBucketIsRefusedBeforeAnyRequest) {
  const Json a = {{"gw_name", "spoke-a"}, {"private_subnet_id", "subnet-1"}};
  // Both objects exist under the names the record leads to, so the refusal cannot be put down to a
  // missing download.
  put("log-spoke-a-.txt", "l");
  put("result-spoke-a-.txt", "PASS");
  // An unset and an empty bucket are each tried with a record file and with the single reading,
  // four combinations in all.
  for (const std::optional<std::string>& bucket : {std::optional<std::string>(), std::optional<std::string>("")}) {
    for (const std::string& test_config : {config(Json::array({a})), std::string()}) {
      SCOPED_TRACE(std::string(bucket ? "empty bucket, " : "no bucket, ") + (test_config.empty() ? "single" : "per record"));
      opts_.s3_bucket = bucket;
      opts_.test_config = test_config;
      // The uploads above went through the gate too; restarting the counts leaves only what
      // getS3TestResults sends.
      vtk_moto::clear_faults();
      EXPECT_THROW(tf::getS3TestResults(s3_, opts_, dir_.string()), std::invalid_argument);
      EXPECT_TRUE(vtk_moto::gate_actions().empty()) << "no request";
    }
  }
}

TEST_F(ResultsTest, DownloadsReplaceALinkInsteadOfFollowingIt) {
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep";
  // Both download names point at the same file. If either download wrote through its link, the
  // text "keep" would be lost.
  fs::create_symlink(victim, dir_ / "log.txt");
  fs::create_symlink(victim, dir_ / "result.txt");
  put("log--.txt", "downloaded log");
  put("result--.txt", "PASS");
  opts_.test_config = "";
  EXPECT_EQ(tf::getS3TestResults(s3_, opts_, dir_.string()), 0);
  EXPECT_EQ(slurp(victim), "keep");
  // The link itself has been replaced by a regular file, which is why its former target is
  // unchanged.
  EXPECT_FALSE(fs::is_symlink(dir_ / "log.txt"));
  EXPECT_EQ(slurp(dir_ / "log.txt"), "downloaded log");
  EXPECT_EQ(slurp(dir_ / "result.txt"), "PASS");
}

// ---- Input checks and the worker entry --------------------------------------------------------

TEST(Records, WhatARunRefuses) {
  // The gateway address is present but null. That is accepted, while the same record without the
  // key is refused for a deploy.
  const Json nat = {{"nat_gw_id", "nat-1"}, {"gw_private_ip", nullptr}, {"gw_subnet_id", "subnet-g"},
                    {"private_subnet_id", "subnet-p"}, {"private_subnet_cidr", "10.0.1.0/24"}};
  // A record with an empty private subnet is fine in a later place, but not as the first or only
  // one.
  const Json skipped = {{"nat_gw_id", "nat-2"}, {"private_subnet_id", ""}};
  Json no_gw = nat;
  no_gw.erase("gw_subnet_id");
  Json no_cidr = nat;
  no_cidr.erase("private_subnet_cidr");
  Json no_gw_ip = nat;
  no_gw_ip.erase("gw_private_ip");
  // A value of the wrong type is refused for a revert as well, unlike the missing keys that only a
  // deploy needs.
  Json number_private = nat;
  number_private["private_subnet_id"] = 5;
  struct Case {
    Json records;
    bool deploy;
    bool refused;
  };
  // The same record can be fine for one direction only: without private_subnet_cidr or
  // gw_private_ip it is refused for a deploy and accepted for a revert, whereas gw_subnet_id is
  // needed even for a revert.
  const Case cases[] = {
      {Json::array({nat}), true, false},
      {Json::array({nat, skipped}), true, false},
      {Json::array(), true, true},
      {Json::object(), true, true},
      {Json::array({"text"}), true, true},
      {Json::array({skipped}), true, true},         // the first record names the VPC
      {Json::array({nat, no_gw}), false, true},
      {Json::array({nat, no_cidr}), true, true},
      {Json::array({nat, no_cidr}), false, false},  // a teardown does not read it
      {Json::array({no_gw_ip}), true, true},
      {Json::array({no_gw_ip}), false, false},
      {Json::array({number_private}), false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tf::detail::records_problem(c.records, c.deploy).has_value(), c.refused)
        << c.records.dump() << (c.deploy ? " deploy" : " revert");
  }
}

TEST(Worker, EndsAreLoggedAndTracebacksStayWhole) {
  lg::testing::LogCapture log("vantorel_trialkit");
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      // run_worker has to catch whatever the job throws: an exception that left the thread
      // function would end the whole process through std::terminate.
      tf::detail::run_worker("create", "subnet-" + std::to_string(i), [i] {
        // Odd numbers ask for an exit and even ones raise an ordinary error, four of each. Only
        // the ordinary errors are expected to leave a traceback.
        if (i % 2) throw platform::ExitRequest{1};
        // The long tail makes it likely that tracebacks written in several pieces by parallel
        // threads would mix, and so be noticed.
        throw std::runtime_error("boom " + std::to_string(i) + std::string(2000, 'x'));
      });
    });
  }
  for (auto& t : threads) t.join();
  tf::detail::run_worker("delete", "subnet-q", [] {});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(log.has(lg::ERROR, "  **Error** Failed to create vantorel-test-ec2 in subnet-1: ended with status 1"));
  EXPECT_TRUE(log.has(lg::ERROR, "  **Error** Failed to create vantorel-test-ec2 in subnet-0: boom 0" + std::string(2000, 'x')));
  // Four exits and four errors make eight lines; the "delete" job that ended normally adds none.
  EXPECT_EQ(log.messages(lg::ERROR).size(), 8u);
  // Each traceback is one piece: its heading is followed by its own error text.
  for (int i = 0; i < 8; i += 2) {
    std::string whole = "Traceback (most recent call last):\nstd::runtime_error: boom " + std::to_string(i) +
                        std::string(2000, 'x') + "\n";
    EXPECT_NE(err.find(whole), std::string::npos) << i;
  }
}

TEST(Worker, JobsRunAllAtOnceOrOneAtATime) {
  // 0 means no limit, so all seven jobs may run together; 1 and 3 are upper bounds.
  for (int max_workers : {0, 1, 3}) {
    std::mutex mu;
    std::vector<std::size_t> done;
    std::atomic<int> running{0}, peak{0};
    tf::detail::run_jobs(7, max_workers, [&](std::size_t i) {
      int now = ++running;
      // Raises peak to now unless another thread has already stored a higher value. A failed
      // exchange reloads p, so the comparison is repeated with the current peak.
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      // Keeps each job running long enough to overlap with others, so that a limit not kept would
      // show in peak.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      --running;
      // The vector is shared by all the jobs, unlike the counters it is not atomic.
      std::lock_guard<std::mutex> lock(mu);
      done.push_back(i);
    });
    // Jobs finish in no fixed order. Sorting lets the comparison show that each index ran exactly
    // once.
    std::sort(done.begin(), done.end());
    EXPECT_EQ(done, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
    if (max_workers > 0) {
      EXPECT_LE(peak.load(), max_workers);
    }
  }
}

}  // namespace

// ---- What a worker does where the fleet is not as it left it -----------------------------------

class WorkerTest : public MotoTest {
 protected:
  // The order counts: the base resets moto, make_subnets then fills in the ids, and only after
  // that can the record take them over.
  void SetUp() override {
    MotoTest::SetUp();
    make_subnets();
    // A static value shared by the whole process, so it is set here and not assumed; the tests
    // need the requests really sent.
    vantorel_trialkit::bin::core::Globals::dry_run = false;
    record_ = {{"nat_gw_id", "nat-1"}, {"gw_private_ip", "10.8.1.9"}, {"gw_subnet_id", gw_},
               {"private_subnet_id", priv_}, {"private_subnet_cidr", "10.8.2.0/24"}};
  }
  void create() {
    // createEc2 gets a pointer to record_ and writes the addresses it finds into it. That is why
    // the tests look for ec2_ip and ec2_2nd_private_ip there after the call.
    tf::createEc2({.ec2_client = ec2_, .iam_client = iam_, .ami = ami_, .gw_subnet_id = gw_,
                   .private_subnet_id = priv_, .spoke_gw_ip = "10.8.1.9", .args = args_, .test_config = &record_,
                   .key_name = "k"});
  }
  tf::Client iam_ = session_.client("iam");
  std::string ami_ = kImage;
  tf::FleetOptions args_;
  Json record_;
};

TEST_F(WorkerTest, TwoFleetInstancesInASubnetGetNoThird) {
  launch();
  launch();
  platform::hooks::RecordingSleep sleeps;
  // Drops the two launches above from the counts, so that the zero below speaks of the worker
  // alone.
  vtk_moto::clear_faults();
  create();
  EXPECT_TRUE(log_.has(lg::ERROR, "  **Error** More than one vantorel-test-ec2 in " + gw_ + ", no further one launched"));
  EXPECT_EQ(vtk_moto::gate_actions()["RunInstances"], 0);
  // With two candidates neither is chosen, so no address is written.
  EXPECT_FALSE(record_.contains("ec2_ip"));
}

TEST_F(WorkerTest, AStoppedInstanceIsReportedNotSilentlyLeftWithoutAddress) {
  const std::string id = launch();
  // A stopped instance still exists, so the worker finds it and does not launch another, but it
  // has no running address to record.
  ec2_.call("StopInstances", {{"InstanceIds", {id}}});
  platform::hooks::RecordingSleep sleeps;
  create();
  EXPECT_TRUE(log_.has(lg::ERROR, "  **Error** vantorel-test-ec2 " + id + " in " + gw_ + " is not running"));
  EXPECT_FALSE(record_.contains("ec2_ip"));
  // Its secondary interface is still made, and its address written.
  ASSERT_TRUE(record_.contains("ec2_2nd_private_ip"));
  // The prefix shows that the address comes from the private subnet and not from the gateway
  // subnet, 10.8.1.x.
  EXPECT_EQ(record_["ec2_2nd_private_ip"].get<std::string>().rfind("10.8.2.", 0), 0u);
}

TEST_F(WorkerTest, ARevertWithEipOfAnInstanceWithoutOne) {
  const std::string id = launch();  // a public address given at launch, no Elastic IP
  // Asks for the release of an Elastic IP although the instance has none; the revert has to
  // terminate it all the same.
  args_.eip = true;
  tf::deleteEc2(ec2_, gw_, args_);
  EXPECT_TRUE(log_.has(lg::INFO, "  terminate " + id + " in " + gw_));
  // A terminated instance can still be described for a while, so its state is readable here.
  Json state = ec2_.call("DescribeInstances", {{"InstanceIds", {id}}});
  EXPECT_EQ(state["Reservations"][0]["Instances"][0]["State"]["Name"], "terminated");
  EXPECT_TRUE(log_.starting("- Delete EIP").empty());
  EXPECT_TRUE(log_.messages(lg::ERROR).empty());
}

TEST_F(WorkerTest, AGroupLeftBehindIsAnError) {
  const std::string input = (fs::temp_directory_path() / ("vtk_fleet_sg_" + std::to_string(getpid()) + ".json")).string();
  // The revert reads its records from a file, not from record_, so the record is written out
  // first.
  std::ofstream(input) << Json::array({record_}).dump() << "\n";
  args_.test_config = input;
  ec2_.call("CreateSecurityGroup", {{"Description", "Vantorel test ec2"}, {"GroupName", "vantorel-test-ec2-sg"},
                                    {"VpcId", vpc_}});
  // Stands for a group still in use. With a count of 1 only the first deletion is refused.
  vtk_moto::inject_fault({.action = "DeleteSecurityGroup", .code = "DependencyViolation",
                          .message = "resource has a dependent object", .count = 1});
  testing::internal::CaptureStderr();
  tf::terminateEc2s(ec2_, args_);
  testing::internal::GetCapturedStderr();
  const auto errors = log_.starting("  **Error** Failed to delete SG ");
  // This and the next line together say that the failed deletion is the only error logged, and
  // that it is logged once.
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(log_.messages(lg::ERROR).size(), 1u);
  // The failure on one group does not keep the revert from dealing with the other.
  EXPECT_TRUE(log_.has(lg::INFO, "- Delete SG vantorel-test-ec2-private-interface-sg"));
  fs::remove(input);
}

TEST_F(WorkerTest, ACustomRoleIsCheckedByEveryWorker) {
  // A policy without statements is enough, as nothing in the test assumes the role.
  const std::string trust = R"({"Version": "2012-10-17", "Statement": []})";
  iam_.call("CreateRole", {{"RoleName", "bare"}, {"AssumeRolePolicyDocument", trust}});
  iam_.call("CreateRole", {{"RoleName", "custom"}, {"AssumeRolePolicyDocument", trust}});
  // "custom" gets a profile of the same name with the role in it, while "bare" stays without any.
  // That difference alone separates the last two cases.
  iam_.call("CreateInstanceProfile", {{"InstanceProfileName", "custom"}});
  iam_.call("AddRoleToInstanceProfile", {{"InstanceProfileName", "custom"}, {"RoleName", "custom"}});
  struct Case {
    std::string role;
    std::optional<vtk_moto::Fault> fault;  // moto lists nothing for an unknown role; AWS refuses
    std::string error;                     // "" when the worker goes on
  };
  // The case that launches comes last, so no instance stands in the gateway subnet while the
  // refusals are tried.
  const Case cases[] = {
      {"nope", vtk_moto::Fault{.action = "ListInstanceProfilesForRole", .code = "NoSuchEntity",
                               .message = "The role with name nope cannot be found.", .status = 404},
       "  **Error** role not found nope"},
      {"custom", vtk_moto::Fault{.action = "ListInstanceProfilesForRole", .code = "AccessDenied",
                                 .message = "not allowed", .status = 403},
       "  **Error** An error occurred (AccessDenied) when calling the ListInstanceProfilesForRole operation: "
       "not allowed"},
      {"bare", std::nullopt, "  **Error** no instance profile found for role bare"},
      {"custom", std::nullopt, ""},
  };
  platform::hooks::RecordingSleep sleeps;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    log_.clear();
    vtk_moto::clear_faults();
    if (c.fault) vtk_moto::inject_fault(*c.fault);
    args_.ec2_role = c.role;
    bool ended = false;
    testing::internal::CaptureStderr();
    try {
      create();
    } catch (const platform::ExitRequest& e) {
      // Only an exit with status 1 counts as ended; another status would leave the flag false and
      // fail the comparison below.
      ended = e.status == 1;
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ended, !c.error.empty());
    if (!c.error.empty()) {
      // Comparing the whole list also shows that nothing else was logged as an error.
      EXPECT_EQ(log_.messages(lg::ERROR), std::vector<std::string>{c.error});
      // The role is checked before the launch, so a refused role leaves no instance behind.
      EXPECT_EQ(vtk_moto::gate_actions()["RunInstances"], 0);
      continue;
    }
    EXPECT_TRUE(log_.has(lg::INFO, "- Assign role custom to vantorel-test-ec2"));
    // The role's own name serves as the instance profile's.
    Json inst = ec2_.call("DescribeInstances", {{"Filters", {{{"Name", "subnet-id"}, {"Values", {gw_}}}}}});
    // The ARN of an instance profile ends in a slash and the profile's name, so the slash keeps a
    // longer name that merely ends in "custom" from matching.
    EXPECT_NE(inst["Reservations"][0]["Instances"][0]["IamInstanceProfile"]["Arn"].get<std::string>().find("/custom"),
              std::string::npos);
    EXPECT_TRUE(record_.contains("ec2_ip"));
    EXPECT_TRUE(record_.contains("ec2_2nd_private_ip"));
  }
}
