/*
 * Sends reads to the metadata endpoint, asking for a session token before the first one. The
 * outcome is kept in the object and steers later reads: a token goes out as a header, an empty one
 * leaves the header off, and a stored refusal is returned instead of a read.
 */
#include "platform/aws/metadata.hpp"

namespace platform::aws {

InstanceMetadata::InstanceMetadata(InstanceMetadataOptions options) : options_(std::move(options)) {
  if (options_.endpoint.empty() || options_.endpoint.back() != '/') options_.endpoint += '/';
}

http::Request InstanceMetadata::make(const std::string& method, const std::string& path) const {
  http::Request r;
  r.method = method;
  // The endpoint ends in a slash, so one leading slash is dropped: /latest/x and latest/x give the
  // same URL.
  r.url = options_.endpoint + (path.rfind('/', 0) == 0 ? path.substr(1) : path);
  r.connect_timeout = options_.connect_timeout;
  r.timeout = options_.timeout;
  return r;
}

http::Response InstanceMetadata::get(const std::string& path) {
  if (!token_asked_) {
    // Set before sending, so a timeout does not cost another token request on the next call; the
    // not-reachable branch clears it again.
    token_asked_ = true;
    auto r = make("PUT", "latest/api/token");
    r.headers.emplace_back("x-aws-ec2-metadata-token-ttl-seconds", "21600");
    try {
      auto resp = http::request(r);
      if (resp.status_code == 200) {
        token_ = resp.body;
      } else if (resp.status_code == 403 || resp.status_code == 404 || resp.status_code == 405) {
        token_ = "";  // a service without session tokens
      } else {
        token_refusal_ = std::move(resp);
      }
    } catch (const http::ConnectionError& e) {
      if (e.kind() == http::ConnectionError::Kind::NotReachable) {
        token_asked_ = false;
        throw;
      }
      token_ = "";  // timed out or cut: the older form may still answer
    }
  }
  if (token_refusal_) return *token_refusal_;
  auto r = make("GET", path);
  if (token_ && !token_->empty()) r.headers.emplace_back("x-aws-ec2-metadata-token", *token_);
  return http::request(r);
}

}  // namespace platform::aws
