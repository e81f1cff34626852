// The moto fixture as the project's AWS client meets it: every fault mode of the gate (error
// answers in each protocol's shape, raw bodies, dropped connections, holds, throttling, latency), how
// faults end, the gate's per-action counts, and the fixture's repairs of moto's EC2 answers.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/aws/aws.hpp"
#include "platform/aws/sigv4.hpp"
#include "platform/util/recording_sleep.hpp"
#include "tests/moto/moto_env.hpp"
#include "tests/support/helpers.hpp"

namespace aws = platform::aws;
namespace http = platform::http;
using nlohmann::ordered_json;

namespace {

const char* kImage = "ami-0d1000000000000d1";  // from tests/moto/amis.json

// Shared ground for the tests below. SetUp starts from a reset moto and gate, and TearDown turns
// any signature failure noticed during the test into a test failure, so a test passes only if its
// signed requests also verified at the gate.
class MotoFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vtk_moto::reset();
    // Taken after the reset, so that TearDown judges the difference made by this test and not the
    // totals of earlier ones.
    before_ = vtk_moto::gate_stats();
  }
  void TearDown() override {
    // Goes first so that a test which left a fault, a throttle or a hold behind does not disturb
    // the next one.
    vtk_moto::clear_faults();
    auto after = vtk_moto::gate_stats();
    EXPECT_EQ(after.failed, before_.failed) << "a request failed its signature check";
    // Reports just the entries added since SetUp: with 2 failures before and 3 after, the loop
    // prints index 2 alone. If the list did not grow, it does nothing.
    for (std::size_t i = before_.failures.size(); i < after.failures.size(); ++i) ADD_FAILURE() << after.failures[i];
  }

  aws::Client client(const std::string& service) { return session_.client(service); }

  // Builds the value of a Filters parameter, such as [{"Name": "instance-id", "Values": ["i-1"]}].
  // The explicit array() keeps the outer level a list; the inner pairs become an object because
  // their first elements are strings.
  static ordered_json filter(const std::string& name, const std::string& value) {
    return ordered_json::array({{{"Name", name}, {"Values", {value}}}});
  }

  vtk_moto::Environment env_;
  // Baseline for the checks in TearDown. A test that makes the gate zero its counters has to read
  // it again before it ends.
  vtk_moto::GateStats before_;
  // Records the pauses the client makes between attempts; the tests compare their number with the
  // retries, one pause for one retry.
  platform::hooks::RecordingSleep sleeps_;
  // Declared last, so it is constructed after env_ and sleeps_ and destroyed before them. Keep
  // this order: the session is made while the test environment is already in place.
  aws::Session session_;
};

// One operation of each protocol, and what the gate calls its action.
struct Call {
  std::string service;
  std::string operation;
  ordered_json params;
  // Used in two ways: as the pattern given to inject_fault and as the key looked up in
  // gate_actions. For S3 it is "s3:", the method and the path; for the other protocols it is the
  // operation's name.
  std::string action;
};

// The key holds a slash and a space on purpose. The action has them in plain form, so the gate
// must name the decoded path rather than the escaped one in the URL.
const Call kS3Put{"s3", "PutObject", {{"Bucket", "fault-bucket"}, {"Key", "dir/a b.txt"}, {"Body", "data"}},
                  "s3:PUT /fault-bucket/dir/a b.txt"};

// The order and the length matter to the callers: the throttling test pairs entries 0 to 4 with
// their error codes by index, and the first test expects five injected faults in total.
std::vector<Call> one_call_per_protocol() {
  return {
      {"ec2", "DescribeVpcs", ordered_json::object(), "DescribeVpcs"},
      {"iam", "ListPolicies", {{"Scope", "Local"}}, "ListPolicies"},
      {"sts", "GetCallerIdentity", ordered_json::object(), "GetCallerIdentity"},
      {"ssm", "PutParameter", {{"Name", "/fault/p"}, {"Value", "v"}, {"Type", "String"}, {"Overwrite", true}},
       "PutParameter"},
      kS3Put,
  };
}

TEST_F(MotoFixtureTest, InjectedErrorsArriveInEachProtocolsShape) {
  // The bucket must exist for the second PutObject, which reaches moto. This call is a PUT on the
  // bucket's own path, a different action from kS3Put's, so it does not change the counts checked
  // at the end.
  client("s3").call("CreateBucket", {{"Bucket", "fault-bucket"}});
  for (const auto& c : one_call_per_protocol()) {
    SCOPED_TRACE(c.operation);
    auto cl = client(c.service);
    // Markup characters in the message must survive every shape.
    vtk_moto::inject_fault({.action = c.action, .code = "AccessDenied",
                            .message = "User <arn:x> & co may not call " + c.operation, .status = 403});
    try {
      cl.call(c.operation, c.params);
      ADD_FAILURE() << "the fault did not answer";
    } catch (const aws::ClientError& e) {
      EXPECT_EQ(e.code(), "AccessDenied");
      EXPECT_EQ(e.message(), "User <arn:x> & co may not call " + c.operation);
      EXPECT_EQ(e.operation(), c.operation);
      EXPECT_EQ(e.http_status(), 403);
      EXPECT_EQ(std::string(e.what()), "An error occurred (AccessDenied) when calling the " + c.operation +
                                           " operation: User <arn:x> & co may not call " + c.operation);
      // No retry may happen here. The fault has the default count of one, so a retried request
      // would get moto's answer and the error would be lost.
      EXPECT_EQ(e.response()["ResponseMetadata"]["RetryAttempts"], 0);
    }
    // Used up: the next request reaches moto.
    EXPECT_EQ(cl.call(c.operation, c.params)["ResponseMetadata"]["HTTPStatusCode"], 200);
  }
  auto actions = vtk_moto::gate_actions();
  // Two requests per action: the one the fault answered and the one moto answered. Requests
  // answered by a fault are counted too.
  for (const auto& c : one_call_per_protocol()) EXPECT_EQ(actions[c.action], 2) << c.action;
  EXPECT_EQ(vtk_moto::gate_stats().injected, 5);
}

TEST_F(MotoFixtureTest, FaultCountsPatternsAndOrder) {
  auto ec2 = client("ec2");
  // Turns a call's outcome into a string, so that a sequence of answers reads as a list of
  // expectations. Other exceptions, such as TransportError, are not caught and fail the test.
  auto code_of = [&](const std::string& op) -> std::string {
    try {
      ec2.call(op);
      return "ok";
    } catch (const aws::ClientError& e) {
      return e.code();
    }
  };
  // Two answers of the first fault, then the second one's, then moto; other actions untouched.
  vtk_moto::inject_fault({.action = "DescribeVpcs", .code = "First", .count = 2});
  // This pattern matches DescribeVpcs as well, yet the fault injected earlier is used first for as
  // long as it has answers left.
  vtk_moto::inject_fault({.action = "Describe*", .code = "Second"});
  // Counts faults, not the answers they still owe: two here, although three answers remain.
  EXPECT_EQ(vtk_moto::gate_stats().pending_faults, 2);
  EXPECT_EQ(code_of("DescribeVpcs"), "First");
  EXPECT_EQ(code_of("DescribeVpcs"), "First");
  // The first fault does not match this action, so the call takes the single answer of the second
  // one. That leaves nothing pending for the two calls that follow.
  EXPECT_EQ(code_of("DescribeSubnets"), "Second");
  EXPECT_EQ(code_of("DescribeVpcs"), "ok");
  EXPECT_EQ(code_of("DescribeSubnets"), "ok");
  EXPECT_EQ(vtk_moto::gate_stats().pending_faults, 0);

  // A count of -1 means no limit: the fault keeps answering and stays pending until it is cleared.
  vtk_moto::inject_fault({.action = "DescribeVpcs", .code = "Always", .count = -1});
  for (int i = 0; i < 4; ++i) EXPECT_EQ(code_of("DescribeVpcs"), "Always");
  EXPECT_EQ(code_of("DescribeSubnets"), "ok");
  EXPECT_EQ(vtk_moto::gate_stats().pending_faults, 1);
  // DescribeVpcs was sent 3 times in the first part and 4 times in the loop, which makes 7;
  // DescribeSubnets 2 times and then once more, which makes 3.
  EXPECT_EQ(vtk_moto::gate_actions(), (std::map<std::string, int>{{"DescribeVpcs", 7}, {"DescribeSubnets", 3}}));

  // S3 patterns name method and path.
  auto s3 = client("s3");
  s3.call("CreateBucket", {{"Bucket", "fault-bucket"}});
  vtk_moto::inject_fault({.action = "s3:GET /fault-bucket/*", .code = "NoSuchKey", .status = 404, .count = -1});
  // The same path under PUT does not match the GET pattern, so the object is really stored and the
  // 404 below can come from the fault alone.
  s3.call("PutObject", {{"Bucket", "fault-bucket"}, {"Key", "k"}, {"Body", "x"}});
  try {
    s3.call("GetObject", {{"Bucket", "fault-bucket"}, {"Key", "k"}});
    ADD_FAILURE() << "GetObject went through";
  } catch (const aws::ClientError& e) {
    EXPECT_EQ(e.code(), "NoSuchKey");
    EXPECT_EQ(e.http_status(), 404);
  }
}

TEST_F(MotoFixtureTest, RawBodiesPassAsGiven) {
  auto ec2 = client("ec2");
  // A body in EC2's own error shape with a code of the test's choosing.
  vtk_moto::inject_fault({.action = "DescribeVpcs", .status = 400,
                          .body = "<Response><Errors><Error><Code>Raw.Code</Code><Message>from the body</Message>"
                                  "</Error></Errors><RequestID>r-1</RequestID></Response>"});
  try {
    ec2.call("DescribeVpcs");
    ADD_FAILURE() << "the fault did not answer";
  } catch (const aws::ClientError& e) {
    EXPECT_EQ(e.code(), "Raw.Code");
    EXPECT_EQ(e.message(), "from the body");
    // The request ID is parsed from the injected body, which shows that the gate sent it on
    // without rewriting it.
    EXPECT_EQ(e.response()["ResponseMetadata"]["RequestId"], "r-1");
  }
  // An HTML 500, as a crashing server gives: retried, and then reported by its status.
  vtk_moto::inject_fault({.action = "DescribeVpcs", .status = 500, .body = "<html><h1>Internal Server Error</h1></html>",
                          .count = -1, .content_type = "text/html"});
  try {
    ec2.call("DescribeVpcs");
    ADD_FAILURE() << "the fault did not answer";
  } catch (const aws::ClientError& e) {
    // The HTML carries no error code to parse, so the client falls back to the HTTP status as a
    // string.
    EXPECT_EQ(e.code(), "500");
    EXPECT_EQ(e.http_status(), 500);
    // Two retries after the first attempt: the client's default is three attempts in all. The
    // fault needs its unlimited count to outlast them.
    EXPECT_EQ(e.response()["ResponseMetadata"]["RetryAttempts"], 2);
  }
  // One request for the XML body, which was not retried, and three for the HTML body.
  EXPECT_EQ(vtk_moto::gate_actions()["DescribeVpcs"], 4);
}

TEST_F(MotoFixtureTest, DroppedConnections) {
  auto ec2 = client("ec2");
  // One drop: the client's retry gets moto's answer.
  vtk_moto::inject_fault({.action = "DescribeVpcs", .drop = true});
  auto out = ec2.call("DescribeVpcs");
  EXPECT_FALSE(out["Vpcs"].empty());
  EXPECT_EQ(out["ResponseMetadata"]["RetryAttempts"], 1);
  EXPECT_EQ(sleeps_.pauses().size(), 1u);
  // The dropped request counts as well, since the gate had read it before closing the connection.
  EXPECT_EQ(vtk_moto::gate_actions()["DescribeVpcs"], 2);

  // Always: the transport's connection error once the attempts are spent.
  vtk_moto::inject_fault({.action = "DescribeVpcs", .drop = true, .count = -1});
  try {
    ec2.call("DescribeVpcs");
    ADD_FAILURE() << "a dropped request succeeded";
  } catch (const aws::TransportError& e) {
    EXPECT_EQ(e.kind(), aws::TransportError::Kind::ConnectionLost);
    EXPECT_NE(std::string(e.what()).find("Connection was closed before we received a valid response"),
              std::string::npos)
        << e.what();
  }
  auto stats = vtk_moto::gate_stats();
  // Two requests from the first part and three spent attempts from this one.
  EXPECT_EQ(stats.actions["DescribeVpcs"], 5);
  // One drop from the first part and three from the second.
  EXPECT_EQ(stats.dropped, 4);
  // Other actions still pass while the drop fault stays.
  EXPECT_NO_THROW(ec2.call("DescribeSubnets"));
}

// A hold: moto answers the named request, then every later request waits in the gate until the
// test releases it; one whose client gave up meanwhile never reaches moto.
TEST_F(MotoFixtureTest, HeldAfterANamedRequestUntilReleased) {
  auto ec2 = client("ec2");
  // This client sees moto's real state while the gate is holding requests, and its own calls do
  // not show up in the gate's counts.
  auto direct = session_.client("ec2", {.endpoint_url = vtk_moto::endpoints().moto});  // past the gate
  auto vpcs = [&] { return direct.call("DescribeVpcs")["Vpcs"].size(); };
  // The held request travels on another thread or is abandoned by its client, so the gate's number
  // changes some time later. Polling for up to ten seconds replaces a fixed wait.
  auto held = [](int n) {
    return vtk_test::poll_until([n] { return vtk_moto::gate_stats().held == n; }, std::chrono::seconds(10));
  };
  const std::size_t before = vpcs();
  vtk_moto::inject_fault({.action = "CreateVpc", .hold_after = true});
  ec2.call("CreateVpc", {{"CidrBlock", "10.60.0.0/16"}});  // answered by moto
  EXPECT_EQ(vpcs(), before + 1);
  auto stats = vtk_moto::gate_stats();
  EXPECT_TRUE(stats.holding);
  // The fault is used up once it has started the hold. It is not counted as injected, because the
  // answer to the request came from moto.
  EXPECT_EQ(stats.pending_faults, 0);
  EXPECT_EQ(stats.injected, 0);

  // A request of any action waits, and goes on when released.
  ordered_json answer;
  // The thread writes to answer, so the test may read it only after the join.
  std::thread waiting([&] { answer = ec2.call("CreateVpc", {{"CidrBlock", "10.61.0.0/16"}}); });
  ASSERT_TRUE(held(1));
  // The gate has the request but moto has not seen it: the direct count is still one above the
  // start.
  EXPECT_EQ(vpcs(), before + 1);
  vtk_moto::release_held();
  waiting.join();
  EXPECT_EQ(answer["Vpc"]["CidrBlock"], "10.61.0.0/16");
  EXPECT_EQ(vpcs(), before + 2);
  EXPECT_FALSE(vtk_moto::gate_stats().holding);

  // A client that gives up while held: its request is dropped, not sent on at the release.
  vtk_moto::inject_fault({.action = "DescribeVpcs", .hold_after = true});
  ec2.call("DescribeVpcs");
  // One attempt only, so that giving up leaves exactly one abandoned request; a retry would be
  // held too and spoil the counts below. The short read timeout ends the wait soon.
  auto impatient = session_.client("ec2", {.max_attempts = 1, .read_timeout = 0.3});
  EXPECT_THROW(impatient.call("CreateVpc", {{"CidrBlock", "10.62.0.0/16"}}), aws::TransportError);
  // Wait until the gate has noticed that the client is gone. Releasing earlier could send the
  // request on to moto, and the VPC would be created after all.
  ASSERT_TRUE(held(0));
  vtk_moto::release_held();
  stats = vtk_moto::gate_stats();
  EXPECT_EQ(stats.discarded, 1);
  // Counted on arrival: the one that started the first hold, the one released later and the one
  // discarded here.
  EXPECT_EQ(stats.actions["CreateVpc"], 3);
  // The number of VPCs has not moved since the release, so the discarded CreateVpc did not reach
  // moto.
  EXPECT_EQ(vpcs(), before + 2);

  // A clear ends a hold too.
  vtk_moto::inject_fault({.action = "DescribeVpcs", .hold_after = true});
  ec2.call("DescribeVpcs");
  std::thread cleared([&] { ec2.call("DescribeSubnets"); });
  ASSERT_TRUE(held(1));
  vtk_moto::clear_faults();
  // The join returns only because clear_faults let the waiting request go on.
  cleared.join();
  EXPECT_FALSE(vtk_moto::gate_stats().holding);
}

TEST_F(MotoFixtureTest, ThrottlingEveryNthRequestIsRetriedThrough) {
  auto ec2 = client("ec2");
  vtk_moto::throttle_every(2);
  int retries = 0;
  // With every second request refused, the retry of a throttled one falls on a request that
  // passes, so no call runs out of attempts. If the count starts at one, the six calls take 11
  // requests, 5 of them throttled.
  for (int i = 0; i < 6; ++i) retries += ec2.call("DescribeVpcs")["ResponseMetadata"]["RetryAttempts"].get<int>();
  auto stats = vtk_moto::gate_stats();
  EXPECT_EQ(stats.throttle_every, 2);
  EXPECT_GT(stats.throttled, 0);
  // The exact number is left open; what must agree is that each throttled answer cost one retry,
  // one extra request and one pause.
  EXPECT_EQ(retries, stats.throttled);
  EXPECT_EQ(stats.actions["DescribeVpcs"], 6 + stats.throttled);
  EXPECT_EQ(sleeps_.pauses().size(), static_cast<std::size_t>(stats.throttled));
}

TEST_F(MotoFixtureTest, ThrottlingErrorOfEachProtocol) {
  // Has to come before throttle_every(1), which would refuse this call as well.
  client("s3").call("CreateBucket", {{"Bucket", "fault-bucket"}});
  struct Case {
    Call call;
    std::string code;
    int status;
  };
  const auto calls = one_call_per_protocol();
  // Paired by index with one_call_per_protocol: ec2, iam, sts, ssm, s3. The code and the status
  // differ by service, and the client has to recognise each pair as throttling.
  const std::vector<Case> cases = {{calls[0], "RequestLimitExceeded", 503}, {calls[1], "Throttling", 400},
                                   {calls[2], "Throttling", 400},           {calls[3], "ThrottlingException", 400},
                                   {calls[4], "SlowDown", 503}};
  vtk_moto::throttle_every(1);  // nothing goes through
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.operation);
    try {
      client(c.call.service).call(c.call.operation, c.call.params);
      ADD_FAILURE() << "a throttled call succeeded";
    } catch (const aws::ClientError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.http_status(), c.status);
      // Retried even where the status is 400, so here the error code and not the status marks the
      // answer as one to retry.
      EXPECT_EQ(e.response()["ResponseMetadata"]["RetryAttempts"], 2);
    }
    // The first attempt and two retries, all refused.
    EXPECT_EQ(vtk_moto::gate_actions()[c.call.action], 3);
  }
}

TEST_F(MotoFixtureTest, LatencyIsAppliedPerRequestAndInParallel) {
  auto ec2 = client("ec2");
  vtk_moto::set_latency_ms(40);
  auto t0 = std::chrono::steady_clock::now();
  ec2.call("DescribeVpcs");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(40));  // a lower bound only: never flaky
  auto stats = vtk_moto::gate_stats();
  EXPECT_EQ(stats.latency_ms, 40);
  EXPECT_EQ(stats.delayed, 1);
  // The sum over all delayed requests so far: one request of 40 ms.
  EXPECT_EQ(stats.delayed_ms, 40);

  // Requests wait side by side, not one after another.
  vtk_moto::set_latency_ms(500);
  std::vector<std::thread> threads;
  // Six threads share one client, so this also relies on its calls being able to run at the same
  // time.
  for (int i = 0; i < 6; ++i) threads.emplace_back([&] { ec2.call("DescribeVpcs"); });
  for (auto& t : threads) t.join();
  stats = vtk_moto::gate_stats();
  // The request from the first part and the six from the threads; changing the latency did not
  // restart the count.
  EXPECT_EQ(stats.delayed, 7);
  // The highest number of requests waiting at once. Two is enough to rule out a queue; six is not
  // demanded, because the threads may start at different times.
  EXPECT_GE(stats.delayed_peak, 2);
}

TEST_F(MotoFixtureTest, EveryResetEndsFaultsThrottlingAndLatency) {
  auto ec2 = client("ec2");
  // Posts without a signature to a control path of the gate and expects 200.
  auto gate_post = [](const std::string& path) {
    http::Request r;
    r.method = "POST";
    r.url = vtk_moto::endpoints().gate + path;
    EXPECT_EQ(http::request(r).status_code, 200) << path;
  };
  // Four ways to reset, which must all have the same effect on the settings and counts checked in
  // the loop.
  const std::vector<std::pair<std::string, std::function<void()>>> resets = {
      {"vtk_moto::reset", [] { vtk_moto::reset(); }},
      {"moto-api reset through the gate", [&] { gate_post("/moto-api/reset"); }},
      {"gate reset", [&] { gate_post("/__gate/reset"); }},
      {"clear_faults", [] { vtk_moto::clear_faults(); }},
  };
  for (const auto& [name, reset] : resets) {
    SCOPED_TRACE(name);
    // Unlimited counts here and below, so that nothing but the reset can end these faults.
    vtk_moto::inject_fault({.action = "DescribeVpcs", .code = "Stuck", .count = -1});
    vtk_moto::inject_fault({.action = "*", .drop = true, .count = -1});
    vtk_moto::throttle_every(1);
    vtk_moto::set_latency_ms(5);
    // Proves that the settings took hold before the reset. The drop fault is second in line for
    // this action; had it answered, the call would throw a TransportError instead.
    EXPECT_THROW(ec2.call("DescribeVpcs"), aws::ClientError);
    reset();
    auto stats = vtk_moto::gate_stats();
    EXPECT_EQ(stats.pending_faults, 0);
    EXPECT_EQ(stats.throttle_every, 0);
    EXPECT_EQ(stats.latency_ms, 0);
    EXPECT_TRUE(stats.actions.empty());
    auto out = ec2.call("DescribeVpcs");
    // A drop or a throttle that survived would show up here as a retry, even if the call succeeded
    // in the end.
    EXPECT_EQ(out["ResponseMetadata"]["RetryAttempts"], 0);
    EXPECT_EQ(vtk_moto::gate_stats().delayed, 0);
  }
  before_ = vtk_moto::gate_stats();  // the gate reset zeroed the signature counters
}

TEST_F(MotoFixtureTest, GateCountsEveryRequestPerAction) {
  // Refused before sending: the gate saw nothing.
  EXPECT_THROW(client("ec2").call("AttachInternetGateway", {{"VpcId", "vpc-1"}}), aws::ParamValidationError);
  // The missing parameter is found by the client's own validation, so no request is made and the
  // counts stay empty.
  EXPECT_TRUE(vtk_moto::gate_actions().empty());

  auto temp = aws::assume_role(session_, "arn:aws:iam::123456789012:role/fleet", "fleet-session");
  EXPECT_EQ(vtk_moto::gate_actions(), (std::map<std::string, int>{{"AssumeRole", 1}}));
  // The session made from the temporary credentials also goes through the gate, and the action's
  // name does not depend on who signed the request.
  aws::Session(temp).client("ssm").call("GetParametersByPath", {{"Path", "/fleet"}});
  EXPECT_EQ(vtk_moto::gate_actions(),
            (std::map<std::string, int>{{"AssumeRole", 1}, {"GetParametersByPath", 1}}));
}

// An S3 request with a query of its own, signed with the fixed test key; its HTTP status.
int signed_s3(const std::string& method, const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& query) {
  const std::string gate = vtk_moto::endpoints().gate;
  const std::string host = gate.substr(gate.find("//") + 2);
  // One timestamp serves both the signature and the X-Amz-Date header; reading the clock twice
  // could give two values and a signature that does not verify.
  const std::string date = aws::sigv4::amz_date(static_cast<double>(std::time(nullptr)));
  // The requests carry no body, so the payload hash is that of empty input, both in the signed
  // request and in the header.
  const std::string empty_hash = aws::sigv4::sha256_hex("");
  aws::sigv4::Request req{method, path, query,
                          {{"Host", host}, {"X-Amz-Date", date}, {"X-Amz-Content-SHA256", empty_hash}}, empty_hash};
  auto sig = aws::sigv4::sign(req, {vtk_moto::kAccessKey, vtk_moto::kSecretKey}, "us-east-1", "s3", date, true);
  http::Request r;
  r.method = method;
  r.url = gate + path;
  // The same pairs that were signed. A query that differed in any way would break the signature.
  for (const auto& [k, v] : query) r.query.push_back({k, v});
  r.headers = {{"Authorization", sig.authorization}, {"X-Amz-Date", date}, {"X-Amz-Content-SHA256", empty_hash}};
  return http::request(r).status_code;
}

// The IAM action of each request and who sent it: the access key, or the role whose temporary
// credentials signed it. S3 requests are named by method, path shape and sub-resource.
TEST_F(MotoFixtureTest, GateNamesIamActionsPerIdentity) {
  const std::string role = "arn:aws:iam::123456789012:role/fleet";
  auto temp = aws::assume_role(session_, role, "fleet-session");
  aws::Session assumed(temp);
  assumed.client("ec2").call("DescribeVpcs");
  assumed.client("ssm").call("GetParametersByPath", {{"Path", "/fleet"}});
  auto s3 = client("s3");
  s3.call("CreateBucket", {{"Bucket", "iam-names"}});
  s3.call("HeadBucket", {{"Bucket", "iam-names"}});
  s3.call("PutObject", {{"Bucket", "iam-names"}, {"Key", "dir/k"}, {"Body", "v"}});
  // Counts as s3:GetObject, and so does the HEAD of the object below: 2 in the expected table.
  s3.get_object_bytes("iam-names", "dir/k");
  // Counts as s3:ListBucket, together with HeadBucket above.
  s3.call("ListObjectsV2", {{"Bucket", "iam-names"}});
  EXPECT_EQ(signed_s3("HEAD", "/iam-names/dir/k", {}), 200);
  EXPECT_EQ(signed_s3("GET", "/iam-names", {{"location", ""}}), 200);
  EXPECT_EQ(signed_s3("GET", "/iam-names/dir/k", {{"tagging", ""}}), 200);
  s3.call("DeleteObject", {{"Bucket", "iam-names"}, {"Key", "dir/k"}});
  // A fault's answer counts as well: the request was sent.
  vtk_moto::inject_fault({.action = "DescribeSubnets", .code = "UnauthorizedOperation", .status = 403});
  EXPECT_THROW(assumed.client("ec2").call("DescribeSubnets"), aws::ClientError);
  // Outside the table: named so that no policy allows it.
  EXPECT_EQ(signed_s3("GET", "/iam-names", {{"acl", ""}}), 200);

  // AssumeRole stands under the access key that asked for the role; what the temporary credentials
  // signed stands under the role's ARN, without the session name. The whole map is compared, so an
  // extra action or identity fails the test too.
  const vtk_moto::IamActions expected = {
      {vtk_moto::kAccessKey,
       {{"sts:AssumeRole", 1}, {"s3:CreateBucket", 1}, {"s3:ListBucket", 2}, {"s3:PutObject", 1},
        {"s3:GetObject", 2}, {"s3:GetBucketLocation", 1}, {"s3:GetObjectTagging", 1}, {"s3:DeleteObject", 1},
        {"s3:?GET /iam-names?acl=", 1}}},
      {role, {{"ec2:DescribeVpcs", 1}, {"ssm:GetParametersByPath", 1}, {"ec2:DescribeSubnets", 1}}},
  };
  EXPECT_EQ(vtk_moto::gate_iam_actions(), expected);
  // Clearing the faults also empties the counts per identity.
  vtk_moto::clear_faults();
  EXPECT_TRUE(vtk_moto::gate_iam_actions().empty());
}

TEST_F(MotoFixtureTest, ControlPathsAndRefusedSettings) {
  // moto's control endpoints pass the gate unchanged.
  for (const char* path : {"/moto-api/data.json", "/moto-api/reset"}) {
    SCOPED_TRACE(path);
    http::Request r;
    r.method = std::string(path) == "/moto-api/reset" ? "POST" : "GET";
    r.url = vtk_moto::endpoints().moto + path;
    // The same request goes first to moto and then through the gate; status, body and content type
    // must be equal.
    auto direct = http::request(r);
    r.url = vtk_moto::endpoints().gate + path;
    auto gated = http::request(r);
    EXPECT_EQ(gated.status_code, direct.status_code);
    EXPECT_EQ(gated.body, direct.body);
    EXPECT_EQ(gated.header("Content-Type"), direct.header("Content-Type"));
  }
  const std::vector<vtk_moto::Fault> refused = {
      {.action = "", .code = "X"},
      {.action = "DescribeVpcs"},  // none of code, body, drop and hold_after
      {.action = "DescribeVpcs", .code = "X", .count = 0},
      {.action = "DescribeVpcs", .code = "X", .count = -2},
      {.action = "DescribeVpcs", .code = "X", .status = 99},
  };
  for (const auto& f : refused) EXPECT_THROW(vtk_moto::inject_fault(f), std::runtime_error);
  // Zero is the value that means off, as the reset test shows; a negative one is refused.
  EXPECT_THROW(vtk_moto::throttle_every(-1), std::runtime_error);
  EXPECT_THROW(vtk_moto::set_latency_ms(-5), std::runtime_error);
  // A refused fault must leave nothing behind in the gate.
  EXPECT_EQ(vtk_moto::gate_stats().pending_faults, 0);
}

// A program's own moto and gate (as a benchmark runs them): the helpers follow it while it lives,
// and its stop leaves no process behind.
TEST_F(MotoFixtureTest, PrivateMotoStartsAndStopsCleanly) {
  // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
  // characters.
  char tmpl[] = "/tmp/vtk-private-moto-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const auto shared = vtk_moto::endpoints();
  // Declared outside the block, as the process IDs are needed after the private moto is gone.
  std::vector<int> pids;
  {
    vtk_moto::PrivateMoto own(dir);
    EXPECT_EQ(vtk_moto::state_dir(), dir);
    auto mine = vtk_moto::endpoints();
    EXPECT_NE(mine.gate, shared.gate);
    std::ifstream in(dir + "/endpoint.json");
    pids = nlohmann::json::parse(in).at("pids").get<std::vector<int>>();
    // One process for moto and one for the gate.
    ASSERT_EQ(pids.size(), 2u);

    // Made while the private moto lives, and followed by a new Session, so the call goes to the
    // private gate. The fixture's env_ and session_ date from before it.
    vtk_moto::Environment env;
    vtk_moto::inject_fault({.action = "DescribeVpcs", .code = "OnlyHere"});
    try {
      aws::Session().client("ec2").call("DescribeVpcs");
      ADD_FAILURE() << "the private gate's fault did not answer";
    } catch (const aws::ClientError& e) {
      EXPECT_EQ(e.code(), "OnlyHere");
    }
  }
  // With the private moto destroyed, the helpers point to the shared gate again.
  EXPECT_EQ(vtk_moto::endpoints().gate, shared.gate);
  EXPECT_TRUE(vtk_moto::gate_actions().empty()) << "the request reached the shared gate";
  // Signal 0 delivers nothing and only asks whether the process exists. A child that has exited
  // but was not waited for still exists, so the stop has to reap both as well.
  for (int pid : pids) EXPECT_NE(::kill(pid, 0), 0) << "process " << pid << " still runs";
  EXPECT_FALSE(std::ifstream(dir + "/endpoint.json").good());
  std::filesystem::remove_all(dir);
}

// --- moto repairs -------------------------------------------------------------------------

std::string colon_hex(const unsigned char* d, unsigned n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    if (i) out += ':';
    // High four bits first, then the low four: the bytes 0x0a and 0xff become "0a:ff".
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

std::string digest(const EVP_MD* md, const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  // Sets n to the digest's real length: 20 bytes for SHA-1, which print as 59 characters, and 16
  // for MD5, which print as 47.
  EVP_Digest(data.data(), data.size(), d, &n, md, nullptr);
  return colon_hex(d, n);
}

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Returns null when the PEM cannot be parsed, so the caller must check. The BIO reads the string
// in place without copying it; pem outlives it here.
Pkey read_private_key(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return Pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
}

// What `openssl pkcs8 -topk8 -nocrypt -outform DER | openssl sha1 -c` prints for the key.
std::string pkcs8_sha1(EVP_PKEY* key) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(EVP_PKEY2PKCS8(key),
                                                                                PKCS8_PRIV_KEY_INFO_free);
  unsigned char* der = nullptr;
  // Given a null pointer, OpenSSL allocates the buffer itself. The bytes are copied into a string
  // before OPENSSL_free releases it.
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return digest(EVP_sha1(), bytes);
}

std::string base64(const std::string& in) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock writes.
  // Four bytes need 4 * 2 + 1 = 9; the resize then cuts the result to 8.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// "ssh-rsa BASE64" of an RSA key.
std::string openssh_public_key(EVP_PKEY* key) {
  // An SSH string: the length in four bytes, highest first, then the data. "ssh-rsa" starts with
  // 00 00 00 07.
  auto field = [](const std::string& s) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((s.size() >> shift) & 0xff);
    return out + s;
  };
  auto mpint = [&](const char* name) {
    // Left null so that EVP_PKEY_get_bn_param allocates the number, which is then ours to free.
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(bn);
    // SSH integers are signed, so a set top bit needs a zero byte before it. The exponent 65537 is
    // 01 00 01 and stays at 3 bytes; a 2048-bit modulus grows from 256 to 257.
    if (!bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0x80)) bytes.insert(bytes.begin(), '\0');
    return field(bytes);
  };
  // The format fixes the order: the name, the exponent, then the modulus.
  return "ssh-rsa " + base64(field("ssh-rsa") + mpint(OSSL_PKEY_PARAM_RSA_E) + mpint(OSSL_PKEY_PARAM_RSA_N));
}

TEST_F(MotoFixtureTest, CreatedKeyPairFingerprintIsSha1OfPkcs8) {
  auto ec2 = client("ec2");
  auto created = ec2.call("CreateKeyPair", {{"KeyName", "fleet-key"}});
  auto key = read_private_key(created["KeyMaterial"].get<std::string>());
  ASSERT_TRUE(key);
  // Computed from the returned private key itself, so the test does not depend on the fingerprint
  // it is checking.
  std::string expected = pkcs8_sha1(key.get());
  EXPECT_EQ(created["KeyFingerprint"], expected);
  auto described = ec2.call("DescribeKeyPairs", {{"KeyNames", {"fleet-key"}}})["KeyPairs"];
  ASSERT_EQ(described.size(), 1u);
  EXPECT_EQ(described[0]["KeyFingerprint"], expected);
  // The filter must search by the repaired fingerprint, not just show it in the answer.
  auto by_print = ec2.call("DescribeKeyPairs", {{"Filters", filter("fingerprint", expected)}})["KeyPairs"];
  ASSERT_EQ(by_print.size(), 1u);
  EXPECT_EQ(by_print[0]["KeyName"], "fleet-key");

  // An imported key keeps moto's rule (MD5 of the public key's DER). The client's model does
  // not carry ImportKeyPair, so it goes to moto directly, which reads the service from the
  // credential scope and checks no signature.
  Pkey own(EVP_RSA_gen(2048), EVP_PKEY_free);
  ASSERT_TRUE(own);
  http::Request r;
  r.method = "POST";
  r.url = vtk_moto::endpoints().moto + "/";
  // The whole "ssh-rsa ..." line is encoded once more, as the EC2 query protocol carries this
  // field in base64.
  r.form = http::Entries{{"Action", "ImportKeyPair"}, {"Version", "2016-11-15"}, {"KeyName", "own-key"},
                         {"PublicKeyMaterial", base64(openssh_public_key(own.get()))}};
  r.headers = {{"Authorization", std::string("AWS4-HMAC-SHA256 Credential=") + vtk_moto::kAccessKey +
                                     "/20250101/us-east-1/ec2/aws4_request, SignedHeaders=host, Signature=0"}};
  // This request does not pass the gate, so its made-up signature is not among the failures that
  // TearDown checks.
  ASSERT_EQ(http::request(r).status_code, 200);
  unsigned char* der = nullptr;
  // The public key as SubjectPublicKeyInfo in DER, the form whose MD5 is compared below.
  int len = i2d_PUBKEY(own.get(), &der);
  std::string spki(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  auto imported = ec2.call("DescribeKeyPairs", {{"KeyNames", {"own-key"}}})["KeyPairs"];
  ASSERT_EQ(imported.size(), 1u);
  EXPECT_EQ(imported[0]["KeyFingerprint"], digest(EVP_md5(), spki));
}

TEST_F(MotoFixtureTest, AddressesThroughInterfaces) {
  auto ec2 = client("ec2");
  std::string vpc = ec2.call("CreateVpc", {{"CidrBlock", "10.30.0.0/16"}})["Vpc"]["VpcId"];
  std::string subnet = ec2.call("CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", "10.30.1.0/24"}})["Subnet"]["SubnetId"];
  std::string eni = ec2.call("CreateNetworkInterface", {{"SubnetId", subnet}})["NetworkInterface"]["NetworkInterfaceId"];
  // A second interface without an address in the same subnet; a filter that let everything through
  // would return it too.
  std::string bare = ec2.call("CreateNetworkInterface", {{"SubnetId", subnet}})["NetworkInterface"]["NetworkInterfaceId"];
  std::string instance = ec2.call("RunInstances", {{"ImageId", kImage}, {"MinCount", 1}, {"MaxCount", 1},
                                                   {"SubnetId", subnet}})["Instances"][0]["InstanceId"];
  // Index 0 belongs to the interface the instance was launched with.
  std::string attachment = ec2.call("AttachNetworkInterface", {{"NetworkInterfaceId", eni}, {"InstanceId", instance},
                                                                {"DeviceIndex", 1}})["AttachmentId"];
  auto alloc = ec2.call("AllocateAddress", {{"Domain", "vpc"}});
  std::string ip = alloc["PublicIp"], alloc_id = alloc["AllocationId"];
  std::string spare_id = ec2.call("AllocateAddress", {{"Domain", "vpc"}})["AllocationId"];
  // Names the interface and not the instance, so the InstanceId expected below has to be worked
  // out from the attachment.
  ec2.call("AssociateAddress", {{"AllocationId", alloc_id}, {"NetworkInterfaceId", eni}});

  // The interface is found by its public address; others and unknown addresses are not.
  auto found = ec2.call("DescribeNetworkInterfaces",
                        {{"Filters", filter("addresses.association.public-ip", ip)}})["NetworkInterfaces"];
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["NetworkInterfaceId"], eni);
  EXPECT_EQ(found[0]["Association"]["PublicIp"], ip);
  EXPECT_TRUE(ec2.call("DescribeNetworkInterfaces", {{"Filters", filter("addresses.association.public-ip", "192.0.2.1")}})
                  ["NetworkInterfaces"].empty());
  auto by_assoc = ec2.call("DescribeNetworkInterfaces", {{"Filters", filter("association.public-ip", ip)}});
  ASSERT_EQ(by_assoc["NetworkInterfaces"].size(), 1u);
  EXPECT_NE(bare, eni);

  // The address names the instance its interface is attached to, and the filter finds it.
  auto addr = ec2.call("DescribeAddresses", {{"AllocationIds", {alloc_id}}})["Addresses"];
  ASSERT_EQ(addr.size(), 1u);
  EXPECT_EQ(addr[0]["InstanceId"], instance);
  EXPECT_EQ(addr[0]["NetworkInterfaceId"], eni);
  // The spare address has no instance and must not appear, hence exactly one result.
  auto by_instance = ec2.call("DescribeAddresses", {{"Filters", filter("instance-id", instance)}})["Addresses"];
  ASSERT_EQ(by_instance.size(), 1u);
  EXPECT_EQ(by_instance[0]["AllocationId"], alloc_id);
  // An address without an instance leaves InstanceId out, as EC2 does.
  auto spare = ec2.call("DescribeAddresses", {{"AllocationIds", {spare_id}}})["Addresses"];
  ASSERT_EQ(spare.size(), 1u);
  EXPECT_FALSE(spare[0].contains("InstanceId")) << spare[0].dump();

  // Detached, the interface keeps the address but no longer has an instance.
  ec2.call("DetachNetworkInterface", {{"AttachmentId", attachment}});
  addr = ec2.call("DescribeAddresses", {{"AllocationIds", {alloc_id}}})["Addresses"];
  EXPECT_FALSE(addr[0].contains("InstanceId")) << addr[0].dump();
  // The filter has to follow the detachment as well, not just the field in the answer.
  EXPECT_TRUE(ec2.call("DescribeAddresses", {{"Filters", filter("instance-id", instance)}})["Addresses"].empty());
}

}  // namespace
