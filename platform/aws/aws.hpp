#pragma once
// The AWS layer: sessions, clients for EC2, IAM, STS, SSM and S3 that take and return
// SDK-shaped JSON, waiters, the EC2 instance resource and S3 transfers.
//
//   auto session = platform::aws::Session({.profile_name = "dev", .region_name = "us-east-1"});
//   auto ec2 = session.client("ec2");
//   auto answer = ec2.call("DescribeSubnets",
//       {{"Filters", {{{"Name", "vpc-id"}, {"Values", {"vpc-1"}}}}}});
//   for (auto& s : answer["Subnets"]) use(s["SubnetId"]);
//
// Answers carry the members the service model names, in model order, plus "ResponseMetadata"
// {"RequestId", "HTTPStatusCode", "HTTPHeaders" (lower-case names), "RetryAttempts"}.
// Timestamps are ISO 8601 text; blobs are raw bytes in a string.
//
// Endpoints: "https://SERVICE.REGION.amazonaws.com"; IAM always, and STS and S3 without a region,
// on the global endpoint signed for us-east-1; EC2 or SSM without a region is NoRegionError.
// An endpoint override (ClientOptions::endpoint_url, else AWS_ENDPOINT_URL_<SERVICE>, else
// AWS_ENDPOINT_URL; AWS_IGNORE_CONFIGURED_ENDPOINT_URLS=true ignores the variables) replaces the
// address, and S3 then uses path-style addresses.
//
// Retries, by the SDKs' retry modes; pauses go through platform::hooks::sleep:
//   "standard" (the default): 3 attempts; a pause of random_uniform() * min(2^(attempt-1), 20)
//     seconds; on throttling codes, on transient codes, on HTTP 500/502/503/504 and on connection
//     failures.
//   "legacy": 5 attempts; a pause of random_uniform() * 2^(attempt-1) seconds, no cap; on the
//     older SDKs' shorter list of codes, on HTTP 429/500/502/503/504/509 and on connection failures.
//   "adaptive": retried as "standard"; the client-side rate limiting that the SDKs add in this
//     mode is not done here.
// Mode and attempts (in all: 1 is no retry) come from ClientOptions, else AWS_RETRY_MODE and
// AWS_MAX_ATTEMPTS, else the profile's retry_mode and max_attempts (as the SDKs read them, the
// environment over the profile), else set_default_max_attempts and the mode's own number. An
// invalid value is a ConfigError when the session or client is made, before any request.
// Members that the model marks as idempotency tokens (RunInstances and CreateNetworkInterface
// "ClientToken") are filled with a fresh UUID when not given, and the same value is sent on
// every attempt.
//
// Clients are cheap handles on shared state: copy them freely and use one from many threads.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/aws/credentials.hpp"
#include "platform/aws/errors.hpp"

namespace platform::aws {

struct SessionOptions {
  std::optional<std::string> profile_name = std::nullopt;  // a named profile; must exist (ProfileNotFound)
  std::optional<std::string> region_name = std::nullopt;
  // Explicit credentials (what AssumeRole returns); they win over every other source.
  std::optional<std::string> aws_access_key_id = std::nullopt;
  std::optional<std::string> aws_secret_access_key = std::nullopt;
  std::optional<std::string> aws_session_token = std::nullopt;
};

struct ClientOptions {
  std::optional<std::string> region_name = std::nullopt;   // empty text counts as not given
  std::optional<std::string> endpoint_url = std::nullopt;  // "http(s)://host[:port]"
  std::optional<int> max_attempts = std::nullopt;       // attempts in all, at least 1
  std::optional<std::string> retry_mode = std::nullopt;  // "legacy", "standard" or "adaptive"
  double connect_timeout = 60;  // seconds
  double read_timeout = 60;     // seconds for the whole exchange
  std::string ca_bundle = "";   // "" for AWS_CA_BUNDLE or the default trust store
};

struct WaiterConfig {
  std::optional<double> Delay = std::nullopt;      // seconds between attempts (the published delay)
  std::optional<int> MaxAttempts = std::nullopt;   // the published number of attempts
};

class Session;
struct RetrySettings;

class Client {
 public:
  // One operation. Throws ParamValidationError, NoCredentialsError, CredentialRetrievalError,
  // TransportError, ResponseParserError or ClientError.
  nlohmann::ordered_json call(std::string_view operation,
                              const nlohmann::ordered_json& params = nlohmann::ordered_json::object()) const;

  // Polls the operation of a waiter ("instance_running" or "InstanceRunning") until a success
  // state; throws WaiterError on a failure state, an unexpected error or too many attempts.
  void wait(std::string_view waiter, const nlohmann::ordered_json& params,
            const WaiterConfig& config = {}) const;

  // S3: a whole file up, an object down to a file (written whole or not at all) or into memory.
  void upload_file(const std::string& filename, const std::string& bucket, const std::string& key) const;
  void download_file(const std::string& bucket, const std::string& key, const std::string& filename) const;
  std::string get_object_bytes(const std::string& bucket, const std::string& key) const;

  const std::string& service() const;
  // The client's region ("" for a global client without one).
  const std::string& region() const;
  // The endpoint requests go to, for instance "https://ec2.eu-west-1.amazonaws.com".
  const std::string& endpoint_url() const;

  struct Impl;

 private:
  friend Client make_client(const std::string&, const ClientOptions&, const std::string&,
                            const RetrySettings&, std::shared_ptr<CredentialProvider>);
  explicit Client(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// An EC2 instance, read and driven through an EC2 client.
class Instance {
 public:
  Instance(Client client, std::string instance_id);
  const std::string& id() const { return id_; }
  // The instance's description as DescribeInstances gives it, fetched afresh.
  nlohmann::ordered_json describe() const;
  // {"Code": 16, "Name": "running"}, fetched afresh.
  nlohmann::ordered_json state() const;
  // StartInstances / StopInstances for this instance alone; the SDK's answer.
  nlohmann::ordered_json start() const;
  nlohmann::ordered_json stop() const;
  // The instance_running / instance_stopped waiters for this instance.
  void wait_until_running() const;
  void wait_until_stopped() const;
  const Client& client() const { return client_; }

 private:
  Client client_;
  std::string id_;
};

// The EC2 resource interface: instance handles on one client.
class Ec2Resource {
 public:
  explicit Ec2Resource(Client client) : client_(std::move(client)) {}
  Instance instance(const std::string& instance_id) const { return Instance(client_, instance_id); }
  const Client& meta_client() const { return client_; }

 private:
  Client client_;
};

class Session {
 public:
  // Reads the config files and the retry settings; throws ProfileNotFound for a named profile
  // they do not hold, ConfigError for a retry setting that is not valid.
  explicit Session(SessionOptions options = {});

  // "default" when no profile was named.
  const std::string& profile_name() const;
  // Region: the option, AWS_REGION, AWS_DEFAULT_REGION, then the profile's "region" ("" if none).
  const std::string& region_name() const;
  // The profile's settings (config and credentials files merged).
  ProfileSection profile_config() const;
  // Resolves the credential chain (once; expiring credentials are renewed).
  Credentials get_credentials() const;

  // Throws NoRegionError for EC2 or SSM without a region, ConfigError for an unknown service,
  // a malformed region or endpoint.
  Client client(const std::string& service, const ClientOptions& options = {}) const;
  Ec2Resource resource_ec2(const ClientOptions& options = {}) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A program's own number of attempts for clients whose options, environment and profile name
// none (0, the start: the retry mode's number). Returns the previous one; ConfigError below 0.
int set_default_max_attempts(int attempts);

// The process-wide default session: replaced by every setup_default_session; objects built from
// an earlier one keep what they built.
Session setup_default_session(SessionOptions options = {});
Session default_session();

// STS AssumeRole through a session: the temporary credentials as explicit session options.
SessionOptions assume_role(const Session& session, const std::string& role_arn,
                           const std::string& role_session_name,
                           const std::string& region = "");

}  // namespace platform::aws
