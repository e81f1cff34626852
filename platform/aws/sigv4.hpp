#pragma once
// AWS Signature Version 4: canonical request, string to sign, signature and the Authorization
// header, over OpenSSL's SHA-256 and HMAC.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::aws::sigv4 {

// What is signed of one request.
struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the path as sent on the wire (already percent-encoded), "/" at least
  // Query entries, decoded (they are encoded here); any order.
  std::vector<std::pair<std::string, std::string>> query;
  // Headers to sign (Host included), any order and letter case; values are trimmed and inner
  // blank runs folded as SigV4 asks.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_hash;  // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
};

struct Key {
  std::string access_key;
  std::string secret_key;
};

struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;      // lower-case hex
  std::string signed_headers;  // "host;x-amz-date"
  std::string authorization;  // the Authorization header value
};

// amz_date: "YYYYMMDDTHHMMSSZ". s3_path: S3 signs the path as sent; other services sign the
// normalised path encoded once more.
Signature sign(const Request& request, const Key& key, std::string_view region,
               std::string_view service, std::string_view amz_date, bool s3_path = false);

// Lower-case hex SHA-256 of data.
std::string sha256_hex(std::string_view data);
// Raw HMAC-SHA256.
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string hex(std::string_view bytes);
// RFC 3986 encoding: A-Z a-z 0-9 - _ . ~ kept (and '/' when keep_slash), the rest %XX upper case.
std::string uri_encode(std::string_view text, bool keep_slash = false);
// "YYYYMMDDTHHMMSSZ" for seconds since the epoch (UTC).
std::string amz_date(double epoch_seconds);

}  // namespace platform::aws::sigv4
