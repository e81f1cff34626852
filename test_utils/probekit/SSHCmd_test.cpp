// SSHCmd against real sshd hosts of the lab (tests/lab): logins, the command channel, uploads,
// ping, sweep and nping probes with real packet loss, the private-host hop and OpenVPN.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "platform/util/recording_sleep.hpp"
#include "test_utils/probekit.hpp"
#include "test_utils/probekit/log_capture.hpp"
#include "tests/lab/lab.hpp"

using vantorel_trialkit::test_utils::Number;
using vantorel_trialkit::test_utils::OutputLines;
using vantorel_trialkit::test_utils::SSHCmd;
using vantorel_trialkit::test_utils::testing::LogCapture;
namespace logging = platform::logging;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

namespace {

const vtk_lab::Lab& lab() { return vtk_lab::get(); }

// Uses the steady clock, so a change of the system time during a run can't disturb the time
// limits.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A session to a lab host as "ubuntu" with the lab key.
std::unique_ptr<SSHCmd> session(const std::string& host) {
  // A failed login is logged by ssh_connect, not thrown, in the cases tested below. The session
  // returned here may therefore be unconnected, and its first send_command then gives the null
  // result.
  auto c = std::make_unique<SSHCmd>();
  c->ssh_connect(lab().host(host), "ubuntu", {.kf = lab().key_file()});
  return c;
}

// Output of a command on a host, through a session of its own (for set-up and checks).
std::string on(const std::string& host, const std::string& command) {
  SSHCmd c;
  c.ssh_connect(lab().host(host), "ubuntu", {.kf = lab().key_file()});
  // The redirection binds to the last command of a list only: with "a && b" the error output of a
  // is not merged. Without it, error text would be lost, since send_command returns standard
  // output alone.
  OutputLines out = c.send_command(command + " 2>&1");
  std::string s;
  // A failed command and one without output both end as an empty string, so callers can't tell
  // them apart.
  if (out) {
    for (const auto& l : *out) s += l;
  }
  c.ssh_disconnect();
  return s;
}

// Gives a host a new sshd host key while alive, and its own back at the end. sshd (pid 1 of the
// host) reloads on SIGHUP; `ready` tells when it accepts connections again.
class NewHostKey {
 public:
  // Both callbacks are used again by the destructor, so whatever they capture by reference must
  // outlive this object.
  NewHostKey(std::function<void(const std::string&)> run, std::function<bool()> ready)
      : run_(std::move(run)), ready_(std::move(ready)) {
    // The old key is saved before it is overwritten, and the && chain stops before the signal if a
    // step fails. A leftover new_key is removed first because ssh-keygen asks before it overwrites
    // a file, and nobody would answer.
    run_("sudo cp /etc/ssh/lab_host_ed25519_key /root/saved_key && sudo rm -f /root/new_key && "
         "sudo ssh-keygen -q -t ed25519 -N '' -f /root/new_key && "
         "sudo cp /root/new_key /etc/ssh/lab_host_ed25519_key && sudo kill -HUP 1");
    wait_ready();
  }
  // Runs also when an ASSERT leaves the test early, so the host gets its own key back for the
  // tests that follow. At this moment the host still shows the new key, so run_ must be able to
  // log in with that one.
  ~NewHostKey() {
    run_("sudo cp /root/saved_key /etc/ssh/lab_host_ed25519_key && sudo kill -HUP 1");
    wait_ready();
  }

 private:
  void wait_ready() {
    // Up to 100 rounds, about 10 s plus the time ready_ takes; after that it returns without a
    // sign of failure. The pause comes before the first question, which gives sshd time to act on
    // the signal.
    for (int i = 0; i < 100; ++i) {
      ::usleep(100 * 1000);
      if (ready_()) return;
    }
  }
  std::function<void(const std::string&)> run_;
  std::function<bool()> ready_;
};

// Whether sshd of a lab host takes TCP connections (whatever its key).
bool listening(const std::string& host) {
  platform::ssh::SSHClient c;
  // The client is new on each call and knows no host keys, so a key that has just changed is
  // accepted. True needs a complete login with the lab key; any standard exception on the way
  // counts as not ready.
  c.set_missing_host_key_policy(platform::ssh::AutoAddPolicy{});
  try {
    c.connect(lab().host(host), {.username = "ubuntu", .key_filename = lab().key_file()});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// --- Logins ----------------------------------------------------------------------------------

TEST(SSHCmdLogin, ThreeCredentialKindsAndTheirPrecedence) {
  VTK_LAB_OR_SKIP();
  const std::string h = lab().host("peer1");
  auto key = platform::ssh::PKey::from_private_key_file(lab().key_file());
  struct Case {
    const char* name;
    SSHCmd::ConnectArgs args;
    // The one line the login logs. It names the credential that was chosen, which is how
    // precedence is checked, and it does not show a password: with a password alone it ends after
    // the user name.
    std::string debug_line;
  };
  // A key file goes before a password, and a key object does too. An empty key file name counts as
  // none, so the last case falls back to the password and logs the same line as the password case.
  std::vector<Case> cases = {
      {"key file", {.kf = lab().key_file()}, "connect to " + h + ", with username=ubuntu, key_filename=" + lab().key_file()},
      {"key file wins over a (wrong) password",
       {.passwd = "wrong", .kf = lab().key_file()},
       "connect to " + h + ", with username=ubuntu, key_filename=" + lab().key_file()},
      {"key object with password", {.passwd = lab().password(), .privatkey = key},
       "connect to " + h + ", with username=ubuntu, privatkey=" + key.describe()},
      {"key object without password", {.privatkey = key}, "connect to " + h + ", with username=ubuntu, privatkey=" + key.describe()},
      {"password", {.passwd = lab().password()}, "connect to " + h + ", with username=ubuntu"},
      {"empty key file name, password", {.passwd = lab().password(), .kf = ""}, "connect to " + h + ", with username=ubuntu"},
  };
  for (const auto& t : cases) {
    LogCapture log;
    SSHCmd c;
    c.ssh_connect(h, "ubuntu", t.args);
    // Compares the complete list, so a second log line of any level would fail the case as well.
    EXPECT_EQ(log.messages(), Lines{t.debug_line}) << t.name;
    EXPECT_EQ(log.records().at(0).levelno, logging::DEBUG);
    // The log line shows only what was chosen; a command that returns the host's name proves that
    // the login worked.
    EXPECT_EQ(c.send_command("hostname"), Lines{"peer1\n"}) << t.name;
  }
  SSHCmd pos;
  pos.ssh_connect(h, "ubuntu", lab().password());
  EXPECT_EQ(pos.send_command("id -un"), Lines{"ubuntu\n"}) << "password by position";
}

TEST(SSHCmdLogin, FailuresAreOneErrorLineAndTheNullResultAfter) {
  VTK_LAB_OR_SKIP();
  const std::string peer = lab().host("peer1"), closed = lab().host("closed1"), absent = lab().absent_addr(),
                    junk = lab().host("junk1");
  const std::string missing = lab().dir() + "/keys/no-such-key";
  struct Case {
    const char* name;
    std::string host;
    SSHCmd::ConnectArgs args;
    std::string line;  // the whole error line, or its start when it ends in "*"
  };
  // The wording falls into two families. Connection and file errors read "socket error", which
  // includes a missing key file although no connection is at fault; errors of the SSH layer, such
  // as a refused login or an unreadable key, read "Couldn't SSH into" with the exception's type.
  std::vector<Case> cases = {
      {"closed port", closed, {.kf = lab().key_file()},
       "SSH into " + closed + " socket error Unable to connect to port 22 on " + closed + ": Connection refused"},
      {"no host at the address", absent, {.kf = lab().key_file()},
       "SSH into " + absent + " socket error Unable to connect to port 22 on " + absent + ": No route to host"},
      {"missing key file", peer, {.kf = missing},
       "SSH into " + peer + " socket error " + missing + ": No such file or directory"},
      {"key not authorised", peer, {.kf = lab().other_key_file()},
       "Couldn't SSH into " + peer + " due to AuthenticationException Authentication failed."},
      {"wrong password", peer, {.passwd = "not-the-password"},
       "Couldn't SSH into " + peer + " due to AuthenticationException Authentication failed."},
      {"peer speaks no SSH", junk, {.kf = lab().key_file()}, "Couldn't SSH into " + junk + " due to SSHException *"},
      {"key file that holds no key", peer, {.kf = "/etc/hostname"},
       "Couldn't SSH into " + peer + " due to SSHException not a valid private key file: /etc/hostname"},
  };
  for (const auto& t : cases) {
    LogCapture log;
    SSHCmd c;
    auto t0 = Clock::now();
    ASSERT_NO_THROW(c.ssh_connect(t.host, "ubuntu", t.args)) << t.name;
    EXPECT_LT(seconds_since(t0), 10.0) << t.name;
    auto errors = log.messages(logging::ERROR);
    ASSERT_EQ(errors.size(), 1u) << t.name;
    // With n characters before the star, rfind from position 0 tests that the line starts with
    // those n. The pattern is n + 1 long with its star, so the size check asks for at least two
    // characters of error text after the prefix.
    if (t.line.back() == '*') {
      EXPECT_EQ(errors[0].rfind(t.line.substr(0, t.line.size() - 1), 0), 0u) << t.name << ": " << errors[0];
      EXPECT_GT(errors[0].size(), t.line.size()) << "with the error's text";
    } else {
      EXPECT_EQ(errors[0], t.line) << t.name;
    }
    EXPECT_EQ(log.records().back().exc_text, "") << "no traceback";
    // The client object exists even after a failed login. That is why the later command ends in a
    // logged SSHException and the null result.
    ASSERT_NE(c.ssh_client, nullptr);
    log.clear();
    c.ssh_disconnect();
    EXPECT_TRUE(log.records().empty()) << t.name << ": disconnect after a failed connect does nothing";
    EXPECT_EQ(c.send_command("true"), std::nullopt) << t.name;
    EXPECT_TRUE(log.has(logging::ERROR, "Failed to execute the command: SSHException SSH session not active")) << t.name;
  }
}

TEST(SSHCmdLogin, DisconnectReconnectAndNewClients) {
  VTK_LAB_OR_SKIP();
  LogCapture log;
  auto c = session("peer1");
  // This copy of the shared pointer keeps the first client alive after the SSHCmd has moved on to
  // another, so its transport can still be examined at the end.
  auto first = c->ssh_client;
  c->ssh_disconnect();
  EXPECT_EQ(log.messages(logging::INFO), Lines{"Disconnect SSH Client"});
  c->ssh_disconnect();
  EXPECT_EQ(log.messages(logging::INFO).size(), 1u) << "a second disconnect does nothing";
  EXPECT_EQ(c->send_command("true"), std::nullopt);

  c->ssh_reconnect(lab().host("peer1"), "ubuntu", {.kf = lab().key_file()});
  EXPECT_EQ(c->ssh_client, first) << "the same client object is connected again";
  EXPECT_EQ(c->send_command("hostname"), Lines{"peer1\n"});

  // Unlike ssh_reconnect, ssh_connect puts a new client in place. The old connection stays open as
  // long as somebody holds it, so a caller who wants it closed must disconnect first.
  c->ssh_connect(lab().host("pub1"), "ubuntu", {.kf = lab().key_file()});
  EXPECT_NE(c->ssh_client, first);
  EXPECT_TRUE(first->get_transport() && first->get_transport()->is_active()) << "the replaced client is not closed";
  EXPECT_EQ(c->send_command("hostname"), Lines{"pub1\n"});
}

TEST(SSHCmdLogin, ReconnectRefusesAChangedHostKeyANewConnectAcceptsIt) {
  VTK_LAB_OR_SKIP();
  const std::string h = lab().host("peer1");
  // This login makes the client remember peer1's host key, and the disconnect does not clear it.
  // The reconnect below compares the new key with that memory.
  auto c = session("peer1");
  c->ssh_disconnect();
  {
    // The key is changed through sessions made by on(), each with a client of its own, so they
    // accept either key and leave the memory of c as it is.
    NewHostKey rekey([](const std::string& cmd) { on("peer1", cmd); }, [] { return listening("peer1"); });
    LogCapture log;
    c->ssh_reconnect(h, "ubuntu", {.kf = lab().key_file()});
    auto errors = log.messages(logging::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Couldn't SSH into " + h + " due to SSHException Host key for server '" + h +
                                  "' does not match",
                              0),
              0u)
        << errors[0];
    // Succeeds because ssh_connect starts with a fresh client that has no earlier key to compare
    // with.
    c->ssh_connect(h, "ubuntu", {.kf = lab().key_file()});
    EXPECT_EQ(c->send_command("hostname"), Lines{"peer1\n"});
  }
}

// --- The command channel ---------------------------------------------------------------------

TEST(SSHCmdChannel, OutputLinesAndTheirLogLines) {
  VTK_LAB_OR_SKIP();
  auto c = session("pub1");
  LogCapture log;
  // An optional without a value is unequal to an empty list, so this comparison does separate "no
  // output" from failure.
  EXPECT_EQ(c->send_command("true"), Lines{}) << "no output is [], not the null result";
  EXPECT_EQ(log.messages(logging::INFO),
            (Lines{"send the command true to execute via SSH", "stdout.readlines: []"}));

  log.clear();
  // The shell gets a backslash and an n, which printf turns into a newline. Lines keep their
  // newline, and the last one, which has none, comes back as it is.
  EXPECT_EQ(c->send_command("printf 'a\\nb'"), (Lines{"a\n", "b"}));
  EXPECT_TRUE(log.has(logging::INFO, "stdout.readlines: ['a\\n', 'b']"));

  log.clear();
  // A status other than 0 does not make the result null: standard output is still returned, and
  // standard error is logged ahead of it. In the logged list, a line with an apostrophe is put in
  // double quotes.
  EXPECT_EQ(c->send_command("echo \"it's\"; echo oops >&2; exit 2"), Lines{"it's\n"});
  EXPECT_EQ(log.messages(logging::INFO),
            (Lines{"send the command echo \"it's\"; echo oops >&2; exit 2 to execute via SSH", "oops\n",
                   "stdout.readlines: [\"it's\\n\"]"}));

  log.clear();
  EXPECT_EQ(c->send_command("echo out; echo hidden >&2"), Lines{"out\n"});
  EXPECT_EQ(log.messages().size(), 2u) << "standard error on status 0 is neither read nor logged";

  log.clear();
  // Octal 377 is the byte 0xFF, which can't occur in UTF-8. In the log it becomes U+FFFD, whose
  // UTF-8 bytes are EF BF BD.
  EXPECT_EQ(c->send_command("printf '\\377' >&2; exit 1"), Lines{});
  EXPECT_TRUE(log.has(logging::INFO, "\xEF\xBF\xBD")) << "invalid standard error is decoded with replacements";

  log.clear();
  EXPECT_EQ(c->send_command("cat\n", 5), Lines{}) << "standard input is ended, so cat finishes";
  EXPECT_EQ(log.messages(logging::INFO)[0], "send the command cat\n to execute via SSH");
}

TEST(SSHCmdChannel, InvalidUtf8OutputIsTheNullResult) {
  VTK_LAB_OR_SKIP();
  auto c = session("pub1");
  LogCapture log;
  // Standard output is decoded strictly, unlike standard error. One bad byte makes the whole
  // result null, so the valid line "ok" before it is lost too, and the message is at info level,
  // not error.
  EXPECT_EQ(c->send_command("printf 'ok\\n\\377\\n'"), std::nullopt);
  EXPECT_EQ(log.messages(),
            (Lines{"send the command printf 'ok\\n\\377\\n' to execute via SSH",
                   "Here we are at fault, and will set return to None"}));
  EXPECT_EQ(log.records().back().levelno, logging::INFO);
  EXPECT_EQ(c->send_command("echo still"), Lines{"still\n"}) << "the session goes on";
}

TEST(SSHCmdChannel, EightMebibytesOfOutput) {
  VTK_LAB_OR_SKIP();
  auto c = session("pub1");
  auto t0 = Clock::now();
  // 8 MiB in lines of 1024 bytes, plus 1 MiB on standard error, then a failing status.
  OutputLines out = c->send_command(
      "head -c 1048576 /dev/zero >&2; yes \"$(head -c 1023 /dev/zero | tr '\\0' x)\" | head -n 8192; exit 3", 60);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 8192u);
  std::size_t total = 0;
  for (const auto& l : *out) total += l.size();
  EXPECT_EQ(total, 8u << 20);
  EXPECT_LT(seconds_since(t0), 30.0);
}

TEST(SSHCmdChannel, KilledServerSideGivesTheNullResultWithinTheTimeout) {
  VTK_LAB_OR_SKIP();
  auto c = session("pub1");
  LogCapture log;
  auto t0 = Clock::now();
  // $PPID is the server process of this session, so killing it cuts the connection under the
  // running command. The final sleep keeps the command from ending by itself, and a result in
  // under 5 s shows that the break was noticed, not the timeout.
  EXPECT_EQ(c->send_command("sleep 0.3; kill -9 $PPID; sleep 30", 5), std::nullopt);
  EXPECT_LT(seconds_since(t0), 5.0);
  auto errors = log.starting("Failed to execute the command: SSHException ");
  ASSERT_EQ(errors.size(), 1u);
  // Here the error record carries a traceback, in contrast to the failed logins above.
  EXPECT_NE(log.records().back().exc_text, "");
  log.clear();
  EXPECT_EQ(c->send_command("true"), std::nullopt) << "afterwards only failed commands";
  EXPECT_EQ(log.starting("Failed to execute the command: SSHException ").size(), 1u);
  log.clear();
  c->ssh_disconnect();
  EXPECT_TRUE(log.records().empty()) << "the transport is no longer active";
  // A broken session is not lost for good: the same SSHCmd works again after a reconnect.
  c->ssh_reconnect(lab().host("pub1"), "ubuntu", {.kf = lab().key_file()});
  EXPECT_EQ(c->send_command("hostname"), Lines{"pub1\n"});
}

TEST(SSHCmdChannel, ACommandLongerThanTheChannelTimeoutCompletes) {
  VTK_LAB_OR_SKIP();
  auto c = session("pub1");
  // The command is silent for 1.5 s against a timeout of 1 s, yet its output arrives. The argument
  // is therefore no limit on how long a command may run.
  EXPECT_EQ(c->send_command("sleep 1.5; echo done", 1), Lines{"done\n"});
}

// --- Uploads and the client's SFTP ------------------------------------------------------------

TEST(SSHCmdUpload, GoodMissingLocalFileAndBrokenSession) {
  VTK_LAB_OR_SKIP();
  auto c = session("peer1");
  // The process id keeps test processes that run at the same time on one machine from sharing the
  // file.
  std::string local = "/tmp/probekit_upload_" + std::to_string(::getpid());
  {
    // The inner block closes the stream, which writes its buffer out, before the upload reads the
    // file.
    std::ofstream f(local);
    f << "hello\nworld\n";
  }
  LogCapture log;
  EXPECT_EQ(c->upload_file(local, "/home/ubuntu/uploaded.txt"), std::optional<bool>(true));
  EXPECT_EQ(log.messages(), (Lines{"Start to upload file to remote host",
                                   "Upload the local file " + local + " to remote path /home/ubuntu/uploaded.txt"}));
  EXPECT_EQ(c->send_command("cat /home/ubuntu/uploaded.txt"), (Lines{"hello\n", "world\n"}));

  log.clear();
  // Two kinds of failure must be handled by callers: a missing local file throws, while a session
  // that can't open SFTP gives the null result, as shown further down.
  EXPECT_THROW(c->upload_file(local + ".missing", "/home/ubuntu/x"), std::system_error);
  EXPECT_EQ(log.messages().size(), 2u) << "both info lines, then the file error reaches the caller";

  // The client's own SFTP: get, listdir, open.
  {
    auto sftp = c->ssh_client->open_sftp();
    auto names = sftp.listdir("/home/ubuntu");
    EXPECT_NE(std::find(names.begin(), names.end(), "uploaded.txt"), names.end());
    sftp.get("/home/ubuntu/uploaded.txt", local + ".back");
    auto f = sftp.open("/home/ubuntu/uploaded.txt");
    EXPECT_EQ(f.readlines(), (Lines{"hello\n", "world\n"}));
    sftp.close();
    std::ifstream back(local + ".back");
    std::string all((std::istreambuf_iterator<char>(back)), {});
    EXPECT_EQ(all, "hello\nworld\n");
  }

  // Kills the server side of this session, so that the next upload finds a dead connection. The
  // command's own result says nothing of interest here.
  c->send_command("kill -9 $PPID");
  log.clear();
  EXPECT_EQ(c->upload_file(local, "/home/ubuntu/uploaded.txt"), std::nullopt);
  EXPECT_TRUE(log.has(logging::ERROR, "Could not establish sftp connection"));
  EXPECT_NE(log.records().back().exc_text, "");
  std::remove(local.c_str());
  std::remove((local + ".back").c_str());
}

// --- Ping probes with real loss ----------------------------------------------------------------

class LossOnPeer : public ::testing::Test {
 protected:
  // peer1 drops one echo request of every `every` from pub1.
  void drop_every(int every) {
    // Earlier rules must go first: an inserted rule is added to those present, and two of them
    // together would drop more packets than the test counts on.
    clear();
    // A new rule starts with a new counter, and packet 0 means the first of each group. With every
    // = 8, a ping of 8 packets loses exactly one, which is 12.5%.
    on("peer1", "sudo iptables -I INPUT -p icmp --icmp-type echo-request -s " + lab().host("pub1") +
                    " -m statistic --mode nth --every " + std::to_string(every) + " --packet 0 -j DROP");
  }
  void drop_from_length(int length) {
    clear();
    // The length match looks at the whole IP packet: the ping size plus 8 bytes of ICMP header and
    // 20 of IPv4 header. Size 700 gives 728 and passes a limit of 1000; size 1300 gives 1328 and
    // is dropped.
    on("peer1", "sudo iptables -I INPUT -p icmp --icmp-type echo-request -s " + lab().host("pub1") +
                    " -m length --length " + std::to_string(length) + ":65535 -j DROP");
  }
  // Flushes the complete INPUT chain of peer1, so any other rule in that chain goes as well.
  void clear() { on("peer1", "sudo iptables -F INPUT"); }
  void TearDown() override {
    // TearDown runs after a skipped test too, and without a lab there is no host to clean.
    if (vtk_lab::unavailable().empty()) clear();
  }
};

TEST_F(LossOnPeer, PingPassesAndFailsAroundTheLossRate) {
  VTK_LAB_OR_SKIP();
  auto c = session("pub1");
  const std::string peer = lab().host("peer1");
  EXPECT_TRUE(c->ping(peer, {.count = 4, .interval = 0.2, .retry = 1}));
  // Loss must lie strictly below loss_rate to pass. With a measured 12.5, a rate of 12.6 passes
  // but 12.5 itself fails; the fractional rates also show that the limit is not rounded to whole
  // numbers.
  struct Case {
    Number loss_rate;
    bool pass;
  };
  // 8 packets, one dropped: "12.5% packet loss".
  for (Case t : {Case{13, true}, Case{12.6, true}, Case{12.5, false}, Case{12, false}, Case{0, false}}) {
    // Set up again for each case so that the packet counter starts at zero. With retry = 1 there
    // is one ping, hence one output and one known loss figure.
    drop_every(8);
    LogCapture log;
    EXPECT_EQ(c->ping(peer, {.count = 8, .interval = 0.2, .retry = 1, .loss_rate = t.loss_rate}), t.pass)
        << "loss_rate " << t.loss_rate.str();
    auto out = log.starting("ping output is:\n");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].find(" 12.5% packet loss"), std::string::npos) << out[0];
  }
}

TEST_F(LossOnPeer, SweepReportsTheFailedSizes) {
  VTK_LAB_OR_SKIP();
  auto c = session("pub1");
  drop_from_length(1000);
  LogCapture log;
  // The sizes are 100, 700 and 1300, as the next step, 1900, exceeds the maximum. Only 1300 is
  // above the length limit, and the result lists the sizes that failed, so an empty list would
  // mean success.
  EXPECT_EQ(c->sweep_ping(lab().host("peer1"), {.min = 100, .max = 1600, .step = 600, .count = 3, .retry = 1,
                                                .cont_when_fail = true}),
            (std::vector<long long>{1300}));
  EXPECT_EQ(log.messages(logging::ERROR), (Lines{"ping failed for size 1300", "ping failed sizes: [1300]"}));
  EXPECT_EQ(log.starting("exec ping cmd for 1 time: ")[0],
            "exec ping cmd for 1 time: sudo ping " + lab().host("peer1") + " -s 100 -c 3 -i 0.01 -W 2 -M dont");
}

TEST(SSHCmdPing, PrivateIpOfInstancePausesAfterEachTry) {
  VTK_LAB_OR_SKIP();
  auto c = session("pub1");
  // Stands in for the real sleep while it is in scope, so the 5 s pause is recorded here. The
  // pause follows the only try even though that try passed.
  platform::hooks::RecordingSleep sleep;
  LogCapture log;
  EXPECT_TRUE(c->ping_private_ip_of_instance(lab().host("pub1", "inner"), 1));
  EXPECT_EQ(sleep.pauses(), (std::vector<double>{5}));
  EXPECT_TRUE(log.has(logging::INFO, "Pings to instance " + lab().host("pub1", "inner") + " passed"));
  EXPECT_GE(log.messages(logging::DEBUG).size(), 10u) << "every output line at debug";
}

// --- nping ------------------------------------------------------------------------------------

TEST(SSHCmdNping, TcpAndUdpOnALabHost) {
  VTK_LAB_OR_SKIP();
  auto c = session("pub1");
  const std::string peer = lab().host("peer1");
  LogCapture log;
  EXPECT_TRUE(c->nping(peer, "tcp", 22, {.count = 2}));
  auto out = log.starting(" output of the nping:\n");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find("Lost: 0 (0.00%)"), std::string::npos) << out[0];
  EXPECT_TRUE(c->nping(peer, "udp", 53, {.count = 2}));
  EXPECT_TRUE(c->nping_customized(nullptr, "tcp", peer, 40000, 22, {.count = 2}));
  // In this call loss_rate is the lower end of a band, not an upper limit as in ping. An open port
  // loses 0%, which is below 10, so a perfect connection gives false.
  EXPECT_FALSE(c->nping_customized(nullptr, "tcp", peer, 40000, 22, {.count = 2, .loss_rate = 10, .retry = 1}))
      << "0% lies below the band 10..100";
}

// --- The private-host hop ---------------------------------------------------------------------

TEST(SSHCmdPrivate, HopCommandsAndProbes) {
  VTK_LAB_OR_SKIP();
  auto c = session("pub1");
  const std::string priv = lab().host("priv1"), target = lab().host("pub1", "inner");
  LogCapture log;
  OutputLines out = c->send_ssh_cmd_to_private_vm(priv, "hostname; id -un");
  ASSERT_TRUE(out.has_value());
  // Compares just the last two lines, since ssh may put a notice about a newly recorded host key
  // ahead of them. The next call finds the key recorded and so expects exactly no lines.
  EXPECT_EQ(std::vector<std::string>(out->end() - 2, out->end()), (Lines{"priv1\n", "ubuntu\n"}));
  std::string joined;
  for (const auto& l : *out) joined += l;
  EXPECT_EQ(log.messages(logging::INFO).back(), " output of the command from private vm:\n" + joined);

  EXPECT_EQ(c->send_ssh_cmd_to_private_vm(priv, "true"), Lines{});
  EXPECT_TRUE(c->help_test_ping_from_private_vm(priv, target, {.count = 3, .interval = 0.2}));
  EXPECT_FALSE(c->help_test_ping_from_private_vm(priv, lab().host("peer1"), {.count = 1, .wait = Number(1)}))
      << "the private host has no way to the lab network";
  EXPECT_TRUE(c->help_test_nping_from_private_vm(priv, target, "tcp", 22, {.count = 2}));
  // A hop whose login is refused gives false, the same result as a ping that fails.
  EXPECT_FALSE(c->help_test_ping_from_private_vm(priv, target, {.count = 2, .interval = 0.2, .user = "nobody"}));
}

TEST(SSHCmdPrivate, ARecreatedPrivateHostFailsHostKeyVerification) {
  VTK_LAB_OR_SKIP();
  auto c = session("pub1");
  const std::string priv = lab().host("priv1");
  ASSERT_TRUE(c->send_ssh_cmd_to_private_vm(priv, "true").has_value());  // key recorded
  {
    // priv1 is reached only through the hop; it answers again once a hop gets past the TCP connect.
    auto hop_ready = [&] {
      // Neither checks nor records the host key, so polling leaves pub1's record of the old key
      // intact for the check below. Any answer other than a refused connection counts as ready,
      // even a failed login.
      OutputLines o = c->send_command("ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null ubuntu@" +
                                      priv + " true 2>&1");
      if (!o) return false;
      for (const auto& l : *o) {
        if (l.find("Connection refused") != std::string::npos) return false;
      }
      return true;
    };
    // The double quotes keep the && chain in one piece in pub1's shell; otherwise the steps after
    // the first && would run on pub1 itself.
    NewHostKey rekey([&](const std::string& cmd) { c->send_ssh_cmd_to_private_vm(priv, "\"" + cmd + "\""); },
                     hop_ready);
    OutputLines out = c->send_ssh_cmd_to_private_vm(priv, "hostname");
    // The hop's failure is ordinary output, not the null result, so callers have to look at the
    // text to notice it.
    ASSERT_TRUE(out.has_value());
    std::string joined;
    for (const auto& l : *out) joined += l;
    EXPECT_NE(joined.find("Host key verification failed."), std::string::npos) << joined;
    EXPECT_FALSE(c->help_test_ping_from_private_vm(priv, lab().host("pub1", "inner"), {.count = 1}));
    // Restore through a hop that trusts the new key once, then forget it again.
    c->send_command("ssh-keygen -R " + priv);
    c->send_ssh_cmd_to_private_vm(priv, "true");
  }
  // By now the destructor has put the original key back, so the record made a moment ago no longer
  // matches and would block later hops.
  c->send_command("ssh-keygen -R " + priv);
  EXPECT_TRUE(c->send_ssh_cmd_to_private_vm(priv, "hostname").has_value());
}

TEST(SSHCmdPrivate, AddressOfAnInterface) {
  VTK_LAB_OR_SKIP();
  auto c = session("pub1");
  OutputLines out = c->get_vm_private_ip("eth0");
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 1u);
  // Tests only how the line starts, so text may follow the address. Unlike the lines of
  // send_command, it carries no newline.
  EXPECT_EQ((*out)[0].rfind(lab().host("pub1"), 0), 0u) << (*out)[0];
  EXPECT_EQ((*out)[0].find('\n'), std::string::npos);
}

// --- OpenVPN ----------------------------------------------------------------------------------

TEST(SSHCmdOpenvpn, StartLogCheckAndTerminateAgainstARealTunnel) {
  VTK_LAB_OR_SKIP();
  auto c = session("pub1");
  const std::string conf = "/etc/openvpn/lab-client.conf";
  // True does not mean that the tunnel is up, as a start with a missing configuration near the end
  // returns true as well. The log is therefore polled, up to 100 times with 100 ms between tries.
  EXPECT_TRUE(c->run_openvpn(conf));
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = on("pub1", "sudo cat /var/log/openvpn.log").find("Initialization Sequence Completed") != std::string::npos;
    if (!up) ::usleep(100 * 1000);
  }
  ASSERT_TRUE(up) << on("pub1", "sudo cat /var/log/openvpn.log");
  LogCapture log;
  EXPECT_TRUE(c->verify_by_log("/var/log/openvpn.log", "Initialization Sequence Completed"));
  EXPECT_TRUE(log.has(logging::INFO, "Found Initialization Sequence Completed in /var/log/openvpn.log"));
  EXPECT_TRUE(c->ping("10.8.0.1", {.count = 2, .interval = 0.2, .retry = 3})) << "through the tunnel";
  EXPECT_FALSE(c->verify_by_log("/var/log/openvpn.log", "no such message"));
  EXPECT_FALSE(c->verify_by_log("/var/log/no-such.log", ""));

  // The 3 s pause is recorded; the test waits only for the processes to end.
  std::vector<double> pauses;
  // The hook refers to the local pauses, so the old one must be back before this test ends. The
  // check between is an EXPECT, which does not leave the test on failure, so the restoring line is
  // reached.
  auto old = platform::hooks::set_sleep([&](double s) {
    pauses.push_back(s);
    // pgrep prints nothing once no process matches, which ends the loop; it gives up after 50
    // rounds.
    for (int i = 0; i < 50 && !on("pub1", "pgrep openvpn").empty(); ++i) ::usleep(100 * 1000);
  });
  log.clear();
  EXPECT_TRUE(c->terminate_openvpn());
  platform::hooks::set_sleep(old);
  EXPECT_EQ(pauses, (std::vector<double>{3}));
  EXPECT_TRUE(log.has(logging::INFO, "All openvpn processes are terminated"));
  // pgrep -c prints the number of matches, so anything but "0" means that vpn1 still runs its own.
  EXPECT_NE(on("vpn1", "pgrep -c openvpn"), "0\n") << "the other host's OpenVPN is untouched";

  // A later start with a broken configuration: the previous run's lines are gone.
  EXPECT_TRUE(c->run_openvpn("/etc/openvpn/no-such.conf", ""));
  EXPECT_FALSE(c->verify_by_log("/var/log/openvpn.log", "Initialization Sequence Completed"));
  platform::hooks::RecordingSleep sleep;
  EXPECT_TRUE(c->terminate_openvpn()) << "nothing runs: true after the pause";
}
