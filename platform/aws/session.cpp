/*
 * Works out which profile, region, retry settings and credentials apply to AWS calls, and builds
 * clients from them. The Session constructor settles everything but the credentials and hands a
 * copy of that state to a ChainProvider, which searches the credential sources on the first get
 * and then stays with the one it found. A profile that names a role is followed through its source
 * profiles, and the role is assumed by calling STS with the source's credentials. Copies of a
 * Session share one state, and a process-wide default session is kept behind a mutex.
 */
#include <set>

#include "platform/aws/internal.hpp"
#include "platform/util/hooks.hpp"

namespace platform::aws {

struct Session::State {
  SessionOptions options;
  std::string profile;
  // True when the options name the profile, not when AWS_PROFILE does; the chain then skips the
  // keys in the environment.
  bool profile_explicit = false;
  // Stays empty when neither the options, the environment nor the profile gives a region.
  std::string region;
  RetrySettings retry;
  ConfigFiles files;
  std::shared_ptr<CredentialProvider> provider;
};

namespace {

// Takes the keys as a pair: if one is absent or empty the result is nullopt, and the caller moves
// on or reports it. The token is optional, and method records where the keys came from.
std::optional<Credentials> static_keys(const ProfileSection& sec, const std::string& method) {
  auto k = sec.find("aws_access_key_id");
  auto s = sec.find("aws_secret_access_key");
  if (k == sec.end() || s == sec.end() || k->second.empty() || s->second.empty()) return std::nullopt;
  Credentials c;
  c.access_key = k->second;
  c.secret_key = s->second;
  if (auto t = sec.find("aws_session_token"); t != sec.end()) c.token = t->second;
  c.method = method;
  return c;
}

std::optional<Credentials> env_keys() {
  auto k = env("AWS_ACCESS_KEY_ID");
  auto s = env("AWS_SECRET_ACCESS_KEY");
  if (!k || !s) return std::nullopt;
  Credentials c;
  c.access_key = *k;
  c.secret_key = *s;
  c.token = env("AWS_SESSION_TOKEN").value_or("");
  c.method = "env";
  return c;
}

// Trades the source's credentials for temporary ones of the role. It runs inside a
// RefreshingProvider, so it may be called repeatedly, and a generated session name then differs
// with the clock.
Credentials sts_assume(const std::shared_ptr<CredentialProvider>& source, const std::string& region,
                       const RetrySettings& retry, const ProfileSection& role_profile) {
  std::string role_arn = role_profile.at("role_arn");
  std::string session_name;
  if (auto it = role_profile.find("role_session_name"); it != role_profile.end()) session_name = it->second;
  if (session_name.empty()) {
    session_name = "aws-session-" + std::to_string(static_cast<long long>(hooks::time()));
  }
  nlohmann::ordered_json params = {{"RoleArn", role_arn}, {"RoleSessionName", session_name}};
  if (auto it = role_profile.find("external_id"); it != role_profile.end()) params["ExternalId"] = it->second;
  if (auto it = role_profile.find("duration_seconds"); it != role_profile.end()) {
    try {
      // stoi throws on text without a leading number and on values beyond int; both are turned
      // into a credential error here.
      params["DurationSeconds"] = std::stoi(it->second);
    } catch (const std::exception&) {
      throw CredentialRetrievalError("Error when retrieving credentials from assume-role: "
                                     "duration_seconds is not a number");
    }
  }
  // The client signs with the source provider, which may itself stand for an assumed role; that is
  // how chained roles work.
  Client sts = make_client("sts", ClientOptions{}, region, retry, source);
  auto answer = sts.call("AssumeRole", params);
  const auto& c = answer.at("Credentials");
  Credentials out;
  out.access_key = c.at("AccessKeyId").get<std::string>();
  out.secret_key = c.at("SecretAccessKey").get<std::string>();
  out.token = c.value("SessionToken", "");
  if (c.contains("Expiration")) {
    std::string exp = c["Expiration"].get<std::string>();
    std::tm tm{};
    // Reads the six numbers and ignores what follows the seconds, such as "Z". If the text does
    // not fit, expiry stays unset.
    if (sscanf(exp.c_str(), "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
               &tm.tm_min, &tm.tm_sec) == 6) {
      // tm counts years from 1900 and months from 0, so 2030-01 becomes 130 and 0. timegm reads
      // the fields as UTC; mktime would shift the expiry by the local offset.
      tm.tm_year -= 1900;
      tm.tm_mon -= 1;
      out.expiry = static_cast<double>(timegm(&tm));
    }
  }
  out.method = "assume-role";
  return out;
}

class ChainProvider;

// The credentials of a profile that names a role, or nullptr when it has none.
std::shared_ptr<CredentialProvider> profile_provider(const ConfigFiles& files, const std::string& profile,
                                                     const std::string& region, const RetrySettings& retry,
                                                     std::set<std::string>& visited, bool top) {
  ProfileSection sec = files.merged(profile);
  auto role = sec.find("role_arn");
  if (role != sec.end() && !role->second.empty()) {
    // Catches a circle of source profiles. If a names b and b names a, visited holds both when a
    // comes round again, the insert fails, and the recursion stops with an error.
    if (!visited.insert(profile).second) {
      throw CredentialRetrievalError("Infinite loop in credential configuration detected: profile " + profile);
    }
    std::shared_ptr<CredentialProvider> source;
    auto sp = sec.find("source_profile");
    auto cs = sec.find("credential_source");
    if (sp != sec.end() && !sp->second.empty()) {
      if (!files.has_profile(sp->second)) throw ProfileNotFound(sp->second);
      // A profile that names itself is not a loop: it supplies its own static keys for the role.
      // Recursing here would trip the visited check above.
      if (sp->second == profile) {
        auto keys = static_keys(sec, "shared-credentials-file");
        if (!keys) {
          throw CredentialRetrievalError("The source_profile \"" + profile + "\" must have credentials.");
        }
        source = std::make_shared<StaticProvider>(*keys);
      } else {
        // The source may name a role too, so roles can be chained. With top false, a source that
        // has neither a role nor keys is an error instead of nullptr.
        source = profile_provider(files, sp->second, region, retry, visited, false);
      }
    } else if (cs != sec.end()) {
      if (cs->second == "Environment") {
        // These keys are read once, here, and stay fixed; the instance metadata below is fetched
        // through a function that can run again.
        auto keys = env_keys();
        if (!keys) throw CredentialRetrievalError("No credentials found in credential_source referenced in profile " + profile);
        source = std::make_shared<StaticProvider>(*keys);
      } else if (cs->second == "Ec2InstanceMetadata") {
        source = std::make_shared<RefreshingProvider>([profile] {
          auto c = fetch_instance_metadata_credentials();
          if (!c) throw CredentialRetrievalError("No credentials found in credential_source referenced in profile " + profile);
          return *c;
        });
      } else {
        throw CredentialRetrievalError("Unsupported credential_source " + cs->second + " in profile " + profile);
      }
    } else {
      throw CredentialRetrievalError("The profile \"" + profile +
                                     "\" has a role_arn but neither source_profile nor credential_source.");
    }
    // The session's region wins, and the role profile's own region fills in when that is empty.
    std::string role_region = region;
    if (auto r = sec.find("region"); r != sec.end() && role_region.empty()) role_region = r->second;
    // Everything is captured by value, because the function runs after this call has returned. The
    // shared pointer keeps the source provider alive.
    return std::make_shared<RefreshingProvider>(
        [source, role_region, retry, sec] { return sts_assume(source, role_region, retry, sec); });
  }
  if (!top) {
    // A source profile: its own static keys.
    auto keys = static_keys(sec, "shared-credentials-file");
    if (!keys) throw CredentialRetrievalError("The source_profile \"" + profile + "\" must have credentials.");
    return std::make_shared<StaticProvider>(*keys);
  }
  return nullptr;
}

// Resolves the chain on first use and keeps the source that answered.
class ChainProvider : public CredentialProvider {
 public:
  // A copy of what the chain reads, so that the provider holds no reference to its session.
  explicit ChainProvider(const Session::State& st) : st_(std::make_shared<Session::State>(st)) {}

  // The lock covers finding the source, so concurrent first calls search once. The source's own
  // get runs outside it. If resolve throws, resolved_ stays empty and the next call searches
  // again.
  Credentials get() override {
    std::shared_ptr<CredentialProvider> p;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!resolved_) resolved_ = resolve();
      p = resolved_;
    }
    return p->get();
  }

 private:
  // The first source that has credentials wins: explicit keys, environment, role of the profile,
  // credentials file, config file, instance metadata. Errors in a role profile are thrown and do
  // not lead on to the next source.
  std::shared_ptr<CredentialProvider> resolve() {
    const auto& o = st_->options;
    if (o.aws_access_key_id && o.aws_secret_access_key) {
      Credentials c{*o.aws_access_key_id, *o.aws_secret_access_key, o.aws_session_token.value_or(""),
                    std::nullopt, "explicit"};
      return std::make_shared<StaticProvider>(c);
    }
    // A profile named in the options outranks keys in the environment. One chosen through
    // AWS_PROFILE does not set the flag, so environment keys still win over it.
    if (!st_->profile_explicit) {
      if (auto c = env_keys()) return std::make_shared<StaticProvider>(*c);
    }
    std::set<std::string> visited;
    // Comes before the static keys, so a profile with both a role_arn and keys yields the role's
    // credentials.
    if (auto p = profile_provider(st_->files, st_->profile, st_->region, st_->retry, visited, true)) return p;
    if (auto it = st_->files.credentials.find(st_->profile); it != st_->files.credentials.end()) {
      if (auto c = static_keys(it->second, "shared-credentials-file")) return std::make_shared<StaticProvider>(*c);
    }
    if (auto it = st_->files.config.find(st_->profile); it != st_->files.config.end()) {
      if (auto c = static_keys(it->second, "config-file")) return std::make_shared<StaticProvider>(*c);
    }
    if (auto c = fetch_instance_metadata_credentials()) {
      // The probe has already fetched credentials, so the first refresh hands those out and later
      // ones fetch anew. They sit behind a shared pointer so that copies of the lambda see the
      // same used-up state.
      auto first = std::make_shared<std::optional<Credentials>>(*c);
      return std::make_shared<RefreshingProvider>([first]() {
        if (*first) {
          Credentials out = **first;
          first->reset();
          return out;
        }
        auto again = fetch_instance_metadata_credentials();
        if (!again) throw CredentialRetrievalError("Error when retrieving credentials from iam-role: none found");
        return *again;
      });
    }
    throw NoCredentialsError();
  }

  std::shared_ptr<const Session::State> st_;
  std::mutex mu_;
  std::shared_ptr<CredentialProvider> resolved_;
};

std::mutex g_default_mu;
std::optional<Session> g_default;

}  // namespace

// The order matters: the files must be loaded before the profile can be checked, and the profile
// must be known before region and retry settings are read from it. Throws ProfileNotFound for a
// requested profile that does not exist. No credentials are looked up yet.
Session::Session(SessionOptions options) : state_(std::make_shared<State>()) {
  state_->options = options;
  state_->files = ConfigFiles::load();
  if (options.profile_name) {
    state_->profile = *options.profile_name;
    state_->profile_explicit = true;
  } else {
    state_->profile = env("AWS_PROFILE").value_or(env("AWS_DEFAULT_PROFILE").value_or("default"));
  }
  // A profile asked for by name (or through AWS_PROFILE) must exist; "default" may be absent
  // when nobody asked for it.
  bool named = state_->profile_explicit || env("AWS_PROFILE") || env("AWS_DEFAULT_PROFILE");
  if (named && !state_->files.has_profile(state_->profile)) throw ProfileNotFound(state_->profile);
  // An empty region in the options counts as not given. AWS_REGION comes next, then
  // AWS_DEFAULT_REGION, then the profile.
  if (options.region_name && !options.region_name->empty()) {
    state_->region = *options.region_name;
  } else if (auto r = env("AWS_REGION")) {
    state_->region = *r;
  } else if (auto r2 = env("AWS_DEFAULT_REGION")) {
    state_->region = *r2;
  } else {
    auto sec = state_->files.merged(state_->profile);
    if (auto it = sec.find("region"); it != sec.end()) state_->region = it->second;
  }
  state_->retry = read_retry_settings(state_->files.merged(state_->profile), state_->profile);
  // Must come last, as the provider copies the state as it is now. The provider field is still
  // null in that copy, so no ownership cycle arises.
  state_->provider = std::make_shared<ChainProvider>(*state_);
}

const std::string& Session::profile_name() const { return state_->profile; }
const std::string& Session::region_name() const { return state_->region; }
ProfileSection Session::profile_config() const { return state_->files.merged(state_->profile); }
// The first call may search the chain, and throws NoCredentialsError if no source has credentials.
Credentials Session::get_credentials() const { return state_->provider->get(); }

// Clients get the session's own provider, so they share the source it resolved.
Client Session::client(const std::string& service, const ClientOptions& options) const {
  return make_client(service, options, state_->region, state_->retry, state_->provider);
}

Ec2Resource Session::resource_ec2(const ClientOptions& options) const {
  return Ec2Resource(client("ec2", options));
}

Session setup_default_session(SessionOptions options) {
  // Built before the lock is taken, so files are not read under the mutex, and a failing
  // constructor leaves the previous default in place.
  Session s(std::move(options));
  std::lock_guard<std::mutex> lock(g_default_mu);
  g_default = s;
  return s;
}

Session default_session() {
  std::lock_guard<std::mutex> lock(g_default_mu);
  // Built under the lock, so two first callers cannot create two defaults. If the constructor
  // throws, none is stored and the next call tries again.
  if (!g_default) g_default = Session();
  return *g_default;
}

// Assumes the role once and returns the temporary keys as options for a new session. There they
// count as explicit keys in a StaticProvider, so they are not renewed, unlike those of a role
// profile.
SessionOptions assume_role(const Session& session, const std::string& role_arn,
                           const std::string& role_session_name, const std::string& region) {
  ClientOptions o;
  if (!region.empty()) o.region_name = region;
  auto answer = session.client("sts", o).call(
      "AssumeRole", {{"RoleArn", role_arn}, {"RoleSessionName", role_session_name}});
  const auto& c = answer.at("Credentials");
  SessionOptions out;
  out.aws_access_key_id = c.at("AccessKeyId").get<std::string>();
  out.aws_secret_access_key = c.at("SecretAccessKey").get<std::string>();
  out.aws_session_token = c.value("SessionToken", "");
  // The requested region, also used for the STS call, comes first, then the session's. With
  // neither, region_name stays unset and the new session looks for one itself.
  if (!region.empty()) out.region_name = region;
  else if (!session.region_name().empty()) out.region_name = session.region_name();
  return out;
}

}  // namespace platform::aws
