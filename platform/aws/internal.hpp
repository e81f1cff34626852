#pragma once
// Shared between the parts of the AWS layer; not for its users.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/aws/aws.hpp"
#include "platform/aws/model.hpp"

namespace platform::aws {

// What a retry mode retries and how long it pauses (client.cpp holds one per mode).
struct RetryRules;

// A session's retry settings: AWS_MAX_ATTEMPTS / AWS_RETRY_MODE, else the profile's max_attempts /
// retry_mode; unset where neither names one.
struct RetrySettings {
  std::optional<int> max_attempts;
  std::optional<std::string> mode;
};

// Reads them for the session's profile; throws ConfigError for a value that is not valid.
RetrySettings read_retry_settings(const ProfileSection& profile, const std::string& profile_name);

struct Client::Impl {
  const ServiceModel* model = nullptr;
  std::string service;
  std::string region;          // "" for a global client without a region
  std::string signing_region;  // the region the requests are signed for
  std::string scheme;          // "https" or "http"
  std::string host;            // host[:port]
  std::string base_path;       // path of an override endpoint ("" or "/x")
  std::string endpoint;        // scheme://host[:port][base_path]
  bool overridden = false;     // the endpoint came from an override
  ClientOptions options;
  const RetryRules* retry = nullptr;
  int max_attempts = 3;        // attempts in all
  std::string ca_bundle;
  std::shared_ptr<CredentialProvider> provider;

  mutable std::mutex bucket_mu;
  mutable std::map<std::string, std::string> bucket_regions;
};

// A client over any credential source (the role provider builds its STS client this way).
// Retry mode and attempts: the options', else the session's, else the program's default attempts
// (set_default_max_attempts) and the mode's own.
Client make_client(const std::string& service, const ClientOptions& options, const std::string& session_region,
                   const RetrySettings& session_retry, std::shared_ptr<CredentialProvider> provider);

}  // namespace platform::aws
