#pragma once
// Test helper for the "moto" ctest fixture: where moto and the signature gate listen, a reset of
// moto's state, the gate's counters, faults the gate injects, and an environment that points the
// AWS layer at the gate with fixed test credentials (and never at a real AWS address or the
// instance metadata service).
//
//   vtk_moto::Environment env;              // in a test or fixture; restores the old variables
//   vtk_moto::reset();                      // empty moto; no faults, latency or action counts
//   vtk_moto::inject_fault({.action = "DescribeVpcs", .code = "UnauthorizedOperation",
//                           .message = "You are not authorized.", .status = 403});
//   vtk_moto::throttle_every(3);            // every third signed request is throttled
//   vtk_moto::set_latency_ms(20);           // each signed request waits 20 ms in the gate
//   vtk_moto::inject_fault({.action = "CreateRole", .hold_after = true});  // later requests wait...
//   while (vtk_moto::gate_stats().held == 0) ...;                          // ...once one does,
//   vtk_moto::release_held();                                              // ...until released
//   ... platform::aws calls ...
//   EXPECT_EQ(vtk_moto::gate_actions()["AssumeRole"], 1);
//   EXPECT_EQ(vtk_moto::gate_stats().failed, 0);
//
// Action names are what the gate matches and counts (see tests/moto/gate.py): the operation name
// for EC2, IAM, STS and SSM ("DescribeVpcs", "AssumeRole", "GetParameter"), and for S3
// "s3:METHOD /BUCKET[/KEY]" ("s3:PUT /bucket/dir/file.txt", "s3:HEAD /bucket"). A fault's action
// may hold shell-style wildcards ("s3:GET /bucket/*", "Describe*").
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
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

namespace detail {
inline std::mutex& state_mu() {
  static std::mutex mu;
  return mu;
}
inline std::string& state_dir() {
  static std::string dir = VTK_MOTO_STATE;
  return dir;
}
}  // namespace detail

// The state folder the helpers read endpoint.json from: the ctest fixture's, or a PrivateMoto's.
inline std::string state_dir() {
  std::lock_guard<std::mutex> lock(detail::state_mu());
  return detail::state_dir();
}

inline Endpoints endpoints() {
  std::string dir = state_dir();
  std::ifstream in(dir + "/endpoint.json");
  if (!in) throw std::runtime_error("moto is not running in " + dir + ": the ctest fixture moto_start did not run");
  auto j = nlohmann::json::parse(in);
  return {j.at("gate").get<std::string>(), j.at("moto").get<std::string>()};
}

namespace detail {

// A call to one of the gate's control paths; throws when the gate refuses it.
inline nlohmann::json gate_control(const std::string& method, const std::string& path,
                                   const std::optional<nlohmann::json>& body = std::nullopt) {
  platform::http::Request r;
  r.method = method;
  r.url = endpoints().gate + path;
  if (body) {
    r.body = body->dump();
    r.content_type = "application/json";
  }
  auto resp = platform::http::request(r);
  if (resp.status_code != 200) {
    throw std::runtime_error("gate " + method + " " + path + " failed: " + resp.to_string() + " " + resp.body);
  }
  return nlohmann::json::parse(resp.body);
}

}  // namespace detail

// Ends the gate's faults, throttling, latency and hold and zeroes its action counts; keeps the
// signature counters.
inline void clear_faults() { detail::gate_control("POST", "/__gate/clear"); }

// Empties moto (every service, every region) and clears the gate's faults (clear_faults());
// the signature counters of gate_stats() keep counting.
inline void reset() {
  platform::http::Request r;
  r.method = "POST";
  r.url = endpoints().moto + "/moto-api/reset";
  auto resp = platform::http::request(r);
  if (resp.status_code != 200) throw std::runtime_error("moto reset failed: " + resp.to_string());
  clear_faults();
}

// What the gate answers instead of moto for the next `count` signed requests of an action.
struct Fault {
  std::string action = "";  // operation name or S3 "s3:METHOD /path"; shell-style wildcards allowed
  std::string code = "";    // error code, answered in the protocol's own error shape
  std::string message = "";
  int status = 400;
  std::optional<std::string> body = std::nullopt;  // a raw body instead of the error shape (with `status`)
  bool drop = false;                               // close the connection without an answer
  // moto answers the request; from then on every later AWS request waits in the gate until
  // release_held() (or a clear or reset); a waiting request whose client went away is never sent on
  bool hold_after = false;
  int count = 1;                                   // >= 1, or -1 for always
  std::string content_type = "";                   // of a raw body; "" for the protocol's usual one
};

// Adds a fault; faults are tried in the order added. Throws std::runtime_error for a fault the
// gate refuses (no action, count 0, none of code, body, drop and hold_after). While a drop fault is
// pending, the gate closes every connection after its answer, so that each dropped request is
// one the client sent on a fresh connection (libcurl silently resends a request once when a
// connection it reused dies before answering): inject drops before the calls they are meant for.
inline void inject_fault(const Fault& f) {
  nlohmann::json j = {{"action", f.action}, {"code", f.code}, {"message", f.message}, {"status", f.status},
                      {"drop", f.drop}, {"hold_after", f.hold_after}, {"count", f.count},
                      {"content_type", f.content_type}};
  if (f.body) j["body"] = *f.body;
  detail::gate_control("POST", "/__gate/faults", j);
}

// Ends a hold_after fault's hold: the requests waiting in the gate go on to moto, except those
// whose client has gone.
inline void release_held() { detail::gate_control("POST", "/__gate/release"); }

// Every nth signed request (of any action) answers the protocol's throttling error (EC2
// RequestLimitExceeded 503, IAM/STS Throttling 400, SSM ThrottlingException 400, S3 SlowDown 503);
// 0 ends it. With n >= 2 the client's retry goes through.
inline void throttle_every(int n) { detail::gate_control("POST", "/__gate/throttle", nlohmann::json{{"every", n}}); }

// Each signed request waits ms milliseconds in the gate before it is answered (requests wait in
// parallel); 0 ends it.
inline void set_latency_ms(int ms) { detail::gate_control("POST", "/__gate/latency", nlohmann::json{{"ms", ms}}); }

// Requests the gate has seen per action since the last reset / clear_faults(), signed or not,
// retries included, whether moto or a fault answered them.
inline std::map<std::string, int> gate_actions() {
  return detail::gate_control("GET", "/__gate/actions").get<std::map<std::string, int>>();
}

// The same requests by who signed them and the IAM action each needs: identity (a role's ARN for
// credentials an AssumeRole answer passed through, else the access key id) -> {"ec2:DescribeVpcs":
// N, "s3:PutObject": N, ...}. S3 requests outside the gate's table are named "s3:?METHOD PATH".
using IamActions = std::map<std::string, std::map<std::string, int>>;

inline IamActions gate_iam_actions() {
  return detail::gate_control("GET", "/__gate/iam_actions").get<IamActions>();
}

struct GateStats {
  int checked = 0;  // signature checks, since the fixture started or POST /__gate/reset
  int failed = 0;
  std::vector<std::string> failures;
  // Since the last reset / clear_faults():
  std::map<std::string, int> actions;  // as gate_actions()
  int pending_faults = 0;              // faults with requests left to serve
  int injected = 0;                    // requests a fault answered (drops included)
  int dropped = 0;                     // of those, connections closed without an answer
  int throttle_every = 0;
  int throttled = 0;                   // requests answered with a throttling error
  int latency_ms = 0;
  int delayed = 0;                     // requests the latency was applied to
  long long delayed_ms = 0;            // their added latency, summed
  int delayed_peak = 0;                // most requests waiting in the gate at one time
  bool holding = false;                // a hold_after fault's hold is on
  int discarded = 0;                   // held requests whose client went away (never sent on)
  // Whatever was cleared:
  int held = 0;                        // requests held right now
};

inline GateStats gate_stats() {
  auto j = detail::gate_control("GET", "/__gate/stats");
  GateStats s;
  s.checked = j.at("checked").get<int>();
  s.failed = j.at("failed").get<int>();
  for (const auto& f : j.at("failures")) {
    s.failures.push_back(f.at("method").get<std::string>() + " " + f.at("path").get<std::string>() + ": " +
                         f.at("reason").get<std::string>());
  }
  s.actions = j.at("actions").get<std::map<std::string, int>>();
  s.pending_faults = static_cast<int>(j.at("faults").size());
  s.injected = j.at("injected").get<int>();
  s.dropped = j.at("dropped").get<int>();
  s.throttle_every = j.at("throttle_every").get<int>();
  s.throttled = j.at("throttled").get<int>();
  s.latency_ms = j.at("latency_ms").get<int>();
  s.delayed = j.at("delayed").get<int>();
  s.delayed_ms = j.at("delayed_ms").get<long long>();
  s.delayed_peak = j.at("delayed_peak").get<int>();
  s.holding = j.at("holding").get<bool>();
  s.discarded = j.at("discarded").get<int>();
  s.held = j.at("held").get<int>();
  return s;
}

namespace detail {
// Runs `python fixture.py ARGS...` and waits for it; its exit status, or -1.
inline int run_fixture(const std::vector<std::string>& args) {
  std::vector<std::string> argv_s = {VTK_MOTO_PYTHON, VTK_MOTO_FIXTURE};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace detail

// A moto and gate of the program's own (a benchmark's), in STATE_DIR: started by the
// constructor (throws when they do not come up), stopped by the destructor. While it lives,
// endpoints(), reset(), the fault helpers and Environment use it instead of the ctest fixture's.
class PrivateMoto {
 public:
  explicit PrivateMoto(std::string state_dir) : dir_(std::move(state_dir)) {
    if (detail::run_fixture({"start", dir_, VTK_MOTO_SERVER_PROGRAM, VTK_MOTO_AMIS}) != 0) {
      throw std::runtime_error("moto and the gate did not start in " + dir_ + " (see its moto.log and gate.log)");
    }
    std::lock_guard<std::mutex> lock(detail::state_mu());
    old_ = detail::state_dir();
    detail::state_dir() = dir_;
  }
  ~PrivateMoto() {
    {
      std::lock_guard<std::mutex> lock(detail::state_mu());
      detail::state_dir() = old_;
    }
    detail::run_fixture({"stop", dir_});
  }
  PrivateMoto(const PrivateMoto&) = delete;
  PrivateMoto& operator=(const PrivateMoto&) = delete;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, old_;
};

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
                          "AWS_ENDPOINT_URL_STS", "AWS_ENDPOINT_URL_SSM", "AWS_ENDPOINT_URL_S3", "AWS_MAX_ATTEMPTS",
                          "AWS_RETRY_MODE"}) {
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
