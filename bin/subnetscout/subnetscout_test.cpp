// subnetscout end to end: the real program as a child process, with its own environment
// (credentials in temporary AWS config files, every AWS request to the signature gate in front of
// moto), over a VPC seeded in moto; and the cached assumed-role session in this process.
#include "bin/subnetscout/subnetscout.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "bin/lib/nat_testbed.hpp"
#include "platform/logging/log_capture.hpp"
#include "platform/util/hooks.hpp"
#include "tests/moto/moto_env.hpp"
#include "tests/moto/tool_runs.hpp"

using nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace scout = vantorel_trialkit::bin::subnetscout;
using nat_testbed::fill;
using nat_testbed::read_file;

namespace {

constexpr const char* kRole = "arn:aws:iam::123456789012:role/subnet-finder";
constexpr const char* kBucket = "scout-backups";
constexpr const char* kSecret = "s3cr3t-Pw";

std::string env_or_die(const char* name) {
  const char* v = std::getenv(name);
  if (!v) throw std::runtime_error(std::string(name) + " is not set (run through ctest)");
  return v;
}

std::string testdata(const std::string& name) {
  return read_file(env_or_die("VTK_SOURCE_DIR") + "/bin/subnetscout/testdata/" + name);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : lines_of(text)) {
    if (l == line) return true;
  }
  return false;
}

// The next AssumeRole answers credentials without a session token: no session can be made of them.
void inject_credentials_without_token() {
  vtk_moto::inject_fault({.action = "AssumeRole",
                          .status = 200,
                          .body = "<AssumeRoleResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
                                  "<AssumeRoleResult><Credentials><AccessKeyId>ASIAFAKE</AccessKeyId>"
                                  "<SecretAccessKey>x</SecretAccessKey>"
                                  "<Expiration>2030-01-01T00:00:00Z</Expiration></Credentials>"
                                  "</AssumeRoleResult></AssumeRoleResponse>",
                          .content_type = "text/xml"});
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

// A folder of its own per test: the child's working folder, home and AWS config files.
class Workspace {
 public:
  Workspace() {
    char tmpl[] = "/tmp/subnetscout-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    fs::create_directories(dir_ + "/home/.aws");
    std::ofstream(dir_ + "/home/.aws/config") << "[default]\nregion = us-east-1\n\n[profile scout]\nregion = us-east-1\n";
    std::ofstream(dir_ + "/home/.aws/credentials")
        << "[default]\naws_access_key_id = " << vtk_moto::kAccessKey << "\naws_secret_access_key = "
        << vtk_moto::kSecretKey << "\n\n[scout]\naws_access_key_id = " << vtk_moto::kAccessKey2
        << "\naws_secret_access_key = " << vtk_moto::kSecretKey2 << "\n";
    fs::create_directories(dir_ + "/work");
  }
  ~Workspace() { fs::remove_all(dir_); }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  const std::string& dir() const { return dir_; }
  std::string work(const std::string& rel = "") const { return dir_ + "/work" + (rel.empty() ? "" : "/" + rel); }

  // Runs the program in work/ with nothing of this process's environment but what it needs.
  Outcome run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv_s = {env_or_die("SUBNETSCOUT")};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = {
        "HOME=" + dir_ + "/home",
        "PATH=/usr/bin:/bin",
        "AWS_CONFIG_FILE=" + dir_ + "/home/.aws/config",
        "AWS_SHARED_CREDENTIALS_FILE=" + dir_ + "/home/.aws/credentials",
        "AWS_ENDPOINT_URL=" + vtk_moto::endpoints().gate,
        "AWS_EC2_METADATA_DISABLED=true",
    };
    for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(pass)) env_s.push_back(std::string(pass) + "=" + v);
    }
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string out_path = dir_ + "/stdout", err_path = dir_ + "/stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string cwd = work();
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    pid_t pid = 0;
    vtk_moto::ToolRun record("subnetscout", args);
    int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + argv_s[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    record.done();
    Outcome o;
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = read_file(out_path);
    o.err = read_file(err_path);
    return o;
  }

 private:
  std::string dir_;
};

// One seeded VPC for the whole suite; the runs only read it (and write to the bucket).
class SubnetscoutRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vtk_moto::Environment env;
    vtk_moto::reset();
    platform::aws::Session session;
    values_ = new nat_testbed::Values(nat_testbed::seed(session.client("ec2")));
    auto priv = nat_testbed::seed_private_only(session.client("ec2"));
    (*values_)["private_only_vpc"] = priv["vpc"];
    session.client("s3").call("CreateBucket", {{"Bucket", kBucket}});
  }
  static void TearDownTestSuite() {
    delete values_;
    values_ = nullptr;
  }
  void SetUp() override { vtk_moto::clear_faults(); }
  void TearDown() override { EXPECT_EQ(vtk_moto::gate_stats().failed, 0) << "a request failed its signature check"; }

  const nat_testbed::Values& v() const { return *values_; }
  // The general options with a backup folder, then `tail` (the sub-command and its options).
  std::vector<std::string> cmd(const std::string& backup, std::vector<std::string> tail,
                               std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"--vpc", v().at("vpc"), "--assume_role", kRole, "--region", "us-east-1",
                                  "--backup_folder", backup};
    a.insert(a.end(), extra.begin(), extra.end());
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  }
  static int s3_puts() {
    int n = 0;
    for (const auto& [action, count] : vtk_moto::gate_actions()) {
      if (action.rfind("s3:PUT ", 0) == 0) n += count;
    }
    return n;
  }

  static nat_testbed::Values* values_;
  Workspace ws_;
};

nat_testbed::Values* SubnetscoutRun::values_ = nullptr;

TEST_F(SubnetscoutRun, NatgwRunWritesTheGoldenFile) {
  Outcome o = ws_.run(cmd("BACKUP", {"natgw"}, {"--profile", "scout"}));
  EXPECT_EQ(o.status, 0) << o.err;
  const std::string expected = fill(testdata("natgw.config"), v());
  EXPECT_EQ(read_file(ws_.work("BACKUP/subnet.config")), expected);
  // The console (standard error) shows the error line of the gateway without routed subnets, and
  // the file's text after "test.config:", as the run log does.
  EXPECT_TRUE(has_line(o.err, "  **Error** cannot find a private subnet that points to NAT gw " + v().at("nat_c")))
      << o.err;
  EXPECT_NE(o.err.find("test.config:\n" + expected), std::string::npos) << o.err;
  const std::string log = read_file(ws_.work("BACKUP/log/vantorel_trialkit.log"));
  EXPECT_NE(log.find(" test.config:\n"), std::string::npos);
  EXPECT_NE(log.find("**Error** cannot find a private subnet that points to NAT gw " + v().at("nat_c")),
            std::string::npos);
  EXPECT_EQ(s3_puts(), 0);  // no bucket, no upload
  auto actions = vtk_moto::gate_actions();
  EXPECT_EQ(actions["AssumeRole"], 1);
}

TEST_F(SubnetscoutRun, InfoListsTheRoutedSubnetsAndWritesNothing) {
  fs::create_directories(ws_.work("BACKUP"));
  std::ofstream(ws_.work("BACKUP/history.json")) << "not read with --info";
  Outcome o = ws_.run(cmd("BACKUP", {"natgw"}, {"--info", "--s3_bucket", kBucket}));
  EXPECT_EQ(o.status, 0) << o.err;
  std::vector<std::string> listing;
  for (const auto& l : lines_of(o.err)) {
    if (l.rfind("- ", 0) == 0 || l.rfind("  10.", 0) == 0) listing.push_back(l);
  }
  EXPECT_EQ(listing, lines_of(fill(testdata("info.txt"), v())));
  EXPECT_EQ(o.err.find("**Error**"), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(ws_.work("BACKUP/subnet.config")));
  EXPECT_EQ(s3_puts(), 0);
}

TEST_F(SubnetscoutRun, HistoryNarrowsAndExtendsTheGateways) {
  fs::create_directories(ws_.work("BACKUP"));
  std::ofstream(ws_.work("BACKUP/history.json")) << fill(testdata("history.json"), v());
  Outcome o = ws_.run(cmd("BACKUP", {"natgw"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(has_line(o.err, "- found BACKUP/history.json")) << o.err;
  EXPECT_EQ(read_file(ws_.work("BACKUP/subnet.config")), fill(testdata("history.config"), v()));
  // The target record (zone d) and the virtual gateway of zone d find nothing in their zone.
  for (const std::string& id : {v().at("nat_a"), std::string("vnat-d1")}) {
    EXPECT_TRUE(has_line(o.err, "  **Error** cannot find a private subnet that points to NAT gw " + id +
                                    " in the same AZ us-east-1d"))
        << id << "\n"
        << o.err;
  }
}

TEST_F(SubnetscoutRun, BrokenHistoryIsAnErrorAndWritesNoFile) {
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder" : "not JSON");
    fs::remove_all(ws_.work("BACKUP"));
    fs::create_directories(ws_.work("BACKUP"));
    if (folder) {
      fs::create_directories(ws_.work("BACKUP/history.json"));
    } else {
      std::ofstream(ws_.work("BACKUP/history.json")) << "[{\"natgws\": [";
    }
    Outcome o = ws_.run(cmd("BACKUP", {"natgw"}));
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("  **Error** failed to read natgws from BACKUP/history.json: "), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("Traceback"), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(ws_.work("BACKUP/subnet.config")));
  }
}

TEST_F(SubnetscoutRun, UploadsTheFileThenTheRunLog) {
  Outcome o = ws_.run(cmd("BACKUP", {"natgw"}, {"--s3_bucket", kBucket}));
  EXPECT_EQ(o.status, 0) << o.err;
  auto actions = vtk_moto::gate_actions();
  const std::string config_put = std::string("s3:PUT /") + kBucket + "/BACKUP/subnet.config";
  const std::string log_put = std::string("s3:PUT /") + kBucket + "/BACKUP/log/vantorel_trialkit.log";
  EXPECT_EQ(actions[config_put], 1);
  EXPECT_EQ(actions[log_put], 1);
  EXPECT_EQ(s3_puts(), 2);

  vtk_moto::Environment env;
  auto s3 = platform::aws::Session().client("s3");
  EXPECT_EQ(s3.get_object_bytes(kBucket, "BACKUP/subnet.config"), read_file(ws_.work("BACKUP/subnet.config")));
  // The stored log already tells of the file's upload, and not yet of its own: the file went first.
  const std::string stored_log = s3.get_object_bytes(kBucket, "BACKUP/log/vantorel_trialkit.log");
  const std::string uploaded = "  Uploaded BACKUP/subnet.config to s3://" + std::string(kBucket) + "/BACKUP/subnet.config";
  EXPECT_NE(stored_log.find(uploaded), std::string::npos) << stored_log;
  EXPECT_EQ(stored_log.find("Uploaded BACKUP/log/vantorel_trialkit.log"), std::string::npos);
  EXPECT_TRUE(has_line(o.err, "  Uploaded BACKUP/log/vantorel_trialkit.log to s3://" + std::string(kBucket) +
                                  "/BACKUP/log/vantorel_trialkit.log"))
      << o.err;
}

TEST_F(SubnetscoutRun, ExitStatusesOfCommandLines) {
  const std::string refused = "Please remove the beginning \"/\" or a \".\" from backup_folder ";
  const std::string absolute = ws_.dir() + "/abs";
  const std::string usage = "Usage: subnetscout [OPTIONS] SUBCOMMAND\n";
  const std::string spoke_usage = "Usage: subnetscout spoke [OPTIONS]\n";
  // A run that ends right after its logging set-up and session: the VPC without a public NAT gateway.
  auto quick = [&](std::vector<std::string> options) {
    std::vector<std::string> a = {"--vpc", v().at("private_only_vpc"), "--assume_role", kRole, "--region", "us-east-1"};
    a.insert(a.end(), options.begin(), options.end());
    a.push_back("natgw");
    return a;
  };
  const std::string no_public = "  **Error** No available public NAT gateway found in " + v().at("private_only_vpc");
  const std::string listed = fill("- ${nat_a} ${nat_a.public_ip} assigned to subnet(s):", v());
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err;           // refused (2): all of standard error; else a part of it ("" for nothing to look for)
    std::string log_dir = "";  // the log folder the run made under work/, if any
    std::string in_out = "";   // a part of standard output; "" for an empty one
  };
  const std::vector<Case> cases = {
      // Refused by the parser: the usage line of the command refused, then the message.
      {"no arguments", {}, 2, usage + "--vpc is required\n"},
      {"unknown option", cmd("BACKUP", {"natgw"}, {"--nope"}), 2,
       usage + "The following argument was not expected: --nope\n"},
      {"missing value", {"--vpc"}, 2, usage + "--vpc: 1 required TEXT missing\n"},
      {"no sub-command", cmd("BACKUP", {}), 2, usage + "A subcommand is required\n"},
      {"spoke option before the word", cmd("BACKUP", {"--spoke_gw_name", "gw", "spoke", "--controller_ip", "127.0.0.1:9"}), 2,
       usage + "The following arguments were not expected: --spoke_gw_name gw\n"},
      {"spoke without --controller_ip", cmd("BACKUP", {"spoke", "--spoke_gw_name", "gw"}), 2,
       spoke_usage + "--controller_ip is required\n"},
      // "-" and a letter where a value is due: the next option, so the option has no value.
      {"value like an option", cmd("-x", {"natgw"}), 2, usage + "--backup_folder: 1 required TEXT missing\n"},
      {"spoke value like an option", cmd("BACKUP", {"spoke", "--controller_ip", "-x", "--spoke_gw_name", "gw"}), 2,
       spoke_usage + "--controller_ip: 1 required TEXT missing\n"},
      // So is "--" and a letter: no folder "--info", no bucket "--profile".
      {"--info as a value", cmd("--info", {"natgw"}), 2, usage + "--backup_folder: 1 required TEXT missing\n"},
      {"--profile as a value", cmd("BACKUP", {"natgw"}, {"--s3_bucket", "--profile"}), 2,
       usage + "--s3_bucket: 1 required TEXT missing\n"},
      // A start of a name that several options of the level share; the general options are no
      // options of the sub-command, whole or abbreviated.
      {"ambiguous abbreviation", cmd("BACKUP", {"spoke", "--controller_", "127.0.0.1:9"}), 2,
       spoke_usage +
           "--controller_ is ambiguous: it could be --controller_ip, --controller_user, --controller_password\n"},
      {"general option abbreviated in spoke", cmd("BACKUP", {"spoke", "--controller_ip", "127.0.0.1:9", "--inf"}), 2,
       spoke_usage + "The following argument was not expected: --inf\n"},
      {"help", {"--help"}, 0, "", "", "find subnet with spoke gw inside"},
      {"sub-command help", cmd("BACKUP", {"spoke", "--help"}), 0, "", "", "search subnet with spoke"},
      {"absolute backup folder", cmd(absolute, {"natgw"}), 1, refused + absolute},
      {"backup folder ./x", cmd("./x", {"natgw"}), 1, refused + "./x", "x/log"},
      {"backup folder .x", cmd(".x", {"natgw"}), 1, refused + ".x", ".x/log"},
      {"empty backup folder", cmd("", {"natgw"}), 1, refused},
      // A joined empty value is "", never the next word.
      {"joined empty backup folder", quick({"--backup_folder="}), 1, refused},
      {"joined empty bucket", cmd("BACKUP", {"natgw"}, {"--s3_bucket=", "--info"}), 0, listed, "BACKUP/log"},
      {"equals forms", {"--vpc=" + v().at("private_only_vpc"), "--assume_role=" + std::string(kRole),
                        "--region=us-east-1", "--backup_folder=BACKUP", "natgw"},
       1, no_public, "BACKUP/log"},
      {"joined value like an option", quick({"--backup_folder=-x"}), 1, no_public, "-x/log"},
      {"value -5", quick({"--backup_folder", "-5"}), 1, no_public, "-5/log"},
      {"value -", quick({"--backup_folder", "-"}), 1, no_public, "-/log"},
      // Options abbreviated to a start that names one option, joined or not, a flag too: the
      // required options are given, and the empty folder is refused before any AWS request (the
      // policy test reads the recorded command lines of requests by whole option names).
      {"abbreviated", {"--v", v().at("vpc"), "--assume=" + std::string(kRole), "--reg", "us-east-1", "--back=",
                       "--inf", "natgw"},
       1, refused},
      // Given twice: the last value; a flag stays set.
      {"option given twice", quick({"--backup_folder", "", "--backup_folder", "BACKUP"}), 1, no_public, "BACKUP/log"},
      {"flag given twice", cmd("BACKUP", {"natgw"}, {"--info", "--info"}), 0, listed, "BACKUP/log"},
  };
  const std::string row(45, '#');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Workspace ws;
    vtk_moto::clear_faults();
    Outcome o = ws.run(c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    if (c.in_out.empty()) {
      EXPECT_EQ(o.out, "");
    } else {
      EXPECT_NE(o.out.find(c.in_out), std::string::npos) << o.out;
      EXPECT_EQ(o.err, "");
    }
    if (c.status == 2) {
      EXPECT_EQ(o.err, c.err);
      EXPECT_TRUE(fs::is_empty(ws.work())) << "nothing runs after a usage error";
      EXPECT_TRUE(vtk_moto::gate_actions().empty()) << "no AWS request after a usage error";
    } else if (!c.err.empty()) {
      EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    }
    if (!c.log_dir.empty()) {
      EXPECT_TRUE(fs::exists(ws.work(c.log_dir)));
    }
    EXPECT_EQ(o.err.find("Traceback"), std::string::npos) << o.err;
  }
  // The empty folder, typed or joined, is refused before the logging set-up: no banner, no log
  // folder, no AWS request.
  for (const auto& args : {cmd("", {"natgw"}), quick({"--backup_folder="})}) {
    Workspace ws;
    vtk_moto::clear_faults();
    Outcome o = ws.run(args);
    EXPECT_TRUE(has_line(o.err, refused)) << o.err;
    EXPECT_EQ(o.err.find(row), std::string::npos) << o.err;
    EXPECT_TRUE(vtk_moto::gate_actions().empty());
    EXPECT_TRUE(fs::is_empty(ws.work()));
  }
  EXPECT_TRUE(fs::exists(absolute + "/log/vantorel_trialkit.log"));  // refused after its logging set-up
  // Help on standard output: the description and the help texts.
  Outcome help = ws_.run({"--help"});
  EXPECT_NE(help.out.find("find subnet with spoke gw inside"), std::string::npos);
  EXPECT_NE(help.out.find("specify output test config file name"), std::string::npos);
  EXPECT_NE(help.out.find("search subnet with natgw"), std::string::npos);
}

TEST_F(SubnetscoutRun, ExistingOutputFileStopsTheRunUntouched) {
  fs::create_directories(ws_.work("BACKUP"));
  std::ofstream(ws_.work("BACKUP/subnet.config")) << "keep me";
  Outcome o = ws_.run(cmd("BACKUP", {"natgw"}));
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(has_line(o.err, "- Found BACKUP/subnet.config")) << o.err;
  EXPECT_EQ(read_file(ws_.work("BACKUP/subnet.config")), "keep me");
  EXPECT_EQ(vtk_moto::gate_actions().count("DescribeNatGateways"), 0u);
  // An output name with a folder part gets its folder.
  Outcome sub = ws_.run(cmd("BACKUP", {"natgw"}, {"--output_test_config", "sub/t.config"}));
  EXPECT_EQ(sub.status, 0) << sub.err;
  EXPECT_EQ(read_file(ws_.work("BACKUP/sub/t.config")), fill(testdata("natgw.config"), v()));
}

TEST_F(SubnetscoutRun, FailedSessionEndsWithStatusOne) {
  inject_credentials_without_token();
  Outcome o = ws_.run(cmd("BACKUP", {"natgw"}));
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(has_line(o.err, "  **Error** The AWS new session attempt has failed")) << o.err;
  EXPECT_FALSE(fs::exists(ws_.work("BACKUP/subnet.config")));
  EXPECT_EQ(vtk_moto::gate_actions().count("DescribeNatGateways"), 0u);
}

// A retry setting of the profile that is not valid ends the run with status 1, before any request.
TEST_F(SubnetscoutRun, InvalidRetrySettingEndsWithStatusOne) {
  std::ofstream(ws_.dir() + "/home/.aws/config") << "[profile scout]\nregion = us-east-1\nmax_attempts = 0\n";
  Outcome o = ws_.run(cmd("BACKUP", {"natgw"}, {"--profile", "scout"}));
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("Invalid value '0' for max_attempts of profile scout"), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(ws_.work("BACKUP/subnet.config")));
  EXPECT_EQ(vtk_moto::gate_actions(), (std::map<std::string, int>{})) << "no AWS request";
}

// Only a file or folder at the output path stops the run (a link counts as what it points to):
// a dangling link is replaced by the written file and its target is left alone.
TEST_F(SubnetscoutRun, LinkAtTheOutputPathCountsAsWhatItPointsTo) {
  struct Case {
    const char* what;
    std::function<void(const Workspace&)> make;  // puts something at work/BACKUP/subnet.config
    bool found;
  };
  const std::string out = "BACKUP/subnet.config";
  auto link_to = [out](const std::string& target) {
    return [out, target](const Workspace& ws) { fs::create_symlink(ws.dir() + "/" + target, ws.work(out)); };
  };
  const Case cases[] = {
      {"dangling link", link_to("elsewhere/none.config"), false},
      {"link to a file", link_to("elsewhere/file.config"), true},
      {"link to a folder", link_to("elsewhere/folder"), true},
      {"link to a link to a file", link_to("elsewhere/link.config"), true},
      {"file", [out](const Workspace& ws) { std::ofstream(ws.work(out)) << "keep me"; }, true},
      {"folder", [out](const Workspace& ws) { fs::create_directory(ws.work(out)); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Workspace ws;
    fs::create_directories(ws.work("BACKUP"));
    fs::create_directories(ws.dir() + "/elsewhere/folder");
    std::ofstream(ws.dir() + "/elsewhere/file.config") << "keep me";
    fs::create_symlink(ws.dir() + "/elsewhere/file.config", ws.dir() + "/elsewhere/link.config");
    c.make(ws);
    const fs::file_type before = fs::symlink_status(ws.work(out)).type();
    vtk_moto::clear_faults();

    Outcome o = ws.run(cmd("BACKUP", {"natgw"}));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(has_line(o.err, "- Found " + out), c.found) << o.err;
    if (c.found) {
      EXPECT_EQ(fs::symlink_status(ws.work(out)).type(), before);
      EXPECT_EQ(vtk_moto::gate_actions().count("DescribeNatGateways"), 0u);
    } else {
      EXPECT_EQ(fs::symlink_status(ws.work(out)).type(), fs::file_type::regular);
      EXPECT_EQ(read_file(ws.work(out)), fill(testdata("natgw.config"), v()));
    }
    // Nothing was written through a link, and a file or folder at the path is as it was.
    EXPECT_FALSE(fs::exists(ws.dir() + "/elsewhere/none.config"));
    EXPECT_EQ(read_file(ws.dir() + "/elsewhere/file.config"), "keep me");
    EXPECT_TRUE(fs::is_empty(ws.dir() + "/elsewhere/folder"));
    if (before == fs::file_type::regular) {
      EXPECT_EQ(read_file(ws.work(out)), "keep me");
    }
    if (before == fs::file_type::directory) {
      EXPECT_TRUE(fs::is_empty(ws.work(out)));
    }
  }
}

// EC2 names every NAT gateway's connectivity type. A description without it (moto leaves it out
// when a gateway was created without it) is no private gateway to pass over: the run ends with
// the error's report on standard error and status 1, logs nothing about it and writes no file.
TEST_F(SubnetscoutRun, GatewayWithoutConnectivityTypeEndsTheRun) {
  for (const bool with_public : {true, false}) {
    SCOPED_TRACE(with_public ? "beside a public gateway" : "alone");
    Workspace ws;
    nat_testbed::Values bed;
    {
      vtk_moto::Environment env;
      bed = nat_testbed::seed_untyped(platform::aws::Session().client("ec2"), with_public);
    }
    vtk_moto::clear_faults();
    std::vector<std::string> args = cmd("BACKUP", {"natgw"});
    args[1] = bed.at("vpc");
    Outcome o = ws.run(args);
    EXPECT_EQ(o.status, 1) << o.err;
    const std::string message =
        "NAT gateway " + bed.at("untyped") + " in the DescribeNatGateways answer has no \"ConnectivityType\"";
    EXPECT_NE(o.err.find("Traceback"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(message), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("No available public NAT gateway"), std::string::npos) << o.err;
    EXPECT_EQ(read_file(ws.work("BACKUP/log/vantorel_trialkit.log")).find(message), std::string::npos);
    EXPECT_FALSE(fs::exists(ws.work("BACKUP/subnet.config")));
    EXPECT_EQ(vtk_moto::gate_actions().count("DescribeSubnets"), 0u);
  }
}

TEST_F(SubnetscoutRun, ControllerPasswordIsMaskedInEveryForm) {
  const std::vector<std::string> spoke_head = {"spoke", "--controller_ip", "127.0.0.1:9", "--controller_user", "admin"};
  struct Case {
    std::vector<std::string> tail;  // after the spoke options above
    std::string shown;              // how the banner shows them
  };
  const Case cases[] = {
      {{"--controller_password", kSecret}, "--controller_password ********"},
      {{"--controller_password=" + std::string(kSecret)}, "--controller_password=********"},
      {{"--controller_password=--" + std::string(kSecret), "--spoke_gw_name", "gw-1"},
       "--controller_password=******** --spoke_gw_name gw-1"},
      // Abbreviated.
      {{"--controller_p", kSecret}, "--controller_p ********"},
      {{"--controller_pass=" + std::string(kSecret)}, "--controller_pass=********"},
  };
  for (const auto& c : cases) {
    Workspace ws;
    std::vector<std::string> tail = spoke_head;
    tail.insert(tail.end(), c.tail.begin(), c.tail.end());
    auto args = cmd("BACKUP", tail);
    std::string expected_banner = "subnetscout";
    for (std::size_t k = 0; k < args.size() - c.tail.size(); ++k) expected_banner += " " + args[k];
    expected_banner += " " + c.shown;
    SCOPED_TRACE(expected_banner);
    Outcome o = ws.run(args);
    EXPECT_NE(o.status, 2) << o.err;
    EXPECT_TRUE(has_line(o.err, expected_banner)) << o.err;
    const std::string log = read_file(ws.work("BACKUP/log/vantorel_trialkit.log"));
    EXPECT_NE(log.find(" " + expected_banner + "\n"), std::string::npos) << log;
    for (const std::string& text : {o.out, o.err, log}) EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  }
  // Typed where the parser refuses it, the password is not echoed in the parser's message either.
  for (const auto& wrong : std::vector<std::vector<std::string>>{
           cmd("BACKUP", {"spoke", "--controller_ip", "127.0.0.1:9"}, {"--controller_password", kSecret}),
           cmd("BACKUP", {"natgw", "--controller_password=" + std::string(kSecret)}),
           cmd("BACKUP", {"spoke", "--controller_ip", "127.0.0.1:9", "--controller_pasword", kSecret}),
           cmd("BACKUP", {"natgw", "--controller_password", "-" + std::string(kSecret)}),
           cmd("BACKUP", {"natgw", "--controller_p", "--" + std::string(kSecret)})}) {
    Workspace ws;
    Outcome o = ws.run(wrong);
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("********"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find(kSecret), std::string::npos) << o.err;
  }
  // A password that begins with "-" or "--" and a letter reads as the next option: the option,
  // whole or abbreviated, is refused as one without its value, and nothing after it is echoed or
  // used. A start of several options' names says nothing of the word after it either.
  const std::string missing = "Usage: subnetscout spoke [OPTIONS]\n--controller_password: 1 required TEXT missing\n";
  struct Refused {
    const char* what;
    std::vector<std::string> password;
    std::string err;
  };
  const Refused refused[] = {
      {"-x", {"--controller_password", "-" + std::string(kSecret)}, missing},
      {"--x", {"--controller_password", "--" + std::string(kSecret)}, missing},
      {"abbreviated, --x", {"--controller_p", "--" + std::string(kSecret)}, missing},
      {"ambiguous", {"--controller_", kSecret},
       "Usage: subnetscout spoke [OPTIONS]\n--controller_ is ambiguous: it could be --controller_ip, "
       "--controller_user, --controller_password\n"},
  };
  for (const auto& [what, password, err] : refused) {
    Workspace ws;
    vtk_moto::clear_faults();
    std::vector<std::string> tail = {"spoke", "--controller_ip", "127.0.0.1:9"};
    tail.insert(tail.end(), password.begin(), password.end());
    tail.insert(tail.end(), {"--spoke_gw_name", "gw-1"});
    SCOPED_TRACE(what);
    Outcome o = ws.run(cmd("BACKUP", tail));
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, err);
    EXPECT_TRUE(fs::is_empty(ws.work()));
    EXPECT_TRUE(vtk_moto::gate_actions().empty());
  }
}

// The cached session, in this process: AssumeRole requests counted by the gate, the clock moved
// through the monotonic hook.
class SessionCache : public ::testing::Test {
 protected:
  void SetUp() override {
    vtk_moto::clear_faults();
    scout::clear_session_cache();
    old_clock_ = platform::hooks::set_monotonic([this] { return now_; });
  }
  void TearDown() override {
    platform::hooks::set_monotonic(old_clock_);
    scout::clear_session_cache();
    EXPECT_EQ(vtk_moto::gate_stats().failed, 0);
  }
  static int assume_roles() { return vtk_moto::gate_actions()["AssumeRole"]; }
  static const scout::AwsSession& pair(const scout::SessionResult& r) { return std::get<scout::AwsSession>(r); }

  vtk_moto::Environment env_;
  double now_ = 1000;
  platform::hooks::ClockFn old_clock_;
  const std::string a_ = "arn:aws:iam::123456789012:role/a", b_ = "arn:aws:iam::123456789012:role/b";
};

TEST_F(SessionCache, OneEntryKeptForTwentyMinutes) {
  scout::SessionResult first = scout::start_aws_session(a_);
  scout::SessionResult again = scout::start_aws_session(a_);
  EXPECT_EQ(assume_roles(), 1);
  EXPECT_EQ(pair(first).session.get(), pair(again).session.get());
  EXPECT_EQ(pair(first).credentials, pair(again).credentials);
  EXPECT_TRUE(pair(first).credentials.contains("SessionToken"));
  // The session works in the role's account: it sees this account's VPCs.
  auto ec2 = pair(first).session->client("ec2", {.region_name = "us-east-1"});
  EXPECT_TRUE(ec2.call("DescribeVpcs").contains("Vpcs"));

  scout::start_aws_session(b_);
  scout::start_aws_session(a_);
  EXPECT_EQ(assume_roles(), 3);  // B pushed A out

  now_ += 1199.5;
  EXPECT_EQ(pair(scout::start_aws_session(a_)).session.get(), pair(scout::start_aws_session(a_)).session.get());
  EXPECT_EQ(assume_roles(), 3);
  now_ += 0.5;  // 1200 s after A was stored
  scout::SessionResult renewed = scout::start_aws_session(a_);
  EXPECT_EQ(assume_roles(), 4);
  EXPECT_NE(pair(renewed).session.get(), pair(first).session.get());
}

// The session that STS made is named after the workflow: its caller identity is the role's
// assumed-role ARN ending in that name.
TEST_F(SessionCache, AssumedRoleSessionIsNamedAfterTheWorkflow) {
  auto sts = pair(scout::start_aws_session(a_)).session->client("sts", {.region_name = "us-east-1"});
  EXPECT_EQ(sts.call("GetCallerIdentity")["Arn"], "arn:aws:sts::123456789012:assumed-role/a/Vantorel_Workflow");
}

TEST_F(SessionCache, ProfileIsPartOfTheKey) {
  // An empty profile name is a profile name, not the default chain: unknown here, so an error
  // that stores nothing.
  scout::start_aws_session(a_, std::nullopt);
  EXPECT_THROW(scout::start_aws_session(a_, std::string("")), platform::aws::AwsError);
  scout::start_aws_session(a_, std::nullopt);
  EXPECT_EQ(assume_roles(), 1);
}

TEST_F(SessionCache, RefusedAssumeRoleIsNotCached) {
  vtk_moto::inject_fault({.action = "AssumeRole", .code = "AccessDenied", .message = "not allowed", .status = 403});
  try {
    scout::start_aws_session(a_);
    ADD_FAILURE() << "no error";
  } catch (const platform::aws::ClientError& e) {
    EXPECT_EQ(e.code(), "AccessDenied");
  }
  EXPECT_TRUE(std::holds_alternative<scout::AwsSession>(scout::start_aws_session(a_)));
  EXPECT_EQ(assume_roles(), 2);
}

TEST_F(SessionCache, CredentialsThatMakeNoSessionGiveTheFailureTextOnce) {
  inject_credentials_without_token();
  platform::logging::testing::LogCapture logs("vantorel_trialkit");
  for (int i = 0; i < 2; ++i) {
    scout::SessionResult r = scout::start_aws_session(a_);
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), scout::kSessionFailed);
  }
  EXPECT_EQ(assume_roles(), 1);
  EXPECT_EQ(logs.messages(platform::logging::ERROR),
            (std::vector<std::string>{"  **Error** The AWS new session attempt has failed"}));
}

TEST(Banner, MaskKeepsEveryOtherArgument) {
  struct Case {
    std::vector<std::string> argv;
    std::string banner;
  };
  const Case cases[] = {
      {{"prog", "--vpc", "v", "spoke", "--controller_password", "pw", "--spoke_gw_name", "g"},
       "subnetscout --vpc v spoke --controller_password ******** --spoke_gw_name g"},
      {{"prog", "spoke", "--controller_password=a b=c"}, "subnetscout spoke --controller_password=********"},
      {{"prog", "spoke", "--controller_password", "--controller_password"},
       "subnetscout spoke --controller_password ********"},
      {{"prog", "natgw", "--controller_passwordx", "v"}, "subnetscout natgw --controller_passwordx ********"},
      {{"prog", "spoke", "--controller_p", "pw", "--controller_pa=pw"},
       "subnetscout spoke --controller_p ******** --controller_pa=********"},
      {{"prog", "spoke", "--controller_password"}, "subnetscout spoke --controller_password"},
  };
  for (const auto& c : cases) EXPECT_EQ(scout::banner_text(c.argv), c.banner);
  EXPECT_EQ(scout::redact_password("not expected: hunter2 --controller_pass", {"p", "--controller_pass", "hunter2"}),
            "not expected: ******** --controller_pass");
}

}  // namespace
