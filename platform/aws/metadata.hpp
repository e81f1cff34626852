#pragma once
// Reads from the EC2 instance-metadata service, as the credential chain and the tools need it.
//
// A session token is asked for first (PUT latest/api/token, 6 hours); every read then carries it.
// Reads go without a token only when the service refuses the token request as unsupported
// (403, 404, 405) or that request times out or is cut; a service that cannot be reached at all is
// an error. Short time-outs, so that a host outside EC2 finds out quickly.
//
//   platform::aws::InstanceMetadata imds({.endpoint = "http://169.254.169.254"});
//   auto r = imds.get("latest/dynamic/instance-identity/document");
//   if (r.status_code == 200) use(r.json());
#include <optional>
#include <string>

#include "platform/http/http.hpp"

namespace platform::aws {

struct InstanceMetadataOptions {
  std::string endpoint = "http://169.254.169.254";  // http://host[:port][/base]
  double connect_timeout = 2;                       // seconds
  double timeout = 5;                               // seconds for each whole exchange
};

// One object per use; not shared between threads.
class InstanceMetadata {
 public:
  explicit InstanceMetadata(InstanceMetadataOptions options = {});

  // The answer of GET `path` (relative to the endpoint), whatever its status. When the token
  // request was refused with another status than the three above, that refusal is the answer
  // and no GET is sent. Throws http::ConnectionError (not reachable; or the read itself failed)
  // and http::HttpError as http::request does.
  http::Response get(const std::string& path);

  // Whether the reads carry a session token (known after the first get()).
  bool has_token() const { return token_.has_value() && !token_->empty(); }

 private:
  http::Request make(const std::string& method, const std::string& path) const;

  InstanceMetadataOptions options_;
  bool token_asked_ = false;
  std::optional<std::string> token_;                 // "" when the reads go without one
  std::optional<http::Response> token_refusal_;
};

}  // namespace platform::aws
