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

// A complete success answer that tests put at the end of a series of failures; its request id
// "r-ok" differs from the "r-err" of ec2_error.
const char* kStopOk =
    "<StopInstancesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>r-ok</requestId>"
    "<instancesSet><item><instanceId>i-1</instanceId><currentState><code>64</code><name>stopping</name>"
    "</currentState><previousState><code>16</code><name>running</name></previousState></item>"
    "</instancesSet></StopInstancesResponse>";

// The EC2 shape of an error answer. S3 and STS nest theirs differently, so the tests for those
// services write out their own.
std::string ec2_error(const std::string& code, const std::string& message) {
  return "<Response><Errors><Error><Code>" + code + "</Code><Message>" + message +
         "</Message></Error></Errors><RequestID>r-err</RequestID></Response>";
}

// Cuts each test off from the AWS settings of the machine it runs on and fixes the two things that
// would make retries vary, the random factor and the sleeping. Tests script answers into server_
// in the order they are to be served, make a client, then check the requests received and the
// pauses in sleeps_.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("AWS_ACCESS_KEY_ID", "AKIDTEST");
    env_.set("AWS_SECRET_ACCESS_KEY", "secret");
    env_.set("AWS_SESSION_TOKEN", std::nullopt);
    env_.set("AWS_PROFILE", std::nullopt);
    env_.set("AWS_REGION", std::nullopt);
    env_.set("AWS_DEFAULT_REGION", "us-east-1");
    // Paths that do not exist keep the files of whoever runs the tests out of the result.
    env_.set("AWS_CONFIG_FILE", "/nonexistent/config");
    env_.set("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials");
    // Stops the search for credentials from asking the EC2 metadata service, which matters in the
    // test that removes the access key.
    env_.set("AWS_EC2_METADATA_DISABLED", "true");
    env_.set("AWS_ENDPOINT_URL", std::nullopt);
    // A variable for a single service goes before the general one, so one left over from the shell
    // would redirect that service's client.
    for (const char* s : {"EC2", "IAM", "STS", "SSM", "S3"}) env_.set(std::string("AWS_ENDPOINT_URL_") + s, std::nullopt);
    env_.set("AWS_MAX_ATTEMPTS", std::nullopt);
    env_.set("AWS_RETRY_MODE", std::nullopt);
    // Turns the jittered pauses into exact numbers, half of 1, 2, 4 and so on, which tests can
    // compare directly.
    old_random_ = platform::hooks::set_random([] { return 0.5; });
  }
  void TearDown() override {
    // The hook is global to the process, so the former function goes back for the tests that
    // follow.
    platform::hooks::set_random(old_random_);
    if (!config_.empty()) std::remove(config_.c_str());
  }

  // The shared config file of the sessions made from now on.
  void use_config(const std::string& text) {
    // The process id keeps test processes that run side by side apart. A second call within one
    // test overwrites the first text.
    config_ = ::testing::TempDir() + "/aws_client_config_" + std::to_string(::getpid());
    std::ofstream(config_) << text;
    env_.set("AWS_CONFIG_FILE", config_);
  }

  // Makes a new session for each use, so a test can change the environment between two calls and
  // have the change count.
  aws::Client ec2() {
    aws::ClientOptions o;
    o.endpoint_url = server_.url();
    return aws::Session().client("ec2", o);
  }

  vtk_moto::ScopedEnv env_;
  std::string config_;
  platform::hooks::RandomFn old_random_;
  ScriptedServer server_;
  platform::hooks::RecordingSleep sleeps_;
};

// Both errors come with status 400, which is not a retried status, so it is their codes that cause
// the retries. Two failures and a success fit exactly into the three standard attempts.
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

// The reverse of the throttling case: "Unavailable" is not a listed code, so status 503 alone
// causes the retries. After the third answer the error reaches the caller, with two retries
// reported.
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

// Neither the code nor status 400 is in the standard rules, so the first answer is final and
// nothing sleeps.
TEST_F(ClientTest, ErrorsThatAreNotRetried) {
  server_.answer(400, ec2_error("InvalidInstanceID.NotFound", "The instance ID 'i-1' does not exist"));
  EXPECT_THROW(ec2().call("StopInstances", {{"InstanceIds", {"i-1"}}}), aws::ClientError);
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_TRUE(sleeps_.pauses().empty());
}

TEST_F(ClientTest, MalformedAnswerIsAParserError) {
  // The status says success, so the cut-off XML goes to the success parser. Its error leaves run()
  // directly, outside the retry rules.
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
  // Three broken answers are scripted, enough for the default attempts should the failure be of a
  // kind that is retried. The check accepts the base class, so it does not settle which error it
  // is.
  server_.raw("nonsense");
  EXPECT_THROW(ec2().call("StopInstances", {{"InstanceIds", {"i-1"}}}), aws::AwsError);
}

TEST_F(ClientTest, DroppedConnections) {
  // A lost connection counts as a used attempt just as an error answer does, hence one retry in
  // the metadata.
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
  // Two requests from the call that recovered and three from the one that gave up; the server
  // counts dropped connections as well.
  EXPECT_EQ(server_.requests().size(), 5u);
}

TEST_F(ClientTest, UnreachableEndpoint) {
  std::string url;
  {
    // The server is gone at the end of this block, which leaves a URL that nothing answers any
    // more.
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
  // An unreachable endpoint is retried up to the limit: three attempts with two pauses between
  // them.
  EXPECT_EQ(sleeps_.pauses().size(), 2u);
}

// A token made anew for the second attempt would let the service start a second set of instances,
// so both bodies must carry the same one.
TEST_F(ClientTest, IdempotencyTokenKeptAcrossRetries) {
  const char* run_ok = "<RunInstancesResponse><requestId>r</requestId><reservationId>r-1</reservationId>"
                       "<instancesSet><item><instanceId>i-9</instanceId></item></instancesSet></RunInstancesResponse>";
  server_.answer(503, ec2_error("Unavailable", "busy"));
  server_.answer(200, run_ok);
  ec2().call("RunInstances", {{"ImageId", "ami-1"}, {"MinCount", 1}, {"MaxCount", 1}});
  auto token_of = [](const std::string& body) {
    auto p = body.find("ClientToken=");
    // The 12 is the length of "ClientToken=". If the token is the last field, find gives npos and
    // the oversized count makes substr take the rest of the body.
    return p == std::string::npos ? std::string() : body.substr(p + 12, body.find('&', p) - p - 12);
  };
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The length of a UUID in text form, 32 digits and 4 hyphens.
  EXPECT_EQ(token_of(reqs[0].body).size(), 36u);
  EXPECT_EQ(token_of(reqs[0].body), token_of(reqs[1].body));

  server_.answer(200, run_ok);
  ec2().call("RunInstances", {{"ImageId", "ami-1"}, {"MinCount", 1}, {"MaxCount", 1}, {"ClientToken", "mine"}});
  // A token the caller passes in goes out unchanged, with nothing generated in its place.
  EXPECT_EQ(token_of(server_.requests()[2].body), "mine");
}

TEST_F(ClientTest, NothingIsSentWithoutCredentialsOrWithBadParameters) {
  // The member is called InstanceIds; the singular is refused by validation, which runs before
  // credentials are fetched.
  EXPECT_THROW(ec2().call("StopInstances", {{"InstanceId", "i-1"}}), aws::ParamValidationError);
  // The parameters are now fine and the key is missing, so this call fails one step later, still
  // before anything is sent.
  env_.set("AWS_ACCESS_KEY_ID", std::nullopt);
  try {
    ec2().call("DescribeInstances");
    FAIL() << "no error";
  } catch (const aws::NoCredentialsError& e) {
    EXPECT_STREQ(e.what(), "Unable to locate credentials");
  }
  EXPECT_TRUE(server_.requests().empty());
}

// SetUp leaves us-east-1 in the environment, so eu-central-1 in the signature's scope shows that
// the region from the options wins.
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
  // Must come before the session and client are made: with a region set, the client would skip the
  // HeadBucket lookup and send the GET first.
  env_.set("AWS_DEFAULT_REGION", std::nullopt);
  auto s3 = aws::Session().client("s3", o);
  EXPECT_EQ(s3.get_object_bytes("far-bucket", "dir/key 1"), "payload");
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[0].target, "/far-bucket");
  // The lookup itself is signed for us-east-1, the fallback for a client without a region.
  EXPECT_NE(reqs[0].header("Authorization").find("/us-east-1/s3/"), std::string::npos);
  EXPECT_EQ(reqs[1].target, "/far-bucket/dir/key%201");  // path style under an override
  EXPECT_NE(reqs[1].header("Authorization").find("/eu-west-2/s3/"), std::string::npos);
  EXPECT_EQ(reqs[1].header("X-Amz-Content-SHA256"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The region is remembered.
  server_.answer(200, "again");
  EXPECT_EQ(s3.get_object_bytes("far-bucket", "k"), "again");
  // Two requests before and one now: no second HEAD was sent. The same client object has to be
  // used, because the remembered regions belong to it.
  EXPECT_EQ(server_.requests().size(), 3u);

  // A client with the wrong region is redirected once and signs again.
  o.region_name = "us-east-1";
  server_.answer(301, "<Error><Code>PermanentRedirect</Code><Message>elsewhere</Message></Error>",
                 {"x-amz-bucket-region: ap-south-1"});
  server_.answer(200, "");
  aws::Session().client("s3", o).call("PutObject", {{"Bucket", "b-1"}, {"Key", "k"}, {"Body", "x"}});
  reqs = server_.requests();
  // The three requests from before, then the refused PutObject and its repeat.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_NE(reqs[4].header("Authorization").find("/ap-south-1/s3/"), std::string::npos);
  // The redirected request has to carry the body again, not just a new signature.
  EXPECT_EQ(reqs[4].body, "x");
}

// The target starts out as "old". The 404 body goes to the temporary file, so the target must read
// the same after the error, and a later success must replace it.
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

// Checks endpoints without sending a request, first from the service and region alone, then with
// the environment's overrides.
TEST_F(ClientTest, Endpoints) {
  env_.set("AWS_DEFAULT_REGION", std::nullopt);
  aws::Session none;
  EXPECT_THROW(none.client("ec2"), aws::NoRegionError);
  EXPECT_THROW(none.client("ssm"), aws::NoRegionError);
  // IAM has one global endpoint with or without a region, as the eu session shows again below,
  // while STS and S3 use theirs just when no region is set.
  EXPECT_EQ(none.client("iam").endpoint_url(), "https://iam.amazonaws.com");
  EXPECT_EQ(none.client("sts").endpoint_url(), "https://sts.amazonaws.com");
  EXPECT_EQ(none.client("s3").endpoint_url(), "https://s3.amazonaws.com");
  aws::Session eu({.region_name = "eu-west-1"});
  EXPECT_EQ(eu.client("ec2").endpoint_url(), "https://ec2.eu-west-1.amazonaws.com");
  EXPECT_EQ(eu.client("sts").endpoint_url(), "https://sts.eu-west-1.amazonaws.com");
  EXPECT_EQ(eu.client("iam").endpoint_url(), "https://iam.amazonaws.com");
  EXPECT_EQ(eu.client("ssm", {.region_name = "us-west-2"}).endpoint_url(), "https://ssm.us-west-2.amazonaws.com");
  // The region would become part of the host name, so text with dots and a slash must be refused
  // and not send requests to another host.
  EXPECT_THROW(eu.client("ec2", {.region_name = "evil.example.com/x"}), aws::ConfigError);
  EXPECT_THROW(eu.client("ec2", {.endpoint_url = "ftp://x"}), aws::ConfigError);
  EXPECT_THROW(eu.client("lambda"), aws::ConfigError);

  env_.set("AWS_ENDPOINT_URL", "http://127.0.0.1:1");
  // Tests two rules at once: the variable for one service goes before the general one, and the
  // trailing slash is dropped from the endpoint.
  env_.set("AWS_ENDPOINT_URL_SSM", "http://127.0.0.1:2/");
  EXPECT_EQ(eu.client("ec2").endpoint_url(), "http://127.0.0.1:1");
  EXPECT_EQ(eu.client("ssm").endpoint_url(), "http://127.0.0.1:2");
  // Both variables are still set, so going back to the regional host shows that the switch makes
  // the client pass over them.
  env_.set("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true");
  EXPECT_EQ(eu.client("ec2").endpoint_url(), "https://ec2.eu-west-1.amazonaws.com");
}

// Retry mode and attempts from the client's options, AWS_MAX_ATTEMPTS / AWS_RETRY_MODE, the
// profile, the program's default and the mode's own, counted at the server: every answer is a
// throttling error, so a call makes exactly its number of attempts.
TEST_F(ClientTest, RetrySettingsAndTheirPrecedence) {
  using Opt = std::optional<std::string>;
  struct Case {
    const char* what;
    Opt env_attempts, env_mode;
    std::string profile;  // lines of [default]
    std::optional<int> option_attempts;
    Opt option_mode;
    int program_default;
    std::vector<double> pauses;  // one fewer than the attempts; random is 0.5
  };
  // Seven attempts leave six pauses: 0.5 times 1, 2, 4, 8 and 16, then 0.5 times 20 because 32 is
  // over the cap.
  const std::vector<double> standard7{0.5, 1, 2, 4, 8, 10};  // capped at 20 s
  // The values follow the fields of Case. In "the options over the environment", the environment
  // asks for 5 attempts and the options for 2, so a single pause is expected; four pauses would
  // mean the environment had won.
  const Case cases[] = {
      {"the layer's default", {}, {}, "", {}, {}, 0, {0.5, 1}},
      {"AWS_MAX_ATTEMPTS", "7", {}, "", {}, {}, 0, standard7},
      {"1 is no retry", "1", {}, "", {}, {}, 0, {}},
      {"the profile's max_attempts", {}, {}, "max_attempts = 4\n", {}, {}, 0, {0.5, 1, 2}},
      {"the environment over the profile", "2", {}, "max_attempts = 4\n", {}, {}, 0, {0.5}},
      {"the options over the environment", "5", {}, "", 2, {}, 0, {0.5}},
      {"the program's default", {}, {}, "", {}, {}, 6, {0.5, 1, 2, 4, 8}},
      {"the environment over the program's default", "2", {}, "", {}, {}, 6, {0.5}},
      {"the profile over the program's default", {}, {}, "max_attempts = 1\n", {}, {}, 6, {}},
      {"legacy: 5 attempts", {}, "legacy", "", {}, {}, 0, {0.5, 1, 2, 4}},
      {"legacy: no cap on the pause", "7", "legacy", "", {}, {}, 0, {0.5, 1, 2, 4, 8, 16}},
      {"the profile's retry_mode", {}, {}, "retry_mode = legacy\n", {}, {}, 0, {0.5, 1, 2, 4}},
      {"AWS_RETRY_MODE over the profile", {}, "standard", "retry_mode = legacy\n", {}, {}, 0, {0.5, 1}},
      {"the options' mode over the environment", {}, "legacy", "", {}, "standard", 0, {0.5, 1}},
      {"adaptive retries as standard", "7", "adaptive", "", {}, {}, 0, standard7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env_.set("AWS_MAX_ATTEMPTS", c.env_attempts);
    env_.set("AWS_RETRY_MODE", c.env_mode);
    use_config("[default]\n" + c.profile);
    // This default belongs to the whole process, so it is put back after the call; otherwise it
    // would change the cases and tests that follow.
    const int old_default = aws::set_default_max_attempts(c.program_default);
    // A fresh server and sleep recorder for each case start the counts at zero. Ten answers are
    // more than the seven attempts of the longest case, so one attempt too many shows up in the
    // count.
    ScriptedServer server;
    for (int i = 0; i < 10; ++i) server.answer(503, ec2_error("RequestLimitExceeded", "Request limit exceeded."));
    platform::hooks::RecordingSleep sleeps;
    aws::ClientOptions o;
    o.endpoint_url = server.url();
    o.max_attempts = c.option_attempts;
    o.retry_mode = c.option_mode;
    try {
      aws::Session().client("ec2", o).call("StopInstances", {{"InstanceIds", {"i-1"}}});
      ADD_FAILURE() << "no error";
    } catch (const aws::ClientError& e) {
      EXPECT_EQ(e.code(), "RequestLimitExceeded");
      // The same number is checked three ways: the retries reported, the requests at the server
      // and the recorded pauses.
      EXPECT_EQ(e.response()["ResponseMetadata"]["RetryAttempts"], c.pauses.size());
    }
    aws::set_default_max_attempts(old_default);
    EXPECT_EQ(server.requests().size(), c.pauses.size() + 1);
    EXPECT_EQ(sleeps.pauses(), c.pauses);
  }
}

// What each mode retries beyond the codes both know: an error answer, then success.
TEST_F(ClientTest, WhatEachModeRetries) {
  struct Case {
    const char* mode;
    int status;
    const char* code;
    bool retried;
  };
  // Standard and legacy get the same answers, so a different result comes from their rules. Code
  // TooManyRequestsException with status 400 is known to standard alone, while 429 and 509 with an
  // unlisted code are retried by legacy alone. The adaptive rows match the standard ones.
  const Case cases[] = {
      {"standard", 503, "RequestLimitExceeded", true},   {"legacy", 503, "RequestLimitExceeded", true},
      {"standard", 400, "TooManyRequestsException", true}, {"legacy", 400, "TooManyRequestsException", false},
      {"standard", 400, "PriorRequestNotComplete", true},  {"legacy", 400, "PriorRequestNotComplete", false},
      {"standard", 429, "Busy", false},                    {"legacy", 429, "Busy", true},
      {"standard", 509, "Busy", false},                    {"legacy", 509, "Busy", true},
      {"adaptive", 400, "TooManyRequestsException", true}, {"adaptive", 429, "Busy", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.status) + " " + c.code);
    env_.set("AWS_RETRY_MODE", c.mode);
    ScriptedServer server;
    // One failure, then a success: a retried call ends well after two requests, and one that is
    // not retried throws after the first and leaves the success unused.
    server.answer(c.status, ec2_error(c.code, "slow down"));
    server.answer(200, kStopOk);
    aws::ClientOptions o;
    o.endpoint_url = server.url();
    auto client = aws::Session().client("ec2", o);
    if (c.retried) {
      EXPECT_EQ(client.call("StopInstances", {{"InstanceIds", {"i-1"}}})["ResponseMetadata"]["RetryAttempts"], 1);
    } else {
      EXPECT_THROW(client.call("StopInstances", {{"InstanceIds", {"i-1"}}}), aws::ClientError);
    }
    EXPECT_EQ(server.requests().size(), c.retried ? 2u : 1u);
  }
}

// An invalid setting ends the making of the session or client with an error that names it,
// before any request; the settings of a profile not in use are not read.
TEST_F(ClientTest, InvalidRetrySettingsAreRefusedBeforeAnyRequest) {
  struct Case {
    const char* env_var;  // nullptr: the profile's key
    const char* key;
    const char* value;
  };
  // The numbers cover each way to fail: below 1, not a number, a number with text after it, and a
  // value too large for an int. "Standard" shows that the case of a mode's name matters.
  const Case cases[] = {
      {"AWS_MAX_ATTEMPTS", "", "0"},       {"AWS_MAX_ATTEMPTS", "", "-1"},
      {"AWS_MAX_ATTEMPTS", "", "three"},   {"AWS_MAX_ATTEMPTS", "", "2.5"},
      {"AWS_MAX_ATTEMPTS", "", "3x"},      {"AWS_MAX_ATTEMPTS", "", "99999999999"},
      {"AWS_RETRY_MODE", "", "fast"},      {"AWS_RETRY_MODE", "", "Standard"},
      {nullptr, "max_attempts", "0"},      {nullptr, "max_attempts", "many"},
      {nullptr, "retry_mode", "quick"},
  };
  aws::ClientOptions o;
  o.endpoint_url = server_.url();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env_var ? c.env_var : c.key) + "=" + c.value);
    // Clears what the case before has set, since a variable left over would hide the profile value
    // under test.
    env_.set("AWS_MAX_ATTEMPTS", std::nullopt);
    env_.set("AWS_RETRY_MODE", std::nullopt);
    if (c.env_var) {
      env_.set(c.env_var, c.value);
      // The profile's values are valid here, so the test also shows that a bad variable is refused
      // and not quietly replaced by the profile's setting.
      use_config("[default]\nmax_attempts = 2\nretry_mode = legacy\n");
    } else {
      use_config(std::string("[default]\n") + c.key + " = " + c.value + "\n");
    }
    try {
      // Session, client and call stand in one expression because the error may come from any of
      // these steps; what counts is that no request goes out.
      aws::Session().client("ec2", o).call("DescribeInstances");
      ADD_FAILURE() << "no error";
    } catch (const aws::ConfigError& e) {
      const std::string where = c.env_var ? c.env_var : std::string(c.key) + " of profile default";
      // Finding the text at position 0 is a test for a prefix, so the message must name the value
      // and its source, while the explanation after the colon may change.
      EXPECT_EQ(std::string(e.what()).rfind("Invalid value '" + std::string(c.value) + "' for " + where + ": ", 0), 0u)
          << e.what();
    }
  }
  // Given in the options.
  env_.set("AWS_MAX_ATTEMPTS", std::nullopt);
  env_.set("AWS_RETRY_MODE", std::nullopt);
  // The bad values now belong to a profile that is not in use, so making the session below has to
  // succeed.
  use_config("[default]\n[profile other]\nmax_attempts = 0\nretry_mode = quick\n");
  aws::Session session;
  EXPECT_THROW(session.client("ec2", {.endpoint_url = server_.url(), .max_attempts = 0}), aws::ConfigError);
  EXPECT_THROW(session.client("ec2", {.endpoint_url = server_.url(), .retry_mode = "fast"}), aws::ConfigError);
  // Zero would be accepted, as it clears the default; a negative number is the one kind refused.
  EXPECT_THROW(aws::set_default_max_attempts(-1), aws::ConfigError);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(sleeps_.pauses().empty());
}

// The STS client that assumes a profile's role retries as the session's clients do.
TEST_F(ClientTest, RoleProfileFollowsTheRetrySettings) {
  // The role gets its keys from the profile "keys", whose 5 attempts differ from the 2 in the
  // environment, so the request count tells which of them the STS client used.
  use_config(
      "[profile role]\nrole_arn = arn:aws:iam::123456789012:role/r\nsource_profile = keys\n"
      "[profile keys]\naws_access_key_id = AKSRC\naws_secret_access_key = sksrc\nmax_attempts = 5\n");
  // The STS client is made while credentials are fetched and takes no options from the test, so
  // the environment is the way to point it at the scripted server.
  env_.set("AWS_ENDPOINT_URL", server_.url());
  env_.set("AWS_MAX_ATTEMPTS", "2");
  const std::string throttled =
      "<ErrorResponse><Error><Type>Sender</Type><Code>Throttling</Code><Message>Rate exceeded</Message></Error>"
      "<RequestId>r-t</RequestId></ErrorResponse>";
  // One answer more than the two attempts expected, so that a third attempt would be seen in the
  // count.
  for (int i = 0; i < 3; ++i) server_.answer(400, throttled);
  try {
    // DescribeInstances itself is not sent. Its call fetches credentials first, and the failed
    // AssumeRole comes out of it as the error, which is why operation() names that one.
    aws::Session({.profile_name = "role"}).client("ec2").call("DescribeInstances");
    FAIL() << "no error";
  } catch (const aws::ClientError& e) {
    EXPECT_EQ(e.operation(), "AssumeRole");
    EXPECT_EQ(e.code(), "Throttling");
  }
  auto reqs = server_.requests();
  // Two attempts, as the environment asks, and not the standard three or the source profile's
  // five.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].body.find("Action=AssumeRole"), std::string::npos);
}

}  // namespace
