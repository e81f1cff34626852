// SSHCmd without any host: the command texts (seen in the log lines the operations write before
// the missing session fails them), the argument defaults, the result rules for a session that is
// not connected, and the texts built without sending.
#include <gtest/gtest.h>

#include "platform/util/recording_sleep.hpp"
#include "test_utils/probekit.hpp"
#include "test_utils/probekit/log_capture.hpp"

using vantorel_trialkit::test_utils::Number;
using vantorel_trialkit::test_utils::OutputLines;
using vantorel_trialkit::test_utils::SSHCmd;
using vantorel_trialkit::test_utils::testing::LogCapture;
namespace logging = platform::logging;

namespace {

// The ping command as `ping` logs it for its first try (the unconnected session then throws).
std::string ping_text(const std::function<void(SSHCmd&)>& call) {
  // The capture has to exist before the call, since the log line is the only trace the command
  // leaves.
  LogCapture log;
  SSHCmd cmd;
  // ping logs its command and then asks for the client, so the throw comes after the line is
  // recorded.
  EXPECT_THROW(call(cmd), platform::ssh::SSHException);
  auto lines = log.starting("exec ping cmd for 1 time: ");
  // A count other than one is returned as text, so the caller's comparison fails and shows how
  // many lines there were.
  if (lines.size() != 1) return "<" + std::to_string(lines.size()) + " lines>";
  return lines[0].substr(std::string("exec ping cmd for 1 time: ").size());
}

}  // namespace

TEST(SSHCmdFrame, ConstructionSetsLoggerAndNoClient) {
  LogCapture log;
  SSHCmd cmd;
  EXPECT_EQ(cmd.logger.name(), "vantorel_trialkit.test_utils.probekit");
  // Compares addresses: the session must use the registered logger itself, not a copy.
  EXPECT_EQ(&cmd.logger, &logging::getLogger("vantorel_trialkit.test_utils.probekit"));
  EXPECT_EQ(cmd.ssh_client, nullptr);
  EXPECT_TRUE(log.records().empty());
}

TEST(SSHCmdFrame, NumbersKeepTheCallersKind) {
  // The printed kind matters because these texts go straight into commands, as in "-i 1" against
  // "-i 1.0". truncated() cuts rather than rounds, so 2.7 gives 2.
  EXPECT_EQ(Number(1).str(), "1");
  EXPECT_EQ(Number(1.0).str(), "1.0");
  EXPECT_EQ(Number(0.01).str(), "0.01");
  EXPECT_EQ(Number(2.7).truncated(), 2);
  // This is what makes DF false act like DF 0 in the ping command.
  EXPECT_EQ(Number(false).value(), 0);
}

// Each row makes one call on a new session and fixes the full command text. The rows sit on the
// edges of the rules: intervals 0.2 and 0.1 around the sudo limit, and waits 0 and 0.5, where the
// first drops the option and the second gives "-W 0".
TEST(SSHCmdPing, CommandTexts) {
  struct Case {
    const char* name;
    std::function<void(SSHCmd&)> call;
    const char* expected;
  };
  const std::string ip = "10.0.0.5";
  std::vector<Case> cases = {
      {"defaults", [&](SSHCmd& c) { c.ping(ip); }, "ping 10.0.0.5 -s 56 -c 10 -i 1"},
      {"matrix call by name", [&](SSHCmd& c) { c.ping(ip, {.size = 512, .count = 5, .retry = 2, .loss_rate = 41}); },
       "ping 10.0.0.5 -s 512 -c 5 -i 1"},
      {"fast, wait, DF 0", [&](SSHCmd& c) { c.ping(ip, 1400, 3, 0.01, Number(0), Number(1)); },
       "sudo ping 10.0.0.5 -s 1400 -c 3 -i 0.01 -W 1 -M dont"},
      {"interval 0.2 needs no sudo", [&](SSHCmd& c) { c.ping(ip, {.interval = 0.2}); },
       "ping 10.0.0.5 -s 56 -c 10 -i 0.2"},
      {"interval 0.1", [&](SSHCmd& c) { c.ping(ip, {.interval = 0.1}); }, "sudo ping 10.0.0.5 -s 56 -c 10 -i 0.1"},
      {"real interval 1.0", [&](SSHCmd& c) { c.ping(ip, {.interval = 1.0}); }, "ping 10.0.0.5 -s 56 -c 10 -i 1.0"},
      {"DF false", [&](SSHCmd& c) { c.ping(ip, {.DF = Number(false)}); }, "ping 10.0.0.5 -s 56 -c 10 -i 1 -M dont"},
      {"DF 1", [&](SSHCmd& c) { c.ping(ip, {.DF = Number(1)}); }, "ping 10.0.0.5 -s 56 -c 10 -i 1"},
      {"wait 0", [&](SSHCmd& c) { c.ping(ip, {.wait = Number(0)}); }, "ping 10.0.0.5 -s 56 -c 10 -i 1"},
      {"wait 2.9 cut", [&](SSHCmd& c) { c.ping(ip, {.wait = 2.9}); }, "ping 10.0.0.5 -s 56 -c 10 -i 1 -W 2"},
      {"wait 0.5 gives -W 0", [&](SSHCmd& c) { c.ping(ip, {.wait = 0.5}); }, "ping 10.0.0.5 -s 56 -c 10 -i 1 -W 0"},
      {"wait before DF", [&](SSHCmd& c) { c.ping(ip, {.size = 512, .count = 5, .DF = Number(0), .wait = Number(2)}); },
       "ping 10.0.0.5 -s 512 -c 5 -i 1 -W 2 -M dont"},
  };
  // The row name is added to the message, since all rows fail on this same line.
  for (const auto& t : cases) EXPECT_EQ(ping_text(t.call), t.expected) << t.name;
}

// With no tries the client is never asked for, so nothing throws although there is no session.
TEST(SSHCmdPing, RetryZeroRunsNothing) {
  LogCapture log;
  // Takes the place of the real pause and records it, so the test does not wait and can count
  // pauses.
  platform::hooks::RecordingSleep sleep;
  SSHCmd cmd;
  EXPECT_FALSE(cmd.ping("10.0.0.5", {.retry = 0}));
  EXPECT_FALSE(cmd.ping_private_ip_of_instance("10.0.0.5", 0));
  // The one message is the final failure; no try was logged before it.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Pings to instance 10.0.0.5 failed"}));
  EXPECT_TRUE(sleep.pauses().empty());

  log.clear();
  // A size that gets no try counts as failed. cont_when_fail is false by default, so the sweep
  // stops at the first size and logs no summary.
  EXPECT_EQ(cmd.sweep_ping("10.0.0.5", {.retry = 0}), (std::vector<long long>{36}));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"ping failed for size 36"}));
  log.clear();
  // 336 is missing from the result because the upper end is not part of the range.
  EXPECT_EQ(cmd.sweep_ping("10.0.0.5", {.min = 36, .max = 336, .retry = 0, .cont_when_fail = true}),
            (std::vector<long long>{36, 136, 236}));
  EXPECT_EQ(log.messages(logging::ERROR),
            (std::vector<std::string>{"ping failed for size 36", "ping failed for size 136",
                                      "ping failed for size 236", "ping failed sizes: [36, 136, 236]"}));
  log.clear();
  // Counts down from 300; the next value, 0, is no longer above 36. The 10 and 0 are count and
  // retry.
  EXPECT_EQ(cmd.sweep_ping("10.0.0.5", 300, 36, -100, 10, 0, Number(0), true), (std::vector<long long>{300, 200, 100}));
  log.clear();
  // An empty range tries no size, so even the default retry of 2 never reaches the missing
  // session.
  EXPECT_TRUE(cmd.sweep_ping("10.0.0.5", {.min = 500, .max = 500}).empty());
  EXPECT_TRUE(log.records().empty());
  // Thrown by the check on the step, before any size is tried.
  EXPECT_THROW(cmd.sweep_ping("10.0.0.5", {.step = 0}), std::invalid_argument);
}

// The exception from the first ping passes through sweep_ping, so exactly one command is logged
// however long the range is.
TEST(SSHCmdPing, SweepPingsEachSizeFast) {
  // The first size's first ping shows the sweep's command: interval 0.01, wait 2, its DF.
  EXPECT_EQ(ping_text([](SSHCmd& c) { c.sweep_ping("10.0.0.5", {.min = 136}); }),
            "sudo ping 10.0.0.5 -s 136 -c 10 -i 0.01 -W 2 -M dont");
  // An explicit std::nullopt replaces the sweep's default DF of 0, and "-M dont" disappears.
  EXPECT_EQ(ping_text([](SSHCmd& c) { c.sweep_ping("10.0.0.5", {.DF = std::nullopt}); }),
            "sudo ping 10.0.0.5 -s 36 -c 10 -i 0.01 -W 2");
}

TEST(SSHCmdChannel, UnconnectedSessionGivesTheNullResult) {
  LogCapture log;
  SSHCmd cmd;
  // Unlike ping, send_command catches the missing session and returns std::nullopt.
  EXPECT_EQ(cmd.send_command("uname -a"), std::nullopt);
  // An ASSERT, because the lines below index into the records and must not run with fewer.
  ASSERT_EQ(log.records().size(), 2u);
  EXPECT_EQ(log.records()[0].msg, "send the command uname -a to execute via SSH");
  EXPECT_EQ(log.records()[0].levelno, logging::INFO);
  EXPECT_EQ(log.records()[1].msg, "Failed to execute the command: SSHException SSH session not active");
  EXPECT_EQ(log.records()[1].levelno, logging::ERROR);
  EXPECT_NE(log.records()[1].exc_text, "") << "logged with its traceback";

  log.clear();
  // The missing session is noticed before the local file is touched, so the path does not matter.
  EXPECT_EQ(cmd.upload_file("/etc/hostname", "/tmp/x"), std::nullopt);
  ASSERT_EQ(log.records().size(), 2u);
  EXPECT_EQ(log.records()[0].msg, "Start to upload file to remote host");
  EXPECT_EQ(log.records()[1].msg, "Could not establish sftp connection");
  EXPECT_EQ(log.records()[1].levelno, logging::ERROR);
  EXPECT_NE(log.records()[1].exc_text, "");

  log.clear();
  EXPECT_EQ(cmd.send_ssh_cmd_to_private_vm("10.0.2.30", "ls"), std::nullopt);
  EXPECT_EQ(cmd.get_vm_private_ip("eth0"), std::nullopt);
  // Both helpers send through send_command, so their full texts can be read from its log line. The
  // \n in the second text is a real newline, as in the command itself.
  EXPECT_EQ(log.starting("send the command "),
            (std::vector<std::string>{
                "send the command ssh -o StrictHostKeyChecking=accept-new ubuntu@10.0.2.30 ls 2>&1 to execute via SSH",
                "send the command ifconfig eth0 | grep 'inet' | cut -d: -f2 | awk '{print $2}' | tr -d '\n' to "
                "execute via SSH"}));
  // Both helpers return before logging any output when the command gave none.
  EXPECT_TRUE(log.starting(" output of the command").empty());
}

TEST(SSHCmdConnect, NoCredentialMakesAnUnconnectedClient) {
  LogCapture log;
  SSHCmd cmd;
  // Absent and empty credentials have to end in the same branch: one error logged and no connect
  // tried.
  for (auto args : {SSHCmd::ConnectArgs{}, SSHCmd::ConnectArgs{.passwd = "", .kf = ""}}) {
    log.clear();
    cmd.ssh_connect("10.0.0.5", "ubuntu", args);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"please select either kf, privatekey or passwd to do ssh connect"}));
    ASSERT_NE(cmd.ssh_client, nullptr);
    // A client without a transport is the state that ssh_disconnect has to tolerate further down.
    EXPECT_EQ(cmd.ssh_client->get_transport(), nullptr);
  }
  // Holding the pointer keeps the old client alive, so the new one cannot get the same address and
  // the comparison below means something.
  auto first = cmd.ssh_client;
  cmd.ssh_connect("10.0.0.5", "ubuntu");
  EXPECT_NE(cmd.ssh_client, first) << "every connect makes a new client object";
  log.clear();
  // With no active transport this logs nothing, so the single message expected below comes from
  // the reconnect.
  cmd.ssh_disconnect();
  cmd.ssh_reconnect("10.0.0.5", "ubuntu");
  EXPECT_EQ(cmd.ssh_client.get() == nullptr, false);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"please select either kf, privatekey or passwd to do ssh connect"}));

  SSHCmd fresh;
  // There is no client at all here, so the disconnect returns at once.
  fresh.ssh_disconnect();
  fresh.ssh_reconnect("10.0.0.5", "ubuntu");
  EXPECT_NE(fresh.ssh_client, nullptr) << "reconnect before any connect behaves like connect";
}

TEST(SSHCmdNping, CommandTextsAndTries) {
  LogCapture log;
  SSHCmd cmd;
  EXPECT_FALSE(cmd.nping("10.0.0.7", "tcp", 443));
  // Each try fails inside send_command and the loop goes on, so all three are logged and nothing
  // throws.
  EXPECT_EQ(log.starting("send the command ").size(), 3u) << "three tries by default";
  EXPECT_EQ(log.starting("send the command ")[0], "send the command sudo nping -c 5 --tcp -p 443 10.0.0.7 to execute via SSH");
  // Index 2 is the third try; tries are numbered from 1 in the log.
  EXPECT_EQ(log.starting("exec nping cmd for ")[2], "exec nping cmd for 3 time: sudo nping -c 5 --tcp -p 443 10.0.0.7");
  EXPECT_TRUE(log.starting(" output of the nping").empty());

  log.clear();
  // The first argument takes a value of any type and leaves no trace in the command expected
  // below.
  EXPECT_FALSE(cmd.nping_customized(std::string("any vpc"), "udp", "10.0.0.7", 5000, 53, {.retry = 1}));
  EXPECT_EQ(log.starting("send the command "),
            (std::vector<std::string>{"send the command sudo nping --udp 10.0.0.7 -g 5000 -p 53 -c 5 to execute via SSH"}));
  log.clear();
  // The port is given as text here, and with retry 0 not even the "exec" line is written.
  EXPECT_FALSE(cmd.nping("10.0.0.7", "udp", "53", {.retry = 0}));
  EXPECT_TRUE(log.records().empty());
}

TEST(SSHCmdPrivate, HopCommandsAndDebugLines) {
  LogCapture log;
  SSHCmd cmd;
  // Each helper runs its command once, so the logged lines match the three calls in order, and the
  // indexes further down rely on that.
  EXPECT_FALSE(cmd.help_test_ping_from_private_vm("10.0.2.30", "10.0.3.4", {.user = "ec2-user"}));
  EXPECT_FALSE(cmd.help_test_ping_from_private_vm("10.0.2.30", "10.0.3.4", 512, 5, 1, Number(0), Number(2)));
  EXPECT_FALSE(cmd.help_test_nping_from_private_vm("10.0.2.30", "10.0.3.4", "tcp", 443));
  EXPECT_EQ(log.starting("exec "),
            (std::vector<std::string>{
                "exec ping cmd for private instance 10.0.2.30: ping 10.0.3.4 -s 56 -c 10 -i 1",
                "exec ping cmd for private instance 10.0.2.30: ping 10.0.3.4 -s 512 -c 5 -i 1 -W 2 -M dont",
                "exec nping cmd for private instance 10.0.2.30: sudo nping -c 5 --tcp -p 443 10.0.3.4"}));
  // The "exec" line shows the inner command alone; this one adds the hop, with the user given by
  // name in the first call.
  EXPECT_EQ(log.starting("send the command ssh ")[0],
            "send the command ssh -o StrictHostKeyChecking=accept-new ec2-user@10.0.2.30 ping 10.0.3.4 -s 56 -c 10 -i 1 "
            "2>&1 to execute via SSH");
  // The nping helper takes no user, so the third hop uses "ubuntu".
  EXPECT_EQ(log.starting("send the command ssh ")[2],
            "send the command ssh -o StrictHostKeyChecking=accept-new ubuntu@10.0.2.30 sudo nping -c 5 --tcp -p 443 "
            "10.0.3.4 2>&1 to execute via SSH");
}

TEST(SSHCmdOpenvpn, StartSequenceTexts) {
  LogCapture log;
  SSHCmd cmd;
  const std::string head = "sudo killall openvpn\nsudo openvpn --mktun --dev tun0\n";
  // Without an authentication file there is a blank between "--daemon" and the newline, and with
  // one there is none. The comparison is exact, so both forms are fixed here.
  EXPECT_EQ(cmd.make_openvpn_command("/etc/openvpn/c.conf"),
            head + "sudo openvpn --config /etc/openvpn/c.conf --log /var/log/openvpn.log --daemon \n");
  // An empty file name must give the same text as no file name.
  EXPECT_EQ(cmd.make_openvpn_command("/etc/openvpn/c.conf", ""),
            head + "sudo openvpn --config /etc/openvpn/c.conf --log /var/log/openvpn.log --daemon \n");
  EXPECT_EQ(cmd.make_openvpn_command("c.conf", "auth.txt"),
            head + "sudo openvpn --config c.conf --auth-user-pass auth.txt --log /var/log/openvpn.log --daemon\n");
  // One message for each of the three calls, which also shows that nothing was sent.
  EXPECT_EQ(log.messages(), (std::vector<std::string>(3, "Combine openvpn cmd")));

  log.clear();
  // True even without a session, because run_openvpn ignores what its two commands return.
  EXPECT_TRUE(cmd.run_openvpn("c.conf", ""));
  auto sent = log.starting("send the command ");
  ASSERT_EQ(sent.size(), 2u);
  // The log must be emptied by the first command and the start sequence sent as the second.
  EXPECT_EQ(sent[0], "send the command sudo truncate -s 0 /var/log/openvpn.log to execute via SSH");
  EXPECT_EQ(sent[1], "send the command " + head +
                         "sudo openvpn --config c.conf --log /var/log/openvpn.log --daemon &\n to execute via SSH");
  log.clear();
  cmd.run_openvpn("c.conf", "a.txt");
  // Index 1 is the start sequence, since the truncate command comes first. The ampersand sets it
  // apart from the text of make_openvpn_command.
  EXPECT_EQ(log.starting("send the command ")[1],
            "send the command " + head +
                "sudo openvpn --config c.conf --auth-user-pass a.txt --log /var/log/openvpn.log --daemon &\n to execute "
                "via SSH");
}

TEST(SSHCmdOpenvpn, UnconnectedTerminateAndVerifyFail) {
  LogCapture log;
  platform::hooks::RecordingSleep sleep;
  SSHCmd cmd;
  // pgrep gave no answer here, and that must not be taken for an empty process list.
  EXPECT_FALSE(cmd.terminate_openvpn());
  // The pause is taken even though the killall before it could not be sent.
  EXPECT_EQ(sleep.pauses(), (std::vector<double>{3}));
  EXPECT_FALSE(log.has(logging::INFO, "All openvpn processes are terminated"));
  // A log that cannot be read counts as one without the message.
  EXPECT_FALSE(cmd.verify_by_log("/var/log/openvpn.log", "x"));
  EXPECT_TRUE(log.has(logging::INFO, "Failed to find the log"));
}
