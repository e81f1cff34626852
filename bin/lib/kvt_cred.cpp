/*
 * Fetches an API token and, with it, a login session id from the controller, and caches both. The
 * public functions look in their cache first and run the matching fetch function only on a miss. A
 * login first obtains its token through the token cache, so it sends one request or two. Answers
 * without the wanted text become fixed failure texts, which callers must compare against.
 */
#include "bin/lib/kvt_cred.hpp"

#include <tuple>

#include "platform/http/http.hpp"
#include "platform/logging/logging.hpp"
#include "platform/util/ttl_cache.hpp"

namespace vantorel_trialkit::bin::lib::kvt_cred {
namespace {

namespace http = platform::http;
using Key = std::tuple<std::string, std::string, std::string>;
using Cache = platform::TtlCache<Key, std::string>;

// Times are in seconds; the lifetime applies to both caches, the two timeouts to each request.
constexpr double kLifetime = 1200;
constexpr double kConnectTimeout = 30;
constexpr double kOverallTimeout = 300;

platform::logging::Logger& logger() { return platform::logging::getLogger("vantorel_trialkit.bin.lib.kvt_cred"); }

Cache& token_cache() {
  // Never deleted, so the cache stays usable while other static objects are destroyed at exit. It
  // keeps one entry: switching between two controllers fetches anew at each switch.
  static Cache* c = new Cache(1, kLifetime);
  return *c;
}

// Kept apart from the token cache because computing a CID calls get_vantorel_token; in one shared
// single-entry cache, token and CID would displace each other under the same key.
Cache& cid_cache() {
  static Cache* c = new Cache(1, kLifetime);
  return *c;
}

http::Request controller_request(const std::string& controller_ip, std::string method) {
  http::Request req;
  req.method = std::move(method);
  req.url = "https://" + controller_ip + "/v2/api";
  req.connect_timeout = kConnectTimeout;
  req.timeout = kOverallTimeout;
  return req;
}

// The text at body[outer][inner] (or body[outer] when inner is empty); nullopt when the body is
// not JSON, a level is not an object, the key is missing or the value is not a text.
std::optional<std::string> text_at(const http::Response& resp, const char* outer, const char* inner) {
  // Without exceptions, bad JSON yields a discarded value, which is not an object, so it leaves
  // through the same check as a wrong shape.
  nlohmann::ordered_json body = nlohmann::ordered_json::parse(resp.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object() || !body.contains(outer)) return std::nullopt;
  const auto* v = &body[outer];
  if (inner) {
    // The contains test must come first: operator[] on a const object requires that the key
    // exists.
    if (!v->is_object() || !v->contains(inner)) return std::nullopt;
    v = &(*v)[inner];
  }
  if (!v->is_string()) return std::nullopt;
  // Returns a copy, as v points into body, which ends with this function.
  return v->get<std::string>();
}

std::string fetch_token(const std::string& controller_ip) {
  http::Request req = controller_request(controller_ip, "GET");
  req.form = http::Entries{{"action", "get_api_token"}};  // in the body of the GET
  http::Response resp = http::request(req);
  // For {"results": {"api_token": "abc"}} this returns abc; a missing key or a number in its place
  // leads to the failure text.
  if (auto token = text_at(resp, "results", "api_token")) return *token;
  logger().info("Failed to acquire token");
  return "Failed to acquire token";
}

std::string fetch_cid(const std::string& controller_ip, const std::string& username, const std::string& password) {
  // Reuses a cached token when there is one: after a token fetch, a login 900 seconds later with
  // the same arguments sends only the POST.
  const std::string token = get_vantorel_token(controller_ip, username, password);
  http::Request req = controller_request(controller_ip, "POST");
  req.headers = {{"X-Access-Key", token}};
  req.form = http::Entries{{"action", "login"}, {"username", username}, {"password", password}};
  http::Response resp = http::request(req);
  // The CID sits at the top level of the answer, hence no inner key.
  if (auto cid = text_at(resp, "CID", nullptr)) return *cid;
  logger().info("Login failed");
  return "Login failed";
}

}  // namespace

std::string get_vantorel_token(const std::string& controller_ip, const std::string& username,
                               const std::string& password) {
  // The request uses only the address, but the key holds all three arguments, so another user name
  // or password fetches a new token.
  return token_cache().get_or_compute(Key{controller_ip, username, password}, [&] { return fetch_token(controller_ip); });
}

std::string get_vantorel_cid(const std::string& controller_ip, const std::string& username,
                             const std::string& password) {
  return cid_cache().get_or_compute(Key{controller_ip, username, password},
                                    [&] { return fetch_cid(controller_ip, username, password); });
}

}  // namespace vantorel_trialkit::bin::lib::kvt_cred
