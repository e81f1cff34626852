#pragma once
// The service models compiled into the library, read once per process into shapes and
// operations that the serializers and parsers walk.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::aws {

struct Shape;

struct MemberRef {
  std::string name;           // the member's name in the SDK shape
  const Shape* shape = nullptr;
  std::string location;       // "", "uri", "querystring", "header", "headers", "statusCode"
  std::string location_name;  // wire name
  std::string query_name;     // EC2 query name
  bool flattened = false;
  bool idempotency_token = false;
  bool streaming = false;
  bool xml_attribute = false;
  std::string xml_namespace;  // uri of a payload's namespace
};

struct Shape {
  std::string name;
  std::string type;  // structure list map string integer long boolean timestamp blob double float
  std::vector<MemberRef> members;  // in model order
  std::unordered_map<std::string, std::size_t> member_index;
  std::vector<std::string> required;
  MemberRef member, key, value;  // list member; map key and value
  bool flattened = false;
  bool streaming = false;
  std::string location_name;
  std::string payload;  // the member carried as the HTTP body (rest protocols)
  std::string timestamp_format;
  std::optional<long long> min;
  std::optional<long long> max;

  const MemberRef* find(std::string_view member_name) const;
};

struct Operation {
  std::string name;
  std::string http_method = "POST";
  std::string request_uri = "/";
  const Shape* input = nullptr;
  const Shape* output = nullptr;
  std::string result_wrapper;
};

struct ServiceModel {
  std::string service;          // "ec2", "iam", "sts", "ssm", "s3"
  std::string protocol;         // "ec2", "query", "json", "rest-xml"
  std::string api_version;
  std::string endpoint_prefix;
  std::string signing_name;
  std::string service_id;       // "EC2", "S3", ...
  std::string global_endpoint;  // "iam.amazonaws.com", ... or ""
  std::string target_prefix;    // json protocol
  std::string json_version;     // json protocol
  std::string xml_namespace;
  std::unordered_map<std::string, Shape> shapes;
  std::unordered_map<std::string, Operation> operations;
  nlohmann::json waiters;  // name -> waiter description, as published

  // Throws ConfigError for an operation the model does not hold.
  const Operation& operation(std::string_view name) const;
};

// The model of a service compiled into the library; throws ConfigError for an unknown service.
// Loaded once per process; safe from any thread.
const ServiceModel& service_model(std::string_view service);

}  // namespace platform::aws
