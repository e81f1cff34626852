/*
 * Collects credentials and settings from the environment, the two INI files and the instance
 * metadata service. ConfigFiles::load picks each path with env and expand_home, then hands the
 * text from read_file to parse_ini. A file that cannot be opened or a metadata read that fails
 * counts as absent, while malformed content throws, so broken data is not mistaken for a missing
 * source. RefreshingProvider keeps the last fetched credentials and shares them between threads
 * under its mutex.
 */
#include "platform/aws/credentials.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/aws/errors.hpp"
#include "platform/aws/metadata.hpp"
#include "platform/http/http.hpp"
#include "platform/util/hooks.hpp"

namespace platform::aws {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, so the value_or defaults of callers apply to it too.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

namespace {

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  // Text of blanks only has no first character to keep, and substr would throw on npos.
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string expand_home(const std::string& path) {
  // Only a leading "~/" is replaced; substr(1) keeps the slash, so HOME "/home/u" gives
  // "/home/u/.aws/config". Without HOME the path stays as written.
  if (path.rfind("~/", 0) == 0) {
    if (auto home = env("HOME")) return *home + path.substr(1);
  }
  return path;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double parse_iso8601(const std::string& text) {
  // "2024-05-01T12:00:00Z" or with fractional seconds / "+00:00".
  std::tm tm{};
  // Reading stops after the seconds, so a fraction or zone suffix is ignored, and timegm takes the
  // fields as UTC.
  if (sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
             &tm.tm_min, &tm.tm_sec) != 6) {
    throw CredentialRetrievalError("Unreadable expiry time: " + text);
  }
  // std::tm counts years from 1900 and months from 0: 2024-05 becomes 124 and 4.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(timegm(&tm));
}

}  // namespace

std::map<std::string, ProfileSection> parse_ini(const std::string& text, const std::string& origin) {
  std::map<std::string, ProfileSection> out;
  std::istringstream in(text);
  std::string line;
  std::string section;
  bool have_section = false;
  std::string parent;  // key of a nested sub-section ("s3 =" followed by indented lines)
  int lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    // Indentation is taken from the raw line because trim has removed it from t.
    bool indented = line[0] == ' ' || line[0] == '\t';
    if (t.front() == '[' && t.back() == ']') {
      section = trim(t.substr(1, t.size() - 2));
      have_section = true;
      // Creates the section even if no keys follow, so a bare header still counts as a profile; a
      // repeated header adds to the same map.
      out[section];
      parent.clear();
      continue;
    }
    if (!have_section) {
      throw ConfigError("Unable to parse config file: " + origin + " (line " + std::to_string(lineno) +
                        " is outside any section)");
    }
    auto eq = t.find('=');
    if (eq == std::string::npos) {
      throw ConfigError("Unable to parse config file: " + origin + " (line " + std::to_string(lineno) + ")");
    }
    std::string key = trim(t.substr(0, eq));
    std::string value = trim(t.substr(eq + 1));
    // Inline comments need a blank before them.
    for (const char* c : {" #", " ;", "\t#", "\t;"}) {
      auto p = value.find(c);
      if (p != std::string::npos) value = trim(value.substr(0, p));
    }
    // After "s3 =", an indented "addressing_style = path" is stored as "s3.addressing_style";
    // parent stays set for further indented lines.
    if (indented && !parent.empty()) {
      out[section][parent + "." + key] = value;
      continue;
    }
    parent = value.empty() ? key : "";
    out[section][key] = value;
  }
  return out;
}

ConfigFiles ConfigFiles::load() {
  ConfigFiles f;
  std::string config_path = expand_home(env("AWS_CONFIG_FILE").value_or("~/.aws/config"));
  std::string creds_path = expand_home(env("AWS_SHARED_CREDENTIALS_FILE").value_or("~/.aws/credentials"));
  if (auto text = read_file(config_path)) {
    for (auto& [name, sec] : parse_ini(*text, config_path)) {
      if (name == "default") {
        auto& dst = f.config["default"];
        // Sections arrive in sorted order, so "default" comes before "profile default", whose
        // values then overwrite these.
        for (auto& [k, v] : sec) dst.emplace(k, v);
      } else if (name.rfind("profile ", 0) == 0) {
        // "[profile x]" wins over a stray "[x]".
        auto& dst = f.config[trim(name.substr(8))];
        for (auto& [k, v] : sec) dst[k] = v;
      }
    }
  }
  if (auto text = read_file(creds_path)) f.credentials = parse_ini(*text, creds_path);
  return f;
}

bool ConfigFiles::has_profile(const std::string& name) const {
  return config.count(name) || credentials.count(name);
}

ProfileSection ConfigFiles::merged(const std::string& name) const {
  ProfileSection out;
  if (auto it = config.find(name); it != config.end()) out = it->second;
  if (auto it = credentials.find(name); it != credentials.end()) {
    // Overrides key by key, so a region found only in the config file survives.
    for (const auto& [k, v] : it->second) out[k] = v;
  }
  return out;
}

Credentials RefreshingProvider::get() {
  // The lock is held during fetch_, so threads that arrive together wait for one fetch. fetch_
  // must not call get() on this provider, as the mutex is not recursive.
  std::lock_guard<std::mutex> lock(mu_);
  // Credentials without an expiry are kept for good. If fetch_ throws, cached_ is unchanged and
  // the error reaches the caller.
  if (cached_ && (!cached_->expiry || *cached_->expiry - hooks::time() > 600)) return *cached_;
  cached_ = fetch_();
  return *cached_;
}

std::optional<Credentials> fetch_instance_metadata_credentials(const std::string& endpoint_in) {
  if (auto d = env("AWS_EC2_METADATA_DISABLED"); d && (*d == "true" || *d == "TRUE" || *d == "True")) {
    return std::nullopt;
  }
  std::string endpoint = endpoint_in;
  if (endpoint.empty()) endpoint = env("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or("http://169.254.169.254/");
  // One try with a 1 s time-out, as the SDKs do for the credential chain.
  InstanceMetadata imds({.endpoint = endpoint, .connect_timeout = 1.0, .timeout = 1.0});
  // Turns every failed read, including a status other than 200, into nullopt, so a machine without
  // the service simply has no credentials here.
  auto get = [&](const std::string& path) -> std::optional<std::string> {
    try {
      auto resp = imds.get(path);
      if (resp.status_code != 200) return std::nullopt;
      return resp.body;
    } catch (const std::exception&) {
      return std::nullopt;  // not reachable, or the read failed
    }
  };
  auto roles = get("latest/meta-data/iam/security-credentials/");
  if (!roles) return std::nullopt;
  // Only the first role listed is used. Without a newline, find gives npos and substr takes the
  // whole body.
  std::string role = trim(roles->substr(0, roles->find('\n')));
  if (role.empty()) return std::nullopt;
  auto doc = get("latest/meta-data/iam/security-credentials/" + role);
  if (!doc) return std::nullopt;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(*doc);
  } catch (const std::exception&) {
    // A role was named by now, so a bad document is an error and not an absent source.
    throw CredentialRetrievalError(
        "Error when retrieving credentials from iam-role: the instance metadata answer is not JSON");
  }
  if (!j.is_object() || !j.contains("AccessKeyId") || !j.contains("SecretAccessKey") ||
      !j["AccessKeyId"].is_string() || !j["SecretAccessKey"].is_string()) {
    throw CredentialRetrievalError(
        "Error when retrieving credentials from iam-role: the instance metadata answer lacks keys");
  }
  Credentials c;
  c.access_key = j["AccessKeyId"].get<std::string>();
  c.secret_key = j["SecretAccessKey"].get<std::string>();
  if (j.contains("Token") && j["Token"].is_string()) c.token = j["Token"].get<std::string>();
  // Without an Expiration, expiry stays unset and RefreshingProvider would not fetch again.
  if (j.contains("Expiration") && j["Expiration"].is_string()) c.expiry = parse_iso8601(j["Expiration"]);
  c.method = "iam-role";
  return c;
}

}  // namespace platform::aws
