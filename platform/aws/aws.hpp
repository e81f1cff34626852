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
// Retries: at most max_attempts (3) attempts; between them a pause of
// random_uniform() * min(2^(attempt-1), 20) seconds through platform::hooks::sleep, on
// throttling codes, on transient codes, on HTTP 500/502/503/504 and on connection failures.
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
  int max_attempts = 3;
  double connect_timeout = 60;  // seconds
  double read_timeout = 60;     // seconds for the whole exchange
  std::string ca_bundle = "";   // "" for AWS_CA_BUNDLE or the default trust store
};

struct WaiterConfig {
  std::optional<double> Delay = std::nullopt;      // seconds between attempts (the published delay)
  std::optional<int> MaxAttempts = std::nullopt;   // the published number of attempts
};

class Session;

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
                            std::shared_ptr<CredentialProvider>);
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
  // Reads the config files; throws ProfileNotFound for a named profile they do not hold.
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

// The process-wide default session: replaced by every setup_default_session; objects built from
// an earlier one keep what they built.
Session setup_default_session(SessionOptions options = {});
Session default_session();

// STS AssumeRole through a session: the temporary credentials as explicit session options.
SessionOptions assume_role(const Session& session, const std::string& role_arn,
                           const std::string& role_session_name,
                           const std::string& region = "");

}  // namespace platform::aws
