// ControllerSSH against the lab's controller host and gateways (tests/lab): the relay as the
// controller's command-line stand-in and the gateway record it, the route, rule and table checks on
// real kernel routes (each passing, then failing after a route is removed or a metric changed),
// blocks on real iptables, and log collection into local archives.
//
// Lab hosts: controller "ctl1"; gateways "gw1" (".pem" key, active-backup primary), "gw1ha" (known
// to the controller as "gw1-hagw", its HA partner) and "gw2" (".key" key, multipath gateway).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <system_error>

#include "platform/ssh/ssh.hpp"
#include "platform/util/recording_sleep.hpp"
#include "test_utils/probekit.hpp"
#include "test_utils/probekit/log_capture.hpp"
#include "tests/lab/lab.hpp"

using vantorel_trialkit::test_utils::ControllerSSH;
using vantorel_trialkit::test_utils::OutputLines;
using vantorel_trialkit::test_utils::SSHCmd;
using vantorel_trialkit::test_utils::testing::LogCapture;
namespace logging = platform::logging;
using Lines = std::vector<std::string>;

namespace {

// Every lookup of a lab host goes through this shared object. SetUp asks vtk_lab::unavailable()
// before it calls ip_of(), so a test that is skipped for want of a lab does not get as far as
// resolving a host name.
const vtk_lab::Lab& lab() { return vtk_lab::get(); }
std::string ip_of(const std::string& host) { return lab().host(host); }

const std::string kJournal = "/var/lib/nubera-access/journal/calls";

// Output and error of a command on a lab host, over a session of its own (set-up and checks).
std::string on(const std::string& host, const std::string& command, int* status = nullptr) {
  platform::ssh::SSHClient c;
  c.set_missing_host_key_policy(platform::ssh::AutoAddPolicy{});
  c.connect(ip_of(host), {.username = "ubuntu", .key_filename = lab().key_file()});
  // The added redirection brings error text into the same stream, so one read returns both. A
  // caller that parses the result, as journal() does, therefore sees a failed command's message as
  // an ordinary line, and its comparison fails visibly.
  auto [in, out, err] = c.exec_command(command + " 2>&1", 30);
  int rc = out.channel.recv_exit_status();
  // Callers that pass no pointer judge by the text alone, as journal() and the iptables count do.
  // sudo_on passes one because most of its commands print nothing when they work.
  if (status) *status = rc;
  std::string s = out.read();
  c.close();
  return s;
}

// A root command on a gateway that must succeed.
void sudo_on(const std::string& host, const std::string& command) {
  // It starts at a value that is not success, so the check below can pass only if on() has really
  // stored an exit status.
  int rc = -1;
  // The prefix covers the first command of a list only. That is why the compound commands in this
  // file repeat sudo after each "&&", as in "ip route del ... && sudo ip route add ...".
  std::string out = on(host, "sudo " + command, &rc);
  // ASSERT_EQ leaves with a plain return, which is why this function is void. It ends this helper
  // alone: the failure is recorded and the calling test goes on, so a Change object still gets
  // built and later runs its undo.
  ASSERT_EQ(rc, 0) << host << ": " << command << "\n" << out;
}

// Changes a gateway for the life of the object and undoes it at the end, also when a check failed.
class Change {
 public:
  // The apply text is needed once and stays a reference, while host and undo text are stored for
  // the destructor. The two commands must be exact opposites, including src, scope and metric,
  // because the tests share the gateways and the checks read those very fields.
  Change(std::string host, const std::string& apply, std::string undo) : host_(std::move(host)), undo_(std::move(undo)) {
    sudo_on(host_, apply);
  }
  // The undo runs at the end of the enclosing scope, so the object has to be a named local. A
  // temporary would be undone at the end of its own statement, before a check could see the
  // change. A failing undo is reported through sudo_on as a test failure.
  ~Change() { sudo_on(host_, undo_); }

 private:
  std::string host_, undo_;
};

// Splits the file into lines without their newlines. An empty file gives an empty list, which is
// how RefusedValuesSendNothing proves that neither the CLI nor a gateway was reached.
Lines journal() {
  std::istringstream in(on("ctl1", "cat " + kJournal));
  Lines out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}
// Truncating empties the file but keeps it in place with its owner and mode, so the recorders can
// go on appending to it. Tests call this just before the steps they compare, since journal()
// returns everything since the last clearing.
void clear_journal() { sudo_on("ctl1", "truncate -s 0 " + kJournal); }

// The tests compare this list as a whole, so an additional error line fails them just as a missing
// one does.
Lines errors(const LogCapture& log) { return log.messages(logging::ERROR); }

// Gives each test its own connected handle to ctl1 and the gateway addresses. The gateways
// themselves are shared, which is why changes to them go through Change.
class ControllerLab : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at this point, so ctl stays null and the addresses stay empty.
    // The test body is then not run, but TearDown still is.
    if (!vtk_lab::unavailable().empty()) GTEST_SKIP() << vtk_lab::unavailable();
    ctl = std::make_unique<ControllerSSH>(ip_of("ctl1"), lab().key_file());
    gw1 = ip_of("gw1");
    gw1ha = ip_of("gw1ha");
    gw2 = ip_of("gw2");
  }
  void TearDown() override {
    // The pointer is null when SetUp skipped the test.
    if (ctl) ctl->ssh_disconnect();
  }

  // Held by pointer because the constructor already tries to connect, so the handle must not exist
  // before the lab is known to be available.
  std::unique_ptr<ControllerSSH> ctl;
  std::string gw1, gw1ha, gw2;
};

}  // namespace

// --- relay -----------------------------------------------------------------------------------

TEST_F(ControllerLab, RelaySequenceAsTheCliAndTheGatewaySawIt) {
  // Collects the pauses the relay asks for, so that the test can compare their number and length.
  // It has to be in place before the relay is called.
  platform::hooks::RecordingSleep sleep;
  LogCapture log;
  clear_journal();
  OutputLines out = ctl->send_ssh_gateway_command("gw1", gw1, "hostname");
  ASSERT_TRUE(out && !out->empty());
  // The first hop to a gateway may add ssh's "Permanently added" warning in front.
  EXPECT_EQ(out->back(), "gw1\n");
  // The gateway's entry stands between the two CLI entries: access was switched on before the hop
  // and off after it, and one try was enough.
  EXPECT_EQ(journal(), (Lines{"cli gateway_ssh_access --enable gw1", "gw1 ran: hostname",
                              "cli gateway_ssh_access --disable gw1"}));
  // One pause of 5 seconds belongs to the ".pem" key. The ".key" gateway in the next test waits
  // 20.
  EXPECT_EQ(sleep.pauses(), (std::vector<double>{5}));
  // Four commands reach the controller host: enable, key listing, hop, disable. The listing echoes
  // the path of gw1.pem, and that is why the hop then uses this key.
  EXPECT_EQ(log.starting("send the command "),
            (Lines{"send the command sudo /etc/nubera/nubera_cli gateway_ssh_access --enable gw1 to execute via SSH",
                   "send the command ls /var/nubera/gw1.pem to execute via SSH",
                   "send the command sudo ssh -o StrictHostKeyChecking=accept-new -i /var/nubera/gw1.pem "
                   "ubuntu@" + gw1 + " hostname 2>&1 to execute via SSH",
                   "send the command sudo /etc/nubera/nubera_cli gateway_ssh_access --disable gw1 to execute via SSH"}));
  // The listing follows the heading line and brings its own newline, so the message ends in one
  // without the relay adding it.
  EXPECT_TRUE(log.has(logging::INFO, "output from controller: \n/var/nubera/gw1.pem\n"));
  EXPECT_TRUE(errors(log).empty());

  // Access is off again: the same hop without the CLI is refused by the gateway.
  OutputLines refused = ctl->controller.send_command(
      "sudo ssh -o StrictHostKeyChecking=accept-new -i /var/nubera/gw1.pem ubuntu@" + gw1 + " hostname 2>&1");
  ASSERT_TRUE(refused && !refused->empty());
  // The refusal is ssh's own error text. It can be read here because the hop command ends in
  // "2>&1", which turns it into output.
  EXPECT_NE(refused->back().find("Permission denied"), std::string::npos) << refused->back();

  // A later relay finds the recorded host key: no warning any more.
  out = ctl->send_ssh_gateway_command("gw1", gw1, "hostname");
  // The whole list is compared this time, not just its last line. With accept-new, ssh stored the
  // gateway's host key during the first hop, so a second warning would be a fault in the set-up.
  EXPECT_EQ(out, OutputLines(Lines{"gw1\n"}));
}

// The relay lists the ".pem" file and falls back to ".key" when the listing comes back empty, with
// the longer pause. The HA partner is addressed by the name the controller knows, which differs
// from the host name the machine reports.
TEST_F(ControllerLab, KeyGatewayWaitsLongerAndHaPartnerByItsName) {
  platform::hooks::RecordingSleep sleep;
  LogCapture log;
  clear_journal();
  OutputLines out = ctl->send_ssh_gateway_command("gw2", gw2, "hostname");
  ASSERT_TRUE(out && !out->empty());
  EXPECT_EQ(out->back(), "gw2\n");
  EXPECT_EQ(sleep.pauses(), (std::vector<double>{20}));
  EXPECT_FALSE(log.starting("send the command sudo ssh -o StrictHostKeyChecking=accept-new -i /var/nubera/gw2.key ")
                   .empty());
  // An empty listing leaves nothing after the heading's newline, unlike the gw1 case, where the
  // path follows.
  EXPECT_TRUE(log.has(logging::INFO, "output from controller: \n"));

  out = ctl->send_ssh_gateway_command("gw1-hagw", gw1ha, "hostname");
  ASSERT_TRUE(out && !out->empty());
  // The machine answers with its own host name, while the journal entries below carry "gw1-hagw".
  // Both together show that the name went to the CLI and the address to ssh.
  EXPECT_EQ(out->back(), "gw1ha\n");
  // The journal is not cleared between the two relays, so it shows that access to gw2 was closed
  // before access to its neighbour was opened.
  EXPECT_EQ(journal(), (Lines{"cli gateway_ssh_access --enable gw2", "gw2 ran: hostname",
                              "cli gateway_ssh_access --disable gw2", "cli gateway_ssh_access --enable gw1-hagw",
                              "gw1-hagw ran: hostname", "cli gateway_ssh_access --disable gw1-hagw"}));
}

// "true" succeeds but prints nothing, and the relay cannot tell that from a gateway that does not
// answer. It therefore repeats the command, so a command sent this way must bear being run three
// times.
TEST_F(ControllerLab, ThreeEmptyTries) {
  platform::hooks::RecordingSleep sleep;
  LogCapture log;
  clear_journal();
  OutputLines out = ctl->send_ssh_gateway_command("gw1", gw1, "true");
  EXPECT_EQ(out, OutputLines(Lines{}));
  // One pause of 5 for the ".pem" key, then 5 after each of the three empty tries, makes four.
  EXPECT_EQ(sleep.pauses(), (std::vector<double>{5, 5, 5, 5}));
  EXPECT_EQ(errors(log), (Lines{"we are still not able to access gateway after 3 tries"}));
  // Access is switched on once and off once around the three tries, not once per try.
  EXPECT_EQ(journal(), (Lines{"cli gateway_ssh_access --enable gw1", "gw1 ran: true", "gw1 ran: true",
                              "gw1 ran: true", "cli gateway_ssh_access --disable gw1"}));
}

TEST_F(ControllerLab, CountingFormWithAccessSwitchedByTheCaller) {
  platform::hooks::RecordingSleep sleep;
  // Access is enabled before the journal is cleared, so this entry is missing from the expected
  // list below, while the later disable is in it.
  ctl->controller.send_command("sudo /etc/nubera/nubera_cli gateway_ssh_access --enable gw1");
  clear_journal();
  OutputLines plain = ctl->send_ssh_gateway_command_with_wc("gw1", gw1, "ip route");
  ctl->controller.send_command("sudo /etc/nubera/nubera_cli gateway_ssh_access --disable gw1");
  ASSERT_TRUE(plain);
  std::string routes = on("gw1", "ip route");
  std::size_t lines = 0;
  // Each comparison adds 0 or 1, so the sum is the number of newlines, the same thing "wc -l"
  // counts.
  for (char ch : routes) lines += ch == '\n';
  // The expected number comes from a separate session to the gateway, so the table must not change
  // between the two readings. A table of seven lines would make the result "7\n".
  EXPECT_EQ(plain, OutputLines(Lines{std::to_string(lines) + "\n"}));
  // No access switching of its own; the gateway ran the command twice.
  EXPECT_EQ(journal(), (Lines{"gw1 ran: ip route", "gw1 ran: ip route", "cli gateway_ssh_access --disable gw1"}));
}

// --- route checks on the multipath gateway gw2 ------------------------------------------------

TEST_F(ControllerLab, MultipathGroupChecks) {
  platform::hooks::RecordingSleep sleep;
  LogCapture log;
  // With the default flags the check wants a metric-100 group of two next hops with the metric-200
  // backup route right behind it.
  EXPECT_TRUE(ctl->check_gateway_braidnet_routes("gw2", gw2, {"10.1.0.0/16"}));
  // Without ha the backup is not asked for, so the same table satisfies this weaker check too.
  EXPECT_TRUE(ctl->check_gateway_braidnet_routes("gw2", gw2, {"10.1.0.0/16"}, {.ha = false}));
  // Without peer_ha there is no group: the expected shape is a single metric-100 route followed by
  // the metric-200 one. The next call drops ha as well and is content with the metric-100 route
  // alone.
  EXPECT_TRUE(ctl->check_gateway_braidnet_routes("gw2", gw2, {"10.8.0.0/16"}, {.peer_ha = false}));
  EXPECT_TRUE(ctl->check_gateway_braidnet_routes("gw2", gw2, {"10.3.0.0/16"}, false, false, false));
  EXPECT_TRUE(ctl->check_spoke_gateway_default_routes("gw2", gw2));
  EXPECT_TRUE(ctl->check_transit_gateway_default_routes("gw2", gw2));
  // This CIDR has one next hop on tun-d-0, which is down in the lab's resting state, so the kernel
  // marks it dead while the other stays live.
  EXPECT_TRUE(ctl->check_gateway_braidnet_routes_with_onetunneldown("gw2", gw2, {"10.6.0.0/16"}));
  // With braidnet set, the peering check looks for the multipath shape. Without it, as in the next
  // call, it looks for two neighbouring scope-link routes, the second with metric 20.
  EXPECT_TRUE(ctl->check_transit_gateway_transit_peering_routes("gw2", gw2, {"10.1.0.0/16"}, {.braidnet = true}));
  EXPECT_TRUE(ctl->check_transit_gateway_transit_peering_routes("gw2", gw2, {"10.2.0.0/16"}));
  // Stops here if the lab does not start in its expected state, because the failures provoked
  // below would then prove nothing. The index is evaluated only when the assertion fails, that is,
  // when the list has an entry.
  ASSERT_TRUE(errors(log).empty()) << errors(log)[0];

  {
    // Takes away the backup route alone, so the checks that need it must fail while the one
    // without ha keeps passing.
    Change c("gw2", "ip route del 10.1.0.0/16 dev tun-c-0 metric 200",
             "ip route add 10.1.0.0/16 dev tun-c-0 src " + gw2 + " metric 200");
    EXPECT_FALSE(ctl->check_gateway_braidnet_routes("gw2", gw2, {"10.1.0.0/16"}));
    EXPECT_TRUE(ctl->check_gateway_braidnet_routes("gw2", gw2, {"10.1.0.0/16"}, {.ha = false}));
    EXPECT_FALSE(ctl->check_transit_gateway_transit_peering_routes("gw2", gw2, {"10.1.0.0/16"}, true));
    // Three calls but two errors: the call without ha passed. The two wordings tell which check
    // wrote which line.
    EXPECT_EQ(errors(log), (Lines{"at least one of routes for 10.1.0.0/16 is missing",
                                  "at least one of route for 10.1.0.0/16 is lost"}));
  }
  log.clear();
  {
    // A metric is part of what identifies a route in the kernel, so it is changed by a delete and
    // an add. Moving the route from 90 to 95 separates the two checks: the transit form needs a
    // metric-90 default, the spoke form does not.
    Change c("gw2",
             "ip route del default dev tun-c-0 metric 90 && sudo ip route add default dev tun-c-0 scope global src " +
                 gw2 + " metric 95",
             "ip route del default dev tun-c-0 metric 95 && sudo ip route add default dev tun-c-0 scope global src " +
                 gw2 + " metric 90");
    EXPECT_TRUE(ctl->check_spoke_gateway_default_routes("gw2", gw2));
    EXPECT_FALSE(ctl->check_transit_gateway_default_routes("gw2", gw2));
    EXPECT_EQ(errors(log), (Lines{"at least one of default routes is missing"}));
  }
  log.clear();
  {
    // The tunnel comes back: no next hop is dead any more.
    Change c("gw2", "ip link set tun-d-0 up", "ip link set tun-d-0 down");
    // Two live next hops fail this check, since it expects exactly the state with one dead tunnel
    // rather than merely enough working ones.
    EXPECT_FALSE(ctl->check_gateway_braidnet_routes_with_onetunneldown("gw2", gw2, {"10.6.0.0/16"}));
    EXPECT_EQ(errors(log), (Lines{"at least one of routes for 10.6.0.0/16 is not programmed correctly"}));
  }
  log.clear();
  {
    // Both routes are still present afterwards, but the second has metric 30 in place of 20, and
    // that alone makes the pair fail.
    Change c("gw2",
             "ip route del 10.2.0.0/16 dev tun-b-0 metric 20 && sudo ip route add 10.2.0.0/16 dev tun-b-0 src " + gw2 +
                 " metric 30",
             "ip route del 10.2.0.0/16 dev tun-b-0 metric 30 && sudo ip route add 10.2.0.0/16 dev tun-b-0 src " + gw2 +
                 " metric 20");
    EXPECT_FALSE(ctl->check_transit_gateway_transit_peering_routes("gw2", gw2, {"10.2.0.0/16"}));
    EXPECT_EQ(errors(log), (Lines{"at least one of route for 10.2.0.0/16 is lost"}));
  }
  OutputLines metric = ctl->get_gateway_braidnet_metric("gw2", gw2, "10.1.0.0/16");
  ASSERT_TRUE(metric);
  std::string text;
  // The output comes as separate lines. They are joined because the text searched for below runs
  // across a line end, from the head line into its first next hop.
  for (const auto& l : *metric) text += l;
  // The head line of a multipath route names no device. The devices stand in the indented next-hop
  // lines below it.
  EXPECT_NE(text.find("10.1.0.0/16 src " + gw2 + " metric 100 \n\tnexthop dev tun-a-0 weight 1 \n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("10.1.0.0/16 dev tun-c-0 scope link src " + gw2 + " metric 200"), std::string::npos) << text;
}

TEST_F(ControllerLab, LinkRemovalAndTgwChecks) {
  platform::hooks::RecordingSleep sleep;
  LogCapture log;
  // The lab gives each of the four checks a CIDR in the right state: one with a metric-100 route
  // alone, one with a metric-200 route alone, one via eth1 and one that is absent.
  EXPECT_TRUE(ctl->check_gateway_primary_link_routes("gw2", gw2, {"10.3.0.0/16"}));
  EXPECT_TRUE(ctl->check_gateway_backup_link_routes("gw2", gw2, {"10.4.0.0/16"}));
  EXPECT_TRUE(ctl->check_transit_gw_tgw_routes("gw2", gw2, {"10.5.0.0/16"}));
  EXPECT_TRUE(ctl->check_gateway_routes_removed("gw2", gw2, {"10.9.0.0/16"}));
  ASSERT_TRUE(errors(log).empty()) << errors(log)[0];
  {
    // The metric-100 route stays in place. The check fails because it also demands that no
    // metric-200 route be left.
    Change c("gw2", "ip route add 10.3.0.0/16 dev tun-c-0 src " + gw2 + " metric 200",
             "ip route del 10.3.0.0/16 dev tun-c-0 metric 200");
    EXPECT_FALSE(ctl->check_gateway_primary_link_routes("gw2", gw2, {"10.3.0.0/16"}));
  }
  {
    Change c("gw2", "ip route del 10.4.0.0/16 dev tun-b-0 metric 200",
             "ip route add 10.4.0.0/16 dev tun-b-0 src " + gw2 + " metric 200");
    EXPECT_FALSE(ctl->check_gateway_backup_link_routes("gw2", gw2, {"10.4.0.0/16"}));
  }
  {
    std::string eth1 = lab().host("gw2", "gwnet");
    // Builds the next hop from gw2's own address on that network by replacing the last number with
    // 1: a.b.c.7 becomes a.b.c.1. The undo needs it because the check looks for a route with a
    // next hop on eth1.
    std::string via = eth1.substr(0, eth1.rfind('.')) + ".1";
    Change c("gw2", "ip route del 10.5.0.0/16", "ip route add 10.5.0.0/16 via " + via + " dev eth1");
    EXPECT_FALSE(ctl->check_transit_gw_tgw_routes("gw2", gw2, {"10.5.0.0/16"}));
  }
  {
    Change c("gw2", "ip route add 10.9.0.0/16 dev tun-a-0", "ip route del 10.9.0.0/16 dev tun-a-0");
    EXPECT_FALSE(ctl->check_gateway_routes_removed("gw2", gw2, {"10.9.0.0/16"}));
  }
  // One line for each of the four changes, in the order of the blocks. The log is not cleared
  // between them, so a stray error from an earlier block would show up here.
  EXPECT_EQ(errors(log), (Lines{"10.3.0.0/16 still has metric 200 route", "backup link route for 10.4.0.0/16 is missing",
                                "cidr 10.5.0.0/16 from tgw is not correctly programmed at transit gateway's route table",
                                "cidr 10.9.0.0/16 is still in gateway's route table"}));
  log.clear();

  // The default route: the tunnel defaults stand between the gateway's own two eth0 defaults
  // until they are removed.
  EXPECT_FALSE(ctl->check_gateway_routes_removed("gw2", gw2, {"0.0.0.0/0"}));
  EXPECT_EQ(errors(log), (Lines{"0.0.0.0/0 route is not recovered to original"}));
  {
    // Removes the three tunnel defaults with metrics 40, 80 and 90, which leaves the two eth0
    // defaults next to each other, as the check wants them. The undo restores the metric-40 route
    // as a group with both next hops.
    Change c("gw2",
             "ip route del default metric 40 && sudo ip route del default metric 80 && "
             "sudo ip route del default metric 90",
             "ip route add default src " + gw2 +
                 " metric 40 nexthop dev tun-a-0 weight 1 nexthop dev tun-b-0 weight 1 && "
                 "sudo ip route add default dev tun-c-0 src " + gw2 + " metric 80 && "
                 "sudo ip route add default dev tun-c-0 scope global src " + gw2 + " metric 90");
    EXPECT_TRUE(ctl->check_gateway_routes_removed("gw2", gw2, {"0.0.0.0/0", "10.9.0.0/16"}));
  }
  // Confirms that the undo rebuilt the defaults completely, since other tests on gw2 rely on them.
  EXPECT_TRUE(ctl->check_transit_gateway_default_routes("gw2", gw2));

  // Any other text is searched as given: "default" is an ordinary CIDR here, and gw2 still lists
  // its default routes; a text with shell characters only ever goes into the pattern.
  log.clear();
  EXPECT_FALSE(ctl->check_gateway_routes_removed("gw2", gw2, {"default"}));
  EXPECT_EQ(errors(log), (Lines{"cidr default is still in gateway's route table"}));
  EXPECT_TRUE(ctl->check_gateway_routes_removed("gw2", gw2, {"10.9.0.0/16", "$(reboot)"}));
  // Goes through the commands sent since the log was cleared and shows that the odd text stayed in
  // the local search.
  for (const auto& sent : log.starting("send the command ")) {
    EXPECT_EQ(sent.find("reboot"), std::string::npos) << sent;
  }
}

// --- active-backup pair gw1 / gw1-hagw ------------------------------------------------------

TEST_F(ControllerLab, ActiveBackupChecks) {
  platform::hooks::RecordingSleep sleep;
  LogCapture log;
  // The first CIDR has metrics 100, 125 and 200 on both gateways. The second has 100/200 on the
  // primary and 200/300 on the partner.
  const std::string v = "10.11.0.0/16", b = "10.12.0.0/16";
  EXPECT_TRUE(ctl->check_gateway_active_backup_routes("gw1", gw1, gw1ha, {v}, {b}));
  // This passes on the untouched tables: with "primary_gw" the partner has to show 200 and the
  // primary 100 and 200, which the normal state already contains.
  EXPECT_TRUE(ctl->check_gateway_active_backup_tunnel_down_routes("gw1", gw1, gw1ha, {v}, {b}, "primary_gw"));
  EXPECT_TRUE(ctl->check_gateway_active_backup_gateway_down_routes("gw1", gw1, {b}));
  // The default routes satisfy three checks at once: 40/50/80 on both gateways, 40/80 on the
  // primary with 80/90 on the partner, and 40/80 on both. The tests look for the presence of
  // metrics, so further defaults do no harm.
  EXPECT_TRUE(ctl->check_gateway_active_backup_default_routes("gw1", gw1, gw1ha));
  EXPECT_TRUE(ctl->check_gateway_active_backup_ext_default_routes("gw1", gw1, gw1ha));
  EXPECT_TRUE(ctl->check_gateway_active_backup_default_routes_from_peer("gw1", gw1, gw1ha));
  EXPECT_TRUE(ctl->check_transit_braidnet2_0_vgw_routes("gw1", gw1, {"0.0.0.0/0", v}));
  ASSERT_TRUE(errors(log).empty()) << errors(log)[0];
  {
    Change c("gw1ha", "ip route del 10.12.0.0/16 metric 300",
             "ip route add 10.12.0.0/16 dev tun-b-0 src " + gw1ha + " metric 300");
    EXPECT_FALSE(ctl->check_gateway_active_backup_routes("gw1", gw1, gw1ha, {v}, {b}));
    // The message has the same wording for either gateway. The route that is missing here was
    // removed from the partner.
    EXPECT_EQ(errors(log), (Lines{"10.12.0.0/16 didn't match in main gw"}));
  }
  log.clear();
  {
    // Metric 50 is needed by the first default check but not by the one for routes from the peer,
    // so one fails and the other still passes.
    Change c("gw1ha", "ip route del default metric 50",
             "ip route add default dev tun-b-0 scope global src " + gw1ha + " metric 50");
    EXPECT_FALSE(ctl->check_gateway_active_backup_default_routes("gw1", gw1, gw1ha));
    EXPECT_TRUE(ctl->check_gateway_active_backup_default_routes_from_peer("gw1", gw1, gw1ha));
    EXPECT_EQ(errors(log), (Lines{"default didn't match in main gw"}));
  }
  log.clear();
  {
    Change c("gw1",
             "ip route del 10.11.0.0/16 metric 125 && sudo ip route add 10.11.0.0/16 dev tun-b-0 scope global src " +
                 gw1 + " metric 126",
             "ip route del 10.11.0.0/16 metric 126 && sudo ip route add 10.11.0.0/16 dev tun-b-0 scope global src " +
                 gw1 + " metric 125");
    // The defaults come first and pass, so the error names the second CIDR, whose metric-125 route
    // has become 126.
    EXPECT_FALSE(ctl->check_transit_braidnet2_0_vgw_routes("gw1", gw1, {"0.0.0.0/0", v}));
    EXPECT_FALSE(ctl->check_gateway_active_backup_routes("gw1", gw1, gw1ha, {v}, {b}));
    EXPECT_EQ(errors(log), (Lines{"at least one of routes for 10.11.0.0/16 is not programmed correctly",
                                  "10.11.0.0/16 didn't match in main gw"}));
  }
}

// --- policy rules and connection tables -----------------------------------------------------

TEST_F(ControllerLab, PolicyRulesAndConnectionTables) {
  platform::hooks::RecordingSleep sleep;
  LogCapture log;
  // gw2 has only the default rules (printed by the gateway's "ip rule list" with the trailing
  // blank); gw1 has two edge segmentation rules of connection conn1 between them.
  EXPECT_TRUE(ctl->check_transit_gateway_ip_rule_list_default("gw2", gw2));
  EXPECT_TRUE(ctl->check_transit_gateway_ip_rule_list_edge_segmentation("gw1", gw1, "conn1", 2));
  EXPECT_TRUE(ctl->check_transit_gateway_route_tables_default("gw1", gw1, "conn1"));
  EXPECT_TRUE(ctl->check_transit_gateway_route_tables_added_entries("gw1", gw1, "conn2", {"10.20.0.0/16"}));
  ASSERT_TRUE(errors(log).empty()) << errors(log)[0];

  // The same checks again with gateways and connections exchanged, so each state that passed above
  // now has to fail the opposite check. This guards against a check that returns true whatever it
  // reads.
  EXPECT_FALSE(ctl->check_transit_gateway_ip_rule_list_default("gw1", gw1));
  EXPECT_FALSE(ctl->check_transit_gateway_ip_rule_list_edge_segmentation("gw2", gw2, "conn1", 2));
  EXPECT_FALSE(ctl->check_transit_gateway_route_tables_default("gw1", gw1, "conn2"));
  EXPECT_FALSE(ctl->check_transit_gateway_route_tables_added_entries("gw1", gw1, "conn1", {"10.20.0.0/16"}));
  EXPECT_EQ(errors(log), (Lines{"transit gateway ip rule list is not default",
                                "transit gateway ip rule list missing additional edge segmentation rules",
                                "transit gateway route table has additional entry besides default entry",
                                "transit gateway route table missing cidr 10.20.0.0/16 entry"}));
  log.clear();
  {
    Change c("gw2", "ip rule add pref 100 iif tun-a-0 lookup conn1_rtb", "ip rule del pref 100");
    EXPECT_FALSE(ctl->check_transit_gateway_ip_rule_list_default("gw2", gw2));
  }
  {
    // One of the two rules remains, so the message is about a wrong amount. With none left, as on
    // gw2 above, it would say that the rules are missing.
    Change c("gw1", "ip rule del pref 101", "ip rule add pref 101 iif tun-b-0 lookup conn1_rtb");
    EXPECT_FALSE(ctl->check_transit_gateway_ip_rule_list_edge_segmentation("gw1", gw1, "conn1", 2));
  }
  {
    Change c("gw1", "ip route del blackhole default table conn1_rtb", "ip route add blackhole default table conn1_rtb");
    EXPECT_FALSE(ctl->check_transit_gateway_route_tables_default("gw1", gw1, "conn1"));
  }
  // The emptied table prints nothing: the relay tries three times before the check decides.
  EXPECT_EQ(errors(log), (Lines{"transit gateway ip rule list is not default",
                                "transit gateway ip rule list has an incorrect amount edge segmentation rules",
                                "we are still not able to access gateway after 3 tries",
                                "transit gateway route table missing default entry"}));
}

// --- firewall --------------------------------------------------------------------------------

TEST_F(ControllerLab, BlockAndUnblockOnRealIptables) {
  platform::hooks::RecordingSleep sleep;
  LogCapture log;
  // The DROP rule has to name an address the lab does not need, or the block would cut off the
  // very sessions that test it.
  const std::string addr = lab().absent_addr();
  // Counts the block rules over a separate session, independent of the relay and of the listing
  // the code under test reads. "iptables -S" prints a single address with "/32", so the searched
  // text contains it.
  auto drops = [&] {
    std::string s = on("gw2", "sudo iptables -S INPUT");
    std::size_t n = 0;
    for (std::size_t p = s.find("-A INPUT -s " + addr + "/32 -j DROP"); p != std::string::npos;
         p = s.find("-A INPUT -s " + addr + "/32 -j DROP", p + 1)) {
      ++n;
    }
    return n;
  };
  // A rule left over from an earlier run would shift the counts below, so the test stops if there
  // is one.
  ASSERT_EQ(drops(), 0u);
  EXPECT_TRUE(ctl->gateway_block_an_address("gw2", gw2, addr));
  EXPECT_EQ(drops(), 1u);
  // The second block reports false and must not append a duplicate: the count stays at 1.
  EXPECT_FALSE(ctl->gateway_block_an_address("gw2", gw2, addr));
  EXPECT_EQ(drops(), 1u);
  EXPECT_TRUE(ctl->gateway_delete_block_an_address("gw2", gw2, addr));
  EXPECT_EQ(drops(), 0u);
  EXPECT_FALSE(ctl->gateway_delete_block_an_address("gw2", gw2, addr));
  EXPECT_TRUE(log.has(logging::INFO, "gw2 successfully add iptables rule to block " + addr + " on this gateway"));
  EXPECT_TRUE(log.has(logging::WARNING, "the rule is already there to block " + addr));
  EXPECT_TRUE(log.has(logging::INFO, "gw2 successfully removed the iptables rule to block " + addr));
  EXPECT_TRUE(log.has(logging::WARNING, "can not find rule, nothing to delete"));
  EXPECT_TRUE(errors(log).empty());
}

// --- inventory and logs ----------------------------------------------------------------------

TEST_F(ControllerLab, InventoryAsASet) {
  LogCapture log;
  auto gws = ctl->get_all_gateways();
  // Compared as a set because the order of the inventory is not promised. The HA partner counts as
  // a gateway of its own, under the controller's name for it.
  EXPECT_EQ(std::set<std::string>(gws.begin(), gws.end()), (std::set<std::string>{"gw1", "gw1-hagw", "gw2"}));
  EXPECT_EQ(log.starting("controller has gateways: ").size(), 1u);
}

namespace {

// Lists an archive with the local tar. The "z" is right despite the ".tar.zip" name: the
// controller packs gzip archives and only the local name differs. Error text joins the listing, so
// a damaged archive yields names that the tests do not find.
std::set<std::string> tar_listing(const std::string& archive) {
  std::set<std::string> names;
  FILE* p = ::popen(("tar tzf '" + archive + "' 2>&1").c_str(), "r");
  if (!p) return names;
  char buf[4096];
  std::string line;
  while (std::fgets(buf, sizeof buf, p)) {
    line = buf;
    // fgets keeps the newline, which would make the names differ from the expected ones.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    names.insert(line);
  }
  ::pclose(p);
  return names;
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp writes the generated name into this buffer, so it has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/ctlssh-lab-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  // Removes the folder with its contents, also when an assertion has ended the test early.
  ~TempDir() { std::filesystem::remove_all(path); }
};

}  // namespace

TEST_F(ControllerLab, LogDownloadIntoTwoArchives) {
  platform::hooks::RecordingSleep sleep;
  LogCapture log;
  TempDir dir;
  // Log collection copies with the ".pem" key and switches no access itself: like a test script,
  // switch gw1's access on for it. The other gateways stay off (gw1-hagw) or have no ".pem" key
  // (gw2): their folders stay empty and the download goes on.
  // Root's known_hosts on the controller holds a gateway's key once a relay has reached it.
  ctl->send_ssh_gateway_command("gw1", gw1, "hostname");
  ctl->controller.send_command("sudo /etc/nubera/nubera_cli gateway_ssh_access --enable gw1");
  // The folder is passed with its trailing slash, as the caller's part of the path. The tag "t1"
  // ends up in both archive names, "controller_t1.tar.zip" and "gateways_t1.tar.zip".
  ctl->download_vantorel_logs(dir.path.string() + "/", "t1");
  ctl->controller.send_command("sudo /etc/nubera/nubera_cli gateway_ssh_access --disable gw1");

  auto controller_files = tar_listing((dir.path / "controller_t1.tar.zip").string());
  for (const char* f : {"controller/", "controller/cloudxd.log", "controller/api.log.1", "controller/syslog",
                        "controller/syslog.1"}) {
    EXPECT_TRUE(controller_files.count(f)) << f;
  }
  // The copy takes names that contain "log", which includes the rotated api.log.1 but leaves
  // version.txt behind.
  EXPECT_FALSE(controller_files.count("controller/version.txt"));
  auto gateway_files = tar_listing((dir.path / "gateways_t1.tar.zip").string());
  for (const char* f : {"gateways/", "gateways/gw1/", "gateways/gw1/gateway.log", "gateways/gw1/tunnel.log",
                        "gateways/gw1/syslog", "gateways/gw1-hagw/", "gateways/gw2/"}) {
    EXPECT_TRUE(gateway_files.count(f)) << f;
  }
  EXPECT_FALSE(gateway_files.count("gateways/gw2/syslog"));
  // The message appears for all three gateways, also for the two whose files could not be copied,
  // so one failing gateway does not end the loop.
  EXPECT_EQ(log.starting("collect logs for gateway ").size(), 3u);
  EXPECT_TRUE(log.has(logging::INFO, "Successfully Download the file!"));
  EXPECT_TRUE(log.has(logging::INFO, "*** controller log local path: " + (dir.path / "controller_t1.tar.zip").string()));
}

// Writes an inventory file for an invented gateway and watches whether copies are sent. The handle
// works on the file directly, so gwx need not exist as a machine.
TEST_F(ControllerLab, InventoryAddressIsCheckedBeforeTheCopies) {
  LogCapture log;
  const std::string file = "/etc/localgateway/gwx-vpc_name_region.txt";
  struct Case {
    const char* name;
    std::string content;
    std::string error;    // empty: the copies are sent
    std::string address;  // the address the copies go to
  };
  // The first value is quoted but is no plain address. The second has an unquoted number as
  // public_ip, and the private address must not be taken in its place. In the third the later of
  // two lines decides. The trailing commas show that the file need not be strict JSON.
  const std::vector<Case> cases = {
      {"bad address", "{\n  \"public_ip\": \"10.0.0.1 -o ProxyCommand=x\",\n}\n",
       "refused gateway address: '10.0.0.1 -o ProxyCommand=x'", ""},
      {"no address", "{\n  \"public_ip\": 10,\n  \"private_ip\": \"10.0.0.1\"\n}\n",
       "no public_ip address in " + file + ", logs of gwx not copied", ""},
      {"the later of two lines", "\"public_ip\": \"10.0.0.1\",\n\"public_ip\": \"" + gw1 + "\",\n", "", gw1},
  };
  // The apply step is the harmless command "true": the object is used just for its undo, which
  // removes the file and the folder whatever happens in the loop.
  Change cleanup("ctl1", "true", "rm -rf " + file + " /home/ubuntu/logs/gateways/gwx");
  for (const auto& t : cases) {
    // The redirection has to happen inside the shell that runs as root, hence "sh -c". The content
    // travels as $1 (the second "sh" fills $0) and printf's %s writes it unchanged. The single
    // quotes around it suffice because none of the contents holds one.
    sudo_on("ctl1", "sh -c 'printf %s \"$1\" > " + file + "' sh '" + t.content + "'");
    log.clear();
    ctl->collect_gateway_logs("gwx");
    auto copies = log.starting("send the command sudo scp ");
    if (t.error.empty()) {
      // The entries are indexed next, so the test must stop if the two copies, logs and syslog,
      // were not sent.
      ASSERT_EQ(copies.size(), 2u) << t.name;
      // The colon ends scp's host part and the path itself starts with two slashes, so "://" in
      // the expected text is no typing error.
      EXPECT_EQ(copies[0], "send the command sudo scp -i /var/nubera/gwx.pem ubuntu@" + t.address +
                               "://var/log/nubera/*log* /home/ubuntu/logs/gateways/gwx/ to execute via SSH");
      EXPECT_TRUE(errors(log).empty()) << t.name;
    } else {
      EXPECT_TRUE(copies.empty()) << t.name;
      EXPECT_EQ(errors(log), (Lines{t.error})) << t.name;
    }
    // The folder steps ran either way.
    EXPECT_EQ(on("ctl1", "test -d /home/ubuntu/logs/gateways/gwx && echo yes"), "yes\n") << t.name;
  }
}

TEST_F(ControllerLab, DownloadFileAndItsErrors) {
  LogCapture log;
  TempDir dir;
  const std::string local = (dir.path / "hosts").string();
  ctl->download_file("/etc/localgateway/gw1-vpc_name_region.txt", local);
  std::ifstream in(local);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("\"public_ip\": \"" + gw1 + "\""), std::string::npos) << ss.str();
  // The complete list of messages is compared: a start line and a success line. The failing
  // downloads below leave just the start line.
  EXPECT_EQ(log.messages(logging::INFO), (Lines{"download file from remote to local", "Successfully Download the file!"}));

  log.clear();
  // The first call fails on the remote side, the second on the local side, where the folder does
  // not exist. Both errors have to reach the caller.
  EXPECT_ANY_THROW(ctl->download_file("/etc/localgateway/none.txt", local));
  EXPECT_ANY_THROW(ctl->download_file("/etc/hostname", (dir.path / "no" / "such" / "folder").string()));
  EXPECT_EQ(log.messages(logging::INFO), (Lines{"download file from remote to local", "download file from remote to local"}));
}

// --- handle life cycle -----------------------------------------------------------------------

TEST_F(ControllerLab, DisconnectAndReconnect) {
  platform::hooks::RecordingSleep sleep;
  LogCapture log;
  ctl->ssh_disconnect();
  // A second disconnect finds nothing to close, does no harm and logs nothing, as the count of one
  // below shows.
  ctl->ssh_disconnect();
  EXPECT_EQ(log.starting("Disconnect SSH Client").size(), 1u);
  // Without a session the check answers false and raises nothing. After reconnect() the same call
  // on the same handle passes.
  EXPECT_FALSE(ctl->check_transit_gateway_ip_rule_list_default("gw2", gw2));
  EXPECT_TRUE(ctl->reconnect());
  EXPECT_TRUE(ctl->check_transit_gateway_ip_rule_list_default("gw2", gw2));

  // A second capture starts counting here, so the messages of the first half do not mix with those
  // about the wrong key.
  LogCapture log2;
  // A refused key does not make the constructor throw. The handle exists without a session, and
  // its checks answer false.
  ControllerSSH wrong(ip_of("ctl1"), lab().other_key_file());
  EXPECT_EQ(log2.starting("Couldn't SSH into " + ip_of("ctl1") + " due to AuthenticationException").size(), 1u);
  EXPECT_FALSE(wrong.check_gateway_braidnet_routes("gw2", gw2, {"10.1.0.0/16"}));
  // True comes back here with a key that was just refused, and below for a host that does not
  // answer, so the result does not tell whether a session exists.
  EXPECT_TRUE(wrong.reconnect());
  ControllerSSH absent(lab().absent_addr(), lab().key_file());
  EXPECT_TRUE(absent.reconnect());
  absent.ssh_disconnect();
}

TEST_F(ControllerLab, RefusedValuesSendNothing) {
  platform::hooks::RecordingSleep sleep;
  LogCapture log;
  clear_journal();
  // Each call spoils one value: a gateway name, an address with an added option, a block address
  // given as a network, a command substitution as address, a connection name, a CIDR with more
  // words, and a name that climbs out of its folder.
  EXPECT_EQ(ctl->send_ssh_gateway_command("gw1;id", gw1, "hostname"), std::nullopt);
  EXPECT_EQ(ctl->send_ssh_gateway_command("gw1", gw1 + " -p 2222", "hostname"), std::nullopt);
  EXPECT_FALSE(ctl->gateway_block_an_address("gw2", gw2, "10.0.0.0/8"));
  EXPECT_FALSE(ctl->check_gateway_routes_removed("gw2", "$(reboot)", {"10.9.0.0/16"}));
  EXPECT_FALSE(ctl->check_transit_gateway_route_tables_default("gw1", gw1, "conn1;id"));
  EXPECT_EQ(ctl->get_gateway_braidnet_metric("gw2", gw2, "10.1.0.0/16 table all"), std::nullopt);
  ctl->collect_gateway_logs("gw1/../..");
  EXPECT_TRUE(log.starting("send the command ").empty());
  // Seven calls, one error each: the first refusal ends a call, and no retry adds a line.
  EXPECT_EQ(errors(log).size(), 7u);
  EXPECT_TRUE(journal().empty());
}
