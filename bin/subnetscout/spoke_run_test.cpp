// The spoke run of the real subnetscout binary, as a child process: AWS through the signature gate
// to moto (a profile in temporary config files, a role assumed through moto's STS), the controller
// as the loopback HTTPS fake (its test CA in CURL_CA_BUNDLE), the password prompt under a
// pseudo-terminal. The child's waits are recorded by a preloaded sleep hook, never waited for.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bin/lib/spoke_testbed.hpp"
#include "platform/aws/aws.hpp"
#include "platform/util/hooks.hpp"
#include "tests/fakes/controller_fake.hpp"
#include "tests/moto/moto_env.hpp"
#include "tests/moto/tool_runs.hpp"
#include "tests/support/helpers.hpp"

using vtk_test::slurp;

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using spoke_testing::Gateway;
using tests::fakes::FakeController;
using tests::fakes::Fields;
using tests::fakes::Reply;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Must equal the prompt constant of spoke_run.cpp byte for byte, the trailing space included: the
// terminal test compares the whole terminal output with it, and the wait in run_on_terminal ends
// its search on it.
const std::string kPrompt = "Enter Vantorel Controller Password: ";
const std::string kProfile = "vtk-spoke";
const std::string kRole = "arn:aws:iam::123456789012:role/vtk-spoke-finder";
// Relative on purpose of the checks: the child resolves it against its working directory, which
// prepare() sets to the fixture's directory, so output_path() and run_log() look below that
// directory.
const std::string kBackup = "backup";


// Replaces every "@NAME@" with its value.
std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  // The search starts again from the front after each replacement, so a value must not contain its
  // own mark. With g1.ip in the map, "@g1.ip@" becomes the interface's private address; a mark
  // whose name is not in the map stays in the text and makes the comparison fail.
  for (const auto& [k, v] : values) {
    const std::string mark = "@" + k + "@";
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, mark.size(), v);
  }
  return text;
}

// What one child left behind. Exactly one of status and signal is changed by decode_status: an
// exit with 2 gives status 2 and signal 0, a death by SIGINT gives status -1 and signal SIGINT.
struct RunResult {
  int status = -1;  // exit status, or -1 when a signal ended the child
  int signal = 0;
  std::string out, err, tty;  // standard output, standard error, what the terminal showed
  // The waits the child asked for, in order, as the sleep hook logged them; empty when it never
  // slept.
  std::vector<double> pauses;
  std::string all() const { return out + err + tty; }
};

// A child with prepared argv and environment; everything is built before fork().
struct ChildLaunch {
  // spawn() hands out pointers into these strings, so the object has to stay unchanged until the
  // fork.
  std::vector<std::string> argv, env;
  std::string cwd, in_file, out_file, err_file;
  std::string tty_path;  // when set: opened after setsid(), so it is the controlling terminal
};

// Returns the child's pid to the parent; the child never returns from here. It ends with 126 when
// its terminal, files or directory cannot be set up, and with 127 when the program cannot be
// started, so both can be told from the statuses the tests expect.
pid_t spawn(const ChildLaunch& launch) {
  // The pointer arrays are built before the fork because allocating memory is not
  // async-signal-safe in the child of a process that may have other threads. Both arrays need the
  // closing null pointer that execve expects.
  std::vector<char*> argv, envp;
  for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : launch.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls. A session of its own, so no terminal of the test run
  // is its /dev/tty.
  ::setsid();
  // A session leader without a terminal gets the first one it opens without O_NOCTTY as its
  // controlling terminal, which is what /dev/tty then names. The descriptor can be closed at once,
  // the tie remains. With an empty path /dev/tty cannot be opened and the program falls back to
  // standard input.
  if (!launch.tty_path.empty()) {
    int t = ::open(launch.tty_path.c_str(), O_RDWR);
    if (t < 0) ::_exit(126);
    ::close(t);
  }
  int in = ::open(launch.in_file.c_str(), O_RDONLY);
  int out = ::open(launch.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = ::open(launch.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0 || err < 0 || ::chdir(launch.cwd.c_str()) != 0) ::_exit(126);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

// Probes with a real openpty call, so that the terminal tests are skipped, not failed, where the
// environment offers no pseudo-terminals.
bool pty_available() {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
  ::close(master);
  ::close(slave);
  return true;
}

void decode_status(int raw, RunResult& r) {
  if (WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) r.signal = WTERMSIG(raw);
}

// Fixture of the runs: SetUp builds the AWS side and the controller's gateway list, command()
// makes the arguments, and run() or run_on_terminal() starts the child and gathers its traces. The
// test process and the child talk to the same moto, so ids made here are the ones the child finds.
class SpokeRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vtk_moto::reset();
    // Absolute, because the child changes into this directory and is also given paths below it in
    // its environment; a relative path would then be resolved twice. The process id keeps parallel
    // test processes apart, and a leftover of an earlier process with the same id is removed
    // first.
    dir = fs::absolute("vtk-spoke-run-" + std::to_string(::getpid())).string();
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The two AWS files name the profile differently: the config file wants the word "profile"
    // before the name, the credentials file the bare name.
    std::ofstream(dir + "/aws-config") << "[profile " << kProfile << "]\nregion = us-east-1\n";
    std::ofstream(dir + "/aws-credentials") << "[" << kProfile << "]\naws_access_key_id = " << vtk_moto::kAccessKey
                                            << "\naws_secret_access_key = " << vtk_moto::kSecretKey << "\n";
    std::ofstream(dir + "/empty");

    // The VPC: two public subnets for the gateways, a private subnet routed to each gateway.
    bed = std::make_unique<spoke_testing::Testbed>(ec2);
    pub_a = bed->subnet("10.7.0.0/24", "us-east-1a", "public-a");
    pub_b = bed->subnet("10.7.1.0/24", "us-east-1b", "public-b");
    g1 = bed->gateway("s1", pub_a, "10.7.0.0/24");
    g2 = bed->gateway("s1-hagw", pub_b, "10.7.1.0/24");
    priv_a = bed->subnet("10.7.10.0/24", "us-east-1a", "private-a");
    priv_b = bed->subnet("10.7.20.0/24", "us-east-1b");
    bed->routed_table(g1.eni, {priv_a});
    bed->routed_table(g2.eni, {priv_b});
    // The classic form: the HA gateway hangs below its primary under hagw_details, with name and
    // addresses but no subnet fields. That is why the golden text has empty gw_subnet_id and
    // gw_subnet_cidr for s1-hagw.
    ordered_json classic = spoke_testing::entry(g1);
    classic["hagw_details"] = spoke_testing::ha_details(g2);
    ctl.set_gateways({classic});
  }
  void TearDown() override {
    fs::remove_all(dir);
    // Covers the child's requests too, since its AWS endpoint is the same gate: a request the gate
    // failed breaks the test even when the output looks right.
    EXPECT_EQ(vtk_moto::gate_stats().failed, 0);
  }

  std::vector<std::string> command(const std::vector<std::string>& spoke_args, bool with_password = true,
                                   const std::vector<std::string>& general = {}) {
    // The position of an option matters: general options stand before the word "spoke", those of
    // the spoke run after it. The environment variable SUBNETSCOUT must hold the path of the
    // binary, which becomes argv[0].
    std::vector<std::string> a = {std::getenv("SUBNETSCOUT"), "--vpc", bed->vpc, "--profile", kProfile,
                                  "--assume_role", kRole, "--region", "us-east-1", "--backup_folder", kBackup};
    a.insert(a.end(), general.begin(), general.end());
    a.insert(a.end(), {"spoke", "--controller_ip", ctl.address(), "--controller_user", ctl.username()});
    if (with_password) a.insert(a.end(), {"--controller_password", ctl.password()});
    a.insert(a.end(), spoke_args.begin(), spoke_args.end());
    return a;
  }

  ChildLaunch prepare(std::vector<std::string> argv, const std::string& input = "") {
    // Numbers the files of each run, so a second run in one test reads stdin-2 and logs to
    // sleeps-2 instead of mixing with the first.
    ++runs;
    ChildLaunch s;
    s.argv = std::move(argv);
    s.cwd = dir;
    s.in_file = dir + "/stdin-" + std::to_string(runs);
    std::ofstream(s.in_file) << input;
    s.out_file = dir + "/stdout-" + std::to_string(runs);
    s.err_file = dir + "/stderr-" + std::to_string(runs);
    // Kept in the fixture, not in the launch: collect() has to run before the next prepare(), or
    // it would read the wrong log.
    sleep_log = dir + "/sleeps-" + std::to_string(runs);
    // Variables set below are dropped from the inherited environment first. Otherwise a name could
    // occur twice, and AWS settings of the machine, such as a session token or another profile,
    // could reach the child.
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("AWS_", 0) == 0 || v.rfind("CURL_CA_BUNDLE=", 0) == 0 || v.rfind("LD_PRELOAD=", 0) == 0 ||
          v.rfind("ASAN_OPTIONS=", 0) == 0)
        continue;
      s.env.push_back(v);
    }
    // Options already set are kept and ours is appended after a colon: "detect_leaks=0" becomes
    // "detect_leaks=0:verify_asan_link_order=0".
    const char* asan = std::getenv("ASAN_OPTIONS");
    for (const std::string& v :
         {"AWS_CONFIG_FILE=" + dir + "/aws-config", "AWS_SHARED_CREDENTIALS_FILE=" + dir + "/aws-credentials",
          "AWS_ENDPOINT_URL=" + vtk_moto::endpoints().gate, std::string("AWS_EC2_METADATA_DISABLED=true"),
          "CURL_CA_BUNDLE=" + ctl.ca().ca_file(), "VTK_SLEEP_LOG=" + sleep_log,
          std::string("LD_PRELOAD=") + std::getenv("SPOKE_SLEEP_RECORDER"),
          // The preloaded hook comes before the sanitizer runtime in a sanitizer build.
          std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"}) {
      s.env.push_back(v);
    }
    return s;
  }

  void collect(const ChildLaunch& s, RunResult& r) {
    r.out = slurp(s.out_file);
    r.err = slurp(s.err_file);
    // A child that never slept may leave no log; the stream then fails to open, the loop does not
    // run and pauses stays empty.
    std::ifstream in(sleep_log);
    for (double p; in >> p;) r.pauses.push_back(p);
  }

  RunResult run(std::vector<std::string> argv, const std::string& input = "") {
    // The record copies the arguments without the program's path and must be made before argv is
    // moved into prepare().
    vtk_moto::ToolRun record("subnetscout", {argv.begin() + 1, argv.end()});
    ChildLaunch s = prepare(std::move(argv), input);
    RunResult r;
    pid_t pid = spawn(s);
    int raw = 0;
    // Repeats only when a signal interrupted the wait; raw is valid once the child has been
    // reaped.
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    record.done();
    decode_status(raw, r);
    collect(s, r);
    return r;
  }

  // Runs the child with a pseudo-terminal as its controlling terminal (standard input stays
  // empty). At the prompt `at_prompt` checks the terminal and returns what is typed.
  RunResult run_on_terminal(std::vector<std::string> argv, const std::function<std::string(int slave)>& at_prompt) {
    int master = -1, slave = -1;
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios t{};
    ::tcgetattr(slave, &t);
    EXPECT_TRUE(t.c_lflag & ECHO) << "a new terminal echoes";
    vtk_moto::ToolRun record("subnetscout", {argv.begin() + 1, argv.end()});
    ChildLaunch s = prepare(std::move(argv));
    // Copied into a string at once, since ttyname returns a buffer that a later call may
    // overwrite.
    s.tty_path = ::ttyname(slave);
    RunResult r;
    pid_t pid = spawn(s);
    bool prompted = false;
    int raw = 0;
    // Reading and reaping alternate: the terminal is emptied while the child runs, so the child
    // cannot block on a full one, and the 100 ms limit of poll lets the loop notice a child that
    // exits without writing.
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
        char buf[256];
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) r.tty.append(buf, static_cast<size_t>(n));
      }
      // Searches all the text so far, because the prompt may arrive in pieces. Typing earlier
      // would lose the input: the program switches echo off with TCSAFLUSH, which discards what is
      // unread, and writes the prompt after that. The flag makes sure the answer is typed once.
      if (!prompted && r.tty.find(kPrompt) != std::string::npos) {
        prompted = true;
        std::string typed = at_prompt(slave);
        EXPECT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
      }
      pid_t done = ::waitpid(pid, &raw, WNOHANG);
      if (done == pid) break;
    }
    record.done();
    // What is still in the terminal.
    for (pollfd p{master, POLLIN, 0}; ::poll(&p, 1, 50) > 0 && (p.revents & POLLIN);) {
      char buf[256];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      r.tty.append(buf, static_cast<size_t>(n));
    }
    decode_status(raw, r);
    collect(s, r);
    ::tcgetattr(slave, &t);
    // Read through the slave end that this process kept open throughout, so the settings are those
    // the child left behind, even though the child is gone.
    terminal_echo_after = (t.c_lflag & ECHO) != 0;
    ::close(master);
    ::close(slave);
    return r;
  }

  std::string output_path() const { return dir + "/" + kBackup + "/subnet.config"; }
  std::string run_log() const { return slurp(dir + "/" + kBackup + "/log/vantorel_trialkit.log"); }

  // No password, token or session id anywhere the run wrote.
  void expect_no_secret(const RunResult& r) {
    // The output file is optional here because --info and failing runs do not write one.
    const std::string everything = r.all() + run_log() + (fs::exists(output_path()) ? slurp(output_path()) : "");
    for (const auto& secret : {ctl.password(), ctl.cid(), ctl.token()}) {
      EXPECT_THAT(everything, Not(HasSubstr(secret)));
    }
  }

  std::vector<std::string> actions() {
    std::vector<std::string> out;
    // A request without an action field is listed as an empty string, so it still counts and
    // upsets an exact comparison.
    for (const auto& r : ctl.server().requests()) out.push_back(r.field("action").value_or(""));
    return out;
  }

  // The marks of kClassicGolden without their @ signs; moto chooses these ids and addresses anew,
  // so the golden text cannot hold them.
  std::map<std::string, std::string> ids() const {
    return {{"g1.ip", g1.private_ip}, {"g2.ip", g2.private_ip}, {"pub_a", pub_a},   {"pub_b", pub_b},
            {"priv_a", priv_a},       {"priv_b", priv_b},       {"g1.eni", g1.eni}, {"g2.eni", g2.eni}};
  }

  // The order of the members matters: the moto environment is constructed before the client that
  // needs it and destroyed after it. The testbed is a pointer because it can be built only in
  // SetUp, after the reset.
  vtk_moto::Environment env;
  platform::aws::Client ec2 = platform::aws::Session().client("ec2");
  std::unique_ptr<spoke_testing::Testbed> bed;
  FakeController ctl;
  Gateway g1, g2;
  std::string dir, pub_a, pub_b, priv_a, priv_b, sleep_log;
  int runs = 0;
  bool terminal_echo_after = false;
};

const char* kClassicGolden = R"([
  {
    "gw_name": "s1",
    "gw_private_ip": "@g1.ip@",
    "gw_subnet_id": "@pub_a@",
    "gw_subnet_cidr": "10.7.0.0/24",
    "private_subnet_id": "@priv_a@",
    "private_subnet_cidr": "10.7.10.0/24",
    "private_subnet_gw_ip": "10.7.10.1"
  },
  {
    "gw_name": "s1-hagw",
    "gw_private_ip": "@g2.ip@",
    "gw_subnet_id": "",
    "gw_subnet_cidr": "",
    "private_subnet_id": "@priv_b@",
    "private_subnet_cidr": "10.7.20.0/24",
    "private_subnet_gw_ip": "10.7.20.1"
  }
]
)";

TEST_F(SpokeRunTest, ClassicSpokeWithItsHaGateway) {
  RunResult r = run(command({"--spoke_gw_name", "s1"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(output_path()), fill(kClassicGolden, ids()));
  EXPECT_THAT(r.err, HasSubstr("test.config:\n"));
  EXPECT_THAT(r.err, HasSubstr("--controller_password ********"));  // the banner's mask
  EXPECT_THAT(r.pauses, IsEmpty());
  expect_no_secret(r);

  // Token, login, then the two lookups on "/v1/api" with their fields in order.
  auto reqs = ctl.server().requests();
  // An ASSERT, since the lines below index the list. Four also shows that the token is kept:
  // spoke_run asks for it before the login, yet one token request arrives.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/v2/api");
  EXPECT_EQ(reqs[0].form_fields(), (Fields{{"action", "get_api_token"}}));
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].path, "/v2/api");
  EXPECT_EQ(reqs[1].form_fields(),
            (Fields{{"action", "login"}, {"username", ctl.username()}, {"password", ctl.password()}}));
  // A classic spoke takes one lookup per gateway: request 2 names the primary, request 3 the HA
  // gateway. Their fields travel in the query, while those of the login are in the form body.
  for (int k : {2, 3}) {
    EXPECT_EQ(reqs[k].method, "GET");
    EXPECT_EQ(reqs[k].path, "/v1/api");
    EXPECT_EQ(reqs[k].query_fields(), (Fields{{"action", "list_vpcs_summary"},
                                              {"CID", ctl.cid()},
                                              {"account_name", ""},
                                              {"zqg_gw_only", "no"},
                                              {"gateway_name", k == 2 ? "s1" : "s1-hagw"}}));
  }
}

TEST_F(SpokeRunTest, HorizontalScalingSpokeWithTwoHaGatewaysAndItsInfoListing) {
  // Three gateways in three zones, each routed to from one private subnet. The third private
  // subnet has no Name tag, which covers the listing line that ends after the CIDR.
  std::string pub_c = bed->subnet("10.7.2.0/24", "us-east-1c");
  Gateway h0 = bed->gateway("hs", pub_a, "10.7.0.0/24");
  Gateway h1 = bed->gateway("hs-hagw-1", pub_b, "10.7.1.0/24");
  Gateway h2 = bed->gateway("hs-hagw-2", pub_c, "10.7.2.0/24");
  std::string p0 = bed->subnet("10.7.30.0/24", "us-east-1a", "hs-private-0");
  std::string p1 = bed->subnet("10.7.31.0/24", "us-east-1b", "hs-private-1");
  std::string p2 = bed->subnet("10.7.32.0/24", "us-east-1c");
  bed->routed_table(h0.eni, {p0});
  bed->routed_table(h1.eni, {p1});
  bed->routed_table(h2.eni, {p2});
  ordered_json hs = spoke_testing::entry(h0);
  hs["hagw_details"] = nullptr;
  // Both elements are JSON objects, so the braces make an array of two entries. Unlike ha_details,
  // these entries carry subnet fields, so the golden text below has them for the HA gateways too;
  // the last one has a null transit gateway.
  hs["hagw_details_list"] = {spoke_testing::entry(h1), spoke_testing::entry(h2, std::nullopt)};
  // The unrelated gateway s1 is listed as well; the exact golden text shows that it does not get
  // into the result for hs.
  ctl.set_gateways({hs, spoke_testing::entry(g1)});

  // --info: the listing, and nothing written.
  RunResult info = run(command({"--spoke_gw_name", "hs", "--horizontal_scaling"}, true, {"--info"}));
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_FALSE(fs::exists(output_path()));
  EXPECT_THAT(info.err, HasSubstr("- find spoke gateway hs info\n"));
  EXPECT_THAT(info.err, HasSubstr("- hs-hagw-1 " + h1.eni + " assigned to subnet(s):\n  us-east-1b " + p1 +
                                  " 10.7.31.0/24 hs-private-1\n"));
  EXPECT_THAT(info.err, HasSubstr("- hs-hagw-2 " + h2.eni + " assigned to subnet(s):\n  us-east-1c " + p2 +
                                  " 10.7.32.0/24\n"));
  EXPECT_THAT(info.err, Not(HasSubstr("test.config:")));

  // Drops the requests of the --info run, so that the count below is that of the second process
  // alone.
  ctl.server().clear_requests();
  RunResult r = run(command({"--spoke_gw_name", "hs", "--horizontal_scaling"}));
  EXPECT_EQ(r.status, 0) << r.err;
  const char* golden = R"([
  {
    "gw_name": "hs",
    "gw_private_ip": "@h0@",
    "gw_subnet_id": "@pub_a@",
    "gw_subnet_cidr": "10.7.0.0/24",
    "private_subnet_id": "@p0@",
    "private_subnet_cidr": "10.7.30.0/24",
    "private_subnet_gw_ip": "10.7.30.1"
  },
  {
    "gw_name": "hs-hagw-1",
    "gw_private_ip": "@h1@",
    "gw_subnet_id": "@pub_b@",
    "gw_subnet_cidr": "10.7.1.0/24",
    "private_subnet_id": "@p1@",
    "private_subnet_cidr": "10.7.31.0/24",
    "private_subnet_gw_ip": "10.7.31.1"
  },
  {
    "gw_name": "hs-hagw-2",
    "gw_private_ip": "@h2@",
    "gw_subnet_id": "@pub_c@",
    "gw_subnet_cidr": "10.7.2.0/24",
    "private_subnet_id": "@p2@",
    "private_subnet_cidr": "10.7.32.0/24",
    "private_subnet_gw_ip": "10.7.32.1"
  }
]
)";
  EXPECT_EQ(slurp(output_path()), fill(golden, {{"h0", h0.private_ip}, {"h1", h1.private_ip}, {"h2", h2.private_ip},
                                                {"pub_a", pub_a}, {"pub_b", pub_b}, {"pub_c", pub_c},
                                                {"p0", p0}, {"p1", p1}, {"p2", p2}}));
  expect_no_secret(r);
  // One lookup, on "/v2/api".
  auto reqs = ctl.server().requests();
  ASSERT_EQ(reqs.size(), 3u);  // the login of this process: token, login, lookup
  EXPECT_EQ(reqs[2].path, "/v2/api");
  EXPECT_EQ(reqs[2].query_fields(), (Fields{{"action", "list_vpcs_summary"},
                                            {"CID", ctl.cid()},
                                            {"account_name", ""},
                                            {"zqg_gw_only", "no"},
                                            {"gateway_name", "hs"}}));
}

TEST_F(SpokeRunTest, PasswordPromptOnTheTerminalWithoutEcho) {
  if (!pty_available()) GTEST_SKIP() << "no pseudo-terminal can be opened here (openpty failed)";
  // Starts as true so that the test fails if the prompt never appears and the callback never runs.
  bool echo_at_prompt = true;
  RunResult r = run_on_terminal(command({"--spoke_gw_name", "s1"}, false), [&](int slave) {
    termios t{};
    ::tcgetattr(slave, &t);
    echo_at_prompt = (t.c_lflag & ECHO) != 0;
    return ctl.password() + "\n";
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(echo_at_prompt);
  EXPECT_TRUE(terminal_echo_after);
  // The program writes a single line feed after restoring the terminal; the terminal's output
  // processing turns it into carriage return and line feed. An echoed password would stand between
  // prompt and line end.
  EXPECT_EQ(r.tty, kPrompt + "\r\n");  // one prompt, the password not shown, the line ended
  EXPECT_THAT(r.err, Not(HasSubstr(kPrompt)));
  EXPECT_EQ(slurp(output_path()), fill(kClassicGolden, ids()));
  expect_no_secret(r);
}

TEST_F(SpokeRunTest, InterruptAtThePromptRestoresTheTerminal) {
  if (!pty_available()) GTEST_SKIP() << "no pseudo-terminal can be opened here (openpty failed)";
  // Byte 3 is Ctrl-C, the default interrupt character. The program clears ECHO alone, so the
  // terminal still turns the byte into SIGINT for the child.
  RunResult r = run_on_terminal(command({"--spoke_gw_name", "s1"}, false), [&](int) { return std::string("\x03"); });
  // Death by the signal, not an exit status: the handler puts the old action back and raises the
  // signal again, so a calling shell sees a real interrupt.
  EXPECT_EQ(r.signal, SIGINT);
  EXPECT_TRUE(terminal_echo_after);
  EXPECT_THAT(ctl.server().requests(), IsEmpty());
  EXPECT_FALSE(fs::exists(output_path()));
}

TEST_F(SpokeRunTest, PasswordPipedInWithoutATerminal) {
  // An empty password, in either spelling, is treated like a missing one and leads to the prompt.
  for (const char* form : {"absent", "empty", "empty joined"}) {
    SCOPED_TRACE(form);
    // Needed before each run: with an output file already present the program stops early with
    // status 0 and asks the controller nothing, as the existing-file case of FailingRuns shows.
    fs::remove_all(dir + "/" + kBackup);
    ctl.server().clear_requests();
    std::vector<std::string> extra = {"--spoke_gw_name", "s1"};
    if (form == std::string("empty")) extra.insert(extra.end(), {"--controller_password", ""});
    if (form == std::string("empty joined")) extra.push_back("--controller_password=");
    RunResult r = run(command(extra, false), ctl.password() + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(output_path()), fill(kClassicGolden, ids()));
    // The prompt once, on standard error.
    std::size_t at = r.err.find(kPrompt);
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(r.err.find(kPrompt, at + 1), std::string::npos);
    expect_no_secret(r);
  }
  // End of input before a line: an error, no login.
  fs::remove_all(dir + "/" + kBackup);
  ctl.server().clear_requests();
  // Input that ends before any byte gives no password at all, unlike an empty line, which would be
  // tried as an empty password.
  RunResult r = run(command({"--spoke_gw_name", "s1"}, false), "");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("No controller password"));
  EXPECT_THAT(ctl.server().requests(), IsEmpty());
  EXPECT_FALSE(fs::exists(output_path()));
}

TEST_F(SpokeRunTest, FailingRuns) {
  const std::string closed = "127.0.0.1:" + std::to_string(tests::fakes::unused_port());
  // A gateway whose public address, from a range reserved for documentation, was never allocated
  // in moto, so the search by public address finds no interface.
  ordered_json nowhere = spoke_testing::entry(Gateway{"s1", g1.eni, g1.private_ip, "198.51.100.7", pub_a, "10.7.0.0/24"});

  // One run and what it must leave. arrange changes the controller just before the run; actions is
  // the exact sequence of requests, so an empty list means the controller was never reached;
  // existing puts an output file in place beforehand.
  struct Case {
    std::string what;
    std::vector<std::string> argv;
    std::function<void()> arrange;
    int status;
    std::string line;  // in the run's standard error
    std::vector<std::string> actions;  // the controller requests, by action
    std::vector<double> pauses = {};
    bool existing = false;
  };
  auto replace = [](std::vector<std::string> argv, const std::string& option, const std::string& value) {
    for (size_t k = 0; k + 1 < argv.size(); ++k)
      if (argv[k] == option) argv[k + 1] = value;
    return argv;
  };
  // Removes the option together with the value after it, so it fits only options given as two
  // arguments.
  auto without = [](std::vector<std::string> argv, const std::string& option) {
    for (size_t k = 0; k + 1 < argv.size(); ++k)
      if (argv[k] == option) argv.erase(argv.begin() + static_cast<long>(k), argv.begin() + static_cast<long>(k) + 2);
    return argv;
  };
  const auto base = command({"--spoke_gw_name", "s1"});
  // Status 2 stands for bad usage, 1 for the connection error before a login, and 40 for errors
  // logged during the run. In the dropped-connection case five attempts have four pauses between
  // them, doubling from 1 to 8. As many replies are scripted as requests are expected, so none is
  // left for the next case.
  const std::vector<Case> cases = {
      {"wrong password", replace(base, "--controller_password", "not-the-password"), [] {}, 40,
       "  **Error** Login to the controller at " + ctl.address() + " failed; no gateway was looked up",
       {"get_api_token", "login"}},
      {"refusal", base,
       [&] { ctl.script_action("list_vpcs_summary", {FakeController::refusal("Gateway listing is unavailable.")}); },
       40, "  **Error** Failed to get gateway info from controller. Gateway listing is unavailable.",
       {"get_api_token", "login", "list_vpcs_summary"}},
      {"public address on no interface", base, [&] { ctl.set_gateways({nowhere}); }, 40,
       "  **Error** Failed to find the subnets of spoke s1: no network interface carries the public address "
       "'198.51.100.7' of gateway s1",
       {"get_api_token", "login", "list_vpcs_summary", "list_vpcs_summary"}},
      {"controller port closed", replace(base, "--controller_ip", closed), [] {}, 1, "ConnectionError", {}},
      {"controller gone after the login", base,
       [&] { ctl.script_action("list_vpcs_summary", std::vector<Reply>(5, Reply::dropped())); }, 40,
       "  **Error** Failed to receive transit gateway info for spoke s1. ERROR: Failed to invoke Vantorel API. Max "
       "retry exceeded.",
       {"get_api_token", "login", "list_vpcs_summary", "list_vpcs_summary", "list_vpcs_summary", "list_vpcs_summary",
        "list_vpcs_summary"},
       {1, 2, 4, 8}},
      {"existing output file", base, [] {}, 0, "- Found " + kBackup + "/subnet.config", {}, {}, true},
      {"no --controller_ip", without(base, "--controller_ip"), [] {}, 2, "--controller_ip is required", {}},
      {"the parser refuses, the password stays hidden", [&] {
         auto a = base;
         a.push_back("--no_such_option");
         return a;
       }(), [] {}, 2, "--no_such_option", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir + "/" + kBackup);
    if (c.existing) {
      fs::create_directories(dir + "/" + kBackup);
      std::ofstream(output_path()) << "kept";
    }
    ctl.server().clear_requests();
    ordered_json classic = spoke_testing::entry(g1);
    classic["hagw_details"] = spoke_testing::ha_details(g2);
    // The usual gateways are set before arrange runs, so a case can replace them and the next case
    // starts from the usual list again.
    ctl.set_gateways({classic});
    c.arrange();
    RunResult r = run(c.argv);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.line));
    EXPECT_EQ(actions(), c.actions);
    EXPECT_EQ(r.pauses, c.pauses);
    // The old content must survive untouched; in the other cases a failed run must not leave a
    // file, which a later run would take for a finished result.
    if (c.existing) EXPECT_EQ(slurp(output_path()), "kept");
    else EXPECT_FALSE(fs::exists(output_path()));
    expect_no_secret(r);
  }
}

}  // namespace
