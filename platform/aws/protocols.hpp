#pragma once
// The four AWS wire protocols that the served services speak, driven by the service model:
// ec2 and query (form bodies, XML answers), json (JSON both ways, X-Amz-Target) and rest-xml
// (members in the path, query and headers, the body as payload, XML answers).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aws/model.hpp"

namespace platform::aws::protocol {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct WireRequest {
  std::string method;
  std::string path = "/";  // percent-encoded, as sent
  Pairs query;             // decoded entries
  Pairs headers;           // Content-Type, X-Amz-Target, members carried in headers
  std::string body;
  std::string bucket;      // rest-xml: the bucket named in the path ("" when none)
};

// Checks params against the operation's input shape: required members, unknown members,
// types and minimum lengths. Throws ParamValidationError listing every problem found.
void validate(const ServiceModel& model, const Operation& op, const nlohmann::ordered_json& params);

// The request for a validated set of parameters.
WireRequest serialize(const ServiceModel& model, const Operation& op,
                      const nlohmann::ordered_json& params);

// The SDK-shaped answer of a successful exchange (without ResponseMetadata). Throws
// ResponseParserError when the body does not follow the protocol.
nlohmann::ordered_json parse_success(const ServiceModel& model, const Operation& op, int status,
                                     const Pairs& headers, const std::string& body);

struct ErrorInfo {
  std::string code;
  std::string message;
  std::string request_id;
  nlohmann::ordered_json error = nlohmann::ordered_json::object();  // {"Code", "Message", ...}
};

// What an error answer says. An answer that cannot be read gives the HTTP status as code and the
// reason phrase as message, as the SDKs do.
ErrorInfo parse_error(const ServiceModel& model, int status, const std::string& reason,
                      const Pairs& headers, const std::string& body);

// The request id of an answer ("" when it carries none).
std::string request_id(const ServiceModel& model, const Pairs& headers, const std::string& body);

// Base64 (standard alphabet, padded).
std::string base64_encode(std::string_view data);
std::string base64_decode(std::string_view text);  // throws std::invalid_argument
// "YYYY-MM-DDTHH:MM:SS[.mmm]Z" for seconds since the epoch.
std::string iso8601(double epoch_seconds);

}  // namespace platform::aws::protocol
