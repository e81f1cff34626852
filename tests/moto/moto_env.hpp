#pragma once
// Test helper for the "moto" ctest fixture: where moto and the signature gate listen, a reset of
// moto's state, the gate's counters, and an environment that points the AWS layer at the gate
// with fixed test credentials (and never at a real AWS address or the instance metadata service).
//
//   vtk_moto::Environment env;              // in a test or fixture; restores the old variables
//   vtk_moto::reset();                      // empty moto
//   ... platform::aws calls ...
//   EXPECT_EQ(vtk_moto::gate_stats().failed, 0);
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http/http.hpp"

namespace vtk_moto {

// The keys the gate knows; the second pair serves tests that need two identities.
inline constexpr const char* kAccessKey = "AKIDMOTOTEST0000001";
inline constexpr const char* kSecretKey = "motoTestSecretKey/One+0000000000000000000";
inline constexpr const char* kAccessKey2 = "AKIDMOTOTEST0000002";
inline constexpr const char* kSecretKey2 = "motoTestSecretKey/Two+0000000000000000000";
inline constexpr const char* kMetadataAccessKey = "AKIDMETADATA0000001";
inline constexpr const char* kMetadataSecretKey = "metadataSecretKey/0000000000000000000000";

struct Endpoints {
  std::string gate;  // "http://127.0.0.1:PORT": every AWS request of a test goes here
  std::string moto;  // moto itself, for control calls only
};

inline Endpoints endpoints() {
  std::ifstream in(std::string(VTK_MOTO_STATE) + "/endpoint.json");
  if (!in) throw std::runtime_error("moto is not running: the ctest fixture moto_start did not run");
  auto j = nlohmann::json::parse(in);
  return {j.at("gate").get<std::string>(), j.at("moto").get<std::string>()};
}

// Empties moto (every service, every region) and zeroes nothing of the gate.
inline void reset() {
  platform::http::Request r;
  r.method = "POST";
  r.url = endpoints().moto + "/moto-api/reset";
  auto resp = platform::http::request(r);
  if (resp.status_code != 200) throw std::runtime_error("moto reset failed: " + resp.to_string());
}

struct GateStats {
  int checked = 0;
  int failed = 0;
  std::vector<std::string> failures;
};

inline GateStats gate_stats() {
  platform::http::Request r;
  r.url = endpoints().gate + "/__gate/stats";
  auto j = platform::http::request(r).json();
  GateStats s;
  s.checked = j.at("checked").get<int>();
  s.failed = j.at("failed").get<int>();
  for (const auto& f : j.at("failures")) {
    s.failures.push_back(f.at("method").get<std::string>() + " " + f.at("path").get<std::string>() + ": " +
                         f.at("reason").get<std::string>());
  }
  return s;
}

// Sets variables for the life of the object and puts the old values back afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Test credentials in the environment, every service's endpoint on the gate, region us-east-1,
// no config files, no instance metadata.
class Environment : public ScopedEnv {
 public:
  Environment() {
    for (const char* v : {"AWS_PROFILE", "AWS_DEFAULT_PROFILE", "AWS_SESSION_TOKEN", "AWS_REGION",
                          "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "AWS_ENDPOINT_URL_EC2", "AWS_ENDPOINT_URL_IAM",
                          "AWS_ENDPOINT_URL_STS", "AWS_ENDPOINT_URL_SSM", "AWS_ENDPOINT_URL_S3"}) {
      set(v, std::nullopt);
    }
    set("AWS_ACCESS_KEY_ID", kAccessKey);
    set("AWS_SECRET_ACCESS_KEY", kSecretKey);
    set("AWS_DEFAULT_REGION", "us-east-1");
    set("AWS_ENDPOINT_URL", endpoints().gate);
    set("AWS_CONFIG_FILE", "/nonexistent/aws-config");
    set("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/aws-credentials");
    set("AWS_EC2_METADATA_DISABLED", "true");
  }
};

}  // namespace vtk_moto
