/*
 * Drives the transport against local fake servers and compares both ends: what the server recorded
 * and what the caller got back. The HttpTest cases run once over plain HTTP and once over TLS,
 * with a fresh server for each, and scripted replies bring about error answers and broken
 * transfers. The remaining tests cover refusal before sending, the choice of trust store, parallel
 * use and the text helpers. They share one CA, and the trust store test changes process-wide
 * settings that it later puts back.
 */
#include "platform/http/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/fakes/http_server.hpp"
#include "tests/fakes/test_ca.hpp"

namespace http = platform::http;
using tests::fakes::FakeHttpServer;
using tests::fakes::Fields;
using tests::fakes::RecordedRequest;
using tests::fakes::Reply;

namespace {

// One CA and server certificate for the whole program.
const tests::fakes::TestCa& ca() {
  // Made on first use and never deleted, so it stays usable until the process ends. Initialisation
  // of a local static is thread-safe, and the thread test calls ca() from its workers.
  static tests::fakes::TestCa* c = new tests::fakes::TestCa;
  return *c;
}

FakeHttpServer::Options tls_options() { return {.tls = true, .cert_file = ca().cert_file(), .key_file = ca().key_file()}; }

// Ignores the request despite its name. The body has "b" before "a", so a parser that sorted its
// keys would fail the order check.
Reply echo_ok(const RecordedRequest&) {
  Reply r = Reply::json(200, R"({"b": 1, "a": [true, null]})");
  r.headers.push_back({"X-Trace", "t-1"});
  return r;
}

std::vector<std::string> names(const http::Headers& h) {
  std::vector<std::string> out;
  for (const auto& [k, v] : h) out.push_back(k);
  return out;
}

class HttpTest : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter selects the mode: true gives a TLS server with the shared certificate, false a
  // plain one.
  HttpTest() : server(GetParam() ? tls_options() : FakeHttpServer::Options{}) { server.set_handler(echo_ok); }
  http::Request req(std::string method, std::string path) {
    http::Request r;
    r.method = std::move(method);
    r.url = server.base_url() + path;
    r.ca_bundle = ca().ca_file();
    return r;
  }
  FakeHttpServer server;
};

TEST_P(HttpTest, PostFormWithHeadersArrivesAsSent) {
  http::Request r = req("POST", "/v1/api");
  r.form = http::Entries{{"action", "login"}, {"skip", std::nullopt}, {"username", "a b&c"}, {"password", "p=w+d%"}};
  r.headers = {{"X-Access-Key", "tok"}, {"X-Empty", ""}};
  http::Response resp = http::request(r);

  ASSERT_EQ(server.request_count(), 1u);
  RecordedRequest got = server.requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/api");
  // The entry without a value is gone. In the others a blank becomes '+', '&' becomes %26, '='
  // %3D, '+' %2B and '%' %25, so the separators stay unambiguous.
  EXPECT_EQ(got.body, "action=login&username=a+b%26c&password=p%3Dw%2Bd%25");
  EXPECT_EQ(got.form_fields(), (Fields{{"action", "login"}, {"username", "a b&c"}, {"password", "p=w+d%"}}));
  // Exactly these headers, nothing added behind the caller's back; the report matches the wire.
  std::vector<std::string> wire;
  for (const auto& [k, v] : got.headers) wire.push_back(k);
  // Host comes first, then the list request() built, then Content-Length. The list's "Expect:" and
  // "Accept:" entries only suppress those headers, so neither shows up, while X-Empty arrives with
  // an empty value.
  EXPECT_EQ(wire, (std::vector<std::string>{"Host", "X-Access-Key", "X-Empty", "Content-Type", "Content-Length"}));
  EXPECT_EQ(got.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(got.header("x-access-key"), "tok");
  EXPECT_EQ(got.header("X-Empty"), "");
  EXPECT_EQ(got.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  http::Headers wire_headers(got.headers.begin(), got.headers.end());
  EXPECT_EQ(resp.sent_headers, wire_headers);

  EXPECT_EQ(resp.status_code, 200);
  EXPECT_EQ(resp.reason, "OK");
  EXPECT_EQ(resp.header("content-type"), "application/json");
  EXPECT_EQ(resp.header("X-TRACE"), "t-1");
  EXPECT_EQ(resp.header("X-Missing"), std::nullopt);
  EXPECT_EQ(names(resp.headers), (std::vector<std::string>{"Content-Type", "X-Trace", "Content-Length", "Connection"}));
  EXPECT_EQ(resp.json().dump(), R"({"b":1,"a":[true,null]})");  // key order kept
  EXPECT_EQ(resp.to_string(), "<Response [200]>");
}

TEST_P(HttpTest, GetQueryInOrderAndGetWithFormBody) {
  http::Request r = req("get", "/v2/api?fixed=1");
  r.query = {{"action", "list_vpcs_summary"}, {"CID", "c d"}, {"gateway_name", std::nullopt}, {"account_name", ""}};
  r.headers = {{"Accept", "application/json"}};
  http::request(r);

  http::Request g = req("GET", "/v2/api");
  // A GET with a body takes the POST branch of request() with the method word overridden, so the
  // method and the body are both checked below.
  g.form = http::Entries{{"action", "get_api_token"}};
  http::request(g);

  auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "GET");
  // The URL already has a '?', so the entries join with '&'. The nullopt entry is missing, while
  // the empty account_name stays as "account_name=".
  EXPECT_EQ(got[0].target, "/v2/api?fixed=1&action=list_vpcs_summary&CID=c+d&account_name=");
  EXPECT_EQ(got[0].body, "");
  EXPECT_EQ(got[0].header("Content-Length"), std::nullopt);
  EXPECT_EQ(got[0].header("Accept"), "application/json");
  EXPECT_EQ(got[1].method, "GET");
  EXPECT_EQ(got[1].target, "/v2/api");  // the form travels in the body, not the query
  EXPECT_EQ(got[1].body, "action=get_api_token");
  EXPECT_EQ(got[1].header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_P(HttpTest, OtherMethodsAndRawBodies) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string content_type;
    std::optional<std::string> want_type;
    std::optional<std::string> want_length;
  };
  // The last two columns are the expected Content-Type and Content-Length, nullopt meaning absent.
  // The JSON text is 8 bytes long; PUT and POST without a body announce 0, DELETE and HEAD
  // announce nothing.
  const std::vector<Case> cases = {
      {"PUT", std::string("{\"k\": 1}"), "application/x-amz-json-1.1", "application/x-amz-json-1.1", "8"},
      {"PUT", std::string("raw"), "", std::nullopt, "3"},  // no type given: none sent
      {"PUT", std::nullopt, "", std::nullopt, "0"},
      {"POST", std::nullopt, "", std::nullopt, "0"},
      {"DELETE", std::nullopt, "", std::nullopt, std::nullopt},
      {"HEAD", std::nullopt, "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body.value_or("<none>"));
    server.clear_requests();
    http::Request r = req(c.method, "/obj/a/../b");
    r.body = c.body;
    r.content_type = c.content_type;
    http::Response resp = http::request(r);
    EXPECT_EQ(resp.status_code, 200);
    ASSERT_EQ(server.request_count(), 1u);
    RecordedRequest got = server.requests()[0];
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/obj/a/../b");  // not normalised
    EXPECT_EQ(got.body, c.body.value_or(""));
    EXPECT_EQ(got.header("Content-Type"), c.want_type);
    EXPECT_EQ(got.header("Content-Length"), c.want_length);
    // The handler supplies a JSON body for this method too, yet a HEAD answer must come back
    // without one.
    if (c.method == "HEAD") {
      EXPECT_EQ(resp.body, "");
    }
  }
}

TEST_P(HttpTest, LargeBodyGoesWithoutExpectOrChunks) {
  // 3 << 20 is 3145728 bytes, large enough for libcurl to ask for "Expect: 100-continue" by itself
  // if request() did not suppress it.
  std::string big(3 << 20, 'b');
  // A NUL in the middle shows that the body is sent by its size and not as a C string.
  big[12345] = '\0';
  http::Request r = req("PUT", "/big");
  r.body = big;
  r.content_type = "application/octet-stream";
  http::request(r);
  ASSERT_EQ(server.request_count(), 1u);
  RecordedRequest got = server.requests()[0];
  EXPECT_EQ(got.body, big);
  EXPECT_EQ(got.header("Expect"), std::nullopt);
  EXPECT_EQ(got.header("Transfer-Encoding"), std::nullopt);
  EXPECT_EQ(got.header("Content-Length"), std::to_string(big.size()));
}

TEST_P(HttpTest, StatusAndBodyOfErrorAnswersAreReturned) {
  // The replies are used up in order, one per request. An error status is an ordinary answer here:
  // request() returns it and throws nothing.
  server.script({Reply::with_status(503, "busy"), Reply::with_status(404), Reply::with_status(200, "not json")});
  http::Response a = http::request(req("GET", "/"));
  EXPECT_EQ(a.status_code, 503);
  EXPECT_EQ(a.body, "busy");
  EXPECT_EQ(a.to_string(), "<Response [503]>");
  std::ostringstream os;
  os << a;
  EXPECT_EQ(os.str(), "<Response [503]>");
  EXPECT_EQ(http::request(req("GET", "/")).status_code, 404);
  http::Response c = http::request(req("GET", "/"));
  EXPECT_THROW(c.json(), nlohmann::json::parse_error);
}

TEST_P(HttpTest, BodyStreamedToFile) {
  std::string big(300000, 'x');
  // Every seventh byte gets a letter that depends on its position, so a lost or swapped block
  // would show. At 300000 bytes the body takes many on_body calls.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  server.set_handler([&](const RecordedRequest&) { return Reply::with_status(200, big); });
  auto dir = std::filesystem::path(ca().dir());
  http::Request r = req("GET", "/file");
  r.body_file = (dir / "out.bin").string();
  http::Response resp = http::request(r);
  EXPECT_EQ(resp.body, "");
  std::ifstream in(r.body_file, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, big);

  // A transfer that breaks leaves no partial file behind.
  server.script({Reply::dropped()});
  r.body_file = (dir / "broken.bin").string();
  EXPECT_THROW(http::request(r), http::ConnectionError);
  EXPECT_FALSE(std::filesystem::exists(r.body_file));

  r.body_file = (dir / "no-such-dir" / "x").string();
  // The directory does not exist, so fopen fails and request() throws before anything is sent.
  EXPECT_THROW(http::request(r), http::HttpError);
}

TEST_P(HttpTest, ConnectionFailuresHaveTheirKindAndNoQuery) {
  // Returns the kind as an int and stores the error text, or -1 when the request succeeds. Only
  // ConnectionError is caught, so an exception of another type escapes and fails the test.
  auto kind_of = [](const http::Request& r, std::string* text) {
    try {
      http::request(r);
    } catch (const http::ConnectionError& e) {
      *text = e.what();
      return static_cast<int>(e.kind());
    }
    return -1;
  };
  std::string text;

  http::Request refused = req("GET", "/v2/api");
  // Nothing listens on this port, so the connection is refused before any TLS handshake and both
  // modes give the same kind.
  refused.url = std::string(GetParam() ? "https" : "http") + "://127.0.0.1:" + std::to_string(tests::fakes::unused_port()) + "/v2/api";
  refused.query = {{"CID", "secret-cid-123"}};
  EXPECT_EQ(kind_of(refused, &text), static_cast<int>(http::ConnectionError::Kind::NotReachable));
  EXPECT_NE(text.find("/v2/api"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret-cid-123"), std::string::npos) << text;

  server.script({Reply::dropped()});
  http::Request dropped = req("POST", "/v2/api?CID=secret-cid-123");
  // One secret sits in the URL's own query and one in the body; the search for "secret" below
  // covers both.
  dropped.form = http::Entries{{"password", "secret-pass"}};
  EXPECT_EQ(kind_of(dropped, &text), static_cast<int>(http::ConnectionError::Kind::ConnectionLost));
  EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;

  // An answer cut short of its announced length.
  server.script({Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b")});
  // Of the 100 bytes announced only 10 arrive before the end, which libcurl reports as
  // CURLE_PARTIAL_FILE and raise() maps to ConnectionLost.
  EXPECT_EQ(kind_of(req("GET", "/short"), &text), static_cast<int>(http::ConnectionError::Kind::ConnectionLost));

  Reply slow = Reply::with_status(200);
  slow.delay = 30;
  server.script({slow});
  http::Request timed = req("GET", "/slow");
  timed.query = {{"CID", "secret-cid-123"}};
  // Far below the reply's delay of 30, so the overall limit of 300 ms ends the exchange first.
  timed.timeout = 0.3;
  EXPECT_EQ(kind_of(timed, &text), static_cast<int>(http::ConnectionError::Kind::TimedOut));
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;

  http::Request unresolved = req("GET", "/");
  // The top-level domain "invalid" is reserved and never resolves, so no real host can answer.
  unresolved.url = "http://no-such-host.invalid/x";
  EXPECT_EQ(kind_of(unresolved, &text), static_cast<int>(http::ConnectionError::Kind::NotReachable));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, HttpTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "plain"; });

TEST(HttpRequestCheck, RefusedBeforeSendingAndNotAConnectionFailure) {
  FakeHttpServer server;
  const std::string base = server.base_url();
  struct Case {
    std::string method, url;
    http::Headers headers;
  };
  const std::vector<Case> cases = {
      {"GET", "127.0.0.1/v2/api?CID=secret", {}},                 // no scheme
      {"GET", "ftp://127.0.0.1/x", {}},                            // not http(s)
      {"GET", "https:///path", {}},                                // no host
      {"GET", base + "/a b", {}},                                  // blank in the URL
      {"GE T", base + "/", {}},                                    // bad method
      {"GET", base + "/", {{"X-A", "v\r\nInjected: 1"}}},          // header injection
      {"GET", base + "/", {{"Bad Name", "v"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    http::Request r;
    r.method = c.method;
    r.url = c.url;
    r.headers = c.headers;
    // ConnectionError and HttpError are unrelated types, so each needs its own handler: the first
    // would wrongly invite a retry, the second is the expected outcome.
    try {
      http::request(r);
      ADD_FAILURE() << "accepted";
    } catch (const http::ConnectionError& e) {
      ADD_FAILURE() << "connection failure: " << e.what();
    } catch (const http::HttpError& e) {
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
  }
  http::Request both;
  both.url = base + "/";
  // Both are present but empty: the check asks whether they were given, not whether they hold
  // anything.
  both.form = http::Entries{};
  both.body = "";
  EXPECT_THROW(http::request(both), http::HttpError);
  EXPECT_EQ(server.request_count(), 0u);

  try {
    http::Request r;
    r.url = "127.0.0.1/v2/api";
    http::request(r);
  } catch (const http::HttpError& e) {
    EXPECT_STREQ(e.what(), "Invalid URL '127.0.0.1/v2/api': No scheme supplied");
  }
}

TEST(HttpTls, CertificateCheckedAgainstTheChosenTrustStore) {
  FakeHttpServer server(tls_options());
  server.set_handler(echo_ok);
  http::Request r;
  r.url = server.base_url() + "/x";

  // The system store does not know the test CA.
  EXPECT_THROW(http::request(r), http::TlsError);
  EXPECT_GE(server.wait_for_handshake_failures(1), 1);
  EXPECT_EQ(server.request_count(), 0u);

  // A bundle without the test CA (another CA) is refused as well.
  tests::fakes::TestCa other;
  r.ca_bundle = other.ca_file();
  EXPECT_THROW(http::request(r), http::TlsError);

  r.ca_bundle = ca().ca_file();
  EXPECT_EQ(http::request(r).status_code, 200);

  // The process-wide default serves requests that name no bundle.
  r.ca_bundle.clear();
  // The returned "" is the previous setting, so this relies on no earlier test in the process
  // having left a default behind.
  EXPECT_EQ(http::set_default_ca_bundle(ca().ca_file()), "");
  EXPECT_EQ(http::request(r).status_code, 200);
  EXPECT_EQ(http::set_default_ca_bundle(""), ca().ca_file());
  EXPECT_THROW(http::request(r), http::TlsError);

  // As conventional clients do, CURL_CA_BUNDLE names the store of a process that set none (a tool
  // run as a child process of a test).
  ::setenv("CURL_CA_BUNDLE", ca().ca_file().c_str(), 1);
  // The variable is read anew for each request, so it takes effect without a restart or a new
  // handle.
  EXPECT_EQ(http::request(r).status_code, 200);
  ::unsetenv("CURL_CA_BUNDLE");

  // A certificate for another name is refused even with the right CA.
  tests::fakes::TestCa wrong_name({"example.test"});
  FakeHttpServer misnamed({.tls = true, .cert_file = wrong_name.cert_file(), .key_file = wrong_name.key_file()});
  http::Request m;
  m.url = misnamed.base_url() + "/";
  m.ca_bundle = wrong_name.ca_file();
  EXPECT_THROW(http::request(m), http::TlsError);

  r.ca_bundle = "/no/such/bundle.pem";
  EXPECT_THROW(http::request(r), http::TlsError);
}

TEST(HttpThreads, ManyThreadsAtOnce) {
  FakeHttpServer server(tls_options());
  // Sends the query back as the body, so an answer delivered to the wrong thread or request would
  // be noticed.
  server.set_handler([](const RecordedRequest& req) { return Reply::with_status(200, req.query); });
  constexpr int kThreads = 8, kEach = 15;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        http::Request r;
        r.url = server.base_url() + "/t";
        r.ca_bundle = ca().ca_file();
        r.query = {{"t", std::to_string(t)}, {"i", std::to_string(i)}};
        http::Response resp = http::request(r);
        if (resp.status_code == 200 && resp.body == "t=" + std::to_string(t) + "&i=" + std::to_string(i)) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  EXPECT_EQ(server.request_count(), static_cast<size_t>(kThreads * kEach));
}

TEST(HttpHelpers, EncodingAndRedaction) {
  // The two bytes of "ü" in UTF-8, C3 and BC, are encoded one by one, and '/' is not among the
  // characters kept.
  EXPECT_EQ(http::percent_encode("a b~-._/ü"), "a+b~-._%2F%C3%BC");
  EXPECT_EQ(http::percent_encode("a b", false), "a%20b");
  EXPECT_EQ(http::form_encode({{"a", "1"}, {"n", std::nullopt}, {"b", ""}}), "a=1&b=");
  EXPECT_EQ(http::form_encode({}), "");
  EXPECT_EQ(http::redact_url("https://user:pw@h:8443/v2/api?CID=x#f"), "https://h:8443/v2/api");
  EXPECT_EQ(http::redact_url("http://h?x=1"), "http://h");
  // Without "://" there is no authority to look for, so only the query is cut.
  EXPECT_EQ(http::redact_url("h/p?q"), "h/p");
}

}  // namespace
