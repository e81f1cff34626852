// A test program against an installed vantorel_trialkit: handles on the test instances of a test
// bed (one public instance, a private one reached through it, and a target), a ping matrix between
// them, a capture check of the source address traffic carries, a route check on a gateway through
// the controller host, as ordered GoogleTest tests that run in the order written here.
//
// Where the hosts are and how to log in come from options or environment variables (see --help);
// a password is read from a file, never taken on the command line.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/logging/logging.hpp"
#include "test_utils/probekit.hpp"
#include "test_utils/runorder/gtest.hpp"

namespace lg = platform::logging;
using namespace vantorel_trialkit::test_utils;

namespace {

struct Setting {
  const char* option;   // "--public-host"
  const char* env;      // "TRIALKIT_PUBLIC_HOST"
  const char* meaning;  // for --help
  std::string value;    // after the command line and the environment
};

// The test bed's settings by option name; the command line wins over the environment.
std::map<std::string, Setting>& settings() {
  static std::map<std::string, Setting> s = [] {
    std::map<std::string, Setting> m;
    for (Setting x : {
             Setting{"--public-host", "TRIALKIT_PUBLIC_HOST", "public address of the public test instance", ""},
             Setting{"--public-private-ip", "TRIALKIT_PUBLIC_PRIVATE_IP", "its private address", ""},
             Setting{"--private-host", "TRIALKIT_PRIVATE_HOST",
                     "private address of a test instance reached through the public one", ""},
             Setting{"--target-host", "TRIALKIT_TARGET_HOST", "public address of the target test instance", ""},
             Setting{"--target-private-ip", "TRIALKIT_TARGET_PRIVATE_IP", "its private address", ""},
             Setting{"--controller", "TRIALKIT_CONTROLLER", "public address of the controller host", ""},
             Setting{"--gateway", "TRIALKIT_GATEWAY", "gateway name as the controller knows it", ""},
             Setting{"--gateway-ip", "TRIALKIT_GATEWAY_IP", "the gateway's public address", ""},
             Setting{"--gateway-cidrs", "TRIALKIT_GATEWAY_CIDRS",
                     "comma-separated CIDRs the gateway must route (multipath groups)", ""},
             Setting{"--user", "TRIALKIT_USER", "login user on the test instances (default ubuntu)", "ubuntu"},
             Setting{"--key-file", "TRIALKIT_KEY_FILE", "private key file for the test instances", ""},
             Setting{"--password-file", "TRIALKIT_PASSWORD_FILE",
                     "file whose first line is the instances' password (used without a key file)", ""},
             Setting{"--controller-key-file", "TRIALKIT_CONTROLLER_KEY_FILE",
                     "private key file for the controller host (default: --key-file)", ""},
         }) {
      if (const char* v = std::getenv(x.env); v && *v) x.value = v;
      m.emplace(x.option, x);
    }
    return m;
  }();
  return s;
}

std::string get(const std::string& option) { return settings().at(option).value; }

void print_usage(const char* prog) {
  std::printf("Usage: %s [OPTION VALUE | OPTION=VALUE]... [GoogleTest flags]\n\n", prog);
  std::printf("Checks a test bed in written order. Each option can also be set by its environment variable.\n\n");
  for (const auto& [name, s] : settings()) {
    std::printf("  %-22s %-30s %s\n", name.c_str(), s.env, s.meaning);
  }
  std::printf("\n");
}

// Reads the options left after GoogleTest took its own. Returns false on a bad command line.
bool parse_options(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") continue;
    std::string name = arg, value;
    bool inline_value = false;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inline_value = true;
    }
    auto it = settings().find(name);
    if (it == settings().end()) {
      std::fprintf(stderr, "%s: unknown option %s (see --help)\n", argv[0], name.c_str());
      return false;
    }
    if (!inline_value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s: %s needs a value\n", argv[0], name.c_str());
        return false;
      }
      value = argv[++i];
    }
    it->second.value = value;
  }
  return true;
}

std::optional<std::string> opt(const std::string& option) {
  std::string v = get(option);
  return v.empty() ? std::nullopt : std::optional<std::string>(v);
}

std::optional<std::string> password() {
  auto file = opt("--password-file");
  if (!file) return std::nullopt;
  std::ifstream in(*file);
  std::string pw;
  if (!in || !std::getline(in, pw)) {
    std::fprintf(stderr, "cannot read a password from %s\n", file->c_str());
    return std::nullopt;
  }
  return pw;
}

std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

}  // namespace

// The test bed's handles, made when a test first needs them and kept for the following tests.
class TestBed : public testing::Test {
 protected:
  // True when every named setting has a value (and, for a login on the instances, a key file
  // or a password file); else the test fails naming what is missing.
  static bool have(std::initializer_list<const char*> options, bool instance_login = true) {
    std::string missing;
    for (const char* o : options) {
      if (get(o).empty()) missing += std::string(" ") + o + " (" + settings().at(o).env + ")";
    }
    if (instance_login && get("--key-file").empty() && get("--password-file").empty()) {
      missing += " --key-file or --password-file";
    }
    if (!missing.empty()) ADD_FAILURE() << "test bed setting missing:" << missing;
    return missing.empty();
  }

  static TestEC2& public_instance() { return instance(pub_, "--public-host", "--public-private-ip", "public"); }
  static PrivateTestEC2& private_instance() {
    if (!priv_) {
      priv_ = std::make_unique<PrivateTestEC2>(public_instance(), get("--private-host"),
                                               PrivateTestEC2::Args{.user = get("--user"), .descr = "private"});
    }
    return *priv_;
  }
  static TestEC2& target_instance() { return instance(target_, "--target-host", "--target-private-ip", "target"); }

  // An instance reached on its public address; its session connects when the handle is made.
  static TestEC2& instance(std::unique_ptr<TestEC2>& handle, const char* public_option, const char* private_option,
                           const char* descr) {
    if (!handle) {
      handle = std::make_unique<TestEC2>(
          get(public_option), get(private_option),
          TestEC2::Args{.user = get("--user"), .passwd = password(), .kf = opt("--key-file"), .descr = descr});
    }
    return *handle;
  }

  static void TearDownTestSuite() {
    priv_.reset();
    target_.reset();
    pub_.reset();
  }

  static inline std::unique_ptr<TestEC2> pub_;
  static inline std::unique_ptr<PrivateTestEC2> priv_;
  static inline std::unique_ptr<TestEC2> target_;
};

RUNORDER_TEST_F(TestBed, public_instance_answers) {
  if (!have({"--public-host", "--public-private-ip"})) return;
  EXPECT_NE(public_instance().send_command("hostname"), "None") << public_instance().str();
}

RUNORDER_TEST_F(TestBed, private_instance_answers_through_hop) {
  if (!have({"--public-host", "--public-private-ip", "--private-host"})) return;
  EXPECT_NE(private_instance().send_command("hostname"), "None") << private_instance().str();
}

RUNORDER_TEST_F(TestBed, ping_matrix) {
  if (!have({"--public-host", "--public-private-ip", "--private-host", "--target-host", "--target-private-ip"})) {
    return;
  }
  E2ETest e2e;
  // Every instance pings every other one's private address; the table goes to the log.
  EXPECT_TRUE(e2e.full_mesh_e2e_ping({&public_instance(), &private_instance(), &target_instance()}));
}

RUNORDER_TEST_F(TestBed, traffic_source_address_at_target) {
  if (!have({"--public-host", "--public-private-ip", "--target-host", "--target-private-ip"})) return;
  E2ETest e2e;
  // tcpdump on the target: the public instance's traffic arrives from its private address.
  EXPECT_TRUE(e2e.verify_traffic_source_ip(public_instance(), target_instance(), get("--target-private-ip"),
                                           get("--public-private-ip")));
}

RUNORDER_TEST_F(TestBed, gateway_routes_via_controller) {
  if (!have({"--controller", "--gateway", "--gateway-ip", "--gateway-cidrs"}, false)) return;
  std::string key = get("--controller-key-file").empty() ? get("--key-file") : get("--controller-key-file");
  if (key.empty()) {
    ADD_FAILURE() << "the controller host needs --controller-key-file or --key-file";
    return;
  }
  ControllerSSH controller(get("--controller"), key);
  EXPECT_TRUE(
      controller.check_gateway_braidnet_routes(get("--gateway"), get("--gateway-ip"), split_commas(get("--gateway-cidrs"))));
  controller.ssh_disconnect();
}

int main(int argc, char** argv) {
  bool help = false;
  for (int i = 1; i < argc; ++i) help = help || std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h";
  if (help) print_usage(argv[0]);   // GoogleTest's own help follows, and no test runs
  testing::InitGoogleTest(&argc, argv);  // takes the --gtest_* flags, leaves the others
  if (!parse_options(argc, argv)) return 2;

  // The library's progress lines and the ping matrix's table, on standard error.
  lg::getLogger("vantorel_trialkit").addHandler(std::make_shared<lg::StreamHandler>());
  lg::getLogger("vantorel_trialkit").setLevel(lg::INFO);

  vantorel_trialkit::test_utils::runorder::register_ordered_tests();
  return RUN_ALL_TESTS();
}
