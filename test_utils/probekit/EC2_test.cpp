// EC2 power control against moto: the log lines of each operation, waits, failures that are
// logged and not raised, and the process-wide default session.
#include "test_utils/probekit/EC2.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "platform/util/recording_sleep.hpp"
#include "test_utils/probekit/log_capture.hpp"
#include "tests/moto/moto_env.hpp"

using vantorel_trialkit::test_utils::EC2;
using vantorel_trialkit::test_utils::testing::LogCapture;
namespace logging = platform::logging;

namespace {

// Gives each test a reset moto, its own config and credentials files with two profiles, and one
// freshly launched instance whose id is `id_`.
class EC2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    vtk_moto::reset();
    config_ = ::testing::TempDir() + "/ec2_test_config";
    creds_ = ::testing::TempDir() + "/ec2_test_credentials";
    // Both streams are temporaries, so each file is flushed and closed at the end of its
    // statement, before the SDK can read it.
    std::ofstream(config_) << "[default]\nregion = us-east-1\n[profile second]\nregion = us-east-1\n";
    std::ofstream(creds_) << "[default]\naws_access_key_id = " << vtk_moto::kAccessKey
                          << "\naws_secret_access_key = " << vtk_moto::kSecretKey << "\n[second]\naws_access_key_id = "
                          << vtk_moto::kAccessKey2 << "\naws_secret_access_key = " << vtk_moto::kSecretKey2 << "\n";
    // These must be set before the Session below, which finds its region and keys through them.
    env_.set("AWS_CONFIG_FILE", config_);
    env_.set("AWS_SHARED_CREDENTIALS_FILE", creds_);
    // A minimum and maximum of 1 launch exactly one instance, so element 0 is the one under test.
    id_ = platform::aws::Session()
              .client("ec2")
              .call("RunInstances", {{"ImageId", "ami-0d1000000000000d1"}, {"MinCount", 1}, {"MaxCount", 1}})
              ["Instances"][0]["InstanceId"];
  }
  void TearDown() override {
    std::remove(config_.c_str());
    std::remove(creds_.c_str());
    // A nonzero failed count fails the test even when its own expectations held.
    EXPECT_EQ(vtk_moto::gate_stats().failed, 0);
  }

  vtk_moto::Environment env_;
  platform::hooks::RecordingSleep sleeps_;
  std::string config_, creds_, id_;
};

TEST_F(EC2Test, StopWaitStartWait) {
  EC2 ec2(std::nullopt, "us-east-1", id_);
  EXPECT_EQ(ec2.region_name, "us-east-1");
  EXPECT_EQ(ec2.instance_id, id_);
  EXPECT_EQ(ec2.ec2_ins.id(), id_);
  LogCapture log;
  ec2.stop_ec2_ins();
  ec2.wait_until_stopped_ec2_ins();
  ec2.start_ec2_ins();
  ec2.wait_until_running_ec2_ins();
  auto lines = log.messages();
  // Four operations with two lines each, START and ENDED; a logged failure would add a ninth.
  ASSERT_EQ(lines.size(), 8u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "START: Get Stop Instance");
  // The expected prefix stops at the opening quote of the request id, because the id itself is not
  // known in advance. The instance goes from running (16) to stopping (64), not yet stopped, which
  // is why a wait follows.
  std::string stopped = "ENDED: Get Stop Instance response: {'StoppingInstances': [{'InstanceId': '" + id_ +
                        "', 'CurrentState': {'Code': 64, 'Name': 'stopping'}, 'PreviousState': {'Code': 16, 'Name': 'running'}}], "
                        "'ResponseMetadata': {'RequestId': '";
  EXPECT_EQ(lines[1].substr(0, stopped.size()), stopped);
  EXPECT_NE(lines[1].find("'HTTPStatusCode': 200, 'HTTPHeaders': {"), std::string::npos);
  // The expected ending is 20 characters long; its two braces close ResponseMetadata and then the
  // whole answer.
  EXPECT_EQ(lines[1].substr(lines[1].size() - 20), "'RetryAttempts': 0}}");
  EXPECT_EQ(lines[2], "START: Get Wait Unitl Instance Stopped");
  EXPECT_EQ(lines[3], "ENDED: Instance current state is:stopped");
  EXPECT_EQ(lines[4], "START: Get Start Instance");
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(lines[5].rfind("ENDED: Get Start Instance response:: {'StartingInstances': [{'InstanceId': '" + id_ + "'", 0), 0u);
  EXPECT_EQ(lines[6], "START: Get Wait Unitl Instance Running");
  EXPECT_EQ(lines[7], "ENDED: Instance current state is:running");
  EXPECT_TRUE(log.messages(logging::ERROR).empty());
}

TEST_F(EC2Test, FailuresAreLoggedNotRaised) {
  EC2 unknown(std::nullopt, "us-east-1", "i-0123456789abcdef0");
  LogCapture log;
  unknown.stop_ec2_ins();
  unknown.start_ec2_ins();
  auto lines = log.messages();
  // Each failed operation logs three lines, START, traceback and ENDED, so stop fills indexes 0 to
  // 2 and start 3 to 5.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "START: Get Stop Instance");
  EXPECT_NE(lines[1].find("ClientError"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("An error occurred (InvalidInstanceID.NotFound) when calling the StopInstances operation"),
            std::string::npos);
  EXPECT_EQ(log.records()[1].levelno, logging::ERROR);
  EXPECT_EQ(lines[2], "ENDED: Get Stop Instance response: None");
  EXPECT_EQ(lines[5], "ENDED: Get Start Instance response:: None");

  // A wait the waiter gives up: the traceback, then the state at that moment.
  platform::aws::Session().client("ec2").call("TerminateInstances", {{"InstanceIds", {id_}}});
  // Construction raises nothing here although the instance was just terminated; the failure shows
  // up in the wait.
  EC2 gone(std::nullopt, "us-east-1", id_);
  log.clear();
  gone.wait_until_running_ec2_ins();
  lines = log.messages();
  // The wait's failure is the middle line. The terminated instance can still be described, so the
  // state query succeeds and ENDED follows.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("Waiter InstanceRunning failed"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "ENDED: Instance current state is:terminated");

  // Reading the state afterwards is outside the guard: its error reaches the caller.
  log.clear();
  // The throw comes while the ENDED text is being built, before logger.info is called. That leaves
  // START as the first line and no ENDED line at all.
  EXPECT_THROW(unknown.wait_until_stopped_ec2_ins(), platform::aws::ClientError);
  EXPECT_EQ(log.messages().front(), "START: Get Wait Unitl Instance Stopped");
  EXPECT_EQ(log.starting("ENDED").size(), 0u);
}

TEST_F(EC2Test, DefaultSessionAndProfiles) {
  EC2 first(std::nullopt, "us-east-1", id_);
  EXPECT_EQ(platform::aws::default_session().profile_name(), "default");
  // Constructing this object replaces the process-wide default session that `first` had set up.
  EC2 second("second", "us-east-1", id_);
  EXPECT_EQ(platform::aws::default_session().profile_name(), "second");
  // Each keeps the resource made at its own construction.
  EXPECT_EQ(first.ec2_ins.state()["Name"], "running");
  // The second profile uses another key pair, yet it sees the instance launched with the default
  // profile's keys.
  EXPECT_EQ(second.ec2_ins.state()["Name"], "running");
  try {
    // An empty string is not null, so it is looked up as a profile name instead of turning into
    // "default". The empty parentheses in the expected message show that the name arrived
    // unchanged.
    EC2 empty(std::string(""), "us-east-1", id_);
    FAIL() << "constructed";
  } catch (const platform::aws::ProfileNotFound& e) {
    EXPECT_STREQ(e.what(), "The config profile () could not be found");
  }
  EXPECT_THROW(EC2("nosuch", "us-east-1", id_), platform::aws::ProfileNotFound);
}

}  // namespace
