// A test program against an installed vantorel_trialkit: handles on the test instances of a test
// bed (one public instance, a private one reached through it, and a target), a ping matrix between
// them, a capture check of the source address traffic carries, a route check on a gateway through
// the controller host, as ordered GoogleTest tests that run in the order written here.
//
// The test instances come from the file that testfleet wrote (--test-config); the login and the
// controller and gateway come from options or environment variables (see --help). A password is
// read from a file, never taken on the command line.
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

#include "bin/core/test_config.hpp"
#include "platform/logging/logging.hpp"
#include "test_utils/probekit.hpp"
#include "test_utils/runorder/gtest.hpp"

namespace lg = platform::logging;
using namespace vantorel_trialkit::test_utils;

namespace {

struct Setting {
  const char* option;   // "--controller"
  const char* env;      // "TRIALKIT_CONTROLLER"
  const char* meaning;  // for --help
  std::string value;    // after the command line and the environment
};

// The settings by option name; the command line wins over the environment.
std::map<std::string, Setting>& settings() {
  static std::map<std::string, Setting> s = [] {
    std::map<std::string, Setting> m;
    for (Setting x : {
             Setting{"--test-config", "TRIALKIT_TEST_CONFIG",
                     "the output test configuration file of testfleet (--output_test_config)", ""},
             Setting{"--user", "TRIALKIT_USER", "login user on the test instances (default ubuntu)", "ubuntu"},
             Setting{"--key-file", "TRIALKIT_KEY_FILE",
                     "private key file for the test instances: testfleet keeps the fleet's as "
                     "BACKUP/vantorel-test-ec2-key-pair-VPC.pem",
                     ""},
             Setting{"--password-file", "TRIALKIT_PASSWORD_FILE",
                     "file whose first line is the instances' password (used without a key file)", ""},
             Setting{"--controller", "TRIALKIT_CONTROLLER", "public address of the controller host", ""},
             Setting{"--controller-key-file", "TRIALKIT_CONTROLLER_KEY_FILE",
                     "private key file for the controller host (default: --key-file)", ""},
             Setting{"--gateway", "TRIALKIT_GATEWAY", "gateway name as the controller knows it", ""},
             Setting{"--gateway-ip", "TRIALKIT_GATEWAY_IP", "the gateway's public address", ""},
             Setting{"--gateway-cidrs", "TRIALKIT_GATEWAY_CIDRS",
                     "comma-separated CIDRs the gateway must route (multipath groups)", ""},
         }) {
      if (const char* v = std::getenv(x.env); v && *v) x.value = v;
      m.emplace(x.option, x);
    }
    return m;
  }();
  return s;
}

std::string get(const std::string& option) { return settings().at(option).value; }

// The test instances of the fleet file, one per record that testfleet made an instance for (a
// record with an empty "private_subnet_id" has none), in file order. Each has the record's public
// address "ec2_ip" and "ec2_2nd_private_ip", the address of its second interface, in the record's
// private subnet; the other handles ping that one.
struct FleetInstance {
  int record;  // position in the file, from 1
  std::string ec2_ip;
  std::string ec2_2nd_private_ip;
};

std::vector<FleetInstance>& fleet() {
  static std::vector<FleetInstance> f;
  return f;
}

// The handle each instance makes, by its place among them.
struct Role {
  std::size_t index;  // in fleet()
  const char* name;
  const char* place;
  bool reached_on_public_ip;  // else through the public instance, on its private address
};
constexpr Role kPublic{0, "public test instance", "first", true};
constexpr Role kPrivate{1, "private test instance", "second", false};
constexpr Role kTarget{2, "target", "third", true};

void print_usage(const char* prog) {
  std::printf("Usage: %s --test-config FILE --key-file KEY [OPTION VALUE | OPTION=VALUE]... [GoogleTest flags]\n\n",
              prog);
  std::printf(
      "Checks a test bed in written order. The test instances come from the file testfleet wrote;\n"
      "of its records with a test instance, in file order:\n"
      "  the first  is the public test instance (reached on \"ec2_ip\", pinged on \"ec2_2nd_private_ip\"),\n"
      "  the second the private one, reached through the first on its \"ec2_2nd_private_ip\",\n"
      "  the third  the target (reached on \"ec2_ip\", pinged on \"ec2_2nd_private_ip\").\n"
      "Records without a private subnet have no test instance and are passed over.\n"
      "Each option can also be set by its environment variable.\n\n");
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

// Takes the test instances from the fleet file through the package's reader. Returns what is wrong
// with the file, or nothing; a record's missing address is left to the tests that need it.
std::optional<std::string> load_fleet(const std::string& path) {
  nlohmann::ordered_json records;
  try {
    records = vantorel_trialkit::bin::core::test_config::read(path);
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();  // "[json.exception.parse_error.101] parse error at line ..."
    if (auto end = what.find("] "); end != std::string::npos) what.erase(0, end + 2);
    return path + " is not a test configuration file: not JSON (" + what + ")";
  } catch (const std::exception& e) {
    return e.what();  // "Cannot read PATH", naming the path
  }
  const std::string bad = path + " is not a test configuration file: ";
  if (!records.is_array()) return bad + "not a list of records";
  if (records.empty()) return bad + "it holds no records";
  fleet().clear();
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    const std::string where = "record " + std::to_string(i + 1);
    if (!r.is_object()) return bad + where + " is not an object";
    for (const char* key : {"private_subnet_id", "ec2_ip", "ec2_2nd_private_ip"}) {
      if (r.contains(key) && !r.at(key).is_string()) return bad + where + ": \"" + key + "\" is not a text";
    }
    if (!r.contains("private_subnet_id")) return bad + where + " has no \"private_subnet_id\"";
    if (r.at("private_subnet_id").get_ref<const std::string&>().empty()) continue;  // no test instance
    fleet().push_back({static_cast<int>(i + 1), r.value("ec2_ip", ""), r.value("ec2_2nd_private_ip", "")});
  }
  return std::nullopt;
}

// What the fleet file lacks for a role's handle, or "" when it has it all.
std::string missing_for(const Role& role) {
  const std::string file = get("--test-config");
  if (role.index >= fleet().size()) {
    return std::string(" the ") + role.name + " (the " + role.place + " record with a test instance; " + file +
           " has " + std::to_string(fleet().size()) + ")";
  }
  const FleetInstance& i = fleet()[role.index];
  std::string missing;
  if (role.reached_on_public_ip && i.ec2_ip.empty()) missing += " \"ec2_ip\"";
  if (i.ec2_2nd_private_ip.empty()) missing += " \"ec2_2nd_private_ip\"";
  if (missing.empty()) return "";
  return std::string(" the ") + role.name + " (record " + std::to_string(i.record) + " of " + file + " has no" +
         missing + ")";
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
  // True when the fleet file has every named role's instance and every named option has a value
  // (and, with roles, there is a key file or a password file); else the test fails naming what
  // is missing.
  static bool have(std::initializer_list<const Role*> roles, std::initializer_list<const char*> options = {}) {
    std::string missing;
    if (roles.size() && get("--test-config").empty()) {
      missing += " --test-config (TRIALKIT_TEST_CONFIG)";
    } else {
      for (const Role* r : roles) missing += missing_for(*r);
    }
    for (const char* o : options) {
      if (get(o).empty()) missing += std::string(" ") + o + " (" + settings().at(o).env + ")";
    }
    if (roles.size() && get("--key-file").empty() && get("--password-file").empty()) {
      missing += " --key-file or --password-file";
    }
    if (!missing.empty()) ADD_FAILURE() << "test bed setting missing:" << missing;
    return missing.empty();
  }

  static TestEC2& public_instance() { return instance(pub_, kPublic, "public"); }
  static PrivateTestEC2& private_instance() {
    if (!priv_) {
      priv_ = std::make_unique<PrivateTestEC2>(public_instance(), fleet()[kPrivate.index].ec2_2nd_private_ip,
                                               PrivateTestEC2::Args{.user = get("--user"), .descr = "private"});
    }
    return *priv_;
  }
  static TestEC2& target_instance() { return instance(target_, kTarget, "target"); }

  // An instance reached on its public address; its session connects when the handle is made.
  static TestEC2& instance(std::unique_ptr<TestEC2>& handle, const Role& role, const char* descr) {
    if (!handle) {
      const FleetInstance& i = fleet()[role.index];
      handle = std::make_unique<TestEC2>(
          i.ec2_ip, i.ec2_2nd_private_ip,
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
  if (!have({&kPublic})) return;
  EXPECT_NE(public_instance().send_command("hostname"), "None") << public_instance().str();
}

RUNORDER_TEST_F(TestBed, private_instance_answers_through_hop) {
  if (!have({&kPublic, &kPrivate})) return;
  EXPECT_NE(private_instance().send_command("hostname"), "None") << private_instance().str();
}

RUNORDER_TEST_F(TestBed, ping_matrix) {
  if (!have({&kPublic, &kPrivate, &kTarget})) return;
  E2ETest e2e;
  // Every instance pings every other one's private address; the table goes to the log.
  EXPECT_TRUE(e2e.full_mesh_e2e_ping({&public_instance(), &private_instance(), &target_instance()}));
}

RUNORDER_TEST_F(TestBed, traffic_source_address_at_target) {
  if (!have({&kPublic, &kTarget})) return;
  E2ETest e2e;
  // tcpdump on the target: the public instance's traffic arrives from its private address.
  EXPECT_TRUE(e2e.verify_traffic_source_ip(public_instance(), target_instance(), target_instance().private_ip,
                                           public_instance().private_ip));
}

RUNORDER_TEST_F(TestBed, gateway_routes_via_controller) {
  if (!have({}, {"--controller", "--gateway", "--gateway-ip", "--gateway-cidrs"})) return;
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
  // A fleet file that cannot serve stops the program before any test.
  if (!help && !get("--test-config").empty()) {
    if (auto problem = load_fleet(get("--test-config"))) {
      std::fprintf(stderr, "%s: %s\n", argv[0], problem->c_str());
      return 1;
    }
  }

  // The library's progress lines and the ping matrix's table, on standard error.
  lg::getLogger("vantorel_trialkit").addHandler(std::make_shared<lg::StreamHandler>());
  lg::getLogger("vantorel_trialkit").setLevel(lg::INFO);

  vantorel_trialkit::test_utils::runorder::register_ordered_tests();
  return RUN_ALL_TESTS();
}
