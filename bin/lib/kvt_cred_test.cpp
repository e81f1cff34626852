/*
 * Exercises get_vantorel_cid and get_vantorel_token against a fake controller reached over TLS,
 * with a clock the tests move by hand. A fresh lookup costs two requests, one for the token and
 * one for the login, so the request count tells a cache hit from a miss. The log capture shows
 * which failure texts were logged and how often. The fixture replaces the process-wide clock and
 * CA bundle and puts the former ones back when a test ends.
 */
#include "bin/lib/kvt_cred.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/http.hpp"
#include "platform/logging/log_capture.hpp"
#include "platform/logging/logging.hpp"
#include "platform/util/hooks.hpp"
#include "tests/fakes/controller_fake.hpp"

namespace {

namespace http = platform::http;
namespace logging = platform::logging;
using tests::fakes::Fields;
using tests::fakes::Reply;
using vantorel_trialkit::bin::lib::kvt_cred::get_vantorel_cid;
using vantorel_trialkit::bin::lib::kvt_cred::get_vantorel_token;
using ::testing::HasSubstr;
using ::testing::Not;

class CredTest : public ::testing::Test {
 protected:
  CredTest() : capture("vantorel_trialkit.bin.lib.kvt_cred") {
    // The lambda reads now through this, so it must not outlive the fixture; the destructor puts
    // the old clock back.
    old_clock = platform::hooks::set_monotonic([this] { return now; });
    old_ca = http::set_default_ca_bundle(ctl.ca().ca_file());
  }
  ~CredTest() override {
    http::set_default_ca_bundle(old_ca);
    platform::hooks::set_monotonic(old_clock);
  }
  size_t sent() { return ctl.server().request_count(); }
  std::string cid(const std::string& password) { return get_vantorel_cid(ctl.address(), ctl.username(), password); }

  tests::fakes::FakeController ctl;
  double now = 5000;
  platform::hooks::ClockFn old_clock;
  logging::testing::LogCapture capture;
  std::string old_ca;
};

TEST_F(CredTest, TokenRequestAndLoginGoOutAsTheControllerExpects) {
  EXPECT_EQ(cid(ctl.password()), ctl.cid());
  auto reqs = ctl.server().requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The token request: a GET whose one field travels in its body.
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/v2/api");
  EXPECT_EQ(reqs[0].body, "action=get_api_token");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].header("X-Access-Key"), std::nullopt);
  for (const auto& [k, v] : reqs[0].headers) {
    EXPECT_THAT(v, Not(HasSubstr(ctl.username())));
    EXPECT_THAT(v, Not(HasSubstr(ctl.password())));
  }
  // The login: a POST with the token as its header and the fields in order.
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/v2/api");
  EXPECT_EQ(reqs[1].header("X-Access-Key"), ctl.token());
  EXPECT_EQ(reqs[1].form_fields(), (Fields{{"action", "login"}, {"username", ctl.username()}, {"password", ctl.password()}}));
  EXPECT_TRUE(capture.messages().empty());
}

TEST_F(CredTest, CacheHitsDifferentArgumentsAndExpiry) {
  EXPECT_EQ(cid(ctl.password()), ctl.cid());
  EXPECT_EQ(sent(), 2u);
  now += 10;
  EXPECT_EQ(cid(ctl.password()), ctl.cid());  // a hit sends nothing
  EXPECT_EQ(get_vantorel_token(ctl.address(), ctl.username(), ctl.password()), ctl.token());
  EXPECT_EQ(sent(), 2u);

  now += 1189.9;  // 1199.9 s after the store: still alive
  EXPECT_EQ(cid(ctl.password()), ctl.cid());
  EXPECT_EQ(sent(), 2u);
  now += 0.1;  // 1200 s: gone, both requests again
  EXPECT_EQ(cid(ctl.password()), ctl.cid());
  // Both entries have run out together: 2 requests from before plus a new token request and login
  // make 4.
  EXPECT_EQ(sent(), 4u);

  // One entry per cache: A, B, A each log in afresh.
  ctl.server().clear_requests();
  cid(ctl.password());        // A: a hit
  EXPECT_EQ(sent(), 0u);
  cid("other-password");      // B
  cid(ctl.password());        // A again
  // Two requests for B and two for A again, because B took the place of A in both caches.
  EXPECT_EQ(sent(), 4u);
  auto reqs = ctl.server().requests();
  EXPECT_EQ(reqs[0].body, "action=get_api_token");
  EXPECT_EQ(reqs[2].body, "action=get_api_token");
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Login failed"});  // B's password is refused
}

TEST_F(CredTest, FailureTextsAreLoggedOnceAndCached) {
  // A refused login comes back as text, not as an exception, and that text is cached like a
  // session identifier.
  EXPECT_EQ(cid("wrong"), "Login failed");
  EXPECT_EQ(sent(), 2u);
  // Half of the 1200 s life, so the entry still holds and neither a request nor a second log line
  // follows.
  now += 600;
  EXPECT_EQ(cid("wrong"), "Login failed");
  EXPECT_EQ(sent(), 2u);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Login failed"});
  EXPECT_EQ(capture.levels(), std::vector<int>{logging::INFO});
}

TEST_F(CredTest, UnusableTokenAnswersGiveTheFailureText) {
  // Bodies with no text under results.api_token: broken JSON, a list, no results, results of a
  // wrong type or empty, a number, null.
  const std::vector<std::string> bodies = {
      "not json", "[]", R"({"return": true})", R"({"results": "text"})", R"({"results": {}})",
      R"({"results": {"api_token": 12}})", R"({"results": null})"};
  int n = 0;
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    ctl.server().script({Reply::json(200, body)});
    // A new user name per body (user0, user1, ...) keeps the failure text cached for the body
    // before from answering.
    EXPECT_EQ(get_vantorel_token(ctl.address(), "user" + std::to_string(n++), "pw"), "Failed to acquire token");
  }
  EXPECT_EQ(capture.messages(), std::vector<std::string>(bodies.size(), "Failed to acquire token"));

  // get_vantorel_cid still logs in, with the failure text as the key; the controller refuses it.
  capture.clear();
  ctl.server().clear_requests();
  // The answer is well formed but names its field token instead of api_token, so it counts as
  // unusable.
  ctl.server().script({Reply::json(200, R"({"return": true, "results": {"token": "x"}})")});
  EXPECT_EQ(cid(ctl.password()), "Login failed");
  auto reqs = ctl.server().requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].header("X-Access-Key"), "Failed to acquire token");
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"Failed to acquire token", "Login failed"}));
}

TEST_F(CredTest, LoginAnswersAreReadWhateverTheirStatus) {
  struct Case {
    Reply reply;
    std::string want;
  };
  // The status plays no part: a 500 that carries a CID gives that CID, while a 200 without a text
  // CID gives the failure text.
  const std::vector<Case> cases = {
      {Reply::json(500, R"({"return": false, "CID": "cid-from-500"})"), "cid-from-500"},
      {Reply::json(200, R"({"return": false, "reason": "Invalid username or password."})"), "Login failed"},
      {Reply::json(200, "<html>"), "Login failed"},
      {Reply::json(200, R"({"CID": null})"), "Login failed"},
      {Reply::with_status(503), "Login failed"},
  };
  // Numbers the passwords pw0, pw1, ... so that no case is answered from the cache of the one
  // before.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    get_vantorel_token(ctl.address(), ctl.username(), "pw" + std::to_string(n));  // token first, then the scripted login
    ctl.server().script({c.reply});
    EXPECT_EQ(get_vantorel_cid(ctl.address(), ctl.username(), "pw" + std::to_string(n)), c.want);
    ++n;
  }
}

TEST_F(CredTest, RequestErrorsReachTheCallerAndStoreNothing) {
  // The token request's connection is dropped: nothing stored, the next call asks again.
  ctl.server().script({Reply::dropped()});
  EXPECT_THROW(cid(ctl.password()), http::ConnectionError);
  // The exception leaves before a login is sent, so there is one request only; the full lookup
  // after it adds two.
  EXPECT_EQ(sent(), 1u);
  EXPECT_EQ(cid(ctl.password()), ctl.cid());
  EXPECT_EQ(sent(), 3u);

  // The login's connection is dropped: the token stays cached, the login is sent again.
  now += 1200;
  ctl.server().clear_requests();
  // The clock has passed the life of both entries, so this call fetches and stores a new token and
  // leaves the login to the next ones.
  get_vantorel_token(ctl.address(), ctl.username(), ctl.password());
  ctl.server().script({Reply::dropped()});
  EXPECT_THROW(cid(ctl.password()), http::ConnectionError);
  EXPECT_EQ(cid(ctl.password()), ctl.cid());
  auto reqs = ctl.server().requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[2].method, "POST");

  // A controller that refuses the connection.
  const std::string nobody = "127.0.0.1:" + std::to_string(tests::fakes::unused_port());
  // Caught by hand because the kind and the text of the error are checked too, which EXPECT_THROW
  // cannot do.
  try {
    get_vantorel_cid(nobody, ctl.username(), ctl.password());
    ADD_FAILURE() << "no error";
  } catch (const http::ConnectionError& e) {
    EXPECT_EQ(e.kind(), http::ConnectionError::Kind::NotReachable);
    EXPECT_THAT(e.what(), HasSubstr("https://" + nobody + "/v2/api"));
  }
  EXPECT_TRUE(capture.messages().empty());
}

TEST_F(CredTest, CertificateRefusedWithoutTheTestCa) {
  http::set_default_ca_bundle("");
  EXPECT_THROW(cid(ctl.password()), http::TlsError);
  // The handshake fails before an HTTP request is sent, so the fake counts none.
  EXPECT_EQ(sent(), 0u);
  http::set_default_ca_bundle(ctl.ca().ca_file());
  EXPECT_EQ(cid(ctl.password()), ctl.cid());  // nothing was stored by the failure
}

TEST_F(CredTest, NoSecretInLogLinesOrErrors) {
  // The first reply has no token and produces a log line; the second drops the login and produces
  // an exception, so both kinds of text are looked at.
  ctl.server().script({Reply::json(200, "{}"), Reply::dropped()});
  try {
    cid(ctl.password());
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), Not(HasSubstr(ctl.password())));
    EXPECT_THAT(e.what(), Not(HasSubstr(ctl.username())));
  }
  for (const auto& line : capture.messages()) {
    EXPECT_THAT(line, Not(HasSubstr(ctl.password())));
    EXPECT_THAT(line, Not(HasSubstr(ctl.token())));
  }
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Failed to acquire token"});
}

}  // namespace
