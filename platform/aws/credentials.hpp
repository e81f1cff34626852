#pragma once
// Credentials and the shared configuration files.
//
// Where credentials come from, first found (as the SDKs resolve them):
//   1. the environment (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN), unless the
//      session was given a profile by name;
//   2. the profile's role_arn, assumed through STS with the credentials of its source_profile
//      (or of its credential_source: Environment, Ec2InstanceMetadata);
//   3. the profile in the shared credentials file (AWS_SHARED_CREDENTIALS_FILE, ~/.aws/credentials);
//   4. the profile in the config file (AWS_CONFIG_FILE, ~/.aws/config);
//   5. the instance metadata service (session token first, then the older form; one try with a
//      1 s time-out; AWS_EC2_METADATA_SERVICE_ENDPOINT, AWS_EC2_METADATA_DISABLED=true).
// Credentials that expire (assumed roles, instance metadata) are fetched again in good time.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform::aws {

struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::string token;               // empty for long-term keys
  std::optional<double> expiry;    // seconds since the epoch, for temporary credentials
  std::string method;              // "env", "shared-credentials-file", "config-file",
                                   // "assume-role", "iam-role", "explicit"
};

using ProfileSection = std::map<std::string, std::string>;

// The profiles of the config and credentials files, read once when a session is made.
struct ConfigFiles {
  std::map<std::string, ProfileSection> config;       // "[profile x]" and "[default]"
  std::map<std::string, ProfileSection> credentials;  // "[x]"

  static ConfigFiles load();
  bool has_profile(const std::string& name) const;
  // The profile's settings, the credentials file's over the config file's.
  ProfileSection merged(const std::string& name) const;
};

// Parses INI text as the config files use it ("#" and ";" comments, "key = value", nested
// sub-sections kept as "parent.key"). Throws ConfigError for a line outside any section.
std::map<std::string, ProfileSection> parse_ini(const std::string& text, const std::string& origin);

// A source of credentials, shared by every client of a session; safe from any thread.
class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
  // Throws NoCredentialsError when there are none, CredentialRetrievalError when a source
  // failed to give them.
  virtual Credentials get() = 0;
};

// Credentials fetched by a function and fetched again when they come within 10 minutes of
// their expiry (through platform::hooks::time()).
class RefreshingProvider : public CredentialProvider {
 public:
  explicit RefreshingProvider(std::function<Credentials()> fetch) : fetch_(std::move(fetch)) {}
  Credentials get() override;

 private:
  std::function<Credentials()> fetch_;
  std::mutex mu_;
  std::optional<Credentials> cached_;
};

class StaticProvider : public CredentialProvider {
 public:
  explicit StaticProvider(Credentials c) : c_(std::move(c)) {}
  Credentials get() override { return c_; }

 private:
  Credentials c_;
};

// Reads credentials from the instance metadata service; nullopt when it has none or is not
// there. endpoint: "" for AWS_EC2_METADATA_SERVICE_ENDPOINT or the standard address.
std::optional<Credentials> fetch_instance_metadata_credentials(const std::string& endpoint = "");

// Settings read from the environment: a set, non-empty variable, or nullopt.
std::optional<std::string> env(const char* name);

}  // namespace platform::aws
