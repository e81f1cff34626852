/*
 * Makes clients for AWS services and carries their calls through to a parsed answer or a typed
 * error. make_client settles region, endpoint and retry rules once and stores them in a shared
 * Impl; a call then hands that Impl to a short-lived Caller, which validates and serializes the
 * parameters, fetches credentials and loops over signed sends until success, a final error or the
 * last attempt. Calls share the Impl and write just one thing in it, the map of bucket regions,
 * which is guarded by a mutex. Uploads and downloads run through the same loop.
 */
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/aws/internal.hpp"
#include "platform/aws/protocols.hpp"
#include "platform/aws/sigv4.hpp"
#include "platform/http/http.hpp"
#include "platform/util/hooks.hpp"

namespace platform::aws {

using nlohmann::ordered_json;

// The base class is initialised before the members, so its text is built from code, operation and
// message while they still hold their values; the moves come after.
ClientError::ClientError(std::string code, std::string message, std::string operation,
                         int http_status, ordered_json response)
    : AwsError("An error occurred (" + code + ") when calling the " + operation +
               " operation: " + message),
      code_(std::move(code)),
      message_(std::move(message)),
      operation_(std::move(operation)),
      http_status_(http_status),
      response_(std::move(response)) {}

// One match is enough for a retry: run() repeats an error answer when its code or its status is
// listed.
struct RetryRules {
  // Counts the first send too, and applies when neither the options, the session settings nor the
  // program's default give a number.
  int default_attempts;
  double max_backoff;            // seconds
  std::set<std::string> codes;   // error codes retried
  std::set<int> statuses;        // HTTP statuses retried whatever the code
};

namespace {

// 429 is absent from the statuses, so a 429 answer is retried here just when its code is listed;
// kLegacy retries it whatever the code.
const RetryRules kStandard{
    3,
    20.0,
    {// throttling
     "Throttling", "ThrottlingException", "ThrottledException", "RequestThrottledException",
     "TooManyRequestsException", "ProvisionedThroughputExceededException", "TransactionInProgressException",
     "RequestLimitExceeded", "BandwidthLimitExceeded", "LimitExceededException", "RequestThrottled", "SlowDown",
     "PriorRequestNotComplete", "EC2ThrottledException",
     // transient
     "RequestTimeout", "RequestTimeoutException"},
    {500, 502, 503, 504}};

// The older SDKs' rules: the general codes, then those of EC2, STS and S3 (the only services here
// with their own); the pause has no cap.
const RetryRules kLegacy{
    5,
    HUGE_VAL,
    {"Throttling", "ThrottlingException", "ThrottledException", "RequestThrottledException",
     "ProvisionedThroughputExceededException", "RequestLimitExceeded", "EC2ThrottledException",
     "IDPCommunicationError", "RequestTimeout", "BadDigest"},
    {429, 500, 502, 503, 504, 509}};

// Zero means unset, and make_client then uses the mode's own default. A client copies the number
// when it is made, so a later change does not reach it.
std::atomic<int> g_default_attempts{0};

// A retry setting's value refused; `where` names the setting.
[[noreturn]] void invalid(const std::string& value, const std::string& where, const char* expected) {
  throw ConfigError("Invalid value '" + value + "' for " + where + ": " + expected);
}

const char* const kAttemptsExpected = "must be a whole number of at least 1 (the attempts in all; 1 is no retry)";

int checked_attempts(int n, const std::string& where) {
  if (n < 1) invalid(std::to_string(n), where, kAttemptsExpected);
  return n;
}

// Matching is exact, so "Standard" is refused. The reference is to a constant that lives as long
// as the program, which lets make_client keep its address.
const RetryRules& retry_rules(const std::string& mode, const std::string& where) {
  if (mode == "standard" || mode == "adaptive") return kStandard;
  if (mode == "legacy") return kLegacy;
  invalid(mode, where, "must be legacy, standard or adaptive");
}

// Gives the tail of an environment variable's name: an id such as "Two Words" becomes "TWO_WORDS".
std::string upper_id(const std::string& service_id) {
  std::string out;
  for (char c : service_id) {
    out += c == ' ' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// The region becomes part of a host name, and it may come from a server's answer as well as from
// settings. Refusing dots, slashes and the like keeps it a single label: "evil.example.com/x"
// fails at its first dot.
bool valid_region(const std::string& r) {
  if (r.empty() || r.size() > 63) return false;
  for (char c : r) {
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-')) {
      return false;
    }
  }
  return r.front() != '-' && r.back() != '-';
}

// Names usable as a host label of the S3 endpoint (no dots, so certificates match).
bool virtual_host_bucket(const std::string& b) {
  // A name that fails here, such as "my.bucket", is not an error; send() then leaves the bucket in
  // the path.
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b) {
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-')) {
      return false;
    }
  }
  return b.front() != '-' && b.back() != '-';
}

void parse_endpoint(const std::string& url, Client::Impl& impl) {
  auto bad = [&] { throw ConfigError("Invalid endpoint: " + http::redact_url(url)); };
  auto sep = url.find("://");
  if (sep == std::string::npos) bad();
  impl.scheme = url.substr(0, sep);
  if (impl.scheme != "http" && impl.scheme != "https") bad();
  std::string rest = url.substr(sep + 3);
  auto slash = rest.find('/');
  impl.host = rest.substr(0, slash);
  // Trailing slashes go because request paths bring their own leading one; "/a/" followed by "/k"
  // would give "/a//k".
  impl.base_path = slash == std::string::npos ? "" : rest.substr(slash);
  while (!impl.base_path.empty() && impl.base_path.back() == '/') impl.base_path.pop_back();
  if (impl.host.empty() || impl.host.find('@') != std::string::npos) bad();
  for (char c : url) {
    // A "?" or "#" would swallow the path and query that send() appends, and blanks or control
    // characters would break the request line.
    if (static_cast<unsigned char>(c) <= 32 || c == '?' || c == '#') bad();
  }
  impl.endpoint = impl.scheme + "://" + impl.host + impl.base_path;
}

std::string uuid4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw AwsError("no random source for an idempotency token");
  // Marks the bytes as a version 4 UUID: the high half of byte 6 becomes 4 and the top two bits of
  // byte 8 become 10, so 0xab in byte 6 turns into 0x4b.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  // Room for 32 hex digits, 4 hyphens and the closing zero.
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Exchange {
  int status = 0;
  std::string reason;
  http::Headers headers;
  std::string body;
};

// Header names are lower-cased and repeated ones joined, so "X-A: 1" and "x-a: 2" become "x-a":
// "1,2". The retries passed in are attempts beyond the first; a region redirect is not among them.
ordered_json response_metadata(const std::string& request_id, const Exchange& ex, int retries) {
  ordered_json headers = ordered_json::object();
  for (const auto& [k, v] : ex.headers) {
    std::string lk = lower(k);
    if (headers.contains(lk)) headers[lk] = headers[lk].get<std::string>() + "," + v;
    else headers[lk] = v;
  }
  ordered_json md = ordered_json::object();
  md["RequestId"] = request_id;
  md["HTTPStatusCode"] = ex.status;
  md["HTTPHeaders"] = headers;
  md["RetryAttempts"] = retries;
  return md;
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs one operation once. It keeps references to the Impl and to the model's operation, so it
// must not outlive the client, and it owns its parameters because run() may add tokens to them.
class Caller {
 public:
  Caller(const Client::Impl& impl, std::string_view op_name, ordered_json params)
      : impl_(impl), op_(impl.model->operation(op_name)), params_(std::move(params)) {}

  // body_file: stream a successful answer's body there instead of into memory.
  ordered_json run(const std::string& body_file = {}) {
    // Comes before credentials and network, so bad parameters cost no request.
    protocol::validate(*impl_.model, op_, params_);
    if (op_.input) {
      for (const auto& m : op_.input->members) {
        // Filled in before serialization and outside the loop, so that retries repeat the same
        // token and the service can tell a repeat from a new request. A token from the caller is
        // kept.
        if (m.idempotency_token && !params_.contains(m.name)) params_[m.name] = uuid4();
      }
    }
    protocol::WireRequest wire = protocol::serialize(*impl_.model, op_, params_);
    Credentials creds = impl_.provider->get();
    std::string region = impl_.signing_region;
    bool s3 = impl_.service == "s3";
    // HeadBucket is left out because the lookup would just send the same request first.
    if (s3 && !wire.bucket.empty() && impl_.region.empty() && op_.name != "HeadBucket") {
      region = bucket_region(wire.bucket, creds);
    }
    bool redirected = false;
    // Rises with each retry after a failure but not with a region redirect, so attempt - 1 is the
    // RetryAttempts reported.
    int attempt = 1;
    for (;;) {
      Exchange ex;
      try {
        ex = send(wire, creds, region, body_file);
      } catch (const TransportError& e) {
        // Unreachable, lost and timed-out connections may pass on another try; TLS failures and
        // the remaining HTTP errors end the call at once.
        bool transient = e.kind() != TransportError::Kind::Other;
        if (!transient || attempt >= impl_.max_attempts) throw;
        // pause() gets the number of the attempt that has just failed, and the counter rises
        // afterwards.
        pause(attempt++);
        continue;
      }
      if (ex.status < 300) {
        ordered_json out = protocol::parse_success(*impl_.model, op_, ex.status, ex.headers, ex.body);
        out["ResponseMetadata"] = response_metadata(
            protocol::request_id(*impl_.model, ex.headers, ex.body), ex, attempt - 1);
        return out;
      }
      // An error body lands in the file too. It is moved into memory for parse_error, and the file
      // is removed so that it does not pass for a download.
      if (!body_file.empty()) {
        ex.body = read_whole(body_file);
        std::remove(body_file.c_str());
      }
      auto err = protocol::parse_error(*impl_.model, ex.status, ex.reason, ex.headers, ex.body);
      // An S3 answer may name the bucket's true region, in a header or else in the error itself.
      // It is followed once per call, without a pause or a used attempt; the flag stops two
      // regions that name each other from looping.
      if (s3 && !redirected && !wire.bucket.empty()) {
        std::string where;
        for (const auto& [k, v] : ex.headers) {
          if (lower(k) == "x-amz-bucket-region") where = v;
        }
        if (where.empty() && err.error.contains("Region")) where = err.error["Region"].get<std::string>();
        if (!where.empty() && where != region && valid_region(where) &&
            (ex.status == 301 || ex.status == 307 || ex.status == 400)) {
          // Later calls look here when the client has no region of its own. A client with a region
          // starts from that region again on its next call.
          remember_bucket(wire.bucket, where);
          region = where;
          redirected = true;
          continue;
        }
      }
      bool retry = impl_.retry->codes.count(err.code) || impl_.retry->statuses.count(ex.status);
      if (retry && attempt < impl_.max_attempts) {
        pause(attempt++);
        continue;
      }
      ordered_json response = ordered_json::object();
      response["Error"] = err.error;
      response["ResponseMetadata"] = response_metadata(err.request_id, ex, attempt - 1);
      throw ClientError(err.code, err.message, op_.name, ex.status, std::move(response));
    }
  }

 private:
  void pause(int attempt) const {
    // With a random value of 0.5 the standard rules give 0.5, 1 and 2 seconds after attempts 1, 2
    // and 3, and after attempt 6 give 0.5 * min(32, 20) = 10. The infinite legacy cap lets the
    // doubling go on.
    hooks::sleep(hooks::random_uniform() * std::min(std::pow(2.0, attempt - 1), impl_.retry->max_backoff));
  }

  void remember_bucket(const std::string& bucket, const std::string& region) const {
    std::lock_guard<std::mutex> lock(impl_.bucket_mu);
    impl_.bucket_regions[bucket] = region;
  }

  // The region of a bucket for a client without one: HeadBucket on the global endpoint names it
  // in x-amz-bucket-region, whatever its status.
  std::string bucket_region(const std::string& bucket, const Credentials& creds) const {
    {
      // The lock is released before the request goes out, so a slow lookup does not hold up other
      // threads. Two of them may then ask for the same bucket; the later answer overwrites the
      // earlier.
      std::lock_guard<std::mutex> lock(impl_.bucket_mu);
      auto it = impl_.bucket_regions.find(bucket);
      if (it != impl_.bucket_regions.end()) return it->second;
    }
    protocol::WireRequest head;
    head.method = "HEAD";
    head.path = "/" + sigv4::uri_encode(bucket);
    head.bucket = bucket;
    Exchange ex;
    try {
      // Goes through send() and not run(), so the lookup is neither retried nor parsed for errors.
      ex = send(head, creds, impl_.signing_region, {});
    } catch (const TransportError&) {
      // Nothing is remembered here, so the next call asks again.
      return impl_.signing_region;  // the operation itself reports the failure
    }
    for (const auto& [k, v] : ex.headers) {
      if (lower(k) == "x-amz-bucket-region" && valid_region(v)) {
        remember_bucket(bucket, v);
        return v;
      }
    }
    return impl_.signing_region;
  }

  // Signs and sends one attempt. An HTTP error status comes back as an Exchange for run() to
  // judge; transport failures are thrown as TransportError.
  Exchange send(const protocol::WireRequest& wire, const Credentials& creds, const std::string& region,
                const std::string& body_file) const {
    std::string host = impl_.host;
    std::string path = wire.path;
    bool s3 = impl_.service == "s3";
    // Under an endpoint override the host stays as given and the bucket stays in the path.
    if (s3 && !impl_.overridden) {
      host = region == "us-east-1" && impl_.region.empty() ? "s3.amazonaws.com" : "s3." + region + ".amazonaws.com";
      if (!wire.bucket.empty() && virtual_host_bucket(wire.bucket)) {
        std::string prefix = "/" + sigv4::uri_encode(wire.bucket);
        // "/my-bucket/dir/k" becomes "/dir/k" on host "my-bucket.s3...", and a bare "/my-bucket"
        // becomes "/".
        if (path.rfind(prefix, 0) == 0) {
          path = path.substr(prefix.size());
          if (path.empty()) path = "/";
          host = wire.bucket + "." + host;
        }
      }
    }
    // Must happen before signing, since the signature covers the path.
    path = impl_.base_path + path;
    // Read at each send, so a retry after a long pause is signed with the current time.
    std::string amz_date = sigv4::amz_date(hooks::time());
    std::string payload_hash = sigv4::sha256_hex(wire.body);

    sigv4::Request sr;
    sr.method = wire.method;
    sr.path = path;
    sr.query = wire.query;
    sr.payload_hash = payload_hash;
    // Must stay first: the loop that copies headers into the HTTP request starts at index 1 to
    // leave Host out, as the URL already gives it.
    sr.headers.emplace_back("Host", host);
    sr.headers.emplace_back("X-Amz-Date", amz_date);
    if (!creds.token.empty()) sr.headers.emplace_back("X-Amz-Security-Token", creds.token);
    if (s3) sr.headers.emplace_back("X-Amz-Content-SHA256", payload_hash);
    for (const auto& h : wire.headers) sr.headers.push_back(h);
    auto sig = sigv4::sign(sr, {creds.access_key, creds.secret_key}, region, impl_.model->signing_name,
                           amz_date, s3);

    http::Request req;
    req.method = wire.method;
    std::string query;
    for (const auto& [k, v] : wire.query) {
      query += query.empty() ? "?" : "&";
      // Uses the signing code's own encoder, because another might escape characters differently
      // from what was signed.
      query += sigv4::uri_encode(k) + "=" + sigv4::uri_encode(v);
    }
    req.url = impl_.scheme + "://" + host + path + query;
    for (std::size_t i = 1; i < sr.headers.size(); ++i) req.headers.push_back(sr.headers[i]);
    req.headers.emplace_back("Authorization", sig.authorization);
    if (!wire.body.empty() || wire.method == "PUT" || wire.method == "POST") req.body = wire.body;
    req.body_file = body_file;
    req.connect_timeout = impl_.options.connect_timeout;
    req.timeout = impl_.options.read_timeout;
    req.ca_bundle = impl_.ca_bundle;
    // Error texts show this form, without the query string.
    std::string where = impl_.scheme + "://" + host + path;
    try {
      http::Response r = http::request(req);
      Exchange ex;
      ex.status = r.status_code;
      ex.reason = r.reason;
      ex.headers = std::move(r.headers);
      ex.body = std::move(r.body);
      return ex;
    } catch (const http::ConnectionError& e) {
      switch (e.kind()) {
        case http::ConnectionError::Kind::NotReachable:
          throw TransportError(TransportError::Kind::NotReachable,
                               "Could not connect to the endpoint URL: \"" + where + "\"");
        case http::ConnectionError::Kind::ConnectionLost:
          throw TransportError(TransportError::Kind::ConnectionLost,
                               "Connection was closed before we received a valid response from endpoint URL: \"" +
                                   where + "\".");
        case http::ConnectionError::Kind::TimedOut:
          throw TransportError(TransportError::Kind::TimedOut, "Read timeout on endpoint URL: \"" + where + "\"");
      }
      throw;
    } catch (const http::TlsError& e) {
      throw TransportError(TransportError::Kind::Other,
                           "SSL validation failed for " + where + " " + e.what());
    } catch (const http::HttpError& e) {
      throw TransportError(TransportError::Kind::Other, e.what());
    }
  }

  const Client::Impl& impl_;
  const Operation& op_;
  ordered_json params_;
};

}  // namespace

// Looks up the two settings separately, the environment before the profile, and keeps the source's
// name with the text so that an error can say where the value came from. What is set nowhere stays
// empty for make_client to fill.
RetrySettings read_retry_settings(const ProfileSection& profile, const std::string& profile_name) {
  auto setting = [&](const char* var, const char* key) -> std::optional<std::pair<std::string, std::string>> {
    if (auto v = env(var)) return std::make_pair(*v, std::string(var));
    if (auto it = profile.find(key); it != profile.end()) {
      return std::make_pair(it->second, std::string(key) + " of profile " + profile_name);
    }
    return std::nullopt;
  };
  RetrySettings out;
  if (auto s = setting("AWS_MAX_ATTEMPTS", "max_attempts")) {
    const auto& [text, where] = *s;
    const char* e = text.data() + text.size();
    int n = 0;
    auto [end, ec] = std::from_chars(text.data(), e, n);
    // Both tests are needed: "99999999999" sets an error code because it overflows, while "3x"
    // parses as 3 and is caught by the text left over.
    if (ec != std::errc() || end != e) invalid(text, where, kAttemptsExpected);
    out.max_attempts = checked_attempts(n, where);
  }
  if (auto s = setting("AWS_RETRY_MODE", "retry_mode")) {
    // Called for its check alone, so a bad mode fails here; make_client looks the rules up again.
    retry_rules(s->first, s->second);
    out.mode = s->first;
  }
  return out;
}

// Zero clears the default. The old value is returned so that a caller can put it back.
int set_default_max_attempts(int attempts) {
  if (attempts < 0) throw ConfigError("Invalid default attempts " + std::to_string(attempts));
  return g_default_attempts.exchange(attempts);
}

Client make_client(const std::string& service, const ClientOptions& options, const std::string& session_region,
                   const RetrySettings& session_retry, std::shared_ptr<CredentialProvider> provider) {
  auto impl = std::make_shared<Client::Impl>();
  impl->model = &service_model(service);
  impl->service = service;
  impl->options = options;
  // The first one present wins: the client's options, the session's setting, then standard. The
  // attempts below follow the same order, with the program's default before the mode's own.
  impl->retry = &retry_rules(options.retry_mode.value_or(session_retry.mode.value_or("standard")), "retry_mode");
  if (options.max_attempts) {
    impl->max_attempts = checked_attempts(*options.max_attempts, "max_attempts");
  } else if (session_retry.max_attempts) {
    impl->max_attempts = *session_retry.max_attempts;
  } else {
    int program = g_default_attempts.load();
    impl->max_attempts = program > 0 ? program : impl->retry->default_attempts;
  }
  impl->provider = std::move(provider);
  impl->ca_bundle = options.ca_bundle.empty() ? env("AWS_CA_BUNDLE").value_or("") : options.ca_bundle;
  std::string region = options.region_name && !options.region_name->empty() ? *options.region_name : session_region;
  if (!region.empty() && !valid_region(region)) {
    throw ConfigError("Provided region_name '" + region + "' doesn't match a supported format.");
  }
  // May be empty, and run() and send() test for that to look up bucket regions and pick the global
  // S3 host. signing_region gets a value in either case.
  impl->region = region;

  std::optional<std::string> override_url = options.endpoint_url;
  auto ignore = env("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS");
  // The ignore switch covers the environment variables alone; an endpoint from the options still
  // counts. The variable for one service goes before the general one.
  if (!override_url && !(ignore && lower(*ignore) == "true")) {
    std::string var = "AWS_ENDPOINT_URL_" + upper_id(impl->model->service_id);
    override_url = env(var.c_str());
    if (!override_url) override_url = env("AWS_ENDPOINT_URL");
  }
  const std::string& prefix = impl->model->endpoint_prefix;
  bool global = service == "iam" || ((service == "sts" || service == "s3") && region.empty());
  // Comes before the override is used, so an ec2 client with its own endpoint still needs a
  // region, which goes into the signature.
  if (!global && region.empty()) throw NoRegionError();
  impl->signing_region = service == "iam" || region.empty() ? "us-east-1" : region;
  if (override_url) {
    impl->overridden = true;
    parse_endpoint(*override_url, *impl);
  } else if (service == "iam") {
    parse_endpoint("https://iam.amazonaws.com", *impl);
  } else if (global) {
    parse_endpoint("https://" + impl->model->global_endpoint, *impl);
  } else {
    parse_endpoint("https://" + prefix + "." + region + ".amazonaws.com", *impl);
  }
  return Client(std::move(impl));
}

ordered_json Client::call(std::string_view operation, const ordered_json& params) const {
  return Caller(*impl_, operation, params).run();
}

const std::string& Client::service() const { return impl_->service; }
const std::string& Client::region() const { return impl_->region; }
const std::string& Client::endpoint_url() const { return impl_->endpoint; }

// Reads the whole file into memory, since the body is passed as a parameter and hashed in one
// piece.
void Client::upload_file(const std::string& filename, const std::string& bucket, const std::string& key) const {
  std::ifstream in(filename, std::ios::binary);
  if (!in) throw AwsError("Cannot read " + filename);
  std::ostringstream ss;
  ss << in.rdbuf();
  call("PutObject", {{"Bucket", bucket}, {"Key", key}, {"Body", ss.str()}});
}

void Client::download_file(const std::string& bucket, const std::string& key, const std::string& filename) const {
  // Into a file beside the target, renamed over it once whole: a failed transfer leaves the
  // target as it was.
  std::string tmp = filename + ".part-" + uuid4().substr(0, 8);
  // Whatever fails, the partial file is removed and the exception goes on unchanged.
  try {
    Caller(*impl_, "GetObject", {{"Bucket", bucket}, {"Key", key}}).run(tmp);
  } catch (...) {
    std::remove(tmp.c_str());
    throw;
  }
  // The temporary name is in the target's directory, so the rename stays on one file system and,
  // on POSIX, replaces the target in one step.
  if (std::rename(tmp.c_str(), filename.c_str()) != 0) {
    std::remove(tmp.c_str());
    throw AwsError("Cannot write " + filename);
  }
}

std::string Client::get_object_bytes(const std::string& bucket, const std::string& key) const {
  auto answer = call("GetObject", {{"Bucket", bucket}, {"Key", key}});
  return answer.value("Body", "");
}

}  // namespace platform::aws
