#pragma once
// Shared between the parts of the AWS layer; not for its users.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/aws/aws.hpp"
#include "platform/aws/model.hpp"

namespace platform::aws {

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
  std::string ca_bundle;
  std::shared_ptr<CredentialProvider> provider;

  mutable std::mutex bucket_mu;
  mutable std::map<std::string, std::string> bucket_regions;
};

// A client over any credential source (the role provider builds its STS client this way).
Client make_client(const std::string& service, const ClientOptions& options,
                   const std::string& session_region, std::shared_ptr<CredentialProvider> provider);

}  // namespace platform::aws
