// ControllerSSH without any host: the relay's command sequence, pauses and failure paths against a
// scripted controller-host channel; the checks' patterns and messages against a substituted relay
// that answers with gateway outputs in the shapes "ip route", "ip rule list" and iptables print.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "platform/ssh/ssh.hpp"
#include "platform/text/text.hpp"
#include "platform/util/exit.hpp"
#include "platform/util/recording_sleep.hpp"
#include "test_utils/probekit.hpp"
#include "test_utils/probekit/gateway_hop.hpp"
#include "test_utils/probekit/log_capture.hpp"

using vantorel_trialkit::test_utils::ControllerSSH;
using vantorel_trialkit::test_utils::OutputLines;
using vantorel_trialkit::test_utils::testing::LogCapture;
namespace hop = vantorel_trialkit::test_utils::gateway_hop;
namespace logging = platform::logging;
using Lines = std::vector<std::string>;

namespace {

// The exact texts the relay sends for gw1. The two hop texts end in a blank so that a test can
// append the gateway command and " 2>&1". Only the ".pem" file is ever listed; the ".key" form is
// what the relay falls back to.
const std::string kEnable = "sudo /etc/nubera/nubera_cli gateway_ssh_access --enable gw1";
const std::string kDisable = "sudo /etc/nubera/nubera_cli gateway_ssh_access --disable gw1";
const std::string kListKey = "ls /var/nubera/gw1.pem";
const std::string kHopPem = "sudo ssh -o StrictHostKeyChecking=accept-new -i /var/nubera/gw1.pem ubuntu@10.1.2.3 ";
const std::string kHopKey = "sudo ssh -o StrictHostKeyChecking=accept-new -i /var/nubera/gw1.key ubuntu@10.1.2.3 ";

// A handle whose controller-host commands are answered by `answer` and recorded in `sent`.
class ScriptedController : public ControllerSSH {
 public:
  // The Unconnected argument selects a constructor that opens no session, so these tests need no
  // host and start with an empty log.
  ScriptedController() : ControllerSSH("10.0.0.1", "/keys/ctl.pem", Unconnected{}) {}
  // Commands in the order sent. Each is stored before it is answered, so a command whose answer
  // throws still appears. The tests on failure paths depend on that.
  std::vector<std::string> sent;
  // The default answer is an empty list, meaning the command ran and printed nothing. A command
  // that could not be run is a null result, std::nullopt, and the relay tests exercise both.
  std::function<OutputLines(const std::string&)> answer = [](const std::string&) { return Lines{}; };

 protected:
  // Replaces the lowest step, one command to the controller host. Key choice, tries, pauses and
  // access switching above it are the real code, which is what the Relay tests are after.
  OutputLines controller_command(const std::string& cmd) override {
    sent.push_back(cmd);
    return answer(cmd);
  }
};

// The relay's script: the key listing, then one answer per gateway hop in order.
void script(ScriptedController& c, OutputLines listing, std::deque<OutputLines> hops) {
  // The listing and the hop answers are copied into the function, so a test can pass temporaries.
  // It is mutable because it removes an answer from its own copy with each hop, and a copy of
  // c.answer carries its own remaining answers.
  c.answer = [listing, hops](const std::string& cmd) mutable -> OutputLines {
    if (cmd.rfind("ls ", 0) == 0) return listing;
    if (cmd.rfind("sudo ssh ", 0) == 0) {
      // When the answers run out, further hops print nothing, which the relay counts as failed
      // tries. A test that scripts too few answers thus sees additional hops in sent.
      if (hops.empty()) return Lines{};
      auto r = hops.front();
      hops.pop_front();
      return r;
    }
    // The enable and disable commands end up here. The relay does not judge their output.
    return Lines{};
  };
}

// The listing as "ls" prints it, with its newline. The relay has to find the path in it to choose
// the ".pem" key.
const OutputLines kPemListing = Lines{"/var/nubera/gw1.pem\n"};

// A handle whose relay is substituted: answers come from `outputs` by gateway name and command;
// every call is recorded.
class FakeRelay : public ControllerSSH {
 public:
  // The counterpart of ScriptedController one level higher: the relay itself is replaced, so the
  // checks can be fed gateway output directly, without key listing, pauses or tries.
  FakeRelay() : ControllerSSH("10.0.0.1", "/keys/ctl.pem", Unconnected{}) {}
  struct Call {
    std::string gw_name, gw_public_ip, gw_cmd;
  };
  // The calls in order, with name, address and command. Tests use it to show how many relays a
  // check needs, which gateway it asks first, and that a refused value causes none.
  std::vector<Call> calls;
  // Keyed by gateway name and command. The address is not part of the key, so a wrong address does
  // not change the answer and has to be checked through calls.
  std::map<std::pair<std::string, std::string>, OutputLines> outputs;
  // If set, it answers in place of the map. FakeFirewall needs this because its answers depend on
  // the commands that came before.
  std::function<OutputLines(const std::string&, const std::string&)> handler;

  void set(const std::string& gw, const std::string& cmd, OutputLines out) { outputs[{gw, cmd}] = std::move(out); }
  void route(const std::string& gw, const std::string& text) { set(gw, "ip route", lines(text)); }

  // Cuts a text into lines that keep their newline, the form the relay delivers. "a\nb" gives
  // "a\n" and "b", and an empty text gives an empty list. The checks' patterns look at line ends,
  // so the newlines must survive.
  static Lines lines(const std::string& text) {
    Lines out;
    std::size_t start = 0;
    while (start < text.size()) {
      auto nl = text.find('\n', start);
      // A last line without newline is taken up to the final character. For "a\nb" the second
      // search finds nothing, nl becomes 2, one character is cut out and start moves to 3, which
      // ends the loop.
      if (nl == std::string::npos) nl = text.size() - 1;
      out.push_back(text.substr(start, nl - start + 1));
      start = nl + 1;
    }
    return out;
  }

  OutputLines send_ssh_gateway_command(const std::string& gw_name, const std::string& gw_public_ip,
                                       const std::string& gw_cmd) override {
    // Recorded before the answer is chosen, so the call counts even if a handler throws.
    calls.push_back({gw_name, gw_public_ip, gw_cmd});
    if (handler) return handler(gw_name, gw_cmd);
    auto it = outputs.find({gw_name, gw_cmd});
    // An unknown pair of gateway and command gives an empty list rather than a null result. A test
    // that wants the null case has to set it explicitly.
    return it == outputs.end() ? OutputLines(Lines{}) : it->second;
  }

 protected:
  OutputLines send_gateway_change(const std::string& gw_name, const std::string& gw_public_ip,
                                  const std::string& gw_cmd) override {
    // Commands that alter a gateway take this second way through the handle. Sending them into the
    // same function puts listings and changes into one list of calls, in order. How a change
    // differs in the real relay is tested in ChangesAreSentOnceThroughTheRealRelay.
    return send_ssh_gateway_command(gw_name, gw_public_ip, gw_cmd);
  }
};

// --- "ip route" lines as iproute2 prints them (every line ends in a blank) ---
std::string head(const std::string& dest, int metric) {
  // The first line of a multipath route. It names no device, since the devices follow in the
  // next-hop lines: head("default", 40) followed by nexthops(2) is a group of two.
  return dest + " src 10.0.0.5 metric " + std::to_string(metric) + " \n";
}
std::string nexthops(int n, const std::string& dev = "tun-a-0", bool dead = false) {
  std::string s;
  // iproute2 indents next hops with a tab and appends the flags "dead linkdown" to those whose
  // link is down. The one-tunnel-down check tells the two kinds apart by these words.
  for (int i = 0; i < n; ++i) s += "\tnexthop dev " + dev + " weight 1 " + (dead ? "dead linkdown " : "") + "\n";
  return s;
}
// A route with one device. The scope_link switch matters because some checks demand those words,
// some forbid them and others accept both forms.
std::string single(const std::string& dest, int metric, bool scope_link = false, const std::string& dev = "tun-c-0") {
  return dest + " dev " + dev + (scope_link ? " scope link" : "") + " src 10.0.0.5 metric " + std::to_string(metric) +
         " \n";
}
// A route that belongs to no check. Tests put it before and after a group to show that its
// position does not matter, or inside one to show that the lines must be adjacent.
const std::string kEth0 = "10.199.0.0/24 dev eth0 proto kernel scope link src 10.0.0.5 \n";

bool logged(const LogCapture& log, int level, const std::string& msg) { return log.has(level, msg); }
Lines errors(const LogCapture& log) { return log.messages(logging::ERROR); }

}  // namespace

// --- gateway hop builder ---------------------------------------------------------------------

TEST(GatewayHop, ValueRules) {
  struct Case {
    const char* value;
    bool name, ipv4, cidr;
  };
  // Read together the rows give the rules. A name may hold letters, digits, dots, hyphens and
  // underscores but may not start with a dot or hyphen. An address needs four numbers up to 255
  // without leading zeros. A CIDR may have host bits set, may lack the prefix length, and must not
  // exceed 32. A trailing blank or newline is refused.
  const std::vector<Case> cases = {
      {"gw1", true, false, false},
      {"gw1-hagw", true, false, false},
      {"Spoke_1.eu-west-1", true, false, false},
      {"gw1.pem", true, false, false},
      {"-gw", false, false, false},
      {".hidden", false, false, false},
      {"", false, false, false},
      {"gw 1", false, false, false},
      {"gw1;reboot", false, false, false},
      {"gw1/../x", false, false, false},
      {"gw$(id)", false, false, false},
      {"10.1.2.3", true, true, true},
      {"0.0.0.0/0", false, false, true},
      {"10.1.0.0/16", false, false, true},
      {"255.255.255.255/32", false, false, true},
      {"10.1.2.3/16", false, false, true},
      {"10.1.0.0/33", false, false, false},
      {"10.1.0.0/016", false, false, false},
      {"256.1.2.3", true, false, false},
      {"10.01.2.3", true, false, false},
      {"10.1.2", true, false, false},
      {"10.1.2.3.4", true, false, false},
      {"10.1.2.3 ", false, false, false},
      {"10.1.2.3\n", false, false, false},
      {"10.1.0.0/", false, false, false},
      {"default", true, false, false},
  };
  // The checking functions write to the logger they are given. This is the name the handle logs
  // under too, so LogCapture sees their messages.
  auto& logger = logging::getLogger("vantorel_trialkit.test_utils.probekit");
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(hop::valid_name(c.value), c.name) << c.value;
    EXPECT_EQ(hop::check_ipv4(logger, "gateway address", c.value), c.ipv4) << c.value;
    EXPECT_EQ(hop::check_ipv4_cidr(logger, "CIDR", c.value), c.cidr) << c.value;
    EXPECT_EQ(errors(log).size(), (c.ipv4 ? 0u : 1u) + (c.cidr ? 0u : 1u)) << c.value;
  }
}

TEST(GatewayHop, CommandTextAndRefusals) {
  LogCapture log;
  auto& logger = logging::getLogger("vantorel_trialkit.test_utils.probekit");
  // The builder returns an optional, and value() would throw if the parts had been refused. The
  // key file name is appended to the fixed key folder, which is why the name itself may not
  // contain a slash.
  EXPECT_EQ(hop::hop_command(logger, "gw1", "gw1.pem", "10.1.2.3", "ip route").value(),
            "sudo ssh -o StrictHostKeyChecking=accept-new -i /var/nubera/gw1.pem ubuntu@10.1.2.3 ip route 2>&1");
  // The gateway command stays as given: quoting it is the caller's business.
  EXPECT_EQ(hop::hop_command(logger, "gw1", "gw1.key", "10.1.2.3", "\"ip route | grep tun\"").value(),
            "sudo ssh -o StrictHostKeyChecking=accept-new -i /var/nubera/gw1.key ubuntu@10.1.2.3 "
            "\"ip route | grep tun\" 2>&1");
  EXPECT_TRUE(log.messages(logging::ERROR).empty());

  // One bad part per call: the gateway name, the key file name, the address. The gateway command
  // is not examined, as the comment above says.
  EXPECT_FALSE(hop::hop_command(logger, "gw1 -o ProxyCommand=x", "gw1.pem", "10.1.2.3", "id"));
  EXPECT_FALSE(hop::hop_command(logger, "gw1", "../../etc/shadow", "10.1.2.3", "id"));
  EXPECT_FALSE(hop::hop_command(logger, "gw1", "gw1.pem", "10.1.2.3;reboot", "id"));
  // Each refusal names the kind of value and quotes it, so the log shows where it ended, also when
  // it contains blanks.
  EXPECT_EQ(errors(log), (Lines{"refused gateway name: 'gw1 -o ProxyCommand=x'",
                                "refused key file name: '../../etc/shadow'",
                                "refused gateway address: '10.1.2.3;reboot'"}));
}

// --- relay -----------------------------------------------------------------------------------

TEST(Relay, PemKeyFirstTryAnswers) {
  LogCapture log;
  platform::hooks::RecordingSleep sleep;
  ScriptedController c;
  // The script answers the listing with the ".pem" path and the first hop with two lines, so the
  // relay is done after one try.
  script(c, kPemListing, {Lines{"default via 10.0.0.1 dev eth0 \n", "10.0.0.0/24 dev eth0 \n"}});
  OutputLines out = c.send_ssh_gateway_command("gw1", "10.1.2.3", "ip route");
  EXPECT_EQ(out, (Lines{"default via 10.0.0.1 dev eth0 \n", "10.0.0.0/24 dev eth0 \n"}));
  // The complete sequence for one successful relay. Disable comes after the hop and closes the
  // access that the first command opened.
  EXPECT_EQ(c.sent, (Lines{kEnable, kListKey, kHopPem + "ip route 2>&1", kDisable}));
  EXPECT_EQ(sleep.pauses(), (std::vector<double>{5}));
  // The order of the messages follows the steps: listing, number of the try, command, output. The
  // gateway's lines are joined as they are, each with its own newline. An added message would
  // break this comparison.
  EXPECT_EQ(log.messages(logging::INFO),
            (Lines{"output from controller: \n/var/nubera/gw1.pem\n", "1 time we try to issue command for gateway",
                   "on gateway: gw1, we need to issue command: ip route",
                   " output of the command from gateway: \ndefault via 10.0.0.1 dev eth0 \n10.0.0.0/24 dev eth0 \n"}));
  EXPECT_TRUE(errors(log).empty());
}

TEST(Relay, KeyChoiceAndPauses) {
  // hop_prefix tells which key the hops must use, error_line whether the relay gives up, and
  // hop_count how many tries it makes. All are derived from the listing and the scripted hop
  // answers.
  struct Case {
    const char* name;
    OutputLines listing;
    std::deque<OutputLines> hops;
    std::string hop_prefix;
    std::vector<double> pauses;
    OutputLines result;
    bool error_line;
    std::size_t hop_count;
  };
  const Lines answer = {"ok\n"};
  // The first pause depends on the key, 5 for ".pem" and 20 for ".key", and each empty or null try
  // adds 5. So an empty, a null and a good answer with ".pem" give 5, 5, 5. The result is that of
  // the last try, which is why the null third answer is returned as null and not as an empty list.
  const std::vector<Case> cases = {
      {"empty listing: .key, 20 s", Lines{}, {answer}, kHopKey, {20}, answer, false, 1},
      {"null listing: .key, 20 s", std::nullopt, {answer}, kHopKey, {20}, answer, false, 1},
      {"listing of another file", Lines{"/var/nubera/gw10.pem\n"}, {answer}, kHopKey, {20}, answer, false, 1},
      {"empty, null, then lines", kPemListing, {Lines{}, std::nullopt, answer}, kHopPem, {5, 5, 5}, answer, false, 3},
      {"three empty tries (.pem)", kPemListing, {Lines{}, Lines{}, Lines{}}, kHopPem, {5, 5, 5, 5}, Lines{}, true, 3},
      {"three empty tries (.key), last null", Lines{}, {Lines{}, Lines{}, std::nullopt}, kHopKey, {20, 5, 5, 5},
       std::nullopt, true, 3},
      {"ssh's own message ends the tries", kPemListing, {Lines{"Permission denied (publickey).\r\n"}}, kHopPem, {5},
       Lines{"Permission denied (publickey).\r\n"}, false, 1},
  };
  for (const auto& t : cases) {
    LogCapture log;
    platform::hooks::RecordingSleep sleep;
    ScriptedController c;
    // A listing that names gw10.pem does not stand for gw1.pem: the path has to match completely,
    // or the relay would use a key file that is not there.
    script(c, t.listing, t.hops);
    OutputLines out = c.send_ssh_gateway_command("gw1", "10.1.2.3", "hostname");
    EXPECT_EQ(out, t.result) << t.name;
    EXPECT_EQ(sleep.pauses(), t.pauses) << t.name;
    // Enable, listing, at least one hop and disable make four. The index and the subtraction below
    // depend on it, so the test stops if there are fewer.
    ASSERT_GE(c.sent.size(), 4u) << t.name;
    EXPECT_EQ(c.sent.front(), kEnable) << t.name;
    EXPECT_EQ(c.sent.back(), kDisable) << t.name;
    // What remains after enable, listing and disable are the hops.
    std::size_t hops = c.sent.size() - 3;
    EXPECT_EQ(hops, t.hop_count) << t.name;
    // The hops start at index 2 and end before the disable. The key, once chosen, must stay the
    // same for all tries.
    for (std::size_t i = 2; i + 1 < c.sent.size(); ++i) EXPECT_EQ(c.sent[i], t.hop_prefix + "hostname 2>&1") << t.name;
    // ssh's own "Permission denied" counts as an answer, because any output ends the tries. The
    // relay then logs no error, and it falls to the caller to notice that the text is no gateway
    // output.
    EXPECT_EQ(errors(log), t.error_line ? Lines{"we are still not able to access gateway after 3 tries"} : Lines{})
        << t.name;
    // Shows that the message about the third try appears when there are three hops and is absent
    // otherwise.
    EXPECT_EQ(log.starting("3 time we try").size(), hops == 3 ? 1u : 0u) << t.name;
  }
}

TEST(Relay, NullListingIsLoggedAsEmpty) {
  LogCapture log;
  platform::hooks::RecordingSleep sleep;
  ScriptedController c;
  script(c, std::nullopt, {Lines{"x\n"}});
  c.send_ssh_gateway_command("gw1", "10.1.2.3", "true");
  // A null listing is shown as an empty one, so the message ends right after the heading. The
  // relay goes on with the ".key" file.
  EXPECT_TRUE(logged(log, logging::INFO, "output from controller: \n"));
}

TEST(Relay, AccessGoesOffWhenAStepThrows) {
  platform::hooks::RecordingSleep sleep;
  {
    // The hop fails with an error the session lets through: access off, the error reaches the caller.
    LogCapture log;
    ScriptedController c;
    // The error is thrown at the hop, after access was switched on. The disable must still be
    // sent, or the gateway would stay open after a broken test run.
    c.answer = [](const std::string& cmd) -> OutputLines {
      if (cmd.rfind("sudo ssh", 0) == 0) throw std::system_error(std::make_error_code(std::errc::broken_pipe));
      return kPemListing;
    };
    EXPECT_THROW(c.send_ssh_gateway_command("gw1", "10.1.2.3", "id"), std::system_error);
    // sent records the hop before it throws, so the disable being last proves that it came after
    // the failure.
    EXPECT_EQ(c.sent.back(), kDisable);
  }
  {
    // The session is gone: the failing disable must not hide the first error.
    ScriptedController c;
    // Here both the listing and the disable fail, the way they would if the session were lost. The
    // caller has to see the first error, since the second is just a consequence.
    c.answer = [](const std::string& cmd) -> OutputLines {
      if (cmd.rfind("ls ", 0) == 0) throw std::runtime_error("first");
      if (cmd.find("--disable") != std::string::npos) throw std::runtime_error("second");
      return Lines{};
    };
    try {
      c.send_ssh_gateway_command("gw1", "10.1.2.3", "id");
      // Without this line a relay that swallowed the error would pass, because the catch block
      // with its check would not be entered.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "first");
    }
    // No hop follows the failed listing, but the disable is still attempted.
    EXPECT_EQ(c.sent, (Lines{kEnable, kListKey, kDisable}));
  }
  {
    // An exit request is no std::exception and passes through as well, after the disable.
    ScriptedController c;
    // A relay that cleaned up in a handler for std::exception alone would miss this type and leave
    // access on, so the case is tested separately.
    c.answer = [](const std::string& cmd) -> OutputLines {
      if (cmd.rfind("sudo ssh", 0) == 0) throw platform::ExitRequest{3};
      return kPemListing;
    };
    try {
      c.send_ssh_gateway_command("gw1", "10.1.2.3", "id");
      ADD_FAILURE() << "no exit request";
    } catch (const platform::ExitRequest& e) {
      EXPECT_EQ(e.status, 3);
    }
    EXPECT_EQ(c.sent.back(), kDisable);
  }
  {
    // A disable that fails on its own is reported.
    ScriptedController c;
    script(c, kPemListing, {Lines{"x\n"}});
    // The scripted answer is kept and wrapped, so the relay runs normally up to the disable, which
    // is then the one step that fails.
    auto inner = c.answer;
    c.answer = [inner](const std::string& cmd) -> OutputLines {
      if (cmd.find("--disable") != std::string::npos) throw std::runtime_error("disable");
      return inner(cmd);
    };
    // With no earlier error to protect, the failure of the disable itself reaches the caller.
    // Otherwise an open gateway would go unnoticed.
    EXPECT_THROW(c.send_ssh_gateway_command("gw1", "10.1.2.3", "id"), std::runtime_error);
  }
}

TEST(Relay, CountingForm) {
  {
    LogCapture log;
    platform::hooks::RecordingSleep sleep;
    ScriptedController c;
    // The two hop answers belong to two different commands: the plain one and the one with the
    // count.
    script(c, kPemListing, {Lines{"a\n", "b\n", "c\n", "d\n"}, Lines{"4\n"}});
    OutputLines out = c.send_ssh_gateway_command_with_wc("gw1", "10.1.2.3", "ip route");
    EXPECT_EQ(out, (Lines{"4\n"}));
    // There is no enable and no disable: the caller has to switch access, as the lab test does.
    // The count is sent only after the plain command has brought output, and it uses the same key.
    EXPECT_EQ(c.sent, (Lines{kListKey, kHopPem + "ip route 2>&1", kHopPem + "ip route | wc -l 2>&1"}));
    // A single pause for the key; none is made between the plain command and the count.
    EXPECT_EQ(sleep.pauses(), (std::vector<double>{5}));
    // The plain output goes into the log while the caller receives the count, so both can be seen.
    EXPECT_TRUE(logged(log, logging::INFO, " output of the command from gateway: \na\nb\nc\nd\n"));
  }
  {
    LogCapture log;
    platform::hooks::RecordingSleep sleep;
    ScriptedController c;
    script(c, Lines{}, {Lines{}, Lines{}, Lines{}});
    EXPECT_EQ(c.send_ssh_gateway_command_with_wc("gw1", "10.1.2.3", "true"), OutputLines(Lines{}));
    // If the plain command prints nothing in three tries, the count is not sent at all and the
    // empty result is returned.
    EXPECT_EQ(c.sent, (Lines{kListKey, kHopKey + "true 2>&1", kHopKey + "true 2>&1", kHopKey + "true 2>&1"}));
    EXPECT_EQ(sleep.pauses(), (std::vector<double>{20, 5, 5, 5}));
    EXPECT_EQ(errors(log), (Lines{"we are still not able to access gateway after 3 tries"}));
  }
}

TEST(Relay, RefusedNameOrAddressSendsNothing) {
  platform::hooks::RecordingSleep sleep;
  struct Case {
    const char* gw;
    const char* ip;
    const char* error;
  };
  // The names fail for a shell character and for being empty, the addresses for an added option
  // and for being a host name. Host names are refused because the hop accepts a numeric address
  // alone.
  const std::vector<Case> cases = {
      {"gw1;reboot", "10.1.2.3", "refused gateway name: 'gw1;reboot'"},
      {"", "10.1.2.3", "refused gateway name: ''"},
      {"gw1", "10.1.2.3 -o ProxyCommand=x", "refused gateway address: '10.1.2.3 -o ProxyCommand=x'"},
      {"gw1", "gw1.example.com", "refused gateway address: 'gw1.example.com'"},
  };
  for (const auto& t : cases) {
    LogCapture log;
    ScriptedController c;
    // A refused value gives null rather than an empty list. The refusal comes before the enable
    // command, so access is not touched and nothing has to be cleaned up.
    EXPECT_EQ(c.send_ssh_gateway_command(t.gw, t.ip, "id"), std::nullopt) << t.gw;
    EXPECT_EQ(c.send_ssh_gateway_command_with_wc(t.gw, t.ip, "id"), std::nullopt) << t.gw;
    EXPECT_TRUE(c.sent.empty()) << t.gw;
    // Two calls, two equal lines: the relay and its counting form apply the same rules with the
    // same wording.
    EXPECT_EQ(errors(log), (Lines{t.error, t.error}));
  }
  EXPECT_TRUE(sleep.pauses().empty());
}

// --- firewall --------------------------------------------------------------------------------

namespace {

// A gateway's INPUT chain behind the substituted relay, listed as iptables 1.8.9 lists it.
class FakeFirewall : public FakeRelay {
 public:
  struct Rule {
    std::string target, prot, source, destination;
  };
  // The position gives the rule number: rules[0] is rule 1, as iptables numbers its chain.
  std::vector<Rule> rules;
  // With -n, iptables versions differ in how they print "all protocols": some write 0, others
  // "all". A test sets this to check that both are recognised.
  std::string prot_all = "0";
  std::optional<Lines> broken_listing;  // answer for listings instead of the chain
  // Counts the listings answered, so that a test can spoil the second one alone.
  int listings = 0;

  FakeFirewall() {
    // The handler captures this, so an object of this class must stay where it was built. A copy
    // would go on changing the original's rules.
    handler = [this](const std::string&, const std::string& cmd) -> OutputLines {
      if (cmd == "sudo iptables -L INPUT --line-numbers -n") {
        ++listings;
        if (broken_listing) return *broken_listing;
        // The chain's title and the column heading come first, also when there are no rules. This
        // is how a readable but empty chain differs from output that is no listing.
        Lines out = {"Chain INPUT (policy ACCEPT)\n", "num  target     prot opt source               destination\n"};
        for (std::size_t i = 0; i < rules.size(); ++i) {
          // The number is padded to five columns: "2" gets four blanks and "16" gets three. A rule
          // number therefore starts at the beginning of a line, which the deletion check depends
          // on.
          std::string n = std::to_string(i + 1);
          // The source column is 21 wide, and the subtraction is unsigned, so a source in a test
          // must not be longer than that.
          out.push_back(n + std::string(5 - n.size(), ' ') + rules[i].target + "       " + rules[i].prot + "    --  " +
                        rules[i].source + std::string(21 - rules[i].source.size(), ' ') + rules[i].destination +
                        "           \n");
        }
        return out;
      }
      const std::string add = "sudo iptables -A INPUT -s ";
      if (cmd.rfind(add, 0) == 0) {
        // Cuts the address out between the fixed beginning and the next blank. iptables -A
        // appends, so the new rule gets the highest number, and without further options it holds
        // for every protocol and destination.
        rules.push_back({"DROP", prot_all, cmd.substr(add.size(), cmd.find(' ', add.size()) - add.size()), "0.0.0.0/0"});
        return Lines{};
      }
      const std::string del = "sudo iptables -D INPUT ";
      if (cmd.rfind(del, 0) == 0) {
        std::size_t n = std::stoul(cmd.substr(del.size()));
        // Rule n sits at index n - 1. The later rules move up by one, as in the real chain, which
        // is why deleting the same number twice would hit a different rule.
        if (n >= 1 && n <= rules.size()) rules.erase(rules.begin() + static_cast<long>(n - 1));
        return Lines{};
      }
      return Lines{};
    };
  }
  // Just the command texts, for tests that compare the sequence of steps and not the gateway they
  // went to.
  Lines commands() const {
    Lines out;
    for (const auto& c : calls) out.push_back(c.gw_cmd);
    return out;
  }
};

const std::string kList = "sudo iptables -L INPUT --line-numbers -n";

}  // namespace

TEST(Firewall, BlockTwiceDeleteTwice) {
  for (std::string prot : {"0", "all"}) {
    LogCapture log;
    FakeFirewall fw;
    fw.prot_all = prot;
    // An unrelated rule comes first, so the block becomes rule 2. A deletion that did not read the
    // number from the listing would show.
    fw.rules = {{"ACCEPT", "6", "10.9.9.9", "0.0.0.0/0"}};
    EXPECT_TRUE(fw.gateway_block_an_address("gw1", "10.1.2.3", "10.5.0.7")) << prot;
    EXPECT_TRUE(logged(log, logging::INFO, "gw1 successfully add iptables rule to block 10.5.0.7 on this gateway"));
    // The append prints nothing that could confirm it, so success is decided by a second listing
    // in which the rule must appear.
    EXPECT_EQ(fw.commands(), (Lines{kList, "sudo iptables -A INPUT -s 10.5.0.7 -j DROP", kList}));

    fw.calls.clear();
    // The first listing already shows the rule. The call warns, returns false and changes nothing,
    // so repeating a block does not pile up rules.
    EXPECT_FALSE(fw.gateway_block_an_address("gw1", "10.1.2.3", "10.5.0.7"));
    EXPECT_TRUE(logged(log, logging::WARNING, "the rule is already there to block 10.5.0.7"));
    EXPECT_EQ(fw.commands(), (Lines{kList}));

    fw.calls.clear();
    EXPECT_TRUE(fw.gateway_delete_block_an_address("gw1", "10.1.2.3", "10.5.0.7"));
    EXPECT_TRUE(logged(log, logging::INFO, "gw1 successfully removed the iptables rule to block 10.5.0.7"));
    // The number 2 comes from the first listing, and the second listing confirms that the rule is
    // gone.
    EXPECT_EQ(fw.commands(), (Lines{kList, "sudo iptables -D INPUT 2", kList}));
    // The unrelated rule must have survived.
    EXPECT_EQ(fw.rules.size(), 1u);

    fw.calls.clear();
    EXPECT_FALSE(fw.gateway_delete_block_an_address("gw1", "10.1.2.3", "10.5.0.7"));
    EXPECT_TRUE(logged(log, logging::WARNING, "can not find rule, nothing to delete"));
    EXPECT_EQ(fw.commands(), (Lines{kList}));
    // Warnings about a rule that exists already or is missing are no errors, so the error list
    // stays empty through all four calls.
    EXPECT_TRUE(errors(log).empty());
  }
}

TEST(Firewall, WhatCountsAsABlockRule) {
  LogCapture log;
  FakeFirewall fw;
  // A tcp-only drop and a drop towards one destination are no block rules.
  fw.rules = {{"DROP", "6", "10.5.0.7", "0.0.0.0/0"}, {"DROP", "0", "10.5.0.7", "10.0.0.1"}};
  // Neither rule matches, so nothing is deleted. Removing one of them would open a restriction
  // that this function did not set.
  EXPECT_FALSE(fw.gateway_delete_block_an_address("gw1", "10.1.2.3", "10.5.0.7"));
  // For the same reason the address does not count as blocked yet, and a full rule is added as
  // number 3.
  EXPECT_TRUE(fw.gateway_block_an_address("gw1", "10.1.2.3", "10.5.0.7"));
  EXPECT_EQ(fw.rules.size(), 3u);
  EXPECT_TRUE(fw.gateway_delete_block_an_address("gw1", "10.1.2.3", "10.5.0.7"));
  // The deletion took the full rule and left the two narrower ones alone.
  EXPECT_EQ(fw.rules.size(), 2u);
}

TEST(Firewall, DeletionCheckReadsTheRuleNumberAtALineStart) {
  // Rule 5 and rule 16 block the address; deleting rule 5 makes the other rule 15, which must not
  // answer for rule 5.
  LogCapture log;
  FakeFirewall fw;
  // Fills the chain with sixteen rules for other sources and then replaces those at index 4 and
  // 15, which are the rules 5 and 16.
  for (int i = 1; i <= 16; ++i) fw.rules.push_back({"ACCEPT", "6", "10.9.9." + std::to_string(i), "0.0.0.0/0"});
  fw.rules[4] = {"DROP", "0", "10.5.0.7", "0.0.0.0/0"};
  fw.rules[15] = {"DROP", "0", "10.5.0.7", "0.0.0.0/0"};
  EXPECT_TRUE(fw.gateway_delete_block_an_address("gw1", "10.1.2.3", "10.5.0.7"));
  // Index 0 is the first listing, index 1 the deletion. The lower of the two matching rules is
  // taken. In the second listing the text "5" also occurs inside "15", so a search that is not
  // tied to the start of a line would report that rule 5 is still there.
  EXPECT_EQ(fw.commands()[1], "sudo iptables -D INPUT 5");

  // Two rules n and n+1: after deleting n the other takes its number, so the block is still there.
  FakeFirewall twice;
  twice.rules = {{"DROP", "0", "10.5.0.7", "0.0.0.0/0"}, {"DROP", "0", "10.5.0.7", "0.0.0.0/0"}};
  // One rule was removed, but the address is still blocked by the other, so the call reports
  // false. A caller who wants the address free has to call again.
  EXPECT_FALSE(twice.gateway_delete_block_an_address("gw1", "10.1.2.3", "10.5.0.7"));
  EXPECT_TRUE(logged(log, logging::ERROR, "gw1 iptables rule to block 10.5.0.7 is not deleted"));
  EXPECT_EQ(twice.rules.size(), 1u);
}

TEST(Firewall, UnreadableOrMissingListings) {
  struct Case {
    const char* name;
    std::optional<Lines> listing;
    const char* error;  // nullptr: no error line of the operation's own
  };
  // In each row the output is not a chain listing. Taking it for a chain without rules would make
  // a block append a duplicate and a deletion report that there was nothing to delete.
  const std::vector<Case> cases = {
      {"ssh refused", Lines{"Permission denied (publickey).\r\n"}, "could not read iptables INPUT chain on gw1"},
      {"host key changed", Lines{"@@@@@@@@@\n", "Host key verification failed.\r\n"},
       "could not read iptables INPUT chain on gw1"},
      {"empty output", Lines{}, "could not read iptables INPUT chain on gw1"},
  };
  for (const auto& t : cases) {
    for (bool block : {true, false}) {
      LogCapture log;
      FakeFirewall fw;
      // The rule exists, so an answer based on the chain's real content would differ from the one
      // expected here.
      fw.rules = {{"DROP", "0", "10.5.0.7", "0.0.0.0/0"}};
      fw.broken_listing = t.listing;
      bool r = block ? fw.gateway_block_an_address("gw1", "10.1.2.3", "10.5.0.7")
                     : fw.gateway_delete_block_an_address("gw1", "10.1.2.3", "10.5.0.7");
      EXPECT_FALSE(r) << t.name;
      // After an unreadable listing no change is sent, because there is nothing to base it on.
      EXPECT_EQ(fw.commands(), (Lines{kList})) << t.name;
      EXPECT_EQ(errors(log), (Lines{t.error})) << t.name;
    }
  }
  // A null listing: False at once, the relay has logged its own line.
  LogCapture log;
  // The plain fake is used because broken_listing holds a list of lines and cannot stand for a
  // null result.
  FakeRelay relay;
  relay.set("gw1", kList, std::nullopt);
  EXPECT_FALSE(relay.gateway_block_an_address("gw1", "10.1.2.3", "10.5.0.7"));
  EXPECT_FALSE(relay.gateway_delete_block_an_address("gw1", "10.1.2.3", "10.5.0.7"));
  EXPECT_EQ(relay.calls.size(), 2u);
  // No error line comes from the firewall functions here. In the real relay the failed tries have
  // already been logged, and a second line would say the same again.
  EXPECT_TRUE(errors(log).empty());
}

TEST(Firewall, SecondListingUnreadableAfterDelete) {
  // Absence in a listing that was not read must not pass for a deleted rule.
  LogCapture log;
  FakeFirewall fw;
  fw.rules = {{"DROP", "0", "10.5.0.7", "0.0.0.0/0"}};
  auto inner = fw.handler;
  fw.handler = [&fw, inner](const std::string& gw, const std::string& cmd) -> OutputLines {
    // The intercepted call comes before inner() would count it, so listings is still 1 when the
    // second listing is asked for. The first listing and the deletion are answered normally.
    if (cmd == kList && fw.listings == 1) return Lines{"ssh: connect to host 10.1.2.3 port 22: Connection refused\r\n"};
    OutputLines r = inner(gw, cmd);
    return r;
  };
  // The rule was in fact deleted, but that could not be confirmed, and the function reports true
  // only for what it has read.
  EXPECT_FALSE(fw.gateway_delete_block_an_address("gw1", "10.1.2.3", "10.5.0.7"));
  EXPECT_EQ(errors(log), (Lines{"could not read iptables INPUT chain on gw1"}));
}

TEST(Firewall, ChangesAreSentOnceThroughTheRealRelay) {
  // iptables prints nothing when it appends or deletes: a retried change would append the rule
  // three times, or delete rule n three times (and with it the rules that move up to n).
  LogCapture log;
  platform::hooks::RecordingSleep sleep;
  ScriptedController c;
  // Each entry holds target, protocol, options and source. The number in front and the destination
  // behind are added when the chain is listed.
  std::vector<std::string> rules = {"ACCEPT     6    --  10.9.9.9", "DROP       0    --  10.5.0.7",
                                    "ACCEPT     6    --  10.9.9.8", "ACCEPT     6    --  10.9.9.7"};
  c.answer = [&rules](const std::string& cmd) -> OutputLines {
    if (cmd.rfind("ls ", 0) == 0) return kPemListing;
    // What is neither a listing of the key nor a hop is an access command and gets an empty
    // answer.
    if (cmd.rfind(kHopPem, 0) != 0) return Lines{};
    // Recovers the gateway command by removing the hop text in front and the five characters of "
    // 2>&1" behind. "... sudo iptables -D INPUT 2 2>&1" becomes "sudo iptables -D INPUT 2".
    std::string gw_cmd = cmd.substr(kHopPem.size(), cmd.size() - kHopPem.size() - 5);
    if (gw_cmd == "sudo iptables -L INPUT --line-numbers -n") {
      Lines out = {"Chain INPUT (policy ACCEPT)\n", "num  target     prot opt source               destination\n"};
      for (std::size_t i = 0; i < rules.size(); ++i) {
        out.push_back(std::to_string(i + 1) + "    " + rules[i] + "            0.0.0.0/0           \n");
      }
      return out;
    }
    if (gw_cmd == "sudo iptables -A INPUT -s 10.5.0.8 -j DROP") rules.push_back("DROP       0    --  10.5.0.8");
    const std::string del = "sudo iptables -D INPUT ";
    if (gw_cmd.rfind(del, 0) == 0) {
      std::size_t n = std::stoul(gw_cmd.substr(del.size()));
      if (n >= 1 && n <= rules.size()) rules.erase(rules.begin() + static_cast<long>(n - 1));
    }
    return Lines{};
  };
  EXPECT_TRUE(c.gateway_delete_block_an_address("gw1", "10.1.2.3", "10.5.0.7"));
  // Three rules are left of four. Had the silent deletion been repeated like an ordinary empty
  // answer, the rules that moved up to number 2 would be gone as well.
  EXPECT_EQ(rules.size(), 3u);
  EXPECT_EQ(std::count(c.sent.begin(), c.sent.end(), kHopPem + "sudo iptables -D INPUT 2 2>&1"), 1);
  EXPECT_TRUE(c.gateway_block_an_address("gw1", "10.1.2.3", "10.5.0.8"));
  // One rule was appended. Three tries would have left six rules in place of four.
  EXPECT_EQ(rules.size(), 4u);
  EXPECT_EQ(std::count(c.sent.begin(), c.sent.end(), kHopPem + "sudo iptables -A INPUT -s 10.5.0.8 -j DROP 2>&1"), 1);
  // Each of the six relays switched access on and off and paused once for the key.
  EXPECT_EQ(std::count(c.sent.begin(), c.sent.end(), kEnable), 6);
  EXPECT_EQ(std::count(c.sent.begin(), c.sent.end(), kDisable), 6);
  // Six elements of value 5, not a list of 6 and 5. Each of the two operations needs a listing, a
  // change and another listing, which makes six relays. The silent changes add no pauses because
  // they are not retried.
  EXPECT_EQ(sleep.pauses(), std::vector<double>(6, 5));
  EXPECT_TRUE(errors(log).empty());
}

TEST(Firewall, RefusedValuesSendNothing) {
  // A block is for one plain address. Even a /32, which means the same host, is refused, as is a
  // network, a text with more options and a word.
  for (const char* ip : {"10.5.0.0/24", "10.5.0.7/32", "10.5.0.7 -j ACCEPT; true", "any"}) {
    LogCapture log;
    FakeFirewall fw;
    EXPECT_FALSE(fw.gateway_block_an_address("gw1", "10.1.2.3", ip)) << ip;
    EXPECT_FALSE(fw.gateway_delete_block_an_address("gw1", "10.1.2.3", ip)) << ip;
    EXPECT_TRUE(fw.calls.empty()) << ip;
    EXPECT_EQ(errors(log).size(), 2u);
    // The error names the value's role and quotes it. Both operations refuse, hence the two errors
    // above.
    EXPECT_EQ(errors(log)[0], "refused address to block: " + platform::text::quoted(ip));
  }
  LogCapture log;
  FakeFirewall fw;
  // The address to block is good in these two calls. The gateway's name and address are checked as
  // well, before the first listing is asked for.
  EXPECT_FALSE(fw.gateway_block_an_address("gw 1", "10.1.2.3", "10.5.0.7"));
  EXPECT_FALSE(fw.gateway_block_an_address("gw1", "10.1.2.300", "10.5.0.7"));
  EXPECT_TRUE(fw.calls.empty());
}

// --- multipath route checks ------------------------------------------------------------------

namespace {

const std::string kCidr = "10.1.0.0/16";

// One row holds the three flags, a table that must pass and a table that differs from it in one
// detail and must fail.
struct FlagCase {
  bool ha, peer_ha, fastweave;
  std::string routes;  // "ip route" output that holds the expected group
  std::string near_miss;  // output that must fail
};

// One row per flag case of the case table, for a CIDR (metrics 100/200).
std::vector<FlagCase> cidr_cases() {
  const std::string backup = single(kCidr, 200, true);
  // The flags build the expected shape. With fastweave a group has 20 next hops, or 10 without
  // peer_ha. Without fastweave it has 2, or is a single route if peer_ha is off too. With ha the
  // metric-200 route must follow directly. The last row passes with metric 1000, as the number is
  // matched by its beginning, but not on eth0.
  return {
      {true, true, true, head(kCidr, 100) + nexthops(20) + backup, head(kCidr, 100) + nexthops(19) + backup},
      {true, true, false, head(kCidr, 100) + nexthops(2) + backup, head(kCidr, 100) + nexthops(3) + backup},
      {false, true, true, head(kCidr, 100) + nexthops(20), head(kCidr, 100) + nexthops(19)},
      {false, true, false, head(kCidr, 100) + nexthops(2), head(kCidr, 100) + nexthops(1)},
      {true, false, true, head(kCidr, 100) + nexthops(10) + single(kCidr, 200, false),
       head(kCidr, 100) + nexthops(10) + kEth0 + backup},
      {true, false, false, single(kCidr, 100, false, "tun-a-0") + backup,
       single(kCidr, 100, true, "tun-a-0") + backup},
      {false, false, true, head(kCidr, 100) + nexthops(10), head(kCidr, 100) + nexthops(9)},
      {false, false, false, single(kCidr, 1000, false, "tun-a-0"), single(kCidr, 100, false, "eth0")},
  };
}

std::string flags(const FlagCase& c) {
  // Names the failing row in the test output, since the rows have no names of their own.
  return std::string("ha=") + (c.ha ? "1" : "0") + " peer_ha=" + (c.peer_ha ? "1" : "0") +
         " fastweave=" + (c.fastweave ? "1" : "0");
}

}  // namespace

TEST(MultipathRoutes, CaseTableForCidrs) {
  for (const auto& c : cidr_cases()) {
    {
      LogCapture log;
      FakeRelay r;
      // Other routes stand before and after the expected lines, so the group need not start or end
      // the table.
      r.route("gw1", kEth0 + c.routes + kEth0);
      // The positional form takes the flags in the order fastweave, ha, peer_ha, which is not the
      // order of the fields in FlagCase. The failing half below uses the named form, so both are
      // covered.
      EXPECT_TRUE(r.check_gateway_braidnet_routes("gw1", "10.1.2.3", {kCidr}, c.fastweave, c.ha, c.peer_ha))
          << flags(c);
      EXPECT_TRUE(errors(log).empty()) << flags(c);
      EXPECT_EQ(log.messages(logging::INFO), (Lines{"braidnet gw should program cidrs: ['10.1.0.0/16']"}));
    }
    {
      LogCapture log;
      FakeRelay r;
      r.route("gw1", kEth0 + c.near_miss);
      EXPECT_FALSE(r.check_gateway_braidnet_routes("gw1", "10.1.2.3", {kCidr},
                                                   {.fastweave = c.fastweave, .ha = c.ha, .peer_ha = c.peer_ha}))
          << flags(c);
      // One wrong next-hop count, one missing scope or one route in between leads to the same
      // message. It names the CIDR, not the detail that differs.
      EXPECT_EQ(errors(log), (Lines{"at least one of routes for 10.1.0.0/16 is missing"})) << flags(c);
    }
  }
}

TEST(MultipathRoutes, GroupShapes) {
  struct Case {
    const char* name;
    std::string routes;
    ControllerSSH::BraidnetArgs args;
    bool pass;
  };
  const std::string backup = single(kCidr, 200, true);
  // These rows fix how literal the search is. Lines must follow each other directly, the head line
  // must end in the blank that iproute2 prints, and nothing may stand between CIDR and src.
  // Without ha a third next hop goes unnoticed, since nothing is demanded behind the second. Dots
  // in the CIDR match any character.
  const std::vector<Case> cases = {
      {"another route between group and backup", head(kCidr, 100) + nexthops(2) + kEth0 + backup, {}, false},
      {"backup without scope link", head(kCidr, 100) + nexthops(2) + single(kCidr, 200), {}, true},
      {"proto static in the head line", kCidr + " proto static src 10.0.0.5 metric 100 \n" + nexthops(2) + backup, {},
       false},
      {"B ignores further next hops", head(kCidr, 100) + nexthops(3), {.ha = false}, true},
      {"unescaped dots", "10x1y0z0/16 src 10.0.0.5 metric 100 \n" + nexthops(2) + "10x1y0z0/16 dev tun-c-0 src 1 metric 200",
       {}, true},
      {"no trailing blank on the head", kCidr + " src 10.0.0.5 metric 100\n" + nexthops(2) + backup, {}, false},
  };
  for (const auto& t : cases) {
    LogCapture log;
    FakeRelay r;
    r.route("gw1", t.routes);
    EXPECT_EQ(r.check_gateway_braidnet_routes("gw1", "10.1.2.3", {kCidr}, t.args), t.pass) << t.name;
  }
}

TEST(MultipathRoutes, StopsAtTheFirstFailingCidrAndHandlesNull) {
  {
    LogCapture log;
    FakeRelay r;
    r.route("gw1", head("10.2.0.0/16", 100) + nexthops(2) + single("10.2.0.0/16", 200, true));
    // The first CIDR is present, the second is missing and the third is not looked at. The caller
    // learns of one problem per call.
    EXPECT_FALSE(r.check_gateway_braidnet_routes("gw1", "10.1.2.3", {"10.2.0.0/16", kCidr, "10.3.0.0/16"}));
    EXPECT_EQ(errors(log), (Lines{"at least one of routes for 10.1.0.0/16 is missing"}));
    // The table is read once for the whole list, so all CIDRs are judged on the same state.
    EXPECT_EQ(r.calls.size(), 1u);
  }
  {
    LogCapture log;
    FakeRelay r;
    r.set("gw1", "ip route", std::nullopt);
    // With a null result each search fails, but no error is logged here, since that is left to the
    // relay.
    EXPECT_FALSE(r.check_gateway_braidnet_routes("gw1", "10.1.2.3", {kCidr}));
    // With no CIDRs there is nothing to search, so the result is true even though the table could
    // not be read. The relay is asked all the same, which makes the two calls counted below.
    EXPECT_TRUE(r.check_gateway_braidnet_routes("gw1", "10.1.2.3", {}));
    EXPECT_TRUE(logged(log, logging::INFO, "braidnet gw should program cidrs: []"));
    EXPECT_TRUE(errors(log).empty());
    EXPECT_EQ(r.calls.size(), 2u);
  }
}

TEST(MultipathRoutes, DefaultRouteTemplates) {
  const std::string d = "default";
  struct Case {
    bool ha, peer_ha, fastweave;
    std::string spoke, transit;
  };
  // Default routes follow the same flag rules as CIDRs with other metrics: 40 for the group or
  // single route, 80 for the backup. A transit gateway needs one more route with metric 90 at the
  // end. In these rows scope link is present on some of the 80 and 90 routes and absent on others,
  // and both forms pass.
  const std::vector<Case> cases = {
      {true, true, true, head(d, 40) + nexthops(20) + single(d, 80, true),
       head(d, 40) + nexthops(20) + single(d, 80, true) + single(d, 90)},
      {true, true, false, head(d, 40) + nexthops(2) + single(d, 80),
       head(d, 40) + nexthops(2) + single(d, 80) + single(d, 90, true)},
      {false, true, true, head(d, 40) + nexthops(20), head(d, 40) + nexthops(20) + single(d, 90)},
      {false, true, false, head(d, 40) + nexthops(2), head(d, 40) + nexthops(2) + single(d, 90)},
      {true, false, true, head(d, 40) + nexthops(10) + single(d, 80),
       head(d, 40) + nexthops(10) + single(d, 80) + single(d, 90)},
      {true, false, false, single(d, 40) + single(d, 80, true), single(d, 40) + single(d, 80) + single(d, 90)},
      {false, false, true, head(d, 40) + nexthops(10), head(d, 40) + nexthops(10) + single(d, 90)},
      {false, false, false, single(d, 40), single(d, 40)},
  };
  for (const auto& c : cases) {
    const std::string f = std::string("ha=") + (c.ha ? "1" : "0") + " peer_ha=" + (c.peer_ha ? "1" : "0") +
                          " fastweave=" + (c.fastweave ? "1" : "0");
    LogCapture log;
    FakeRelay r;
    // The gateway's own eth0 default comes first and also starts with "default". The check has to
    // look past it to the tunnel routes.
    r.route("spoke", "default via 10.0.0.1 dev eth0 \n" + c.spoke);
    r.route("transit", "default via 10.0.0.1 dev eth0 \n" + c.transit);
    EXPECT_TRUE(r.check_spoke_gateway_default_routes("spoke", "10.1.2.3", c.fastweave, c.ha, c.peer_ha)) << f;
    EXPECT_TRUE(r.check_transit_gateway_default_routes("transit", "10.1.2.3", c.fastweave, c.ha, c.peer_ha)) << f;
    EXPECT_TRUE(errors(log).empty()) << f;
    // A spoke gateway's table lacks the metric-90 route that the transit check needs in every case
    // but the single-route one.
    bool transit_on_spoke = r.check_transit_gateway_default_routes("spoke", "10.1.2.3", c.fastweave, c.ha, c.peer_ha);
    // In the row without flags both templates are the same single metric-40 route, so the spoke
    // table satisfies the transit check there.
    EXPECT_EQ(transit_on_spoke, !c.ha && !c.peer_ha && !c.fastweave) << f;
    if (!transit_on_spoke) {
      EXPECT_EQ(errors(log), (Lines{"at least one of default routes is missing"})) << f;
    }
    // Index 0 is the message of the spoke check, which ran first in this capture.
    EXPECT_EQ(log.messages(logging::INFO)[0], "check braidnet gw program default routes");
  }
  LogCapture log;
  FakeRelay r;
  r.set("gw1", "ip route", std::nullopt);
  // A null table fails both checks without an error line of their own, as with the CIDR check.
  EXPECT_FALSE(r.check_spoke_gateway_default_routes("gw1", "10.1.2.3"));
  EXPECT_FALSE(r.check_transit_gateway_default_routes("gw1", "10.1.2.3", {.ha = false}));
  EXPECT_TRUE(errors(log).empty());
}

TEST(MultipathRoutes, OneTunnelDown) {
  const std::string backup = single(kCidr, 200, true);
  struct Case {
    const char* name;
    bool ha, fastweave;
    std::string routes;
    bool pass;
  };
  // The counts are halves of the normal groups: 10 dead and 10 live of 20, 5 and 5 of 10, or 1 and
  // 1. The dead half may come first or last, but each half must be in one block, so alternating
  // next hops fail although the numbers fit. With ha the metric-200 route has to follow as well.
  const std::vector<Case> cases = {
      {"ha fw: dead first", true, true, head(kCidr, 100) + nexthops(10, "tun-d-0", true) + nexthops(10) + backup, true},
      {"ha fw: live first", true, true, head(kCidr, 100) + nexthops(10) + nexthops(10, "tun-d-0", true) + backup, true},
      {"ha fw: 20 live", true, true, head(kCidr, 100) + nexthops(20) + backup, false},
      {"ha fw: alternating", true, true,
       [&] {
         // Builds the alternating group in a function that is called on the spot, so the string
         // can stand inside the table of cases.
         std::string s = head(kCidr, 100);
         for (int i = 0; i < 10; ++i) s += nexthops(1, "tun-d-0", true) + nexthops(1);
         return s + backup;
       }(),
       false},
      {"ha: one dead one live", true, false, head(kCidr, 100) + nexthops(1, "tun-d-0", true) + nexthops(1) + backup,
       true},
      {"ha: backup missing", true, false, head(kCidr, 100) + nexthops(1, "tun-d-0", true) + nexthops(1), false},
      {"fw: 5 and 5", false, true, head(kCidr, 100) + nexthops(5) + nexthops(5, "tun-d-0", true), true},
      {"fw: 4 and 6", false, true, head(kCidr, 100) + nexthops(4) + nexthops(6, "tun-d-0", true), false},
      {"neither flag: one dead one live", false, false,
       head(kCidr, 100) + nexthops(1, "tun-d-0", true) + nexthops(1), true},
      {"neither flag: head line alone", false, false, head(kCidr, 100) + single("10.2.0.0/16", 100), false},
      {"neither flag: both live", false, false, head(kCidr, 100) + nexthops(2), false},
  };
  for (const auto& t : cases) {
    LogCapture log;
    FakeRelay r;
    r.route("gw1", t.routes);
    // The flags are passed by name. The fields that a row does not mention keep their defaults.
    EXPECT_EQ(r.check_gateway_braidnet_routes_with_onetunneldown("gw1", "10.1.2.3", {kCidr},
                                                                 {.fastweave = t.fastweave, .ha = t.ha}),
              t.pass)
        << t.name;
    EXPECT_EQ(errors(log), t.pass ? Lines{} : Lines{"at least one of routes for 10.1.0.0/16 is not programmed correctly"})
        << t.name;
  }
}

TEST(MultipathRoutes, VgwRoutes) {
  const std::string d = "default";
  // A table that satisfies both kinds of entry. The default route needs metrics 40 and 50 and a
  // metric-80 route with scope link. An ordinary CIDR needs 100 and 125.
  const std::string good = single(d, 40, false, "tun-a-0") + single(d, 50, false, "tun-b-0") +
                           single(d, 80, true) + single(kCidr, 100, false, "tun-a-0") +
                           single(kCidr, 125, false, "tun-b-0") + single(kCidr, 200, true);
  {
    LogCapture log;
    FakeRelay r;
    r.route("gw1", good);
    EXPECT_TRUE(r.check_transit_braidnet2_0_vgw_routes("gw1", "10.1.2.3", {"0.0.0.0/0", kCidr}));
    // The three flags are accepted but do not change the result: the same table passes with all of
    // them off.
    EXPECT_TRUE(r.check_transit_braidnet2_0_vgw_routes("gw1", "10.1.2.3", {kCidr}, false, false, false));
    EXPECT_TRUE(errors(log).empty());
  }
  struct Case {
    const char* name;
    std::string routes;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"metric 80 without scope link", single(d, 40, false, "tun-a-0") + single(d, 50) + single(d, 80),
       "at least one of routes for default is not programmed correctly"},
      {"metric 50 missing", single(d, 40) + single(d, 80, true),
       "at least one of routes for default is not programmed correctly"},
  };
  for (const auto& t : cases) {
    LogCapture log;
    FakeRelay r;
    // The ordinary CIDR is complete in these rows, so the default route must be the reason for the
    // failure.
    r.route("gw1", t.routes + single(kCidr, 100) + single(kCidr, 125));
    EXPECT_FALSE(r.check_transit_braidnet2_0_vgw_routes("gw1", "10.1.2.3", {"0.0.0.0/0", kCidr}, {.ha = false}))
        << t.name;
    EXPECT_EQ(errors(log), (Lines{t.error})) << t.name;
  }
  LogCapture log;
  FakeRelay r;
  // For the metric-100 route scope link is wrong, the opposite of the rule for the metric-80
  // default.
  r.route("gw1", single(kCidr, 100, true) + single(kCidr, 125));
  EXPECT_FALSE(r.check_transit_braidnet2_0_vgw_routes("gw1", "10.1.2.3", {kCidr}));
  EXPECT_EQ(errors(log), (Lines{"at least one of routes for 10.1.0.0/16 is not programmed correctly"}));
}

TEST(MultipathRoutes, MetricCommandPassesOutputBack) {
  LogCapture log;
  FakeRelay r;
  r.set("gw1", "ip route show 10.1.0.0/16", Lines{"Warning: Permanently added '10.1.2.3' (ED25519)\r\n", "x \n"});
  // The output is handed back untouched, including ssh's warning in front, so a caller must not
  // take the first line for a route.
  EXPECT_EQ(r.get_gateway_braidnet_metric("gw1", "10.1.2.3", kCidr),
            OutputLines(Lines{"Warning: Permanently added '10.1.2.3' (ED25519)\r\n", "x \n"}));
  r.set("gw1", "ip route show 10.2.0.0/16", std::nullopt);
  EXPECT_EQ(r.get_gateway_braidnet_metric("gw1", "10.1.2.3", "10.2.0.0/16"), std::nullopt);
  // The function adds no messages of its own, neither for output nor for a null result.
  EXPECT_TRUE(log.messages().empty());
  // This CIDR becomes part of the command, unlike those of the route checks, so it is examined
  // first. The number of calls stays at two.
  EXPECT_EQ(r.get_gateway_braidnet_metric("gw1", "10.1.2.3", "10.1.0.0/16; reboot"), std::nullopt);
  EXPECT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(errors(log), (Lines{"refused CIDR: '10.1.0.0/16; reboot'"}));
}

// --- link, removal and TGW route checks ------------------------------------------------------

TEST(LinkRoutes, PresenceAndAbsenceTests) {
  // Both checks run on the same table, each with its own expected result and message. A null
  // message means that the check passes.
  struct Case {
    const char* name;
    std::string routes;
    bool primary;
    const char* primary_error;
    bool backup;
    const char* backup_error;
  };
  const std::string c = kCidr;
  // Each check first looks for its own route and then for the absence of the other. Its own must
  // be a tunnel route with src. For the absence any route with src and that metric counts, also
  // one on eth0. Metrics are compared by their beginning, so 2000 counts as 200 and 1000 as 100. A
  // route without src counts for neither.
  const std::vector<Case> cases = {
      {"primary only", single(c, 100, false, "tun-a-0"), true, nullptr, false,
       "backup link route for 10.1.0.0/16 is missing"},
      {"primary with scope link", single(c, 100, true, "tun-a-0"), true, nullptr, false,
       "backup link route for 10.1.0.0/16 is missing"},
      {"backup only", single(c, 200, true), false, "primary link route for 10.1.0.0/16 is missing", true, nullptr},
      {"both", single(c, 100) + single(c, 200, true), false, "10.1.0.0/16 still has metric 200 route", false,
       "10.1.0.0/16 still has metric 100 route"},
      {"neither", kEth0, false, "primary link route for 10.1.0.0/16 is missing", false,
       "backup link route for 10.1.0.0/16 is missing"},
      {"metric 2000 counts as 200", single(c, 100) + c + " dev eth0 src 10.0.0.5 metric 2000 \n", false,
       "10.1.0.0/16 still has metric 200 route", false, "backup link route for 10.1.0.0/16 is missing"},
      {"metric 1000 counts as 100", single(c, 200, true) + c + " dev eth0 src 10.0.0.5 metric 1000 \n", false,
       "primary link route for 10.1.0.0/16 is missing", false, "10.1.0.0/16 still has metric 100 route"},
      {"via eth0 metric 100", single(c, 200, true) + c + " via 10.0.0.1 dev eth0 proto static src 10.0.0.5 metric 100 \n",
       false, "primary link route for 10.1.0.0/16 is missing", false, "10.1.0.0/16 still has metric 100 route"},
      {"route without src", c + " dev tun-a-0 metric 100 \n" + single(c, 200, true), false,
       "primary link route for 10.1.0.0/16 is missing", true, nullptr},
  };
  for (const auto& t : cases) {
    LogCapture log;
    FakeRelay r;
    r.route("gw1", t.routes);
    EXPECT_EQ(r.check_gateway_primary_link_routes("gw1", "10.1.2.3", {c}), t.primary) << t.name;
    EXPECT_EQ(errors(log), t.primary ? Lines{} : Lines{t.primary_error}) << t.name;
    // The log is emptied between the checks so that the backup check's error is not compared
    // together with the primary's.
    log.clear();
    EXPECT_EQ(r.check_gateway_backup_link_routes("gw1", "10.1.2.3", {c}), t.backup) << t.name;
    EXPECT_EQ(errors(log), t.backup ? Lines{} : Lines{t.backup_error}) << t.name;
  }
  LogCapture log;
  FakeRelay r;
  r.route("gw1", single(c, 100));
  // With an empty list there is nothing to fail, provided that the table could be read.
  EXPECT_TRUE(r.check_gateway_primary_link_routes("gw1", "10.1.2.3", {}));
  EXPECT_TRUE(logged(log, logging::INFO, "braidnet gw should program cidrs (100 route only): []"));
  r.set("gw1", "ip route", std::nullopt);
  // Here a null result gives false even for an empty list, unlike check_gateway_braidnet_routes,
  // which passes in that case.
  EXPECT_FALSE(r.check_gateway_backup_link_routes("gw1", "10.1.2.3", {}));
  EXPECT_TRUE(logged(log, logging::INFO, "braidnet gw should program cidrs (200 route only): []"));
}

TEST(LinkRoutes, TransitGatewayRoutes) {
  LogCapture log;
  FakeRelay r;
  // Two routes on eth1, one with a next hop and one directly connected. Just the first counts as a
  // route learnt from the TGW.
  r.route("gw1", "10.5.0.0/16 via 10.0.1.1 dev eth1 \n10.6.0.0/16 dev eth1 scope link \n");
  EXPECT_TRUE(r.check_transit_gw_tgw_routes("gw1", "10.1.2.3", {"10.5.0.0/16"}));
  EXPECT_TRUE(logged(log, logging::INFO, "transit gw should program tgw cidrs: ['10.5.0.0/16']"));
  EXPECT_FALSE(r.check_transit_gw_tgw_routes("gw1", "10.1.2.3", {"10.5.0.0/16", "10.6.0.0/16", "10.7.0.0/16"}));
  // The search stops at the second CIDR, so the third, which is missing altogether, gets no line.
  EXPECT_EQ(errors(log),
            (Lines{"cidr 10.6.0.0/16 from tgw is not correctly programmed at transit gateway's route table"}));
}

TEST(LinkRoutes, RemovalCheck) {
  const std::string eth0_defaults = "default via 10.199.0.40 dev eth0 \n"
                                    "default via 10.199.0.40 dev eth0 proto dhcp src 10.0.0.5 metric 100 \n";
  struct Case {
    const char* name;
    OutputLines output;
    std::vector<std::string> cidrs;
    bool pass;
    std::vector<std::string> errors;
  };
  // A CIDR counts as present wherever its text occurs, even inside a longer address. Absence
  // counts only in output that was really read: ssh's refusal or no output is an error, not a
  // removed route. An empty list passes without that question, but a null result fails in every
  // case.
  const std::vector<Case> cases = {
      {"gone", FakeRelay::lines(eth0_defaults + kEth0), {"10.1.0.0/16", "0.0.0.0/0"}, true, {}},
      {"still there", FakeRelay::lines(eth0_defaults + single(kCidr, 100)), {"10.1.0.0/16"}, false,
       {"cidr 10.1.0.0/16 is still in gateway's route table"}},
      {"a longer address holds it", FakeRelay::lines("110.1.0.0/16 dev eth0 \n"), {"10.1.0.0/16"}, false,
       {"cidr 10.1.0.0/16 is still in gateway's route table"}},
      {"defaults in the wrong order",
       FakeRelay::lines("default via 10.199.0.40 dev eth0 proto dhcp src 10.0.0.5 metric 100 \n"
                        "default via 10.199.0.40 dev eth0 \n"),
       {"0.0.0.0/0"}, false, {"0.0.0.0/0 route is not recovered to original"}},
      {"tunnel defaults between them",
       FakeRelay::lines("default via 10.199.0.40 dev eth0 \n" + single("default", 40) +
                        "default via 10.199.0.40 dev eth0 proto dhcp src 10.0.0.5 metric 100 \n"),
       {"0.0.0.0/0"}, false, {"0.0.0.0/0 route is not recovered to original"}},
      {"ssh refused: not read", Lines{"Permission denied (publickey).\r\n"}, {"10.1.0.0/16"}, false,
       {"could not read ip route on gw1"}},
      {"nothing printed: not read", Lines{}, {"10.1.0.0/16"}, false, {"could not read ip route on gw1"}},
      {"empty list passes unread output", Lines{"Permission denied (publickey).\r\n"}, {}, true, {}},
      {"null result", std::nullopt, {}, false, {}},
  };
  for (const auto& t : cases) {
    LogCapture log;
    FakeRelay r;
    r.set("gw1", "ip route", t.output);
    EXPECT_EQ(r.check_gateway_routes_removed("gw1", "10.1.2.3", t.cidrs), t.pass) << t.name;
    EXPECT_EQ(errors(log), t.errors) << t.name;
    // The message is written before the table is judged, so it comes first also in the rows that
    // fail.
    EXPECT_EQ(log.messages(logging::INFO)[0], "vantorel gw should remove cidrs: " + platform::text::list(t.cidrs));
  }
}

// --- active-backup checks --------------------------------------------------------------------

TEST(ActiveBackup, MetricTest) {
  LogCapture log;
  FakeRelay r;
  // Four routes that test the pattern: two regular ones, one on a tunnel whose name does not end
  // in "-0", and one with further words before src and a metric that merely begins with 100.
  OutputLines out = FakeRelay::lines(single(kCidr, 100, false, "tun-a-0") + single(kCidr, 200, true) +
                                     "10.2.0.0/16 dev tun-a-1 src 10.0.0.5 metric 100 \n" +
                                     "10.3.0.0/16 dev tun-a-0 proto static src 10.0.0.5 metric 1000 \n");
  EXPECT_TRUE(r.check_gateway_active_backup_routes_metric(out, {"100", "200"}, {kCidr}));
  // One line per metric found, so the CIDR appears twice, for 100 and for 200, between the opening
  // and the closing line.
  EXPECT_EQ(log.messages(logging::INFO),
            (Lines{"Start to check if gateway route cidr match metric:", "link route for 10.1.0.0/16 is correct",
                   "link route for 10.1.0.0/16 is correct", "All gateway route cidr match metric"}));
  // Passes on two counts: other words may stand between device and src, and metric 1000 begins
  // with 100.
  EXPECT_TRUE(r.check_gateway_active_backup_routes_metric(out, {"100"}, {"10.3.0.0/16"}));
  EXPECT_TRUE(r.check_gateway_active_backup_routes_metric(out, ControllerSSH::ActiveBackupMetricArgs{.cidr_list = {kCidr}}));
  EXPECT_TRUE(r.check_gateway_active_backup_routes_metric(out));
  EXPECT_TRUE(errors(log).empty());
  // tun-a-1 has no "-0" after "tun-".
  EXPECT_FALSE(r.check_gateway_active_backup_routes_metric(out, {"100"}, {"10.2.0.0/16"}));
  // 100 is found, 300 is not, and the search ends there. That 200 is present no longer matters.
  EXPECT_FALSE(r.check_gateway_active_backup_routes_metric(out, {"100", "300", "200"}, {kCidr}));
  EXPECT_EQ(errors(log), (Lines{"10.2.0.0/16 didn't match in main gw", "10.1.0.0/16 didn't match in main gw"}));
  log.clear();
  // A null table fails even though no CIDR is asked for, and the opening line is all that is
  // logged.
  EXPECT_FALSE(r.check_gateway_active_backup_routes_metric(std::nullopt, {"100"}, {}));
  EXPECT_EQ(log.messages(), (Lines{"Start to check if gateway route cidr match metric:"}));
}

TEST(ActiveBackup, InvalidPatternGivesFalse) {
  LogCapture log;
  FakeRelay r;
  OutputLines out = FakeRelay::lines(single(kCidr, 100));
  // The metric is put into the pattern as it stands, so the open parenthesis makes the pattern
  // invalid. The check answers false and logs it, and the caller sees no exception.
  EXPECT_FALSE(r.check_gateway_active_backup_routes_metric(out, {"10("}, {kCidr}));
  auto e = errors(log);
  ASSERT_EQ(e.size(), 1u);
  // Just the beginning is compared, because the reason after the colon comes from the regular
  // expression library.
  EXPECT_EQ(e[0].rfind("could not search for pattern '10.1.0.0/16 dev tun-.*-0 ?.*src .* metric 10(': ", 0), 0u) << e[0];
}

namespace {

// Primary gw1 and partner gw1-hagw with their own "ip route" outputs.
void pair_routes(FakeRelay& r, const std::string& primary, const std::string& partner) {
  // The partner's table is stored under the primary's name plus "-hagw", the name under which the
  // checks ask for it.
  r.route("gw1", primary);
  r.route("gw1-hagw", partner);
}

std::string routes_of(const std::string& cidr, std::initializer_list<int> metrics) {
  std::string s;
  // Metrics from 200 up get scope link, like the backup routes in the other tests: {100, 200}
  // gives one line without it and one with it.
  for (int m : metrics) s += single(cidr, m, m >= 200);
  return s;
}

const std::string kV = "10.11.0.0/16";
const std::string kB = "10.12.0.0/16";

}  // namespace

TEST(ActiveBackup, PairChecksOrderAndMetrics) {
  // The call is stored as a function because the rows test different checks and argument forms.
  // order lists the gateways that must be asked, which shows both the sequence and where a check
  // stops.
  struct Case {
    const char* name;
    std::function<bool(ControllerSSH&)> call;
    std::string primary, partner;
    bool pass;
    Lines order;  // gateways queried, in order
    Lines errors;
  };
  const std::string vgw = routes_of(kV, {100, 125, 200});
  // The active gateway is asked first and needs 100/200 for the bgp list, the other one 200/300.
  // The vgw list needs 100/125/200 on both and comes before the bgp list. With a tunnel down the
  // affected gateway is asked first and needs 200, its neighbour 100/200. Presence alone is
  // tested, so additional metrics do no harm.
  const std::vector<Case> cases = {
      {"normal, primary active",
       [](ControllerSSH& c) { return c.check_gateway_active_backup_routes("gw1", "10.1.2.3", "10.1.2.4", {kV}, {kB}); },
       vgw + routes_of(kB, {100, 200}), vgw + routes_of(kB, {200, 300}), true, {"gw1", "gw1-hagw"}, {}},
      {"normal, backup active: partner first with 100/200",
       [](ControllerSSH& c) {
         // The vgw list is left out here. Naming the fields makes it possible to set the bgp list
         // and the active gateway without it.
         return c.check_gateway_active_backup_routes("gw1", "10.1.2.3", "10.1.2.4",
                                                     {.bgp_cidr_list = {kB}, .active_gw = "backup_gw"});
       },
       routes_of(kB, {200, 300}), routes_of(kB, {100, 200}), true, {"gw1-hagw", "gw1"}, {}},
      {"standby with a further 100 route still passes",
       [](ControllerSSH& c) { return c.check_gateway_active_backup_routes("gw1", "10.1.2.3", "10.1.2.4", {}, {kB}); },
       routes_of(kB, {100, 200}), routes_of(kB, {100, 200, 300}), true, {"gw1", "gw1-hagw"}, {}},
      {"vgw failure on the first gateway stops before the second",
       [](ControllerSSH& c) { return c.check_gateway_active_backup_routes("gw1", "10.1.2.3", "10.1.2.4", {kV}, {kB}); },
       routes_of(kV, {100, 200}) + routes_of(kB, {100, 200}), vgw, false, {"gw1"},
       {"10.11.0.0/16 didn't match in main gw"}},
      {"partner lacks 300",
       [](ControllerSSH& c) { return c.check_gateway_active_backup_routes("gw1", "10.1.2.3", "10.1.2.4", {}, {kB}); },
       routes_of(kB, {100, 200}), routes_of(kB, {200}), false, {"gw1", "gw1-hagw"},
       {"10.12.0.0/16 didn't match in main gw"}},
      {"tunnel down, default: primary 200, then partner 200/100",
       [](ControllerSSH& c) {
         return c.check_gateway_active_backup_tunnel_down_routes("gw1", "10.1.2.3", "10.1.2.4", {kV}, {kB});
       },
       vgw + routes_of(kB, {200}), vgw + routes_of(kB, {100, 200}), true, {"gw1", "gw1-hagw"}, {}},
      {"tunnel down, primary_gw: partner first",
       [](ControllerSSH& c) {
         // "primary_gw" turns the order round compared with the row above: the partner is asked
         // first and needs 200, then the primary 100 and 200.
         return c.check_gateway_active_backup_tunnel_down_routes("gw1", "10.1.2.3", "10.1.2.4",
                                                                 {.bgp_cidr_list = {kB}, .active_gw = "primary_gw"});
       },
       routes_of(kB, {100, 200}), routes_of(kB, {200}), true, {"gw1-hagw", "gw1"}, {}},
      {"both lists empty: both gateways read",
       [](ControllerSSH& c) { return c.check_gateway_active_backup_routes("gw1", "10.1.2.3", "10.1.2.4"); }, "", "",
       true, {"gw1", "gw1-hagw"}, {}},
      {"gateway down: primary alone with 100",
       [](ControllerSSH& c) { return c.check_gateway_active_backup_gateway_down_routes("gw1", "10.1.2.3", {kB}); },
       routes_of(kB, {100}), "", true, {"gw1"}, {}},
      {"gateway down without the 100 route",
       [](ControllerSSH& c) { return c.check_gateway_active_backup_gateway_down_routes("gw1", "10.1.2.3", {kB}); },
       routes_of(kB, {200}), "", false, {"gw1"}, {"10.12.0.0/16 didn't match in main gw"}},
  };
  for (const auto& t : cases) {
    LogCapture log;
    FakeRelay r;
    pair_routes(r, t.primary, t.partner);
    EXPECT_EQ(t.call(r), t.pass) << t.name;
    Lines order;
    for (const auto& c : r.calls) {
      order.push_back(c.gw_name);
      EXPECT_EQ(c.gw_cmd, "ip route") << t.name;
      // The caller gives one name and two addresses. This makes sure that the derived partner name
      // goes with the partner's address and the given name with the primary's.
      EXPECT_EQ(c.gw_public_ip, c.gw_name == "gw1" ? "10.1.2.3" : "10.1.2.4") << t.name;
    }
    EXPECT_EQ(order, t.order) << t.name;
    EXPECT_EQ(errors(log), t.errors) << t.name;
  }
  LogCapture log;
  FakeRelay r;
  r.route("gw1", "");
  // The partner has no stored answer and thus an empty table, not a null one. With both lists
  // empty that is enough to pass.
  EXPECT_TRUE(r.check_gateway_active_backup_routes("gw1", "10.1.2.3", "10.1.2.4"));
  EXPECT_EQ(log.messages(logging::INFO)[0],
            "braidnet gw active-backup enable should program cidrs  \nfor vgw: both primary/hagw are 100/125/200\n"
            "for bgp: primary 100/200, hagw:200/300");
  r.set("gw1-hagw", "ip route", std::nullopt);
  // The primary's table is read and passes, then the partner's null result makes the check fail,
  // although no CIDR was given.
  EXPECT_FALSE(r.check_gateway_active_backup_tunnel_down_routes("gw1", "10.1.2.3", "10.1.2.4"));
  EXPECT_TRUE(logged(log, logging::INFO, "on primary gw, only 200 routes, on hagw, 100/200"));
  EXPECT_FALSE(r.check_gateway_active_backup_gateway_down_routes("gw1", "10.1.2.300"));
  EXPECT_TRUE(logged(log, logging::ERROR, "refused gateway address: '10.1.2.300'"));
}

TEST(ActiveBackup, DefaultRoutesOfThePair) {
  const std::string d = "default";
  struct Case {
    const char* name;
    // Selects which of the three default-route checks a row calls, since they take the same
    // arguments.
    int which;  // 0 default, 1 ext, 2 from peer
    std::string primary, partner;
    bool pass;
    std::size_t relays;
  };
  // The complete set of tunnel defaults. It satisfies the first check on both gateways but not the
  // second one on the partner, which needs metric 90.
  const std::string all = single(d, 40, false, "tun-a-0") + single(d, 50, true, "tun-b-0") + single(d, 80, true);
  // The primary is read first, and if it fails the partner is not asked, which makes relays 1.
  // Metrics match by their beginning, so 400 and 800 pass for 40 and 80, and their order in the
  // table does not matter. A default with "via" is no tunnel route, since the device has to follow
  // the word "default" directly.
  const std::vector<Case> cases = {
      {"40/50/80 on both", 0, all, all, true, 2},
      {"primary lacks 50", 0, single(d, 40) + single(d, 80), all, false, 1},
      {"partner lacks 80", 0, all, single(d, 40) + single(d, 50), false, 2},
      {"400 and 800 count as 40 and 80", 2, single(d, 400) + single(d, 800), single(d, 40) + single(d, 80), true, 2},
      {"via a next hop counts for nothing", 2, "default via 10.0.0.1 dev tun-a-0 src 10.0.0.5 metric 40 \n" +
                                                   single(d, 80), all, false, 1},
      {"ext: 40/80 primary, 80/90 partner", 1, single(d, 40) + single(d, 80), single(d, 80) + single(d, 90), true, 2},
      {"ext: partner without 90", 1, single(d, 40) + single(d, 80), all, false, 2},
      {"from peer without any 50", 2, single(d, 80) + single(d, 40), single(d, 40) + single(d, 80), true, 2},
  };
  for (const auto& t : cases) {
    LogCapture log;
    FakeRelay r;
    pair_routes(r, t.primary, t.partner);
    bool got = t.which == 0   ? r.check_gateway_active_backup_default_routes("gw1", "10.1.2.3", "10.1.2.4")
               : t.which == 1 ? r.check_gateway_active_backup_ext_default_routes("gw1", "10.1.2.3", "10.1.2.4")
                              : r.check_gateway_active_backup_default_routes_from_peer("gw1", "10.1.2.3", "10.1.2.4");
    EXPECT_EQ(got, t.pass) << t.name;
    EXPECT_EQ(r.calls.size(), t.relays) << t.name;
    EXPECT_EQ(errors(log), t.pass ? Lines{} : Lines{"default didn't match in main gw"}) << t.name;
    // This line is written once per gateway that passes. A passing pair gives two. If the primary
    // fails there is none, and if the partner fails there is one, which is relays minus one.
    EXPECT_EQ(log.starting("link route for default is correct").size(), t.pass ? 2u : t.relays - 1) << t.name;
  }
  LogCapture log;
  FakeRelay r;
  pair_routes(r, "", "");
  // The results are ignored here because the tables are empty and the checks fail. What matters is
  // the opening message of each.
  r.check_gateway_active_backup_default_routes("gw1", "10.1.2.3", "10.1.2.4");
  r.check_gateway_active_backup_ext_default_routes("gw1", "10.1.2.3", "10.1.2.4");
  r.check_gateway_active_backup_default_routes_from_peer("gw1", "10.1.2.3", "10.1.2.4");
  r.set("gw1", "ip route", std::nullopt);
  // The opening message is written before the table is read, so the list below contains it twice
  // for this check, the second time for the null result.
  EXPECT_FALSE(r.check_gateway_active_backup_default_routes_from_peer("gw1", "10.1.2.3", "10.1.2.4"));
  auto info = log.messages(logging::INFO);
  EXPECT_EQ(info, (Lines{"verify 0.0.0.0/0 has 40/50/80 on both gws",
                         "verify 0.0.0.0/0 changed to 40/80 on primary, and 80/90 on hagw",
                         "verify default route on both gateway point to peer, with metric 100 *2/200",
                         "verify default route on both gateway point to peer, with metric 100 *2/200"}));
}

// --- transit peering -------------------------------------------------------------------------

TEST(TransitPeering, Shapes) {
  const std::string c = kCidr;
  // Two neighbouring scope-link routes for the same CIDR on different tunnels, the shape expected
  // without braidnet.
  const std::string scope_pair = c + " dev tun-a-0 scope link src 10.0.0.5 metric 10 \n" + c +
                                 " dev tun-b-0 scope link src 10.0.0.5 metric 20 \n";
  struct Case {
    const char* name;
    std::string routes;
    ControllerSSH::TransitPeeringArgs args;
    bool pass;
  };
  // Without braidnet the second route must have metric 20 and follow another scope-link route of
  // the CIDR. The first route's metric is not looked at, and 200 passes for 20. With braidnet a
  // group of exactly 2 next hops, or 20 with fastweave, must be followed directly by the
  // metric-200 route. fastweave has no effect on its own.
  const std::vector<Case> cases = {
      {"scope-link pair", scope_pair, {}, true},
      {"fastweave alone changes nothing", scope_pair, {.fastweave = true}, true},
      {"metric 200 satisfies metric 20", c + " dev tun-a-0 scope link src 1 \n" + c + " dev tun-b-0 scope link src 1 metric 200 \n",
       {}, true},
      {"metric-20 route not preceded by another", c + " dev tun-b-0 scope link src 10.0.0.5 metric 20 \n" + c +
                                                      " dev tun-a-0 scope link src 10.0.0.5 metric 30 \n",
       {}, false},
      {"multipath 2", head(c, 100) + nexthops(2) + single(c, 200, true), {.braidnet = true}, true},
      {"multipath 3", head(c, 100) + nexthops(3) + single(c, 200, true), {.braidnet = true}, false},
      {"multipath 20", head(c, 100) + nexthops(20) + single(c, 200), {.braidnet = true, .fastweave = true}, true},
      {"multipath 2 with fastweave", head(c, 100) + nexthops(2) + single(c, 200), {.braidnet = true, .fastweave = true},
       false},
      {"multipath not followed by 200", head(c, 100) + nexthops(2) + kEth0 + single(c, 200), {.braidnet = true}, false},
  };
  for (const auto& t : cases) {
    LogCapture log;
    FakeRelay r;
    r.route("gw1", t.routes);
    EXPECT_EQ(r.check_transit_gateway_transit_peering_routes("gw1", "10.1.2.3", {c}, t.args), t.pass) << t.name;
    EXPECT_EQ(errors(log), t.pass ? Lines{} : Lines{"at least one of route for 10.1.0.0/16 is lost"}) << t.name;
  }
  LogCapture log;
  FakeRelay r;
  r.set("gw1", "ip route", std::nullopt);
  // An empty list passes even with a null table, as in the multipath check. One CIDR is enough to
  // make the same table fail.
  EXPECT_TRUE(r.check_transit_gateway_transit_peering_routes("gw1", "10.1.2.3", {}));
  EXPECT_TRUE(logged(log, logging::INFO, "transit gw should program cidrs: []"));
  EXPECT_FALSE(r.check_transit_gateway_transit_peering_routes("gw1", "10.1.2.3", {c}, true, false));
  EXPECT_EQ(r.calls.size(), 2u);
}

// --- policy rules and connection tables ------------------------------------------------------

namespace {

// The four rules of a gateway without edge segmentation, with a tab after the colon and a blank
// before each newline. The check compares this form exactly, so both details matter.
const std::string kDefaultRules =
    "0:\tfrom all lookup local \n32765:\tfrom all iif lo lookup exclude_gateway \n32766:\tfrom all lookup main \n"
    "32767:\tfrom all lookup default \n";
// The end is a parameter so that a test can produce a rule without the trailing blank:
// edge_rule(101, "tun-b-0", "c1", "\n").
std::string edge_rule(int pref, const std::string& tun, const std::string& conn, const char* end = " \n") {
  return std::to_string(pref) + ":\tfrom all iif " + tun + " lookup " + conn + "_rtb" + end;
}

}  // namespace

TEST(PolicyRules, DefaultRuleList) {
  struct Case {
    const char* name;
    OutputLines output;
    bool pass;
  };
  // The rules have to appear as one uninterrupted block in the exact spacing. Text in front, such
  // as ssh's warning, does no harm, but a rule in between, a missing trailing blank or a blank in
  // place of the tab makes the list count as changed.
  const std::vector<Case> cases = {
      {"default", FakeRelay::lines(kDefaultRules), true},
      {"after an ssh warning", FakeRelay::lines("Warning: Permanently added '10.1.2.3' (ED25519)\r\n" + kDefaultRules),
       true},
      {"edge rule in between", FakeRelay::lines("0:\tfrom all lookup local \n" + edge_rule(100, "tun-a-0", "c1") +
                                                kDefaultRules.substr(kDefaultRules.find("32765"))),
       false},
      {"no blank before the line ends (Debian 12's ip)",
       Lines{"0:\tfrom all lookup local\n", "32765:\tfrom all iif lo lookup exclude_gateway\n",
             "32766:\tfrom all lookup main\n", "32767:\tfrom all lookup default\n"},
       false},
      {"blank in place of the tab", FakeRelay::lines("0: from all lookup local \n" + kDefaultRules.substr(24)), false},
      {"empty", Lines{}, false},
  };
  for (const auto& t : cases) {
    LogCapture log;
    FakeRelay r;
    r.set("gw1", "ip rule list", t.output);
    EXPECT_EQ(r.check_transit_gateway_ip_rule_list_default("gw1", "10.1.2.3"), t.pass) << t.name;
    EXPECT_EQ(errors(log), t.pass ? Lines{} : Lines{"transit gateway ip rule list is not default"}) << t.name;
    // The raw output is logged at debug level in the passing rows too. When spacing is the reason
    // for a failure, this line shows it.
    EXPECT_EQ(log.messages(logging::DEBUG), (Lines{"output: " + platform::text::output_lines(t.output)})) << t.name;
  }
  LogCapture log;
  FakeRelay r;
  r.set("gw1", "ip rule list", std::nullopt);
  EXPECT_FALSE(r.check_transit_gateway_ip_rule_list_default("gw1", "10.1.2.3"));
  EXPECT_EQ(log.messages(logging::DEBUG), (Lines{"output: None"}));
  // A null result fails without the "not default" message, because nothing was read that could
  // have been different.
  EXPECT_TRUE(errors(log).empty());
}

TEST(PolicyRules, EdgeSegmentationCount) {
  // Two rules for the same connection on different tunnels, the normal case for an amount of 2.
  const std::string rules_for_c1 = edge_rule(100, "tun-a-0", "c1") + edge_rule(101, "tun-b-0", "c1");
  struct Case {
    const char* name;
    std::string rules;
    long long amount;
    const char* error;
  };
  const char* kMissing = "transit gateway ip rule list missing additional edge segmentation rules";
  const char* kAmount = "transit gateway ip rule list has an incorrect amount edge segmentation rules";
  // The number of matching rules is compared exactly, so one and three both fail for two. No match
  // at all has its own message and fails even for an amount of 0. Rules of another connection and
  // rules without the trailing blank are not counted.
  const std::vector<Case> cases = {
      {"two for two", rules_for_c1, 2, nullptr},
      {"one for two", edge_rule(100, "tun-a-0", "c1"), 2, kAmount},
      {"three for two", rules_for_c1 + edge_rule(102, "tun-c-0", "c1"), 2, kAmount},
      {"none", kDefaultRules, 2, kMissing},
      {"amount 0 with none", kDefaultRules, 0, kMissing},
      {"amount 0 with one", edge_rule(100, "tun-a-0", "c1"), 0, kAmount},
      {"other connection's rules are not counted", rules_for_c1 + edge_rule(102, "tun-c-0", "c2"), 2, nullptr},
      {"a rule without the blank is not counted", rules_for_c1 + edge_rule(102, "tun-c-0", "c1", "\n"), 2, nullptr},
  };
  for (const auto& t : cases) {
    LogCapture log;
    FakeRelay r;
    r.set("gw1", "ip rule list", FakeRelay::lines("0:\tfrom all lookup local \n" + t.rules));
    EXPECT_EQ(r.check_transit_gateway_ip_rule_list_edge_segmentation("gw1", "10.1.2.3", "c1", t.amount), !t.error)
        << t.name;
    EXPECT_EQ(errors(log), t.error ? Lines{t.error} : Lines{}) << t.name;
    // The number in this message is fixed: the rows with an amount of 0 expect the same text.
    EXPECT_EQ(log.messages(logging::INFO),
              (Lines{"checking ip rule list for 2 additional rules related to edge segmentation"}));
  }
  LogCapture log;
  FakeRelay r;
  r.set("gw1", "ip rule list", FakeRelay::lines(rules_for_c1));
  r.check_transit_gateway_ip_rule_list_edge_segmentation("gw1", "10.1.2.3", "c1", 2);
  // The matches are logged as whole lines with their newline, so they can be compared with the
  // input lines directly.
  EXPECT_EQ(log.messages(logging::DEBUG), (Lines{"matches: " + platform::text::list(FakeRelay::lines(rules_for_c1))}));
  // The connection name goes into the search pattern. A name with a blank or a parenthesis is
  // refused before the gateway is asked, so the count of calls stays at 1.
  EXPECT_FALSE(r.check_transit_gateway_ip_rule_list_edge_segmentation("gw1", "10.1.2.3", "c1 | reboot", 2));
  EXPECT_FALSE(r.check_transit_gateway_ip_rule_list_edge_segmentation("gw1", "10.1.2.3", "c1(", 2));
  EXPECT_EQ(r.calls.size(), 1u);
}

TEST(ConnectionTables, DefaultAndAddedEntries) {
  // The table's name is the connection's name with "_rtb" appended, and it is part of the command,
  // which is why the connection name is examined.
  const std::string cmd = "ip route show table conn1_rtb";
  struct Case {
    const char* name;
    std::string table;
    const char* default_error;
  };
  // The blackhole default must be there, and its absence is reported first. After that only a
  // route with a next hop on eth1 counts as an additional entry, so a connected route or one via
  // eth2 passes. An error text from ip contains no blackhole line and is treated like a missing
  // default.
  const std::vector<Case> cases = {
      {"blackhole only", "blackhole default \n", nullptr},
      {"plus a route via eth1", "blackhole default \n10.2.0.0/16 via 10.0.1.1 dev eth1 \n",
       "transit gateway route table has additional entry besides default entry"},
      {"route on eth1 without via", "blackhole default \n10.2.0.0/16 dev eth1 scope link \n", nullptr},
      {"route via eth2", "blackhole default \n10.2.0.0/16 via 10.0.1.1 dev eth2 \n", nullptr},
      {"no blackhole", "10.2.0.0/16 via 10.0.1.1 dev eth1 \n", "transit gateway route table missing default entry"},
      {"table missing", "Error: ipv4: FIB table does not exist.\n", "transit gateway route table missing default entry"},
  };
  for (const auto& t : cases) {
    LogCapture log;
    FakeRelay r;
    r.set("gw1", cmd, FakeRelay::lines(t.table));
    EXPECT_EQ(r.check_transit_gateway_route_tables_default("gw1", "10.1.2.3", "conn1"), !t.default_error) << t.name;
    EXPECT_EQ(errors(log), t.default_error ? Lines{t.default_error} : Lines{}) << t.name;
    EXPECT_EQ(r.calls.at(0).gw_cmd, cmd);
  }
  LogCapture log;
  FakeRelay r;
  r.set("gw1", cmd, FakeRelay::lines("blackhole default \n10.2.0.0/16 via 10.0.1.1 dev eth1 \n"));
  EXPECT_TRUE(r.check_transit_gateway_route_tables_added_entries("gw1", "10.1.2.3", "conn1", {"10.2.0.0/16"}));
  // This CIDR is found because its text is contained in that of the real entry, without the
  // leading 1. The check looks for the text, not for a route of its own.
  EXPECT_TRUE(r.check_transit_gateway_route_tables_added_entries("gw1", "10.1.2.3", "conn1", {"0.2.0.0/16"}));
  EXPECT_FALSE(r.check_transit_gateway_route_tables_added_entries("gw1", "10.1.2.3", "conn1",
                                                                  {"10.1.0.0/16", "10.2.0.0/16"}));
  // The first CIDR of the pair is the missing one, and the search ends with it.
  EXPECT_EQ(errors(log), (Lines{"transit gateway route table missing cidr 10.1.0.0/16 entry"}));
  EXPECT_EQ(log.starting("checking transit gateway route tables for added cidr entries").size(), 3u);
  r.set("gw1", cmd, std::nullopt);
  // An empty list passes even if the table was not read. With one CIDR the same null result gives
  // false.
  EXPECT_TRUE(r.check_transit_gateway_route_tables_added_entries("gw1", "10.1.2.3", "conn1", {}));
  EXPECT_FALSE(r.check_transit_gateway_route_tables_added_entries("gw1", "10.1.2.3", "conn1", {"10.2.0.0/16"}));
  EXPECT_FALSE(r.check_transit_gateway_route_tables_default("gw1", "10.1.2.3", "conn1"));
  // Still the one error from before: the calls on the null table have added none.
  EXPECT_EQ(errors(log).size(), 1u);
}

// --- refused values in every command; pattern-only CIDRs take any text ------------------------

TEST(RefusedValues, ChecksSendNothing) {
  // Each row spoils one value of one check. In the pair checks it is the partner's address or
  // name, which must be refused before the primary is asked, not halfway through. The metric
  // command returns lines rather than a bool, so has_value() turns its refusal into false.
  const std::vector<std::pair<const char*, std::function<bool(ControllerSSH&)>>> calls = {
      {"active-backup partner address",
       [&](ControllerSSH& c) { return c.check_gateway_active_backup_routes("gw1", "10.1.2.3", "x"); }},
      {"default pair partner address",
       [&](ControllerSSH& c) { return c.check_gateway_active_backup_default_routes("gw1", "10.1.2.3", "10.1.2"); }},
      {"tunnel-down partner name",
       [&](ControllerSSH& c) {
         return c.check_gateway_active_backup_tunnel_down_routes("gw1;id", "10.1.2.3", "10.1.2.4", {"10.1.0.0/16"});
       }},
      {"link check address",
       [&](ControllerSSH& c) { return c.check_gateway_primary_link_routes("gw1", "10.1.2.3/32", {"10.1.0.0/16"}); }},
      {"metric command CIDR",
       [&](ControllerSSH& c) { return c.get_gateway_braidnet_metric("gw1", "10.1.2.3", "default").has_value(); }},
      {"table name",
       [&](ControllerSSH& c) { return c.check_transit_gateway_route_tables_default("gw1", "10.1.2.3", "x;reboot"); }},
      {"gateway name", [&](ControllerSSH& c) { return c.check_spoke_gateway_default_routes("gw1 x", "10.1.2.3"); }},
      {"gateway address", [&](ControllerSSH& c) { return c.check_transit_gateway_default_routes("gw1", "::1"); }},
      {"rule list", [&](ControllerSSH& c) { return c.check_transit_gateway_ip_rule_list_default("$(id)", "10.1.2.3"); }},
  };
  for (const auto& [name, call] : calls) {
    LogCapture log;
    FakeRelay r;
    EXPECT_FALSE(call(r)) << name;
    // An empty list of calls shows that the values are examined before the first relay and not by
    // the relay itself, which is replaced in this class.
    EXPECT_TRUE(r.calls.empty()) << name;
    auto e = errors(log);
    // One refusal gives one message. The assertion protects the index below.
    ASSERT_EQ(e.size(), 1u) << name;
    EXPECT_EQ(e[0].rfind("refused ", 0), 0u) << e[0];
  }
}

// A CIDR that only goes into a search pattern is never refused: "default" (the removal check's
// ordinary text for the default route) and any other text are searched as given, and the gateway
// only ever gets the check's fixed command.
TEST(PatternOnlyCidrs, AnyTextIsSearchedAsGiven) {
  const std::string d = "default";
  // One table with all metrics of the pair checks. The handler below gives it to both gateways, so
  // it has to satisfy the active and the standby side at once.
  const std::string metrics = single(d, 100) + single(d, 125) + single(d, 200) + single(d, 300);
  struct Case {
    const char* name;
    std::string listing;
    std::function<bool(ControllerSSH&)> call;
    bool pass;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"braidnet", head(d, 100) + nexthops(2) + single(d, 200, true),
       [&](ControllerSSH& c) { return c.check_gateway_braidnet_routes("gw1", "10.1.2.3", {d}); }, true, nullptr},
      {"onetunneldown", head(d, 100) + nexthops(1, "tun-d-0", true) + nexthops(1) + single(d, 200, true),
       [&](ControllerSSH& c) { return c.check_gateway_braidnet_routes_with_onetunneldown("gw1", "10.1.2.3", {d}); },
       true, nullptr},
      {"vgw: default is an ordinary CIDR", single(d, 100, false, "tun-a-0") + single(d, 125),
       [&](ControllerSSH& c) { return c.check_transit_braidnet2_0_vgw_routes("gw1", "10.1.2.3", {d}); }, true,
       nullptr},
      {"primary link", single(d, 100),
       [&](ControllerSSH& c) { return c.check_gateway_primary_link_routes("gw1", "10.1.2.3", {d}); }, true, nullptr},
      {"backup link", single(d, 200),
       [&](ControllerSSH& c) { return c.check_gateway_backup_link_routes("gw1", "10.1.2.3", {d}); }, true, nullptr},
      {"removed: default gone", kEth0,
       [&](ControllerSSH& c) { return c.check_gateway_routes_removed("gw1", "10.1.2.3", {d}); }, true, nullptr},
      {"removed: default still there", kEth0 + "default via 10.0.0.1 dev eth0 \n",
       [&](ControllerSSH& c) { return c.check_gateway_routes_removed("gw1", "10.1.2.3", {d}); }, false,
       "cidr default is still in gateway's route table"},
      {"removed: an alternation is a pattern, not a command", kEth0,
       [&](ControllerSSH& c) { return c.check_gateway_routes_removed("gw1", "10.1.2.3", {"10.2.0.0/16|reboot"}); },
       true, nullptr},
      {"tgw", "default via 10.0.1.1 dev eth1 \n",
       [&](ControllerSSH& c) { return c.check_transit_gw_tgw_routes("gw1", "10.1.2.3", {d}); }, true, nullptr},
      {"peering",
       "default dev tun-a-0 scope link src 10.0.0.5 \ndefault dev tun-b-0 scope link src 10.0.0.5 metric 20 \n",
       [&](ControllerSSH& c) { return c.check_transit_gateway_transit_peering_routes("gw1", "10.1.2.3", {d}); }, true,
       nullptr},
      {"metric test", metrics,
       [&](ControllerSSH& c) {
         // This check takes the table as an argument and causes no relay, so the loop over the
         // calls below has nothing to do in this row.
         return c.check_gateway_active_backup_routes_metric(FakeRelay::lines(metrics), {"100", "300"}, {d});
       },
       true, nullptr},
      {"active-backup", metrics,
       [&](ControllerSSH& c) { return c.check_gateway_active_backup_routes("gw1", "10.1.2.3", "10.1.2.4", {d}, {d}); },
       true, nullptr},
      {"tunnel down", metrics,
       [&](ControllerSSH& c) {
         return c.check_gateway_active_backup_tunnel_down_routes("gw1", "10.1.2.3", "10.1.2.4", {d}, {d});
       },
       true, nullptr},
      {"gateway down", metrics,
       [&](ControllerSSH& c) { return c.check_gateway_active_backup_gateway_down_routes("gw1", "10.1.2.3", {d}); },
       true, nullptr},
      {"table entries", "default via 10.0.1.1 dev eth1 \n",
       [&](ControllerSSH& c) {
         return c.check_transit_gateway_route_tables_added_entries("gw1", "10.1.2.3", "conn1", {d});
       },
       true, nullptr},
      {"text that is no pattern: the search fails, nothing raised", head(d, 100),
       [&](ControllerSSH& c) { return c.check_gateway_braidnet_routes("gw1", "10.1.2.3", {"10.1.0.0/16("}); }, false,
       "could not search for pattern"},
  };
  for (const auto& t : cases) {
    LogCapture log;
    FakeRelay r;
    // Gives the same table for any gateway and command. That the command is the right one is
    // checked separately below.
    r.handler = [&](const std::string&, const std::string&) -> OutputLines { return FakeRelay::lines(t.listing); };
    EXPECT_EQ(t.call(r), t.pass) << t.name;
    for (const auto& call : r.calls) {
      // The CIDR must not show up in a command. The two fixed texts are the ones the checks in the
      // table may send.
      EXPECT_TRUE(call.gw_cmd == "ip route" || call.gw_cmd == "ip route show table conn1_rtb") << call.gw_cmd;
    }
    auto e = errors(log);
    if (t.error) {
      ASSERT_EQ(e.size(), 1u) << t.name;
      // Compared by its beginning, because the invalid pattern's message goes on with the
      // library's own reason.
      EXPECT_EQ(e[0].rfind(t.error, 0), 0u) << e[0];
    } else {
      EXPECT_EQ(e, Lines{}) << t.name;
    }
  }
}

// --- handle life cycle and log collection without a session ----------------------------------

TEST(Handle, FieldsAndUnreachableController) {
  LogCapture log;
  // The real constructor is used here and tries to connect. The address is not valid, so the
  // attempt fails without a network, and the failure is logged rather than thrown.
  ControllerSSH c("256.0.0.1", "/nonexistent/key.pem");
  // Compares the addresses: the handle must use the shared logger of that name, not one of its
  // own, or LogCapture would miss its messages.
  EXPECT_EQ(&c.logger, &logging::getLogger("vantorel_trialkit.test_utils.probekit"));
  EXPECT_EQ(c.public_ip, "256.0.0.1");
  EXPECT_EQ(c.key_file, "/nonexistent/key.pem");
  EXPECT_EQ(errors(log).size(), 1u);
  EXPECT_EQ(errors(log)[0].rfind("SSH into 256.0.0.1 socket error ", 0), 0u) << errors(log)[0];
  // The result is true although there is still no session, as in the lab test with the refused
  // key.
  EXPECT_TRUE(c.reconnect());
  log.clear();
  c.ssh_disconnect();
  c.ssh_disconnect();
  // Without a session there is nothing to close, so neither call logs a disconnect.
  EXPECT_TRUE(log.starting("Disconnect SSH Client").empty());

  platform::hooks::RecordingSleep sleep;
  // Without a session the key listing brings nothing, so the relay takes the ".key" path and its
  // three tries stay without an answer. The check ends in false, not in an exception.
  EXPECT_FALSE(c.check_gateway_braidnet_routes("gw1", "10.1.2.3", {"10.1.0.0/16"}));
  EXPECT_TRUE(logged(log, logging::ERROR, "we are still not able to access gateway after 3 tries"));
  // 20 for the ".key" file and 5 after each of the three tries.
  EXPECT_EQ(sleep.pauses(), (std::vector<double>{20, 5, 5, 5}));
}

TEST(Handle, LogCollectionCommandsAndSftpErrorsReachTheCaller) {
  platform::hooks::RecordingSleep sleep;
  LogCapture log;
  ScriptedController c;
  c.collect_controller_logs();
  // The old folder is removed before the new one is made, so logs of an earlier run cannot get
  // into the archive. Both copies follow the folder they need.
  EXPECT_EQ(c.sent, (Lines{"rm -rf /home/ubuntu/logs/controller", "mkdir -p /home/ubuntu/logs/controller",
                           "cp /var/log/nubera/*log* /home/ubuntu/logs/controller",
                           "cp /var/log/syslog* /home/ubuntu/logs/controller"}));
  EXPECT_TRUE(logged(log, logging::INFO, "create directory controller"));

  c.sent.clear();
  // The gateways folder exists and holds another gateway, so the step that would create it is left
  // out.
  c.answer = [](const std::string& cmd) -> OutputLines {
    if (cmd == "ls /home/ubuntu/logs/gateways") return Lines{"gw2\n"};
    return Lines{};
  };
  // The folder steps run as scripted commands. Reading the gateway's address from its inventory
  // file then needs a real session, and the error of that step must reach the caller.
  EXPECT_THROW(c.collect_gateway_logs("gw1"), platform::ssh::SSHException);
  EXPECT_EQ(c.sent, (Lines{"ls /home/ubuntu/logs/gateways", "rm -rf /home/ubuntu/logs/gateways/gw1/",
                           "mkdir /home/ubuntu/logs/gateways/gw1/"}));
  // The listing is logged as a quoted list with the newline written as an escape, or as None if
  // there was no result.
  EXPECT_TRUE(logged(log, logging::INFO, "output of ls /home/ubuntu/logs/gateways: ['gw2\\n']"));

  c.sent.clear();
  c.answer = [](const std::string&) -> OutputLines { return std::nullopt; };
  EXPECT_THROW(c.collect_gateway_logs("gw1"), platform::ssh::SSHException);
  // A null listing is taken to mean that the gateways folder is missing, so it is created as the
  // second command, before the gateway's own folder.
  EXPECT_EQ(c.sent[1], "mkdir -p /home/ubuntu/logs/gateways");
  EXPECT_TRUE(logged(log, logging::INFO, "output of ls /home/ubuntu/logs/gateways: None"));

  c.sent.clear();
  // The name becomes part of a path that is removed with "rm -rf", so it must be refused before
  // the first command.
  c.collect_gateway_logs("../../etc");
  EXPECT_TRUE(c.sent.empty());
  EXPECT_TRUE(logged(log, logging::ERROR, "refused gateway name: '../../etc'"));

  log.clear();
  EXPECT_THROW(c.download_file("/etc/hostname", "/tmp/x"), platform::ssh::SSHException);
  // The start line is logged before the transfer is attempted. The success line is missing, as in
  // the lab test.
  EXPECT_EQ(log.messages(), (Lines{"download file from remote to local"}));
  EXPECT_THROW(c.get_all_gateways(), platform::ssh::SSHException);

  // download_vantorel_logs with a given list: no inventory listing, straight to the gateways.
  c.sent.clear();
  log.clear();
  // The list is given but empty, which is different from leaving it out: the inventory, which
  // would need a session, is not read. The exception thus comes from the first download, after the
  // commands below have been sent.
  EXPECT_THROW(c.download_vantorel_logs("/tmp/run1/", "a", std::vector<std::string>{}), platform::ssh::SSHException);
  // With no gateways there are no gateway folder steps between the controller logs and the two
  // archives. Both archives are packed before anything is downloaded.
  EXPECT_EQ(c.sent, (Lines{"rm -rf /home/ubuntu/logs", "mkdir /home/ubuntu/logs", "rm -rf /home/ubuntu/logs/controller",
                           "mkdir -p /home/ubuntu/logs/controller",
                           "cp /var/log/nubera/*log* /home/ubuntu/logs/controller",
                           "cp /var/log/syslog* /home/ubuntu/logs/controller",
                           "cd /home/ubuntu/logs;tar zcvf controller.tar.gz controller",
                           "cd /home/ubuntu/logs;tar zcvf gateways.tar.gz gateways"}));
  // Both local paths are announced before the first download starts, and they consist of the given
  // folder, "controller_" or "gateways_", the tag and ".tar.zip". The folder needs its trailing
  // slash because the name is appended directly.
  EXPECT_EQ(log.messages(logging::INFO),
            (Lines{"collect controller logs", "create directory controller", "tar log files",
                   "*** controller log local path: /tmp/run1/controller_a.tar.zip",
                   "*** gateways log local path: /tmp/run1/gateways_a.tar.zip", "download file from remote to local"}));
}
