/*
 * Drives _send_vantorel_api against a fake controller over TLS and checks the requests that
 * arrive, the pauses between attempts, the log lines, and the result or exception text. Scripted
 * replies are used up in order, after which the fake answers as a controller would. Several tests
 * also search error texts and log lines for the session identifier, the password and the token,
 * none of which may appear there.
 */
#include "bin/lib/kvt_https.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/logging/log_capture.hpp"
#include "platform/logging/logging.hpp"
#include "platform/text/text.hpp"
#include "platform/util/recording_sleep.hpp"
#include "tests/fakes/controller_fake.hpp"

namespace {

namespace http = platform::http;
namespace logging = platform::logging;
using tests::fakes::Reply;
using vantorel_trialkit::bin::lib::VantorelException;
using vantorel_trialkit::bin::lib::kvt_https::_send_vantorel_api;
using vantorel_trialkit::bin::lib::kvt_https::ApiResult;
using vantorel_trialkit::bin::lib::kvt_https::SendOptions;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;


// Same text as kDefaultKeywordForLog, so it also matches calls that leave the keyword out.
const std::string kKw = "kvt-migration-function---";
const std::string kIn = "    ";

// The four log lines of one wait after attempt i; wait is the number of seconds as text, so i = 2
// goes with "4".
std::vector<std::string> wait_group(const std::string& prefix, int i, const std::string& wait) {
  return {prefix + "START: Wait until retry", prefix + "    i == " + std::to_string(i),
          prefix + "    Wait for: " + wait + " second(s) until next retry", prefix + "ENDED: Wait until retry  \n\n"};
}

class SendTest : public ::testing::Test {
 protected:
  SendTest() : capture("vantorel_trialkit.bin.lib.kvt_https") {
    old_ca = http::set_default_ca_bundle(ctl.ca().ca_file());
    // One gateway for the lookups to find; the GET test reads its name back from the answer.
    ctl.set_gateways(nlohmann::ordered_json::parse(R"([{"gw_name": "spoke-1", "private_ip": "10.0.0.5"}])"));
  }
  ~SendTest() override {
    http::set_default_ca_bundle(old_ca);
  }
  // The list_vpcs_summary payload as the spoke lookups send it.
  http::Entries summary_payload() const {
    // An empty value is sent as account_name=, while an entry without a value, gateway_name here,
    // is left out of the request.
    return {{"action", "list_vpcs_summary"}, {"CID", ctl.cid()}, {"account_name", ""}, {"zqg_gw_only", "no"},
            {"gateway_name", std::nullopt}};
  }
  // Gives back the message so that its text can be checked; if nothing is thrown the test fails,
  // though it runs on with an empty string.
  std::string thrown(const std::function<void()>& f) {
    try {
      f();
    } catch (const VantorelException& e) {
      return e.what();
    }
    ADD_FAILURE() << "no VantorelException";
    return "";
  }
  // Nothing secret in any log line or in `text`.
  void expect_no_secret(const std::string& text) {
    // Checks the log captured so far as well as the given text, so call it after the requests.
    for (const auto& secret : {ctl.cid(), ctl.password(), ctl.token()}) {
      EXPECT_THAT(text, Not(HasSubstr(secret)));
      for (const auto& line : capture.messages()) EXPECT_THAT(line, Not(HasSubstr(secret)));
    }
  }

  tests::fakes::FakeController ctl;
  platform::hooks::RecordingSleep sleeps;
  logging::testing::LogCapture capture;
  std::string old_ca;
};

TEST_F(SendTest, PostWithFormAndHeadersAndGetWithQueryReachTheController) {
  ApiResult post = _send_vantorel_api(
      ctl.url("/v2/api"), "Post",
      {{"action", "login"}, {"username", ctl.username()}, {"unused", std::nullopt}, {"password", ctl.password()}},
      http::Headers{{"X-Access-Key", ctl.token()}});
  ASSERT_TRUE(post.has_answer());
  EXPECT_EQ(post.answer().json()["CID"], ctl.cid());

  // Fields left out of the braces, such as retry_count, keep the defaults of SendOptions.
  ApiResult get = _send_vantorel_api({.api_endpoint_url = ctl.url("/v1/api"),
                                      .request_method = "get",
                                      .payload = summary_payload(),
                                      .headers = http::Headers{{"X-Access-Key", "not-for-a-get"}},
                                      .keyword_for_log = "spoke---",
                                      .indent = kIn});
  ASSERT_TRUE(get.has_answer());
  EXPECT_EQ(get.answer().status_code, 200);
  EXPECT_EQ(get.answer().json()["results"][0]["gw_name"], "spoke-1");

  auto reqs = ctl.server().requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v2/api");
  EXPECT_EQ(reqs[0].form_fields(), (tests::fakes::Fields{{"action", "login"}, {"username", ctl.username()}, {"password", ctl.password()}}));
  EXPECT_EQ(reqs[0].header("X-Access-Key"), ctl.token());
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].path, "/v1/api");
  // Fields appear in payload order, the empty account_name stays and gateway_name is gone.
  EXPECT_EQ(reqs[1].query, "action=list_vpcs_summary&CID=" + ctl.cid() + "&account_name=&zqg_gw_only=no");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[1].header("X-Access-Key"), std::nullopt);  // headers travel with a POST only
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_TRUE(sleeps.pauses().empty());
}

TEST_F(SendTest, RetriesAfter503AndReturnsTheFirst200) {
  // Two scripted failures; the third request finds the script used up and gets the fake's regular
  // answer.
  ctl.server().script({Reply::with_status(503), Reply::with_status(503)});
  ApiResult r = _send_vantorel_api(ctl.url("/v1/api"), "GET", summary_payload(), std::nullopt, 5, kKw, kIn);
  ASSERT_TRUE(r.has_answer());
  EXPECT_EQ(r.answer().status_code, 200);
  EXPECT_EQ(r.answer().json()["return"], true);
  EXPECT_EQ(ctl.server().request_count(), 3u);
  EXPECT_THAT(sleeps.pauses(), ElementsAre(1.0, 2.0));
  std::vector<std::string> want = wait_group(kIn + kKw, 0, "1");
  for (auto& l : wait_group(kIn + kKw, 1, "2")) want.push_back(l);
  EXPECT_EQ(capture.messages(), want);
  EXPECT_THAT(capture.levels(), ::testing::Each(logging::INFO));
}

TEST_F(SendTest, FiveFailedAnswersRaiseWithTheirListAndThe404Line) {
  ctl.server().script({Reply::with_status(500), Reply::with_status(500), Reply::with_status(404),
                       Reply::with_status(500), Reply::with_status(500)});
  // Uses the defaults: five attempts, the default keyword and no indent, which is why the lines
  // below start with kKw alone.
  std::string msg = thrown([&] { _send_vantorel_api(ctl.url("/v1/api"), "GET", summary_payload()); });
  EXPECT_EQ(msg,
            "ERROR: Failed to invoke Vantorel API. Max retry exceeded. The following includes all retry responses: "
            "[<Response [500]>, <Response [500]>, <Response [404]>, <Response [500]>, <Response [500]>]");
  EXPECT_THAT(sleeps.pauses(), ElementsAre(1.0, 2.0, 4.0, 8.0));
  std::vector<std::string> want;
  for (int i = 0; i < 4; ++i) {
    // The third attempt got the 404, and its line comes before the lines of the wait that follows
    // it.
    if (i == 2) want.push_back(kKw + "ERROR: Oops, 404 Not Found. Please check your URL or route path...");
    for (auto& l : wait_group(kKw, i, std::to_string(1 << i))) want.push_back(l);
  }
  EXPECT_EQ(capture.messages(), want);
  EXPECT_EQ(ctl.server().request_count(), 5u);
}

TEST_F(SendTest, The404LineRepeatsUntilAnotherAnswerArrives) {
  // A path the controller does not serve, then a dropped connection, then a 500.
  ctl.server().script({Reply::with_status(404), Reply::dropped(), Reply::with_status(500)});
  std::string msg = thrown([&] { _send_vantorel_api(ctl.url("/v2/api"), "POST", {{"action", "x"}}, std::nullopt, 3, kKw, kIn); });
  const std::string l404 = kIn + kKw + "ERROR: Oops, 404 Not Found. Please check your URL or route path...";
  const std::string warn = kIn + kKw + "WARNING: Oops, it looks like the server is not responding...";
  std::vector<std::string> want = {l404};
  for (auto& l : wait_group(kIn + kKw, 0, "1")) want.push_back(l);
  want.push_back(warn);
  // The dropped connection brings no status, so the 404 of the first attempt still stands and its
  // line is logged again.
  want.push_back(l404);
  for (auto& l : wait_group(kIn + kKw, 1, "2")) want.push_back(l);
  EXPECT_EQ(capture.messages(), want);  // the 500 ends the 404 lines
  // The middle element is a quoted error whose text is not fixed, so only the two ends and the
  // host are matched.
  EXPECT_THAT(msg, HasSubstr("[<Response [404]>, "));
  EXPECT_THAT(msg, HasSubstr(", <Response [500]>]"));
  EXPECT_THAT(msg, HasSubstr("127.0.0.1"));
}

TEST_F(SendTest, RefusedConnectionTakesTheWarningPathFiveTimes) {
  const std::string url = "https://127.0.0.1:" + std::to_string(tests::fakes::unused_port()) + "/v1/api";
  std::string msg = thrown([&] { _send_vantorel_api(url, "GET", summary_payload(), std::nullopt, 5, kKw, kIn); });
  EXPECT_THAT(sleeps.pauses(), ElementsAre(1.0, 2.0, 4.0, 8.0));
  const std::string warn = kIn + kKw + "WARNING: Oops, it looks like the server is not responding...";
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i) {
    want.push_back(warn);
    if (i < 4)
      for (auto& l : wait_group(kIn + kKw, i, std::to_string(1 << i))) want.push_back(l);
  }
  EXPECT_EQ(capture.messages(), want);
  const std::string head =
      "ERROR: Failed to invoke Vantorel API. Max retry exceeded. The following includes all retry responses: [";
  // rfind with position 0 tests only the start of the text, so 0 means that msg begins with head.
  ASSERT_EQ(msg.rfind(head, 0), 0u) << msg;
  EXPECT_THAT(msg, HasSubstr("/v1/api"));
  // Five quoted texts, the session identifier of the query in none of them.
  size_t n = 0;
  // Each quoted error names the method and the URL without its query; ++p moves past a match so
  // the next search finds a later one.
  for (size_t p = 0; (p = msg.find("(GET " + url + ")", p)) != std::string::npos; ++p) ++n;
  EXPECT_EQ(n, 5u) << msg;
  expect_no_secret(msg);
}

TEST_F(SendTest, DroppedConnectionsLeakNoSecret) {
  // One dropped reply for each of the two calls, which make a single attempt each.
  ctl.server().script({Reply::dropped(), Reply::dropped()});
  std::string msg = thrown([&] {
    _send_vantorel_api(ctl.url("/v2/api"), "GET", summary_payload(), std::nullopt, 1);
    });
  EXPECT_THAT(msg, HasSubstr("/v2/api"));
  expect_no_secret(msg);
  msg = thrown([&] {
    _send_vantorel_api(ctl.url("/v2/api"), "POST", {{"action", "login"}, {"password", ctl.password()}},
                       http::Headers{{"X-Access-Key", ctl.token()}}, 1);
  });
  expect_no_secret(msg);
  // One warning per call; with a single attempt there are no wait lines.
  EXPECT_EQ(capture.messages().size(), 2u);
}

TEST_F(SendTest, BadMethodAndNoAttemptResults) {
  ApiResult bad = _send_vantorel_api(ctl.url(), "put", {{"action", "x"}}, std::nullopt, 5, kKw, kIn);
  ASSERT_TRUE(bad.is_failure());
  EXPECT_EQ(bad.failure_text(), "ERROR: Bad HTTPS request type: put");
  EXPECT_FALSE(bad.has_answer());
  EXPECT_THROW(bad.answer(), std::logic_error);
  // This line carries the keyword without the indent, although kIn was passed.
  EXPECT_EQ(capture.messages(), std::vector<std::string>{kKw + "ERROR: Bad HTTPS request type: put"});

  // Zero and negative counts both skip the loop, so nothing is sent and the null result comes
  // back.
  for (int count : {0, -3}) {
    ApiResult none = _send_vantorel_api(ctl.url(), "GET", {}, std::nullopt, count);
    EXPECT_TRUE(none.is_null());
    EXPECT_FALSE(none.is_failure());
  }
  EXPECT_TRUE(ApiResult().is_null());
  EXPECT_EQ(ctl.server().request_count(), 0u);
  EXPECT_TRUE(sleeps.pauses().empty());
  // Still the line of the put call alone: the calls without an attempt log nothing.
  EXPECT_EQ(capture.messages().size(), 1u);
}

TEST_F(SendTest, UrlsRefusedBeforeConnectingTakeTheTracebackPath) {
  struct Case {
    std::string url, type;
  };
  const std::vector<Case> cases = {
      {ctl.address() + "/v1/api", "platform::http::HttpError"},    // no scheme
      {"http://" + ctl.address() + "/v1/api", "platform::http::HttpError"},  // not https
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The capture lasts for the whole test, so lines of the first URL would shift the indexes
    // below.
    capture.clear();
    std::string msg = thrown([&] { _send_vantorel_api(c.url, "GET", summary_payload(), std::nullopt, 2, kKw, kIn); });
    auto lines = capture.messages();
    // Three lines per exception and four for the wait between the two attempts; the second trace
    // is thus at index 3 + 4 + 1 = 8.
    ASSERT_EQ(lines.size(), 3u + 4u + 3u);
    const std::string trace = lines[1];
    EXPECT_EQ(trace.rfind(c.type + ": ", 0), 0u) << trace;
    EXPECT_EQ(lines[0], kIn + kKw + "Oops! Vantorel Migration Function caught an exception! The traceback message is: ");
    EXPECT_EQ(lines[2], kKw + "Oops! Vantorel Mogration Function caught an exception! The traceback message is: \n" + trace);
    EXPECT_EQ(lines[3], kIn + kKw + "START: Wait until retry");
    EXPECT_EQ(lines[8], trace);
    const std::string q = platform::text::quoted(trace);
    EXPECT_THAT(msg, HasSubstr("[" + q + ", " + q + "]"));
    expect_no_secret(msg);
  }
  EXPECT_EQ(ctl.server().request_count(), 0u);
}

TEST_F(SendTest, CertificateRefusedWithoutTheTestCa) {
  http::set_default_ca_bundle("");
  std::string msg = thrown([&] { _send_vantorel_api(ctl.url(), "GET", summary_payload(), std::nullopt, 1); });
  // A TLS error takes the traceback path, so the type name is part of the message.
  EXPECT_THAT(msg, HasSubstr("platform::http::TlsError"));
  EXPECT_EQ(ctl.server().request_count(), 0u);
  // At least one failed handshake shows that the server was reached and the certificate was the
  // obstacle.
  EXPECT_GE(ctl.server().wait_for_handshake_failures(1), 1);
  expect_no_secret(msg);
}

}  // namespace
