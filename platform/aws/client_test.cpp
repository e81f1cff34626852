// The client against a scripted loopback server: retries and their pauses, malformed answers,
// dropped connections, idempotency tokens, S3 region following, endpoints and credentials.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "platform/aws/aws.hpp"
#include "platform/aws/testing/scripted_server.hpp"
#include "platform/util/hooks.hpp"
#include "platform/util/recording_sleep.hpp"
#include "tests/moto/moto_env.hpp"

namespace aws = platform::aws;
using platform::aws::testing::ScriptedServer;
using nlohmann::ordered_json;

namespace {

const char* kStopOk =
    "<StopInstancesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>r-ok</requestId>"
    "<instancesSet><item><instanceId>i-1</instanceId><currentState><code>64</code><name>stopping</name>"
    "</currentState><previousState><code>16</code><name>running</name></previousState></item>"
    "</instancesSet></StopInstancesResponse>";

std::string ec2_error(const std::string& code, const std::string& message) {
  return "<Response><Errors><Error><Code>" + code + "</Code><Message>" + message +
         "</Message></Error></Errors><RequestID>r-err</RequestID></Response>";
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("AWS_ACCESS_KEY_ID", "AKIDTEST");
    env_.set("AWS_SECRET_ACCESS_KEY", "secret");
    env_.set("AWS_SESSION_TOKEN", std::nullopt);
    env_.set("AWS_PROFILE", std::nullopt);
    env_.set("AWS_REGION", std::nullopt);
    env_.set("AWS_DEFAULT_REGION", "us-east-1");
    env_.set("AWS_CONFIG_FILE", "/nonexistent/config");
    env_.set("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials");
    env_.set("AWS_EC2_METADATA_DISABLED", "true");
    env_.set("AWS_ENDPOINT_URL", std::nullopt);
    for (const char* s : {"EC2", "IAM", "STS", "SSM", "S3"}) env_.set(std::string("AWS_ENDPOINT_URL_") + s, std::nullopt);
    old_random_ = platform::hooks::set_random([] { return 0.5; });
  }
  void TearDown() override { platform::hooks::set_random(old_random_); }

  aws::Client ec2() {
    aws::ClientOptions o;
    o.endpoint_url = server_.url();
    return aws::Session().client("ec2", o);
  }

  vtk_moto::ScopedEnv env_;
  platform::hooks::RandomFn old_random_;
  ScriptedServer server_;
  platform::hooks::RecordingSleep sleeps_;
};

TEST_F(ClientTest, ThrottlingTwiceThenSuccess) {
  server_.answer(400, ec2_error("RequestLimitExceeded", "Request limit exceeded."));
  server_.answer(400, ec2_error("Throttling", "Rate exceeded"));
  server_.answer(200, kStopOk);
  auto out = ec2().call("StopInstances", {{"InstanceIds", {"i-1"}}});
  EXPECT_EQ(out["StoppingInstances"][0]["CurrentState"]["Name"], "stopping");
  EXPECT_EQ(out["ResponseMetadata"]["RetryAttempts"], 2);
  EXPECT_EQ(out["ResponseMetadata"]["RequestId"], "r-ok");
  EXPECT_EQ(out["ResponseMetadata"]["HTTPStatusCode"], 200);
  EXPECT_EQ(sleeps_.pauses(), (std::vector<double>{0.5, 1.0}));  // random * min(2^(n-1), 20)
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(ClientTest, ThreeUnavailableAnswersGiveClientError) {
  for (int i = 0; i < 3; ++i) server_.answer(503, ec2_error("Unavailable", "Service is busy"));
  try {
    ec2().call("StopInstances", {{"InstanceIds", {"i-1"}}});
    FAIL() << "no error";
  } catch (const aws::ClientError& e) {
    EXPECT_EQ(e.code(), "Unavailable");
    EXPECT_EQ(e.http_status(), 503);
    EXPECT_EQ(e.operation(), "StopInstances");
    EXPECT_STREQ(e.what(), "An error occurred (Unavailable) when calling the StopInstances operation: Service is busy");
    EXPECT_EQ(e.response()["ResponseMetadata"]["RetryAttempts"], 2);
  }
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_EQ(sleeps_.pauses(), (std::vector<double>{0.5, 1.0}));
}

TEST_F(ClientTest, ErrorsThatAreNotRetried) {
  server_.answer(400, ec2_error("InvalidInstanceID.NotFound", "The instance ID 'i-1' does not exist"));
  EXPECT_THROW(ec2().call("StopInstances", {{"InstanceIds", {"i-1"}}}), aws::ClientError);
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_TRUE(sleeps_.pauses().empty());
}

TEST_F(ClientTest, MalformedAnswerIsAParserError) {
  server_.answer(200, "<StopInstancesResponse><instancesSet><item>");
  try {
    ec2().call("StopInstances", {{"InstanceIds", {"i-1"}}});
    FAIL() << "no error";
  } catch (const aws::ClientError&) {
    FAIL() << "a malformed answer is no ClientError";
  } catch (const aws::ResponseParserError& e) {
    EXPECT_NE(std::string(e.what()).find("invalid XML"), std::string::npos) << e.what();
  }
  // A broken status line: the transport's own error, not retried forever.
  server_.raw("HTTP/1.1 two hundred\r\n\r\n");
  server_.raw("garbage\r\n\r\n");
  server_.raw("nonsense");
  EXPECT_THROW(ec2().call("StopInstances", {{"InstanceIds", {"i-1"}}}), aws::AwsError);
}

TEST_F(ClientTest, DroppedConnections) {
  server_.drop();
  server_.answer(200, kStopOk);
  EXPECT_EQ(ec2().call("StopInstances", {{"InstanceIds", {"i-1"}}})["ResponseMetadata"]["RetryAttempts"], 1);

  for (int i = 0; i < 3; ++i) server_.drop();
  try {
    ec2().call("StopInstances", {{"InstanceIds", {"i-1"}}});
    FAIL() << "no error";
  } catch (const aws::TransportError& e) {
    EXPECT_EQ(e.kind(), aws::TransportError::Kind::ConnectionLost);
    EXPECT_EQ(std::string(e.what()).rfind("Connection was closed before we received a valid response", 0), 0u);
  }
  EXPECT_EQ(server_.requests().size(), 5u);
}

TEST_F(ClientTest, UnreachableEndpoint) {
  std::string url;
  {
    ScriptedServer gone;
    url = gone.url();
  }
  aws::ClientOptions o;
  o.endpoint_url = url;
  try {
    aws::Session().client("ec2", o).call("DescribeInstances");
    FAIL() << "no error";
  } catch (const aws::TransportError& e) {
    EXPECT_EQ(e.kind(), aws::TransportError::Kind::NotReachable);
    EXPECT_EQ(std::string(e.what()), "Could not connect to the endpoint URL: \"" + url + "/\"");
  }
  EXPECT_EQ(sleeps_.pauses().size(), 2u);
}

TEST_F(ClientTest, IdempotencyTokenKeptAcrossRetries) {
  const char* run_ok = "<RunInstancesResponse><requestId>r</requestId><reservationId>r-1</reservationId>"
                       "<instancesSet><item><instanceId>i-9</instanceId></item></instancesSet></RunInstancesResponse>";
  server_.answer(503, ec2_error("Unavailable", "busy"));
  server_.answer(200, run_ok);
  ec2().call("RunInstances", {{"ImageId", "ami-1"}, {"MinCount", 1}, {"MaxCount", 1}});
  auto token_of = [](const std::string& body) {
    auto p = body.find("ClientToken=");
    return p == std::string::npos ? std::string() : body.substr(p + 12, body.find('&', p) - p - 12);
  };
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(token_of(reqs[0].body).size(), 36u);
  EXPECT_EQ(token_of(reqs[0].body), token_of(reqs[1].body));

  server_.answer(200, run_ok);
  ec2().call("RunInstances", {{"ImageId", "ami-1"}, {"MinCount", 1}, {"MaxCount", 1}, {"ClientToken", "mine"}});
  EXPECT_EQ(token_of(server_.requests()[2].body), "mine");
}

TEST_F(ClientTest, NothingIsSentWithoutCredentialsOrWithBadParameters) {
  EXPECT_THROW(ec2().call("StopInstances", {{"InstanceId", "i-1"}}), aws::ParamValidationError);
  env_.set("AWS_ACCESS_KEY_ID", std::nullopt);
  try {
    ec2().call("DescribeInstances");
    FAIL() << "no error";
  } catch (const aws::NoCredentialsError& e) {
    EXPECT_STREQ(e.what(), "Unable to locate credentials");
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ClientTest, SignedRequestCarriesScopeAndToken) {
  env_.set("AWS_SESSION_TOKEN", "tok");
  server_.answer(200, kStopOk);
  aws::ClientOptions o;
  o.endpoint_url = server_.url();
  o.region_name = "eu-central-1";
  aws::Session().client("ec2", o).call("StopInstances", {{"InstanceIds", {"i-1"}}});
  auto r = server_.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.header("X-Amz-Security-Token"), "tok");
  EXPECT_EQ(r.header("Authorization").rfind("AWS4-HMAC-SHA256 Credential=AKIDTEST/", 0), 0u);
  EXPECT_NE(r.header("Authorization").find("/eu-central-1/ec2/aws4_request, SignedHeaders="), std::string::npos);
  EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
}

TEST_F(ClientTest, S3FollowsTheBucketRegion) {
  // No region: HeadBucket on the global endpoint names the bucket's region, which then signs.
  server_.answer(301, "", {"x-amz-bucket-region: eu-west-2"});
  server_.answer(200, "payload");
  aws::ClientOptions o;
  o.endpoint_url = server_.url();
  env_.set("AWS_DEFAULT_REGION", std::nullopt);
  auto s3 = aws::Session().client("s3", o);
  EXPECT_EQ(s3.get_object_bytes("far-bucket", "dir/key 1"), "payload");
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[0].target, "/far-bucket");
  EXPECT_NE(reqs[0].header("Authorization").find("/us-east-1/s3/"), std::string::npos);
  EXPECT_EQ(reqs[1].target, "/far-bucket/dir/key%201");  // path style under an override
  EXPECT_NE(reqs[1].header("Authorization").find("/eu-west-2/s3/"), std::string::npos);
  EXPECT_EQ(reqs[1].header("X-Amz-Content-SHA256"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The region is remembered.
  server_.answer(200, "again");
  EXPECT_EQ(s3.get_object_bytes("far-bucket", "k"), "again");
  EXPECT_EQ(server_.requests().size(), 3u);

  // A client with the wrong region is redirected once and signs again.
  o.region_name = "us-east-1";
  server_.answer(301, "<Error><Code>PermanentRedirect</Code><Message>elsewhere</Message></Error>",
                 {"x-amz-bucket-region: ap-south-1"});
  server_.answer(200, "");
  aws::Session().client("s3", o).call("PutObject", {{"Bucket", "b-1"}, {"Key", "k"}, {"Body", "x"}});
  reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_NE(reqs[4].header("Authorization").find("/ap-south-1/s3/"), std::string::npos);
  EXPECT_EQ(reqs[4].body, "x");
}

TEST_F(ClientTest, DownloadFailureLeavesTheTarget) {
  std::string path = ::testing::TempDir() + "/aws_download_target";
  { std::ofstream(path) << "old"; }
  aws::ClientOptions o;
  o.endpoint_url = server_.url();
  server_.answer(404, "<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message></Error>");
  EXPECT_THROW(aws::Session().client("s3", o).download_file("b-1", "k", path), aws::ClientError);
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "old");
  server_.answer(200, "new content");
  aws::Session().client("s3", o).download_file("b-1", "k", path);
  std::ifstream in2(path);
  std::string content2((std::istreambuf_iterator<char>(in2)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content2, "new content");
  std::remove(path.c_str());
}

TEST_F(ClientTest, Endpoints) {
  env_.set("AWS_DEFAULT_REGION", std::nullopt);
  aws::Session none;
  EXPECT_THROW(none.client("ec2"), aws::NoRegionError);
  EXPECT_THROW(none.client("ssm"), aws::NoRegionError);
  EXPECT_EQ(none.client("iam").endpoint_url(), "https://iam.amazonaws.com");
  EXPECT_EQ(none.client("sts").endpoint_url(), "https://sts.amazonaws.com");
  EXPECT_EQ(none.client("s3").endpoint_url(), "https://s3.amazonaws.com");
  aws::Session eu({.region_name = "eu-west-1"});
  EXPECT_EQ(eu.client("ec2").endpoint_url(), "https://ec2.eu-west-1.amazonaws.com");
  EXPECT_EQ(eu.client("sts").endpoint_url(), "https://sts.eu-west-1.amazonaws.com");
  EXPECT_EQ(eu.client("iam").endpoint_url(), "https://iam.amazonaws.com");
  EXPECT_EQ(eu.client("ssm", {.region_name = "us-west-2"}).endpoint_url(), "https://ssm.us-west-2.amazonaws.com");
  EXPECT_THROW(eu.client("ec2", {.region_name = "evil.example.com/x"}), aws::ConfigError);
  EXPECT_THROW(eu.client("ec2", {.endpoint_url = "ftp://x"}), aws::ConfigError);
  EXPECT_THROW(eu.client("lambda"), aws::ConfigError);

  env_.set("AWS_ENDPOINT_URL", "http://127.0.0.1:1");
  env_.set("AWS_ENDPOINT_URL_SSM", "http://127.0.0.1:2/");
  EXPECT_EQ(eu.client("ec2").endpoint_url(), "http://127.0.0.1:1");
  EXPECT_EQ(eu.client("ssm").endpoint_url(), "http://127.0.0.1:2");
  env_.set("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true");
  EXPECT_EQ(eu.client("ec2").endpoint_url(), "https://ec2.eu-west-1.amazonaws.com");
}

}  // namespace
