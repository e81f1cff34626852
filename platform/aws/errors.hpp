#pragma once
// Error kinds of the AWS layer. Callers branch on them, so each failure has its own type:
// an error answer of a service is a ClientError; everything else (parameters refused before
// sending, no credentials, an unknown profile, no region, a transport failure, an answer that
// cannot be read, a waiter that gave up) is another type, none of them a ClientError.
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace platform::aws {

// Base of every error raised by this layer.
class AwsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The service answered with an error.
// what(): "An error occurred (CODE) when calling the OPERATION operation: MESSAGE"
class ClientError : public AwsError {
 public:
  ClientError(std::string code, std::string message, std::string operation, int http_status,
              nlohmann::ordered_json response = nlohmann::ordered_json::object());
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::string& operation() const { return operation_; }
  int http_status() const { return http_status_; }
  // {"Error": {"Code", "Message", ...}, "ResponseMetadata": {...}} as the SDKs hand it out.
  const nlohmann::ordered_json& response() const { return response_; }

 private:
  std::string code_, message_, operation_;
  int http_status_;
  nlohmann::ordered_json response_;
};

// Parameters refused by the service model before anything was sent.
// what(): "Parameter validation failed:\n" + one line per problem.
class ParamValidationError : public AwsError {
 public:
  using AwsError::AwsError;
};

// No credentials were found anywhere in the chain. what(): "Unable to locate credentials"
class NoCredentialsError : public AwsError {
 public:
  NoCredentialsError() : AwsError("Unable to locate credentials") {}
};

// A credential source was found but could not give credentials (for example a broken
// role_arn profile, or a metadata answer that is not usable).
class CredentialRetrievalError : public AwsError {
 public:
  using AwsError::AwsError;
};

// A named profile that neither the config nor the credentials file holds.
// what(): "The config profile (NAME) could not be found"
class ProfileNotFound : public AwsError {
 public:
  explicit ProfileNotFound(const std::string& profile)
      : AwsError("The config profile (" + profile + ") could not be found"), profile_(profile) {}
  const std::string& profile() const { return profile_; }

 private:
  std::string profile_;
};

// A regional service (EC2, SSM) was asked for without a region. what(): "You must specify a region."
class NoRegionError : public AwsError {
 public:
  NoRegionError() : AwsError("You must specify a region.") {}
};

// Broken configuration: a config file that cannot be parsed, a bad endpoint URL, an unknown
// service, operation or waiter name.
class ConfigError : public AwsError {
 public:
  using AwsError::AwsError;
};

// The request could not be carried: the endpoint was not reachable, the connection was lost,
// or it timed out. Retried by the client before it reaches the caller.
class TransportError : public AwsError {
 public:
  enum class Kind { NotReachable, ConnectionLost, TimedOut, Other };
  TransportError(Kind kind, const std::string& message) : AwsError(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// An answer that does not follow the protocol (malformed XML or JSON).
class ResponseParserError : public AwsError {
 public:
  using AwsError::AwsError;
};

// A waiter reached a failure state, hit an unexpected error or ran out of attempts.
// what(): "Waiter NAME failed: REASON"
class WaiterError : public AwsError {
 public:
  WaiterError(const std::string& name, const std::string& reason,
              nlohmann::ordered_json last_response)
      : AwsError("Waiter " + name + " failed: " + reason),
        name_(name),
        reason_(reason),
        last_response_(std::move(last_response)) {}
  const std::string& name() const { return name_; }
  const std::string& reason() const { return reason_; }
  const nlohmann::ordered_json& last_response() const { return last_response_; }

 private:
  std::string name_, reason_;
  nlohmann::ordered_json last_response_;
};

}  // namespace platform::aws
