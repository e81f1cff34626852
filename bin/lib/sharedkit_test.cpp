/*
 * Checks the logging set-up from outside by running the probe program in a child process, and
 * checks the helpers around it directly in this process. ProbeTest::run passes a scenario to the
 * probe through the shell, sends both output streams to files in the test's own folder and returns
 * their text with the exit status; log_messages then strips the stamps from the run log. The plain
 * tests below share process-wide state, namely the run status and the installed log levels, so
 * those that change the status put it back to 0.
 */
#include "bin/lib/sharedkit.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bin/core/FaultFlagHandler.hpp"
#include "bin/core/MissingValueError.hpp"
#include "bin/core/RunVerdict.hpp"
#include "bin/core/logplan.hpp"
#include "platform/regex/regex.hpp"
#include "tests/support/helpers.hpp"

namespace fs = std::filesystem;
namespace lg = platform::logging;
using vantorel_trialkit::bin::core::FaultFlagHandler;
using vantorel_trialkit::bin::core::MissingValueError;
using vantorel_trialkit::bin::core::RunVerdict;
using vantorel_trialkit::bin::lib::Common;
namespace logplan = vantorel_trialkit::bin::core::logplan;

using vtk_test::slurp;
using vtk_test::shell_quote;

namespace {

// Result of one probe run; status is -1 when the child did not exit normally, which no expected
// code equals.
struct ProbeRun {
  int status;
  std::string out;
  std::string err;
};



// Gives each test its own folder, named after the process id and the test, so that test processes
// running side by side do not share files.
class ProbeTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vtk_sharedkit_" + std::to_string(getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier process with the same id would bring old log lines into the run
    // log, which is appended to.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  ProbeRun run(const std::string& scenario, const std::string& backup,
               const std::vector<std::string>& args = {}) {
    const char* probe = std::getenv("SHAREDKIT_PROBE");
    EXPECT_NE(probe, nullptr);
    // The scenario goes in unquoted, so it has to be a plain shell word; the backup path and the
    // extra arguments are quoted and may hold spaces or percent signs.
    std::string cmd = shell_quote(probe) + " " + scenario + " " + shell_quote(backup);
    for (const auto& a : args) cmd += " " + shell_quote(a);
    // Both files are overwritten by the next run, which is why their text is returned rather than
    // their paths.
    cmd += " >" + shell_quote((dir_ / "out").string()) + " 2>" + shell_quote((dir_ / "err").string());
    int rc = std::system(cmd.c_str());
    // std::system returns a wait status, not the exit code: on Linux an exit with 40 arrives as
    // 10240 (40 * 256), and WEXITSTATUS turns it back into 40.
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(dir_ / "out"), slurp(dir_ / "err")};
  }

  // Two levels that SetUp does not create, so the set-up under test has to make the missing parent
  // folders itself.
  std::string backup() const { return (dir_ / "backup" / "deeper").string(); }
  fs::path run_log() const { return dir_ / "backup" / "deeper" / "log" / "vantorel_trialkit.log"; }

  fs::path dir_;
};

// Lines of the run log without their time stamps; fails on a line of another shape.
std::vector<std::string> log_messages(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Group 1 is the text after the stamp and its single space; it may be empty, as for the blank
    // lines of a banner. A line of another shape is kept whole, so the later comparison shows it
    // too.
    auto m = platform::regex::search(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (.*)$)", line);
    EXPECT_TRUE(m) << line;
    out.push_back(m ? m->group(1).value_or("") : line);
  }
  return out;
}

}  // namespace

// The first two scenarios log through a child logger and the third through the package logger
// itself, so both the passing on of records to the package's handlers and their direct use are
// covered.
TEST_F(ProbeTest, ErrorBelowThePackageLoggerGivesStatus40AndWarningGives0) {
  struct Case {
    const char* scenario;
    int status;
    const char* line;
  } cases[] = {
      {"error", 40, "an error line"},
      {"warning", 0, "a warning line"},
      {"critical", 40, "a critical line"},
  };
  for (const auto& c : cases) {
    // The run log is appended to, so without this the second case would also find the line of the
    // first.
    fs::remove_all(dir_ / "backup");
    ProbeRun r = run(c.scenario, backup());
    EXPECT_EQ(r.status, c.status) << c.scenario;
    EXPECT_EQ(r.err, std::string(c.line) + "\n") << c.scenario;  // once, bare
    EXPECT_EQ(log_messages(slurp(run_log())), std::vector<std::string>{c.line}) << c.scenario;
  }
}

TEST_F(ProbeTest, DebugIsWrittenNowhereDetailAndInfoEverywhere) {
  ProbeRun r = run("levels", backup());
  EXPECT_EQ(r.status, 0);
  // The debug line is absent here and in the run log, while the level installed by the set-up,
  // "detail", passes both handlers.
  EXPECT_EQ(r.err, "a detail line\nan info line\n50% of %s\n");
  EXPECT_EQ(log_messages(slurp(run_log())),
            (std::vector<std::string>{"a detail line", "an info line", "50% of %s"}));
}

// The probe also logs a warning, two errors and a critical record through a switched-off logger;
// none of them may show. Status 0 despite a printed critical record proves that only the package's
// records count.
TEST_F(ProbeTest, RecordsOutsideThePackageLeaveStatusAndRunLogAlone) {
  ProbeRun r = run("outside", backup());
  EXPECT_EQ(r.status, 0);
  // Only the critical record of a logger made after the set-up reaches the console.
  EXPECT_EQ(r.err, "a critical outside\n");
  EXPECT_EQ(slurp(run_log()), "");
}

TEST_F(ProbeTest, SecondSetUpInOneProcessIsRefused) {
  // Status 4 comes only from the probe's catch of AttributeError, so any other kind of failure
  // would not pass here.
  ProbeRun r = run("twice", backup());
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "DETAIL already defined in logging module\n");
}

TEST_F(ProbeTest, BannerOnConsoleAndAppendedToTheRunLog) {
  const std::string row(45, '#');
  ProbeRun first = run("banner", backup(), {"testfleet", "--backup_folder", "/b", "--revert"});
  const std::string banner = "\n" + row + "\n\ntestfleet --backup_folder /b --revert\n\n" + row + "\n\n";
  EXPECT_EQ(first.err, banner);
  ProbeRun second = run("banner", backup(), {"testfleet", "--dry_run"});
  EXPECT_EQ(second.status, 0);
  auto lines = log_messages(slurp(run_log()));
  // One banner makes seven stamped lines: blank, row, blank, command, blank, row, blank. The
  // second run adds seven more, so its command stands at index 7 + 3 = 10.
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[3], "testfleet --backup_folder /b --revert");
  EXPECT_EQ(lines[10], "testfleet --dry_run");
  EXPECT_EQ(lines[1], row);
  EXPECT_EQ(lines[0], "");
}

TEST_F(ProbeTest, LogFolderThatIsAFileFailsTheSetUp) {
  fs::create_directories(dir_ / "backup" / "deeper");
  // A plain file where the log folder should be keeps the folder from being created; the probe
  // reports that on standard output and exits with 3.
  std::ofstream(dir_ / "backup" / "deeper" / "log") << "not a folder";
  ProbeRun r = run("warning", backup());
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.out.find("init failed"), std::string::npos);
}

TEST_F(ProbeTest, PasswordNeverReachesTheBannerInAnyForm) {
  // The percent sign, the space and the inner "--x" would each expose a mask that formats the
  // text, stops at a blank or takes part of the value for an option.
  const std::string pw = "s3cr%t --x y";
  const std::vector<std::vector<std::string>> argvs = {
      {"subnetscout", "spoke", "--controller_password", pw, "--vpc", "v"},
      {"subnetscout", "spoke", "--controller_password=" + pw},
      {"subnetscout", "spoke", "--controller_pass", pw},
      {"subnetscout", "spoke", "--controller_p=" + pw, "--vpc", "v"},
  };
  for (const auto& argv : argvs) {
    fs::remove_all(dir_ / "backup");
    ProbeRun r = run("banner", backup(), argv);
    std::string file = slurp(run_log());
    // Searching for fragments catches a value that is masked only in part, which a search for the
    // whole password would miss.
    for (const std::string& piece : {std::string("s3cr"), std::string("--x y"), std::string("%t")}) {
      EXPECT_EQ(r.err.find(piece), std::string::npos) << argv[2];
      EXPECT_EQ(file.find(piece), std::string::npos) << argv[2];
    }
    // The option itself must stay visible beside the stars, so leaving the argument out altogether
    // does not pass.
    EXPECT_NE(r.err.find("--controller_p"), std::string::npos);
    EXPECT_NE(r.err.find("********"), std::string::npos);
  }
}

// A single text has no argument borders, so the value is taken to run up to the next option: "two
// words" becomes one mask. An option followed directly by another option has no value, and the
// line stays as it is.
TEST(MaskedCommand, TextFormMasksUpToTheNextOption) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"subnetscout spoke --controller_password pw --vpc v",
       "subnetscout spoke --controller_password ******** --vpc v"},
      {"subnetscout spoke --controller_password=pw --vpc v",
       "subnetscout spoke --controller_password=******** --vpc v"},
      {"subnetscout spoke --controller_pa two words", "subnetscout spoke --controller_pa ********"},
      {"subnetscout --vpc v spoke", "subnetscout --vpc v spoke"},
      {"subnetscout spoke --controller_password --vpc v", "subnetscout spoke --controller_password --vpc v"},
      {"x --controller_password a --controller_p=b c", "x --controller_password ******** --controller_p=********"},
  };
  for (const auto& c : cases) EXPECT_EQ(Common::maskedCommand(c.in), c.out) << c.in;
}

// With separate arguments the borders are known: "a --b" is masked whole, and "--pw" right after
// the password option counts as its value although it looks like an option.
TEST(MaskedCommand, ArgvFormMasksTheWholeArgument) {
  EXPECT_EQ(Common::maskedCommand(std::vector<std::string>{"t", "--controller_password", "a --b", "--vpc", "v"}),
            "t --controller_password ******** --vpc v");
  EXPECT_EQ(Common::maskedCommand(std::vector<std::string>{"t", "--controller_p=a --b"}), "t --controller_p=********");
  EXPECT_EQ(Common::maskedCommand(std::vector<std::string>{"t", "--vpc", "v"}), "t --vpc v");
  EXPECT_EQ(Common::maskedCommand(std::vector<std::string>{"t", "--controller_password", "--pw", "--vpc", "v"}),
            "t --controller_password ******** --vpc v");
}

// Levels are installed for the whole process, so TRACE is still there when the refused cases below
// run into it.
TEST(AddLoggingLevel, InstallsOnceAndRefusesTakenNames) {
  Common::addLoggingLevel("TRACE", 5);
  EXPECT_EQ(lg::getLevelName(5), "TRACE");
  EXPECT_EQ(lg::constant("TRACE"), 5);
  EXPECT_TRUE(lg::logger_has("trace"));
  EXPECT_TRUE(lg::facility_has("trace"));

  // The rows hit different checks: the level name, the method name in the logging module and the
  // method name in the logger class. "trace" exists in both places and is reported for the module,
  // so that check comes first.
  struct Case {
    std::string level;
    std::optional<std::string> method;
    std::string message;
  } refused[] = {
      {"TRACE", std::nullopt, "TRACE already defined in logging module"},
      {"NEWLVL", std::string("info"), "info already defined in logging module"},
      {"NEWLVL", std::string("isEnabledFor"), "isEnabledFor already defined in logger class"},
      {"NEWLVL2", std::string("trace"), "trace already defined in logging module"},
  };
  for (const auto& c : refused) {
    try {
      Common::addLoggingLevel(c.level, 7, c.method);
      ADD_FAILURE() << c.level;
    } catch (const lg::AttributeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // A refused call must leave nothing behind. TRACE is rightly present from the first call, so
    // its row asks for a name that is not installed.
    EXPECT_FALSE(lg::facility_has(c.level == "TRACE" ? "NOPE" : c.level)) << "installed " << c.level;
  }
  // Number 7 got no name from the refused calls, so the generic text comes back.
  EXPECT_EQ(lg::getLevelName(7), "Level 7");

  // An empty method name counts as none given, and the method is then named after the level in
  // lower case: "Verbose" gives "verbose".
  Common::addLoggingLevel("Verbose", 12, std::string(""));
  EXPECT_TRUE(lg::logger_has("verbose"));
}

// At most one occurrence goes, and only at the front: "abab" without "ab" is "ab", not an empty
// text.
TEST(RemovePrefix, Table) {
  EXPECT_EQ(Common::remove_prefix("abc", "ab"), "c");
  EXPECT_EQ(Common::remove_prefix("abc", "x"), "abc");
  EXPECT_EQ(Common::remove_prefix("abc", ""), "abc");
  EXPECT_EQ(Common::remove_prefix("abab", "ab"), "ab");
}

// Every RunVerdict is a handle on the same state, so temporaries are enough to read and write it.
// The first line needs status 0, so tests that run earlier in this process must not leave another
// value.
TEST(RunVerdict, OneStatusPerProcessLastWriterWins) {
  EXPECT_EQ(RunVerdict().getStatus(), 0);
  EXPECT_EQ(RunVerdict().instance(), RunVerdict().instance());
  RunVerdict().setStatus(40);
  EXPECT_EQ(RunVerdict().getStatus(), 40);  // a later construction never resets it

  std::vector<std::thread> threads;
  // Counted by eight threads at once, so a plain int would be a data race.
  std::atomic<int> same{0};
  const void* one = RunVerdict().instance();
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (RunVerdict().instance() == one) ++same;
      RunVerdict().setStatus(40);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(same.load(), 8);
  RunVerdict().setStatus(0);
  EXPECT_EQ(RunVerdict().getStatus(), 0);
}

// The handler does not look at how serious a record is; its own level is the only filter. At DEBUG
// even an INFO record sets 40, while at ERROR a WARNING is dropped and a CRITICAL gets through.
TEST(FaultFlagHandler, AnyRecordThatReachesItGives40) {
  RunVerdict().setStatus(0);
  FaultFlagHandler h;
  h.setLevel(lg::DEBUG);
  lg::LogRecord r;
  r.levelno = lg::INFO;
  h.handle(r);
  EXPECT_EQ(RunVerdict().getStatus(), 40);
  RunVerdict().setStatus(0);
  FaultFlagHandler at_error(lg::ERROR);
  r.levelno = lg::WARNING;
  at_error.handle(r);
  EXPECT_EQ(RunVerdict().getStatus(), 0);
  r.levelno = lg::CRITICAL;
  at_error.handle(r);
  EXPECT_EQ(RunVerdict().getStatus(), 40);
  // The status outlives the test, so it is put back for whatever runs next in this process.
  RunVerdict().setStatus(0);
}

TEST(MissingValueError, CarriesItsMessageAndIsAnException) {
  try {
    throw MissingValueError("secondary interface private IP not fonud");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "secondary interface private IP not fonud");
  }
}

// The set-up runs only in the probe's processes, so the stored values are seen here as they were
// defined; the log file name is still bare, without a backup folder.
TEST(Logplan, StoredConfigurationBeforeTheSetUp) {
  const auto& h = logplan::logging_config["handlers"];
  EXPECT_EQ(h["logConsoleHandler"]["filename"], "vantorel_trialkit.log");
  EXPECT_EQ(h["logConsoleHandler"]["level"], 20);
  EXPECT_EQ(h["consoleHandler"]["level"], 20);
  EXPECT_EQ(logplan::logging_config["loggers"]["vantorel_trialkit"]["handlers"],
            (nlohmann::ordered_json{"consoleHandler", "logConsoleHandler", "faultFlagHandler"}));
  std::vector<std::string> keys;
  // The configuration is ordered JSON, so this checks the order of the sections as well as their
  // names.
  for (const auto& [k, v] : logplan::logging_config.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "formatters", "handlers", "root", "loggers"}));
}
