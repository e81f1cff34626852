#pragma once
// The package's one HTTP(S) transport, over libcurl.
//
// Usage:
//   namespace http = platform::http;
//   http::Request req;
//   req.method = "POST";                         // any method: GET, POST, PUT, HEAD, DELETE, ...
//   req.url = "https://10.0.0.1/v2/api";         // http:// or https://; no scheme -> HttpError
//   req.query = {{"action", "list"}, {"CID", cid}, {"unused", std::nullopt}};  // nullopt: left out
//   req.form = http::Entries{{"action", "login"}, {"username", user}};        // or req.body = "..."
//   req.headers = {{"X-Access-Key", token}};
//   http::Response r = http::request(req);       // throws ConnectionError / TlsError / HttpError
//   if (r.status_code == 200) use(r.json());
//
// What goes on the wire, so that a request signer knows every header that is sent:
//   - the request line: the method upper-cased, then the URL's path and query as given, then the encoded `query`
//     entries (joined to an existing query with '&'); the URL is not normalised ("/../" is kept);
//   - "Host: host[:port]" from the URL (the port only when the URL names one);
//   - the caller's `headers`, in order, unchanged;
//   - with a body: "Content-Length: N"; and "Content-Type: application/x-www-form-urlencoded" for
//     `form`, or `content_type` for a raw `body` when it is not empty; neither Content-Type is added
//     when the caller's headers hold a Content-Type. POST, PUT and PATCH without a body send
//     "Content-Length: 0".
//   Nothing else: no Accept, no User-Agent, no Expect: 100-continue, no Accept-Encoding, no
//   chunked transfer. Response::sent_headers reports the header block exactly as it was sent.
// Redirects are not followed. Only http and https are spoken. libcurl's own proxy environment
// variables (http_proxy, https_proxy, no_proxy) apply as they do for every libcurl program.
//
// Certificates are always verified (peer and host name). The trust store is, first found:
// Request::ca_bundle, set_default_ca_bundle(), the environment variable CURL_CA_BUNDLE (as the
// conventional HTTP clients honour it), the system store.
//
// Errors: ConnectionError (kind: not reachable, connection lost, timed out) for transport
// failures worth retrying; TlsError for a refused certificate or a bad CA bundle; HttpError for
// everything else (bad URL, bad header, unwritable body file, ...). Error texts name method, host
// and path only: never the query string, a body or user information of the URL.
//
// Threads: request() may be called from any number of threads at once; each thread keeps its own
// libcurl handle (and so its own open connections), and libcurl is initialised once per process.
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::http {

// Query or form entries, in the caller's order; an entry whose value is nullopt is not sent.
using Entry = std::pair<std::string, std::optional<std::string>>;
using Entries = std::vector<Entry>;
// Header fields, in order.
using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

struct Request {
  std::string method = "GET";
  std::string url;
  Entries query;
  // At most one of form and body.
  std::optional<Entries> form;      // sent as application/x-www-form-urlencoded
  std::optional<std::string> body;  // sent as given, with content_type when not empty
  std::string content_type;
  Headers headers;
  // When not empty, the answer's body is written to this file (created or truncated) instead of
  // Response::body; a transfer that fails removes the partial file.
  std::string body_file;
  double connect_timeout = 30;  // seconds; 0: libcurl's built-in limit
  double timeout = 300;         // seconds for the whole exchange; 0: none
  std::string ca_bundle;        // PEM file of trusted CAs; empty: the default (see above)
};

class Response {
 public:
  int status_code = 0;
  std::string reason;        // the reason phrase of the status line, possibly empty
  Headers headers;           // of the final answer, in order as received
  std::string body;          // empty when the body went to Request::body_file
  Headers sent_headers;      // the request's header fields exactly as sent (Host included)

  // The first header of that name, compared without regard to letter case.
  std::optional<std::string> header(std::string_view name) const;
  // The body parsed as JSON, keys in order; throws nlohmann::json::parse_error when it is not JSON.
  nlohmann::ordered_json json() const;
  // "<Response [STATUS]>"
  std::string to_string() const;
};
std::ostream& operator<<(std::ostream& os, const Response& r);

// Every failure of request() that is not a connection failure.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server's certificate was refused, or the trust store could not be read.
class TlsError : public HttpError {
 public:
  using HttpError::HttpError;
};

// The exchange could not take place or was cut: a separate type from HttpError, so that
// `catch (const ConnectionError&)` is exactly the retry path.
class ConnectionError : public std::runtime_error {
 public:
  enum class Kind {
    NotReachable,    // the name did not resolve, or the connection was refused or not made
    ConnectionLost,  // the connection broke, or closed before a whole answer arrived
    TimedOut,        // the connect or overall time-out expired
  };
  ConnectionError(Kind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Sends one request and returns the answer, whatever its status.
Response request(const Request& req);

// Form encoding of entries as HTML forms do it (unreserved characters kept, space as '+', the rest
// %XX in upper case), entries with nullopt values left out, joined with '&'.
std::string form_encode(const Entries& entries);
// Percent-encoding of one text: A-Z a-z 0-9 - . _ ~ kept; space as '+' or "%20".
std::string percent_encode(std::string_view text, bool space_as_plus = true);
// "scheme://host[:port]/path" of a URL: no user information, query or fragment. For error texts.
std::string redact_url(std::string_view url);

// Process-wide trust store used when a Request names none; empty restores the usual default.
// Returns the previous setting.
std::string set_default_ca_bundle(std::string path);

}  // namespace platform::http
