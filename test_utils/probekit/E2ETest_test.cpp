// Test-instance handles and E2ETest against the lab (tests/lab): real pings between real hosts,
// real tcpdump captures on a target whose public address is mapped to its private one, a NAT host
// that translates a private instance's source address, and a gateway reached through the
// controller host.
//
// Lab hosts used (see tests/lab/hosts.tsv): pub1 (public, on the lab and inner networks), priv1
// (private, inner, reached through pub1), priv2 (private behind the NAT host nat1, reached through
// pub1), peer1 (public, lab only), tgt1 (target on inner; its public address is igw1's lab
// address, mapped to tgt1's private one), and the controller host ctl1 with its gateway gw1.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "platform/util/recording_sleep.hpp"
#include "test_utils/probekit.hpp"
#include "test_utils/probekit/log_capture.hpp"
#include "tests/lab/lab.hpp"

namespace tu = vantorel_trialkit::test_utils;
using tu::E2ETest;
using tu::PrivateTestEC2;
using tu::SourceCounts;
using tu::TestEC2;
using tu::TestEC2Handle;
using tu::testing::LogCapture;
namespace logging = platform::logging;
using Lines = std::vector<std::string>;

namespace {

const vtk_lab::Lab& lab() { return vtk_lab::get(); }

bool lab_has(const std::string& host) {
  try {
    lab().host(host);
    return true;
  } catch (const std::out_of_range&) {
    return false;
  }
}

#define NEED_HOSTS(...)                                                                          \
  do {                                                                                           \
    VTK_LAB_OR_SKIP();                                                                           \
    for (const char* h : {__VA_ARGS__}) {                                                        \
      if (!lab_has(h)) GTEST_SKIP() << "the lab has no host " << h << " (older tests/lab?)";     \
    }                                                                                            \
  } while (0)

// Every host of the Bed below.
#define NEED_BED() NEED_HOSTS("pub1", "priv1", "priv2", "nat1", "peer1", "igw1", "tgt1")

// Where the test program reaches a host: the target on its public address, the others on
// their first one.
std::string reach(const std::string& host) { return host == "tgt1" ? lab().host("igw1", "lab") : lab().host(host); }

// Output of a command on a host, over a session of its own (set-up and clean-up).
std::string on(const std::string& host, const std::string& command) {
  tu::SSHCmd c;
  c.ssh_connect(reach(host), "ubuntu", tu::SSHCmd::ConnectArgs{.kf = lab().key_file()});
  tu::OutputLines out = c.send_command(command + " 2>&1");
  std::string s;
  if (out) {
    for (const auto& l : *out) s += l;
  }
  c.ssh_disconnect();
  return s;
}

// Rejects echo requests from `from` on `host` while alive.
class Blocked {
 public:
  Blocked(std::string host, std::string from) : host_(std::move(host)), rule_(rule(from)) {
    on(host_, "sudo iptables -I INPUT " + rule_);
  }
  ~Blocked() { on(host_, "sudo iptables -D INPUT " + rule_); }

 private:
  static std::string rule(const std::string& from) {
    return "-s " + from + " -p icmp --icmp-type echo-request -j REJECT --reject-with icmp-host-prohibited";
  }
  std::string host_, rule_;
};

// The lab's test instances as handles.
struct Bed {
  Bed()
      : pub1(lab().host("pub1", "lab"), lab().host("pub1", "inner"), TestEC2::Args{.kf = lab().key_file(), .descr = "pub1"}),
        peer1(lab().host("peer1"), lab().host("peer1"), TestEC2::Args{.kf = lab().key_file(), .descr = "peer1"}),
        tgt1(lab().host("igw1", "lab"), lab().host("tgt1"), TestEC2::Args{.kf = lab().key_file(), .descr = "tgt1"}),
        priv1(pub1, lab().host("priv1"), PrivateTestEC2::Args{.descr = "priv1"}),
        priv2(pub1, lab().host("priv2"), PrivateTestEC2::Args{.descr = "priv2"}) {}
  TestEC2 pub1, peer1, tgt1;
  PrivateTestEC2 priv1, priv2;
};

// The lines from the report header on.
Lines report(const LogCapture& log, const std::string& first) {
  auto all = log.messages(logging::INFO);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == first) return {all.begin() + static_cast<long>(i), all.end()};
  }
  return {};
}

std::string pad(const std::string& s, std::size_t w) { return s + std::string(w > s.size() ? w - s.size() : 0, ' '); }

// The check's own lines, in order (the session's lines left out).
Lines check_lines(const LogCapture& log) {
  Lines out;
  for (const auto& r : log.records()) {
    const std::string& m = r.msg;
    if (m.rfind("send the command ", 0) == 0 || m.rfind("stdout.readlines: ", 0) == 0 ||
        m.rfind("exec ping cmd", 0) == 0 || m.rfind("ping output is:", 0) == 0 || m.rfind("ping target ", 0) == 0 ||
        m.rfind(" output of the command from private vm:", 0) == 0) {
      continue;
    }
    out.push_back(m.substr(0, m.find('\n') == std::string::npos ? m.size() : m.find('\n') + 1));
  }
  return out;
}

}  // namespace

// ---- handles -----------------------------------------------------------------------------------

TEST(LabHandles, TextFormsCommandsAndSessionControl) {
  NEED_HOSTS("pub1", "priv1", "tgt1", "igw1");
  LogCapture log;
  Bed bed;
  const std::string pub_lab = lab().host("pub1", "lab"), pub_inner = lab().host("pub1", "inner");
  EXPECT_EQ(bed.pub1.str(), "TestEC2(" + pub_lab + ", " + pub_inner + ", pub1)");
  EXPECT_EQ(bed.priv1.str(),
            "PrivateTestEC2(TestEC2(" + pub_lab + ", " + pub_inner + ", pub1), " + lab().host("priv1") + ", priv1)");
  EXPECT_TRUE(log.has(logging::INFO, "Created TestEC2 object: private ip=" + pub_inner + ", public ip=" + pub_lab));
  EXPECT_TRUE(log.messages(logging::ERROR).empty());

  // The target is reached on its public address, which the lab maps to its private one.
  EXPECT_EQ(bed.tgt1.send_command("hostname"), "['tgt1\\n']");
  EXPECT_EQ(bed.tgt1.send_command("true"), "[]");
  EXPECT_EQ(bed.tgt1.send_command("echo \"it's up\"; echo 'a\\b'"), "[\"it's up\\n\", 'a\\\\b\\n']");
  // The private instance answers through the hop, as "ubuntu", error output merged.
  std::string out = bed.priv1.send_command("hostname; id -un; ls /nonexistent");
  EXPECT_NE(out.find("'priv1\\n', 'ubuntu\\n', \"ls: cannot access '/nonexistent'"), std::string::npos) << out;

  // Closed: commands give None; refreshed: the same session works again.
  bed.tgt1.close_ssh_connect();
  EXPECT_TRUE(log.has(logging::INFO, "Disconnect SSH Client"));
  EXPECT_EQ(bed.tgt1.send_command("hostname"), "None");
  bed.tgt1.refresh_ssh_connect();
  EXPECT_EQ(bed.tgt1.send_command("hostname"), "['tgt1\\n']");

  // Password login works as well as the key file.
  TestEC2 by_password(lab().host("peer1"), lab().host("peer1"), "ubuntu", lab().password());
  EXPECT_EQ(by_password.send_command("hostname"), "['peer1\\n']");
}

TEST(LabHandles, PrivatePingsLogInAsTheHandlesUser) {
  NEED_HOSTS("pub1", "priv1");
  LogCapture log;
  TestEC2 pub1(lab().host("pub1", "lab"), lab().host("pub1", "inner"), TestEC2::Args{.kf = lab().key_file()});
  PrivateTestEC2 as_nobody(pub1, lab().host("priv1"), "nobody");
  const std::string target = lab().host("pub1", "inner");
  log.clear();
  EXPECT_FALSE(as_nobody.ping(target, {.count = 1, .retry = 2}));
  EXPECT_EQ(log.starting("ping target "), (Lines{"ping target " + target + " 1 time", "ping target " + target + " 2 time"}));
  // ... while its commands run as "ubuntu".
  EXPECT_NE(as_nobody.send_command("id -un").find("'ubuntu\\n'"), std::string::npos);
  PrivateTestEC2 priv1(pub1, lab().host("priv1"));
  EXPECT_TRUE(priv1.ping(target, {.count = 2, .interval = 0.2, .retry = 1}));
}

// ---- ping matrices -----------------------------------------------------------------------------

TEST(LabMatrix, FullMeshIncludingThePrivateInstance) {
  NEED_BED();
  Bed bed;
  LogCapture log;
  E2ETest e2e;
  EXPECT_TRUE(e2e.full_mesh_e2e_ping({&bed.pub1, &bed.priv1, &bed.tgt1}));
  const std::string a = lab().host("pub1", "inner"), b = lab().host("priv1"), c = lab().host("tgt1");
  EXPECT_EQ(log.messages(logging::ERROR), Lines{});
  // The fast interval needs sudo on the sources.
  EXPECT_EQ(log.starting("exec ping cmd for 1 time: ")[0], "exec ping cmd for 1 time: sudo ping " + b + " -s 512 -c 5 -i 0.1");
  EXPECT_EQ(report(log, "E2E Ping Test Done!! Print final report:\n"),
            (Lines{
                "E2E Ping Test Done!! Print final report:\n",
                pad("", 20) + "|" + pad("pub1", 20) + "|" + pad("priv1", 20) + "|" + pad("tgt1", 20),
                pad("", 20) + "|" + pad(a, 20) + "|" + pad(b, 20) + "|" + pad(c, 20),
                std::string(84, '='),
                pad("pub1", 20) + "|" + pad("NA", 20) + "|" + pad("pass", 20) + "|" + pad("pass", 20),
                pad("priv1", 20) + "|" + pad("pass", 20) + "|" + pad("NA", 20) + "|" + pad("pass", 20),
                pad("tgt1", 20) + "|" + pad("pass", 20) + "|" + pad("pass", 20) + "|" + pad("NA", 20),
                "",
                "E2E Ping Test Done. Test results: PASS",
            }));
}

TEST(LabMatrix, SourceByDestination) {
  NEED_BED();
  Bed bed;
  LogCapture log;
  E2ETest e2e;
  EXPECT_TRUE(e2e.test_e2e_ping({&bed.pub1, &bed.priv1}, {&bed.priv1, &bed.tgt1, &bed.pub1}));
  const std::string a = lab().host("pub1", "inner"), b = lab().host("priv1"), c = lab().host("tgt1");
  EXPECT_EQ(log.starting("exec ping cmd for 1 time: ")[0], "exec ping cmd for 1 time: ping " + b + " -s 512 -c 5 -i 1");
  EXPECT_TRUE(log.has(logging::INFO, "src ec2: priv1(None, " + b + ")"));
  EXPECT_TRUE(log.has(logging::INFO, "dst ec2: tgt1(" + lab().host("igw1", "lab") + ", " + c + ")"));
  EXPECT_EQ(report(log, "E2E Ping Test Done!! Print final report:\n"),
            (Lines{
                "E2E Ping Test Done!! Print final report:\n",
                pad("", 15) + "|" + pad("priv1", 15) + "|" + pad("tgt1", 15) + "|" + pad("pub1", 15),
                pad("", 15) + "|" + pad(b, 15) + "|" + pad(c, 15) + "|" + pad(a, 15),
                std::string(64, '='),
                pad("pub1", 15) + "|" + pad("pass", 15) + "|" + pad("pass", 15) + "|" + pad("NA", 15),
                pad("priv1", 15) + "|" + pad("NA", 15) + "|" + pad("pass", 15) + "|" + pad("pass", 15),
                "",
                "E2E Ping Test Done. Test results: PASS",
            }));
}

TEST(LabMatrix, OneBlockedPairFailsTheMatrix) {
  NEED_BED();
  Bed bed;
  const std::string a = lab().host("pub1", "inner"), b = lab().host("priv1"), c = lab().host("tgt1");
  Blocked blocked("tgt1", a);
  LogCapture log;
  E2ETest e2e;
  EXPECT_FALSE(e2e.test_e2e_ping({&bed.pub1}, {&bed.priv1, &bed.tgt1}, "ip"));
  EXPECT_EQ(log.messages(logging::ERROR), (Lines{"ping from " + a + " to " + c + " failed"}));
  EXPECT_EQ(log.starting("exec ping cmd for ").size(), 3u) << "one try for the good pair, two for the blocked one";
  EXPECT_EQ(report(log, "E2E Ping Test Done!! Print final report:\n"),
            (Lines{
                "E2E Ping Test Done!! Print final report:\n",
                pad("", 15) + "|" + pad(b, 15) + "|" + pad(c, 15),
                std::string(48, '='),
                pad(a, 15) + "|" + pad("pass", 15) + "|" + pad("fail", 15),
                "",
                "E2E Ping Test Done. Test results: FAIL",
            }));
}

TEST(LabMatrix, AddressListExpectedToPassAndExpectedBlocked) {
  NEED_BED();
  Bed bed;
  const std::string peer = lab().host("peer1"), priv = lab().host("priv1"), pub = lab().host("pub1", "lab");
  E2ETest e2e;
  {
    LogCapture log;
    EXPECT_TRUE(e2e.test_ec2_ping_ip_list({&bed.pub1}, {peer, priv}));
    EXPECT_EQ(report(log, "EC2 Ping Test Done!! Print final report:\n"),
              (Lines{
                  "EC2 Ping Test Done!! Print final report:\n",
                  pad("", 20) + "|" + pad(peer, 15) + "|" + pad(priv, 15),
                  std::string(48, '='),
                  pad("pub1", 20) + "|" + pad("pass", 15) + "|" + pad("pass", 15),
                  std::string(48, '='),
                  "EC2 Ping Test Done. Traffic expected to all pass",
                  "Overall Result: ** PASS\n",
              }));
  }
  {
    // peer1 rejects pub1's pings.
    Blocked blocked("peer1", pub);
    LogCapture log;
    EXPECT_TRUE(e2e.test_ec2_ping_ip_list({&bed.pub1}, {peer}, true));
    EXPECT_EQ(log.messages(logging::ERROR), (Lines{"ping from " + lab().host("pub1", "inner") + " to " + peer + " failed"}));
    EXPECT_EQ(log.starting("exec ping cmd for ").size(), 2u) << "retry 2 when blocking is expected";
    EXPECT_EQ(report(log, "EC2 Ping Test Done!! Print final report:\n"),
              (Lines{
                  "EC2 Ping Test Done!! Print final report:\n",
                  pad("", 20) + "|" + pad(peer, 15),
                  std::string(32, '='),
                  pad("pub1", 20) + "|" + pad("fail", 15),
                  std::string(32, '='),
                  "EC2 Ping Test Done. Traffic expected to be all blocked",
                  "Overall Result: ** PASS\n",
              }));
  }
}

// ---- capture checks on the target --------------------------------------------------------------

TEST(LabCapture, InternetSourceIsTheNatAddress) {
  NEED_BED();
  Bed bed;
  const std::string nat = lab().host("nat1", "lab"), tgt = lab().host("tgt1");
  E2ETest e2e;
  {
    LogCapture log;
    EXPECT_TRUE(e2e.verify_internet_traffic_source_ip(bed.priv2, bed.tgt1, nat));
    Lines lines = check_lines(log);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "setup tcpdump on target ec2");
    EXPECT_EQ(lines[1], "verify from target that ping packet source ip should be: " + nat);
    EXPECT_EQ(lines[2], "tcpdump output:\n");
    EXPECT_EQ(lines[3], "private vm's internet packet sent with expect source ip");
    std::string dump = log.starting("tcpdump output:\n")[0];
    EXPECT_NE(dump.find("IP " + nat + " > " + tgt + ": ICMP echo request"), std::string::npos) << dump;
    EXPECT_NE(dump.find("packets captured"), std::string::npos) << dump;
  }
  {
    // The private address itself never arrives: the NAT host translated it.
    LogCapture log;
    const std::string own = lab().host("priv2");
    EXPECT_FALSE(e2e.verify_internet_traffic_source_ip(bed.priv2, bed.tgt1, own));
    EXPECT_EQ(log.messages(logging::ERROR), (Lines{"source ip is not " + own + "!"}));
  }
}

TEST(LabCapture, SourceAndDestinationOnAnInterface) {
  NEED_BED();
  Bed bed;
  const std::string pub = lab().host("pub1", "lab"), tgt_public = lab().host("igw1", "lab"), tgt = lab().host("tgt1");
  E2ETest e2e;
  {
    LogCapture log;
    EXPECT_TRUE(e2e.verify_traffic_source_ip(bed.pub1, bed.tgt1, tgt_public, pub, "eth0"));
    EXPECT_EQ(log.messages(logging::INFO).back(), "private vm's internet packet sent with expect source ip");
    EXPECT_FALSE(e2e.verify_traffic_source_ip(bed.pub1, bed.tgt1, tgt_public, "10.199.0.111"));
    EXPECT_EQ(log.messages(logging::ERROR), (Lines{"source ip is not 10.199.0.111!"}));
  }
  {
    // The private instance pings the target's private address directly: no translation.
    LogCapture log;
    EXPECT_TRUE(e2e.verify_traffic_destination_ip(bed.priv1, bed.tgt1, tgt, tgt));
    EXPECT_TRUE(log.has(logging::INFO, "verify from target that ping packet destination ip should be: " + tgt));
    EXPECT_EQ(log.messages(logging::INFO).back(), "private vm's internet packet sent with expect destination ip");
    // The public address never reaches the target's interface: the lab maps it before.
    EXPECT_FALSE(e2e.verify_traffic_destination_ip(bed.pub1, bed.tgt1, tgt_public, tgt_public));
    EXPECT_EQ(log.messages(logging::ERROR), (Lines{"destination ip is not " + tgt_public + "!"}));
  }
}

TEST(LabCapture, SetChecksCountSourcesInTheCallersMap) {
  NEED_BED();
  Bed bed;
  const std::string nat = lab().host("nat1", "lab"), tgt = lab().host("tgt1"), pub = lab().host("pub1", "lab");
  E2ETest e2e;
  SourceCounts counts{{nat, 0}, {pub, 0}};
  {
    LogCapture log;
    EXPECT_TRUE(e2e.verify_internet_firewall_traffic_source_ip(bed.priv2, bed.tgt1, {nat, pub}, &counts));
    EXPECT_EQ(counts, (SourceCounts{{nat, 1}, {pub, 0}}));
    // Its own capture file, and the match line.
    EXPECT_TRUE(log.has(logging::INFO, "send the command sudo tcpdump -c 2 -ni eth0 icmp &> tcpdump_output_file & to execute via SSH"));
    auto match = log.starting("match: ");
    ASSERT_EQ(match.size(), 1u);
    EXPECT_NE(match[0].find(", text='IP " + nat + " > " + tgt + ": ICMP echo request'"), std::string::npos) << match[0];
    EXPECT_TRUE(log.has(logging::INFO, "verify from target that ping packet source ip should be or be one of: ['" + nat +
                                           "', '" + pub + "']"));
  }
  {
    LogCapture log;
    EXPECT_TRUE(e2e.verify_internet_traffic_source_ip_with_count(bed.pub1, bed.tgt1, pub, &counts));
    EXPECT_EQ(counts, (SourceCounts{{nat, 1}, {pub, 1}}));
    EXPECT_TRUE(log.starting("match: ").empty());
    // A source outside the expected list is still counted, and fails the check.
    EXPECT_FALSE(e2e.verify_internet_traffic_source_ip_with_count(bed.priv2, bed.tgt1, Lines{pub}, &counts));
    EXPECT_EQ(counts, (SourceCounts{{nat, 2}, {pub, 1}}));
    EXPECT_EQ(log.messages(logging::ERROR), (Lines{"source ip is not one of ['" + pub + "']!"}));
  }
}

// ---- capture on a gateway, through the controller ----------------------------------------------

namespace {
// The lab's controller host, and a gateway it reaches with its ".pem" key.
const char* const kController = "ctl1";
const char* const kGateway = "gw1";

// What the controller's CLI and the gateways have recorded so far (the lab's shared journal).
std::string journal() {
  std::ifstream in(lab().dir() + "/nubera-access/journal/calls");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The journal, since `before` was read, holds these lines in this order (other lines may come
// between them when other programs use the lab's controller meanwhile).
bool journal_shows(const std::string& before, const Lines& lines) {
  std::string now = journal();
  std::string since = now.rfind(before, 0) == 0 ? now.substr(before.size()) : now;
  std::size_t at = 0;
  for (const auto& l : lines) {
    at = since.find(l + "\n", at);
    if (at == std::string::npos) return false;
    at += l.size() + 1;
  }
  return true;
}
}  // namespace

TEST(LabGatewayCapture, SourceAddressSeenOnTheGateway) {
  NEED_BED();
  NEED_HOSTS(kController, kGateway);
  Bed bed;
  TestEC2 contr(lab().host(kController), lab().host(kController), TestEC2::Args{.kf = lab().key_file()});
  const std::string gw = lab().host(kGateway), pub = lab().host("pub1", "lab");
  E2ETest e2e;
  const std::string before = journal();
  {
    platform::hooks::RecordingSleep sleep;
    LogCapture log;
    EXPECT_TRUE(e2e.verify_traffic_source_ip_from_kvt_gw(bed.pub1, contr, kGateway, gw, gw, pub));
    EXPECT_EQ(sleep.pauses(), std::vector<double>{3.0});
    Lines lines = check_lines(log);
    EXPECT_EQ(lines, (Lines{"setup tcpdump on target ec2", "verify from target that ping packet source ip should be: " + pub,
                            "tcpdump output:\n", "private vm's internet packet sent with expect source ip"}));
    std::string dump = log.starting("tcpdump output:\n")[0];
    EXPECT_NE(dump.find("IP " + pub + " > " + gw + ": ICMP echo request"), std::string::npos) << dump;
    auto sent = log.starting("send the command ");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1], "send the command sudo ssh -o StrictHostKeyChecking=accept-new -i /var/nubera/" +
                           std::string(kGateway) + ".pem ubuntu@" + gw +
                           " \"sudo tcpdump -c 3 -ni eth0 icmp &> snat_single_ip1 &\" 2>&1 to execute via SSH");
  }
  // The CLI switched the access on, the gateway ran the capture and the read-back, the access
  // went off again.
  const std::string g = kGateway;
  EXPECT_TRUE(journal_shows(before, {"cli gateway_ssh_access --enable " + g,
                                     g + " ran: sudo tcpdump -c 3 -ni eth0 icmp &> snat_single_ip1 &",
                                     g + " ran: cat snat_single_ip1", "cli gateway_ssh_access --disable " + g}))
      << journal();
  {
    platform::hooks::RecordingSleep sleep;
    LogCapture log;
    EXPECT_FALSE(e2e.verify_traffic_source_ip_from_kvt_gw(bed.pub1, contr, kGateway, gw, gw, "10.199.0.111"));
    EXPECT_EQ(log.messages(logging::ERROR),
              (Lines{"source ip is not 10.199.0.111!", "destination ip is not " + gw + "!"}));
  }
}

TEST(LabGatewayCapture, RefusedGatewayNameSendsNothing) {
  NEED_HOSTS("pub1", kController, kGateway);
  TestEC2 pub1(lab().host("pub1", "lab"), lab().host("pub1", "inner"), TestEC2::Args{.kf = lab().key_file()});
  TestEC2 contr(lab().host(kController), lab().host(kController), TestEC2::Args{.kf = lab().key_file()});
  E2ETest e2e;
  const std::string before = journal();
  LogCapture log;
  const std::string gw = lab().host(kGateway);
  EXPECT_FALSE(e2e.verify_traffic_source_ip_from_kvt_gw(pub1, contr, "gw1;touch${IFS}/tmp/owned", gw, gw, gw));
  EXPECT_EQ(log.messages(logging::ERROR).size(), 1u);
  EXPECT_TRUE(log.starting("send the command ").empty());
  EXPECT_TRUE(log.starting("exec ping cmd").empty());
  EXPECT_EQ(journal(), before);
  EXPECT_EQ(on(kController, "ls /tmp/owned 2>/dev/null | wc -l"), "0\n");
}
