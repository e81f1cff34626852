#pragma once
// Sender of controller API requests: GET or POST over https with up to `retry_count` attempts and
// waits of 1, 2, 4, ... seconds between them (through platform::hooks::sleep). Each attempt has a
// connect time-out of 30 s and an overall one of 300 s; a time-out counts as a connection failure.
//
//   using namespace vantorel_trialkit::bin::lib;
//   kvt_https::ApiResult r = kvt_https::_send_vantorel_api(url, "GET", {{"action", "list_vpcs_summary"},
//                                                                      {"CID", cid}});
//   if (r.has_answer()) parse(r.answer().json());
//
// Throws VantorelException when no attempt was answered with status 200. Error texts name the
// host and path of the URL only, never the query (which carries the session identifier) or the
// form body.
#include <optional>
#include <string>
#include <variant>

#include "bin/lib/kvt_except.hpp"
#include "platform/http/http.hpp"

namespace vantorel_trialkit::bin::lib::kvt_https {

// Request fields in order; an entry whose value is nullopt is not sent.
using Payload = platform::http::Entries;
using Headers = platform::http::Headers;

inline const std::string kDefaultApiEndpointUrl = "https://controller.invalid/v1/api";
inline const std::string kDefaultKeywordForLog = "kvt-migration-function---";

// What a call gives: the answer of the first attempt with status 200; the null result (no attempt
// made, retry_count <= 0); or the failure text of an unsupported method.
class ApiResult {
 public:
  ApiResult() = default;  // the null result
  static ApiResult answer_of(platform::http::Response response);
  static ApiResult failure(std::string text);

  bool is_null() const { return std::holds_alternative<std::monostate>(value_); }
  bool has_answer() const { return std::holds_alternative<platform::http::Response>(value_); }
  bool is_failure() const { return std::holds_alternative<Failure>(value_); }
  // std::logic_error when the result is of another kind.
  const platform::http::Response& answer() const;
  const std::string& failure_text() const;

 private:
  struct Failure {
    std::string text;
  };
  std::variant<std::monostate, platform::http::Response, Failure> value_;
};

struct SendOptions {
  std::string api_endpoint_url = kDefaultApiEndpointUrl;
  std::string request_method = "POST";  // "GET" or "POST", any letter case
  Payload payload = {};                 // query of a GET, form body of a POST
  std::optional<Headers> headers = std::nullopt;  // sent with a POST only
  int retry_count = 5;                  // attempts, not repetitions
  std::string keyword_for_log = kDefaultKeywordForLog;
  std::string indent = "";
};

ApiResult _send_vantorel_api(const SendOptions& options = {});
ApiResult _send_vantorel_api(const std::string& api_endpoint_url, const std::string& request_method = "POST",
                             const Payload& payload = {}, const std::optional<Headers>& headers = std::nullopt,
                             int retry_count = 5, const std::string& keyword_for_log = kDefaultKeywordForLog,
                             const std::string& indent = "");

}  // namespace vantorel_trialkit::bin::lib::kvt_https
