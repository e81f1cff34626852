/*
 * Runs commands on gateways by way of one SSH session to a controller and judges what they print.
 * A typical check validates names and addresses, has a command such as ip route relayed to the
 * gateway, joins the printed lines into one string and searches it with a pattern filled from a
 * template; false stands both for a wrong answer and for one that could not be had. switched_relay
 * turns access on before the relay and off after it. The firewall methods read, change and read
 * again, and the log methods gather files on the controller before downloading them.
 */
#include "test_utils/probekit/ControllerSSH.hpp"

#include <exception>
#include <utility>

#include "platform/regex/regex.hpp"
#include "platform/ssh/ssh.hpp"
#include "platform/text/text.hpp"
#include "platform/util/hooks.hpp"
#include "test_utils/probekit/gateway_hop.hpp"

namespace vantorel_trialkit::test_utils {

namespace text = platform::text;
namespace rx = platform::regex;
namespace hop = gateway_hop;
using platform::logging::Logger;

namespace {

constexpr const char* kLoggerName = "vantorel_trialkit.test_utils.probekit";
constexpr const char* kUser = "ubuntu";

// Ends in a space because the flag and then the gateway name are appended directly.
constexpr const char* kCli = "sudo /etc/nubera/nubera_cli gateway_ssh_access ";
// Pauses used by relay: 5 once the .pem key was listed, 20 when the .key name is used instead, and
// 5 after each try that printed nothing. A gateway with a .pem key that stays silent therefore
// costs 5 + 3 * 5 = 20 in pauses alone, one with a .key 20 + 15 = 35.
constexpr double kPemPause = 5;
constexpr double kKeyPause = 20;
constexpr double kRetryPause = 5;
// Holds for Mode::Retry and Mode::Count; Mode::Once makes a single try. The error text at the end
// of relay spells out the same 3 and has to change with it.
constexpr int kTries = 3;

// Firewall. iptables 1.8.9 prints "0" in the protocol column where older versions print "all".
constexpr const char* kIptablesList = "sudo iptables -L INPUT --line-numbers -n";
constexpr const char* kBlockRule = "(\\d+) +DROP +(?:all|0) +-- +%s +0\\.0\\.0\\.0/0";
// iptables prints this line even for a chain without rules, so an empty chain still counts as
// read.
constexpr const char* kChainHeader = "Chain INPUT";

// Multipath templates by case (A, B, C, D), for CIDRs and for the default route.
struct Templates {
  // A multipath route whose nexthop line repeats %d times, followed by a second route with a
  // higher metric.
  const char* a;
  // The multipath route without that second route; the transit table still adds its metric 90
  // route.
  const char* b;
  // Single-device routes in place of next hops: the repeated group is the whole first route, so %d
  // counts route lines here.
  const char* c;
  // One single-device route. There is no %d in it, so the count has no effect.
  const char* d;
};
// fill turns {%d} into a regex repeat count. Case A with a count of 2 asks for the metric 100 line
// of the CIDR, two nexthop lines right after it, then the metric 200 route. The newlines are part
// of the pattern, so the lines must be adjacent and in this order.
constexpr Templates kCidrTemplates = {
    "%s src .* metric 100 \n(\tnexthop dev tun-.*-0 weight 1 \n){%d}%s dev tun-.*-0.*src .* metric 200",
    "%s src .* metric 100 \n(\tnexthop dev tun-.*-0 weight 1 \n){%d}",
    "(%s dev tun-.*-0 src .* metric 100 \n){%d}%s dev tun-.*-0.*src .* metric 200",
    "%s dev tun-.*-0 src .* metric 100",
};
// The same four shapes for the destination "default", with metrics 40 and 80 in place of 100 and
// 200.
constexpr Templates kSpokeDefaultTemplates = {
    "%s src .* metric 40 \n(\tnexthop dev tun-.*-0 weight 1 \n){%d}%s dev tun-.*-0.*src .* metric 80",
    "%s src .* metric 40 \n(\tnexthop dev tun-.*-0 weight 1 \n){%d}",
    "(%s dev tun-.*-0 src .* metric 40 \n){%d}%s dev tun-.*-0.*src .* metric 80",
    "%s dev tun-.*-0 src .* metric 40",
};
// Cases A, B and C end with one more default route, at metric 90; case D asks for the metric 40
// route alone.
constexpr Templates kTransitDefaultTemplates = {
    "%s src .* metric 40 \n(\tnexthop dev tun-.*-0 weight 1 \n){%d}%s dev tun-.*-0.*src .* metric 80 \n"
    "%s dev tun-.*-0.*src .* metric 90",
    "%s src .* metric 40 \n(\tnexthop dev tun-.*-0 weight 1 \n){%d}%s dev tun-.*-0.*src .* metric 90",
    "(%s dev tun-.*-0 src .* metric 40 \n){%d}%s dev tun-.*-0.*src .* metric 80 \n"
    "%s dev tun-.*-0.*src .* metric 90",
    "%s dev tun-.*-0 src .* metric 40",
};

// The same state in its two possible orders: dead next hops listed before the live ones, or after
// them. Both %d take one number, so the dead and live groups have to be equal in size, and the
// metric 200 route must follow.
constexpr const char* kOneDownHa[2] = {
    "%s src .* metric 100 \n(\tnexthop dev tun-.*-0 weight 1 dead linkdown \n){%d}(\tnexthop dev tun-.*-0 weight 1 "
    "\n){%d}%s dev tun-.*-0.*src .* metric 200",
    "%s src .* metric 100 \n(\tnexthop dev tun-.*-0 weight 1 \n){%d}(\tnexthop dev tun-.*-0 weight 1 dead linkdown "
    "\n){%d}%s dev tun-.*-0.*src .* metric 200",
};
// The same two orders without the metric 200 route, for a gateway checked with ha false.
constexpr const char* kOneDownNoHa[2] = {
    "%s src .* metric 100 \n(\tnexthop dev tun-.*-0 weight 1 dead linkdown \n){%d}(\tnexthop dev tun-.*-0 weight 1 "
    "\n){%d}",
    "%s src .* metric 100 \n(\tnexthop dev tun-.*-0 weight 1 \n){%d}(\tnexthop dev tun-.*-0 weight 1 dead linkdown "
    "\n){%d}",
};

// A single pattern over three adjacent lines in the order 40, 50, 80. fill puts the destination
// into each %s, and the third route is the one that must carry "scope link".
constexpr const char* kVgwDefault =
    "%s dev tun-.*-0 src .* metric 40 \n%s dev tun-.*-0 src .* metric 50 \n%s dev tun-.*-0 scope link src .* metric 80";
constexpr const char* kVgwCidr = "%s dev tun-.*-0 src .* metric 100 \n%s dev tun-.*-0 src .* metric 125";

// "scope link" is optional and other words may stand before src, so routes printed with or without
// the scope both match.
constexpr const char* kLinkPresent100 = "%s dev tun-.*-0 (scope link)?.*src .* metric 100";
constexpr const char* kLinkPresent200 = "%s dev tun-.*-0 (scope link)?.*src .* metric 200";
// This and kAny100 serve absence tests. They name no device, so a route with that metric counts as
// still present whichever interface it uses.
constexpr const char* kAny200 = "%s.*src .* metric 200";
constexpr const char* kAny100 = "%s.*src .* metric 100";
constexpr const char* kViaEth1 = "%s via.*dev eth1";
// What a gateway shows once its own default route is back: the plain eth0 default, then directly
// below it the DHCP one at metric 100.
constexpr const char* kEth0Defaults = "default via .* dev eth0 \ndefault via .* dev eth0 proto dhcp src .* metric 100";
// A line of "ip route" output that is a route: its destination first.
constexpr const char* kRouteLine =
    "(?:^|\n)(?:(?:blackhole|unreachable|prohibit|throw) )?(?:default|\\d+\\.\\d+\\.\\d+\\.\\d+(?:/\\d+)?) ";

// A route's pattern is CIDR + this + metric.
constexpr const char* kRouteMetric = " dev tun-.*-0 ?.*src .* metric ";
// The metric is appended after filling: "default" and then "40" give a pattern that ends in
// "metric 40".
constexpr const char* kDefaultMetric = "%s dev tun-.*-0 (scope link)?.*src .* metric ";

constexpr const char* kPeeringMultipath =
    "%s src .* metric 100 \n(\tnexthop dev tun-.*-0 weight 1 \n){%d}%s dev tun-.*-0.*src .* metric 200";
// Two adjacent routes to the same destination; the first may have anything after src, the metric
// is tested on the second.
constexpr const char* kPeeringScopeLink = "%s dev tun-.*-0 scope link src .*\n%s dev tun-.*-0 scope link src .* metric 20";

// Looked up as plain text, not as a pattern, so tabs and the blank at each line end count. Rules
// are listed by priority: one added between 0 and 32765 splits the block and the check for the
// default list fails.
constexpr const char* kDefaultRuleBlock =
    "0:\tfrom all lookup local \n32765:\tfrom all iif lo lookup exclude_gateway \n32766:\tfrom all lookup main \n"
    "32767:\tfrom all lookup default \n";
// Matches one rule for each tunnel interface that is sent to the connection's own table, which is
// named after the connection plus "_rtb". The matches are counted, not just looked for.
constexpr const char* kEdgeRule = "\\d+:\tfrom all iif tun-.*-0 lookup %s_rtb \n";
constexpr const char* kTableEth1Route = "(?:\\d+.){3}\\d+/\\d+ via.*dev eth1";

constexpr const char* kInventoryFolder = "/etc/localgateway";
// Joins the two uses of the inventory folder: get_all_gateways cuts this suffix off a file name to
// get the gateway name, collect_gateway_logs appends it to a gateway name to find the file.
constexpr const char* kInventorySuffix = "-vpc_name_region.txt";
constexpr const char* kLogs = "/home/ubuntu/logs";
constexpr const char* kGatewayLogs = "/home/ubuntu/logs/gateways";
constexpr const char* kInventoryAddress = "\"public_ip\": \"(.*)\"";

std::string join(const std::vector<std::string>& lines) { return join_lines(lines); }

// Null output becomes an empty string here, the same as a command that printed nothing. Callers
// that must tell the two apart test the optional first.
std::string join(const OutputLines& lines) { return lines ? join(*lines) : std::string(); }

// printf-style filling of a template: every "%s" takes `s`, every "%d" takes `d`. The values are
// put in unescaped.
std::string fill(const std::string& tmpl, const std::string& s, long long d = 0) {
  std::string out;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    // A percent sign before another character, or at the very end, is copied as it is; the size
    // test keeps the look-ahead inside the string.
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && (tmpl[i + 1] == 's' || tmpl[i + 1] == 'd')) {
      // Only the template is scanned, so a "%s" inside the inserted value is not filled again. For
      // example "(x){%d}%s" with "default" and 2 gives "(x){2}default".
      out += tmpl[i + 1] == 's' ? s : text::integer(d);
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

// A search that never raises: std::nullopt, after an error line, when the pattern is invalid
// (a substituted value broke it) or the engine gave up.
std::optional<std::optional<rx::Match>> search(Logger& logger, const std::string& pattern, const std::string& subject) {
  try {
    // The two levels of optional mean different things: an empty outer one says that the search
    // failed, an empty inner one that it ran and found nothing.
    return rx::search(pattern, subject);
  } catch (const rx::error& e) {
    logger.error("could not search for pattern " + text::quoted(pattern) + ": " + e.what());
    return std::nullopt;
  }
}

// Keeps three answers apart: null for a search that failed, false for no match, true for a match.
// An absence test needs this, because a broken pattern must not pass for "not there".
std::optional<bool> found(Logger& logger, const std::string& pattern, const std::string& subject) {
  auto m = search(logger, pattern, subject);
  if (!m) return std::nullopt;
  return m->has_value();
}

// True when `pattern` is found in `subject`. Not found: logs `missing`; an invalid pattern has logged
// its own error. Either way false.
bool require_found(Logger& logger, const std::string& pattern, const std::string& subject,
                   const std::string& missing) {
  auto ok = found(logger, pattern, subject);
  // The caller's message is logged only when the search really ran, so a broken pattern is not
  // also reported as a missing route.
  if (ok && !*ok) logger.error(missing);
  return ok.value_or(false);
}

// Null means the search failed; a search without a match gives an empty vector instead.
std::optional<std::vector<std::string>> findall(Logger& logger, const std::string& pattern,
                                                const std::string& subject) {
  try {
    return rx::findall(pattern, subject);
  } catch (const rx::error& e) {
    logger.error("could not search for pattern " + text::quoted(pattern) + ": " + e.what());
    return std::nullopt;
  }
}

// The name and address end up inside command lines, so the senders and the checks call this before
// anything goes out. A bad name ends it at once, and the address is then not looked at.
bool gateway_ok(Logger& logger, const std::string& gw_name, const std::string& gw_public_ip) {
  return hop::check_name(logger, "gateway name", gw_name) && hop::check_ipv4(logger, "gateway address", gw_public_ip);
}

// Template and nexthop count of the multipath case table.
struct Case {
  char tmpl;
  // Fills the template's %d; 0 goes with case D, which has none.
  long long repeat;
};

// peer_ha decides first and gives the largest counts: 20 next hops with fastweave, 2 without. With
// peer_ha off, fastweave gives 10 and plain links use the single-device cases, C with one metric
// 100 route or D. ha adds the backup route, turning B into A and D into C. So ha alone yields C
// with 1, and ha with fastweave yields A with 10.
Case braidnet_case(bool ha, bool peer_ha, bool fastweave) {
  if (peer_ha) return {ha ? 'A' : 'B', fastweave ? 20 : 2};
  if (ha) return fastweave ? Case{'A', 10} : Case{'C', 1};
  return fastweave ? Case{'B', 10} : Case{'D', 0};
}

// Whatever is not A, B or C takes the D template, so a null pointer is never returned.
const char* pick(const Templates& t, char which) {
  switch (which) {
    case 'A':
      return t.a;
    case 'B':
      return t.b;
    case 'C':
      return t.c;
    default:
      return t.d;
  }
}

}  // namespace

// --- handle ----------------------------------------------------------------------------------

ControllerSSH::ControllerSSH(const std::string& public_ip_, const std::string& key_file_)
    : ControllerSSH(public_ip_, key_file_, Unconnected{}) {
  // The delegated constructor has finished by now, so the object counts as built: if connecting
  // throws, its destructor still runs before the exception reaches the caller.
  controller.ssh_connect(public_ip, kUser, std::nullopt, key_file);
}

// Fills in the fields without opening a session. Methods that send commands need reconnect first.
ControllerSSH::ControllerSSH(const std::string& public_ip_, const std::string& key_file_, Unconnected)
    : logger(platform::logging::getLogger(kLoggerName)), public_ip(public_ip_), key_file(key_file_), controller() {}

// Connects with the stored address, user and key, just as the connecting constructor does. The
// answer is true whenever the method returns, so a caller learns of a failure through an
// exception.
bool ControllerSSH::reconnect() {
  controller.ssh_connect(public_ip, kUser, std::nullopt, key_file);
  return true;
}

// May be called repeatedly: without a client, or with a transport that is gone or inactive, it
// does nothing. ssh_client is not reset here, so client_of, which tests only that pointer, does
// not notice the disconnect.
void ControllerSSH::ssh_disconnect() {
  if (!controller.ssh_client) return;
  auto* transport = controller.ssh_client->get_transport();
  if (transport && transport->is_active()) {
    logger.info("Disconnect SSH Client");
    controller.ssh_client->close();
  }
}

OutputLines ControllerSSH::controller_command(const std::string& cmd) { return controller.send_command(cmd); }

// --- relay -----------------------------------------------------------------------------------

OutputLines ControllerSSH::relay(const std::string& gw_name, const std::string& gw_public_ip, const std::string& gw_cmd,
                                 Mode mode) {
  // The key files lie on the controller, so its own listing decides which key the hop uses. A null
  // or empty listing, or one that does not show the .pem name, leads to the .key name and the
  // longer pause.
  OutputLines listing = controller_command("ls /var/nubera/" + gw_name + ".pem");
  std::string shown = join(listing);
  logger.info("output from controller: \n" + shown);
  std::string key;
  if (shown.find(gw_name + ".pem") != std::string::npos) {
    key = gw_name + ".pem";
    platform::hooks::sleep(kPemPause);
  } else {
    key = gw_name + ".key";
    platform::hooks::sleep(kKeyPause);
  }

  OutputLines result;
  // A try counts as answered only when it printed something. Null and empty results are treated
  // alike and lead to another try, so a command that is normally silent must come in with
  // Mode::Once.
  const int tries = mode == Mode::Once ? 1 : kTries;
  for (int n = 1; n <= tries; ++n) {
    logger.info(text::integer(n) + " time we try to issue command for gateway");
    logger.info("on gateway: " + gw_name + ", we need to issue command: " + gw_cmd);
    auto line = hop::hop_command(logger, gw_name, key, gw_public_ip, gw_cmd);
    if (!line) return std::nullopt;  // not reached: the callers checked the name and address
    result = controller_command(*line);
    if (result && !result->empty()) {
      logger.info(" output of the command from gateway: \n" + join(*result));
      // wc prints a number even for empty input, which would make a gateway that did not answer
      // look like one that did. The plain command therefore runs first, and only after it printed
      // something is it run again with the count.
      if (mode == Mode::Count) {
        auto counted = hop::hop_command(logger, gw_name, key, gw_public_ip, gw_cmd + " | wc -l");
        if (!counted) return std::nullopt;
        result = controller_command(*counted);
      }
      return result;
    }
    // A change that printed nothing has done its work; it is not run again.
    if (mode == Mode::Once) return result;
    platform::hooks::sleep(kRetryPause);
  }
  // The last result is handed back as it is, null or empty, so callers have to handle both.
  logger.error("we are still not able to access gateway after 3 tries");
  return result;
}

// Brackets relay with the enable and disable commands. Arguments are checked before access is
// switched on, so a bad name or address changes nothing and gives null. Mode is passed through and
// decides only how often the command may run.
OutputLines ControllerSSH::switched_relay(const std::string& gw_name, const std::string& gw_public_ip,
                                          const std::string& gw_cmd, Mode mode) {
  if (!gateway_ok(logger, gw_name, gw_public_ip)) return std::nullopt;
  OutputLines result;
  // Holds the first failure until the disable command has been sent. If enabling throws, relay is
  // skipped but disabling is still tried; if only disabling throws, that exception goes out.
  std::exception_ptr first;
  try {
    controller_command(kCli + std::string("--enable ") + gw_name);
    result = relay(gw_name, gw_public_ip, gw_cmd, mode);
  } catch (...) {
    first = std::current_exception();
  }
  // Access goes off on every path; when an earlier step failed, that error is the one reported.
  try {
    controller_command(kCli + std::string("--disable ") + gw_name);
  } catch (...) {
    if (!first) throw;
  }
  if (first) std::rethrow_exception(first);
  return result;
}

// For commands that read and print. An empty answer makes relay run the command again, up to three
// times, so it must be harmless to repeat.
OutputLines ControllerSSH::send_ssh_gateway_command(const std::string& gw_name, const std::string& gw_public_ip,
                                                    const std::string& gw_cmd) {
  return switched_relay(gw_name, gw_public_ip, gw_cmd, Mode::Retry);
}

// For commands that alter the gateway. These print nothing on success, which the retrying form
// would take for no answer: it would append an iptables rule three times.
OutputLines ControllerSSH::send_gateway_change(const std::string& gw_name, const std::string& gw_public_ip,
                                               const std::string& gw_cmd) {
  return switched_relay(gw_name, gw_public_ip, gw_cmd, Mode::Once);
}

// Goes straight to relay, without the enable and disable commands, so access must already be on
// when this is called. On success the output holds the line count, not the lines.
OutputLines ControllerSSH::send_ssh_gateway_command_with_wc(const std::string& gw_name,
                                                            const std::string& gw_public_ip,
                                                            const std::string& gw_cmd) {
  if (!gateway_ok(logger, gw_name, gw_public_ip)) return std::nullopt;
  return relay(gw_name, gw_public_ip, gw_cmd, Mode::Count);
}

// --- firewall --------------------------------------------------------------------------------

namespace {

// A listing counts as read only when it shows the chain: ssh's own failure messages come back as
// output too and would otherwise pass for a chain without the rule.
bool chain_read(Logger& logger, const std::string& gw_name, const std::string& listing) {
  if (listing.find(kChainHeader) != std::string::npos) return true;
  logger.error("could not read iptables INPUT chain on " + gw_name);
  return false;
}

}  // namespace

// True means that this call added the rule. A rule that was there before gives false with a
// warning, so a test can tell its own block from a left-over one. The listing is read before and
// after the change because the change itself prints nothing to judge by.
bool ControllerSSH::gateway_block_an_address(const std::string& gw_name, const std::string& gw_public_ip,
                                             const std::string& block_ip) {
  if (!gateway_ok(logger, gw_name, gw_public_ip) || !hop::check_ipv4(logger, "address to block", block_ip)) {
    return false;
  }
  // One pattern serves both listings, so "already there" and "was added" are decided by the same
  // test.
  const std::string pattern = fill(kBlockRule, block_ip);

  OutputLines listing = send_ssh_gateway_command(gw_name, gw_public_ip, kIptablesList);
  if (!listing) return false;
  std::string before = join(*listing);
  if (!chain_read(logger, gw_name, before)) return false;
  auto present = found(logger, pattern, before);
  // A search that failed must end here: read as "not present", it would let the rule be appended
  // without knowing whether it exists.
  if (!present) return false;
  if (*present) {
    logger.warning("the rule is already there to block " + block_ip);
    return false;
  }

  // The result is ignored on purpose of the design below: the second listing, not this output,
  // tells whether the rule arrived.
  send_gateway_change(gw_name, gw_public_ip, "sudo iptables -A INPUT -s " + block_ip + " -j DROP");

  listing = send_ssh_gateway_command(gw_name, gw_public_ip, kIptablesList);
  if (!listing) return false;
  std::string after = join(*listing);
  if (!chain_read(logger, gw_name, after)) return false;
  present = found(logger, pattern, after);
  if (!present) return false;
  if (*present) {
    logger.info(gw_name + " successfully add iptables rule to block " + block_ip + " on this gateway");
    return true;
  }
  logger.info("iptables rule is not added on " + gw_name);
  return false;
}

// Finds the rule's number, deletes by that number and reads the chain again. One rule goes per
// call: with duplicates at 3 and 7, rule 3 is deleted, the other one moves up to 6 and the call
// still returns true.
bool ControllerSSH::gateway_delete_block_an_address(const std::string& gw_name, const std::string& gw_public_ip,
                                                    const std::string& block_ip) {
  if (!gateway_ok(logger, gw_name, gw_public_ip) || !hop::check_ipv4(logger, "address to block", block_ip)) {
    return false;
  }
  OutputLines listing = send_ssh_gateway_command(gw_name, gw_public_ip, kIptablesList);
  if (!listing) return false;
  std::string before = join(*listing);
  if (!chain_read(logger, gw_name, before)) return false;
  // Uses search and not found because the match itself is needed: its first group holds the
  // number.
  auto m = search(logger, fill(kBlockRule, block_ip), before);
  if (!m) return false;
  if (!m->has_value()) {
    logger.warning("can not find rule, nothing to delete");
    return false;
  }
  // The first match is the block rule with the lowest number: the listing is in rule order.
  const std::string number = *(*m)->group(1);

  // iptables renumbers the chain after a deletion, so running this twice would remove the rule
  // that moved up into the freed number. That is why it goes through the single-try sender. The
  // number is valid only as long as nothing else changes the chain after the listing.
  send_gateway_change(gw_name, gw_public_ip, "sudo iptables -D INPUT " + number);

  listing = send_ssh_gateway_command(gw_name, gw_public_ip, kIptablesList);
  if (!listing) return false;
  std::string after = join(*listing);
  if (!chain_read(logger, gw_name, after)) return false;
  // The number stands at a line start, so that rule 15 does not answer for rule 5.
  auto still = found(logger, "(?:^|\n)" + number + " +DROP +(?:all|0) +-- +" + block_ip + " +0\\.0\\.0\\.0/0", after);
  if (!still) return false;
  if (*still) {
    logger.error(gw_name + " iptables rule to block " + block_ip + " is not deleted");
    return false;
  }
  logger.info(gw_name + " successfully removed the iptables rule to block " + block_ip);
  return true;
}

// --- multipath route checks ------------------------------------------------------------------

bool ControllerSSH::check_gateway_braidnet_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                                  const CidrList& cidr_list, bool fastweave, bool ha, bool peer_ha) {
  // One listing is fetched and searched once for each CIDR. Only the first missing route is
  // reported.
  if (!gateway_ok(logger, gw_name, gw_public_ip)) return false;
  logger.info("braidnet gw should program cidrs: " + text::list(cidr_list));
  OutputLines output = send_ssh_gateway_command(gw_name, gw_public_ip, "ip route");
  // The flags select one shape and count for the whole list, so CIDRs with different expectations
  // need separate calls.
  const Case c = braidnet_case(ha, peer_ha, fastweave);
  const std::string listing = join(output);
  for (const auto& cidr : cidr_list) {
    // Output is tested inside the loop: null fails as soon as there is a CIDR to check, while an
    // empty list gives true whatever came back.
    if (!output ||
        !require_found(logger, fill(pick(kCidrTemplates, c.tmpl), cidr, c.repeat), listing,
                       "at least one of routes for " + cidr + " is missing")) {
      return false;
    }
  }
  return true;
}

// Unpacks the flags by name. The target takes three bools in a row, in the order fastweave, ha,
// peer_ha, where a swap would still compile; the overloads below with an argument struct work the
// same way.
bool ControllerSSH::check_gateway_braidnet_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                                  const CidrList& cidr_list, const BraidnetArgs& a) {
  return check_gateway_braidnet_routes(gw_name, gw_public_ip, cidr_list, a.fastweave, a.ha, a.peer_ha);
}

namespace {

// The two default-route members of the multipath family: one destination, "default".
bool default_group_check(ControllerSSH& self, const Templates& templates, const std::string& gw_name,
                         const std::string& gw_public_ip, bool fastweave, bool ha, bool peer_ha) {
  if (!gateway_ok(self.logger, gw_name, gw_public_ip)) return false;
  self.logger.info("check braidnet gw program default routes");
  OutputLines output = self.send_ssh_gateway_command(gw_name, gw_public_ip, "ip route");
  // There is no CIDR loop here, so null output is turned down at once.
  if (!output) return false;
  const Case c = braidnet_case(ha, peer_ha, fastweave);
  // "default" fills each %s of the template. With ha alone on a spoke, case C asks for the metric
  // 40 route followed by the one at metric 80.
  return require_found(self.logger, fill(pick(templates, c.tmpl), "default", c.repeat), join(*output),
                       "at least one of default routes is missing");
}

}  // namespace

// Uses the table without the metric 90 route; everything else is shared with the transit check.
bool ControllerSSH::check_spoke_gateway_default_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                                       bool fastweave, bool ha, bool peer_ha) {
  return default_group_check(*this, kSpokeDefaultTemplates, gw_name, gw_public_ip, fastweave, ha, peer_ha);
}

bool ControllerSSH::check_spoke_gateway_default_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                                       const BraidnetArgs& a) {
  return check_spoke_gateway_default_routes(gw_name, gw_public_ip, a.fastweave, a.ha, a.peer_ha);
}

// The same check with the transit table, where all cases but D also expect the metric 90 route.
bool ControllerSSH::check_transit_gateway_default_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                                         bool fastweave, bool ha, bool peer_ha) {
  return default_group_check(*this, kTransitDefaultTemplates, gw_name, gw_public_ip, fastweave, ha, peer_ha);
}

bool ControllerSSH::check_transit_gateway_default_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                                         const BraidnetArgs& a) {
  return check_transit_gateway_default_routes(gw_name, gw_public_ip, a.fastweave, a.ha, a.peer_ha);
}

// Passes when each CIDR shows a multipath route split evenly into dead and live next hops, in
// either order. With ha and fastweave that is 10 dead and 10 live lines, then the metric 200
// route.
bool ControllerSSH::check_gateway_braidnet_routes_with_onetunneldown(const std::string& gw_name,
                                                                     const std::string& gw_public_ip,
                                                                     const CidrList& cidr_list, bool fastweave,
                                                                     bool ha) {
  if (!gateway_ok(logger, gw_name, gw_public_ip)) return false;
  logger.info("braidnet gw should program cidrs: " + text::list(cidr_list));
  OutputLines output = send_ssh_gateway_command(gw_name, gw_public_ip, "ip route");
  // Next hops in each of the dead and the live group: half of 20, 2 or 10. With neither flag the
  // total of 1 has no whole half; one dead and one live next hop is the least "one tunnel down"
  // that a multipath route can show, so that case asks for groups of 1 as well.
  long long half = ha ? (fastweave ? 10 : 1) : (fastweave ? 5 : 1);
  // A reference to an array of two templates, so the loop below tries both orders.
  const auto& patterns = ha ? kOneDownHa : kOneDownNoHa;
  const std::string listing = join(output);
  for (const auto& cidr : cidr_list) {
    if (!output) return false;
    bool matched = false;
    for (const char* p : patterns) {
      auto ok = found(logger, fill(p, cidr, half), listing);
      // A failed search ends the check even if the other order would match.
      if (!ok) return false;
      matched = matched || *ok;
    }
    // Only after both orders were tried is the route reported, since one of the two not matching
    // is normal.
    if (!matched) {
      logger.error("at least one of routes for " + cidr + " is not programmed correctly");
      return false;
    }
  }
  return true;
}

bool ControllerSSH::check_gateway_braidnet_routes_with_onetunneldown(const std::string& gw_name,
                                                                     const std::string& gw_public_ip,
                                                                     const CidrList& cidr_list,
                                                                     const OneTunnelDownArgs& a) {
  return check_gateway_braidnet_routes_with_onetunneldown(gw_name, gw_public_ip, cidr_list, a.fastweave, a.ha);
}

bool ControllerSSH::check_transit_braidnet2_0_vgw_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                                         const CidrList& cidr_list, bool, bool, bool) {
  if (!gateway_ok(logger, gw_name, gw_public_ip)) return false;
  logger.info("braidnet gw should program cidrs: " + text::list(cidr_list));
  OutputLines output = send_ssh_gateway_command(gw_name, gw_public_ip, "ip route");
  const std::string listing = join(output);
  for (const auto& cidr : cidr_list) {
    if (!output) return false;
    // ip route prints this destination as "default", so the CIDR is translated before it goes into
    // the pattern. The default is then held to metrics 40, 50 and 80, other CIDRs to 100 and 125.
    const bool is_default = cidr == "0.0.0.0/0";
    const std::string dest = is_default ? "default" : cidr;
    if (!require_found(logger, fill(is_default ? kVgwDefault : kVgwCidr, dest), listing,
                       "at least one of routes for " + dest + " is not programmed correctly")) {
      return false;
    }
  }
  return true;
}

bool ControllerSSH::check_transit_braidnet2_0_vgw_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                                         const CidrList& cidr_list, const BraidnetArgs& a) {
  return check_transit_braidnet2_0_vgw_routes(gw_name, gw_public_ip, cidr_list, a.fastweave, a.ha, a.peer_ha);
}

// Returns the raw route lines for one CIDR and leaves judging the metric to the caller. Null means
// that an argument was turned down or the command gave no output object.
OutputLines ControllerSSH::get_gateway_braidnet_metric(const std::string& gw_name, const std::string& gw_public_ip,
                                                       const std::string& cidr) {
  // The CIDR becomes part of the remote command here, so it is checked too; in the listing checks
  // it goes only into a pattern.
  if (!gateway_ok(logger, gw_name, gw_public_ip) || !hop::check_ipv4_cidr(logger, "CIDR", cidr)) return std::nullopt;
  return send_ssh_gateway_command(gw_name, gw_public_ip, "ip route show " + cidr);
}

// --- link, removal and Transit Gateway route checks ------------------------------------------

namespace {

struct LinkTest {
  // Template with one %s for the CIDR.
  const char* pattern;
  bool present;  // a presence test, else an absence test
  // Logged when the test fails; its %s also takes the CIDR.
  const char* message;
};

// Applies each test to each CIDR against one listing and stops at the first that goes wrong. Null
// output fails even for an empty CIDR list, unlike in the multipath checks above.
bool link_check(ControllerSSH& self, const std::string& opening, const std::vector<LinkTest>& tests,
                const std::string& gw_name, const std::string& gw_public_ip,
                const std::vector<std::string>& cidr_list) {
  if (!gateway_ok(self.logger, gw_name, gw_public_ip)) return false;
  self.logger.info(opening + text::list(cidr_list));
  OutputLines output = self.send_ssh_gateway_command(gw_name, gw_public_ip, "ip route");
  if (!output) return false;
  const std::string listing = join(*output);
  for (const auto& cidr : cidr_list) {
    for (const auto& t : tests) {
      auto ok = found(self.logger, fill(t.pattern, cidr), listing);
      // Without this, a failed search could pass an absence test.
      if (!ok) return false;
      // One comparison covers both kinds: a presence test fails when nothing was found, an absence
      // test when something was.
      if (*ok != t.present) {
        self.logger.error(fill(t.message, cidr));
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// Both tests must hold for each CIDR: a gateway that still has its metric 100 route and the metric
// 200 one beside it fails.
bool ControllerSSH::check_gateway_primary_link_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                                      const CidrList& cidr_list) {
  return link_check(*this, "braidnet gw should program cidrs (100 route only): ",
                    {{kLinkPresent100, true, "primary link route for %s is missing"},
                     {kAny200, false, "%s still has metric 200 route"}},
                    gw_name, gw_public_ip, cidr_list);
}

// The mirror image of the primary check: the metric 200 route has to be there and a metric 100
// route must be gone.
bool ControllerSSH::check_gateway_backup_link_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                                     const CidrList& cidr_list) {
  return link_check(*this, "braidnet gw should program cidrs (200 route only): ",
                    {{kLinkPresent200, true, "backup link route for %s is missing"},
                     {kAny100, false, "%s still has metric 100 route"}},
                    gw_name, gw_public_ip, cidr_list);
}

// A presence test only: each CIDR needs a route through a next hop on eth1, and other routes to it
// are not looked at.
bool ControllerSSH::check_transit_gw_tgw_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                                const CidrList& cidr_list) {
  return link_check(*this, "transit gw should program tgw cidrs: ",
                    {{kViaEth1, true, "cidr %s from tgw is not correctly programmed at transit gateway's route table"}},
                    gw_name, gw_public_ip, cidr_list);
}

bool ControllerSSH::check_gateway_routes_removed(const std::string& gw_name, const std::string& gw_public_ip,
                                                 const CidrList& cidr_list) {
  if (!gateway_ok(logger, gw_name, gw_public_ip)) return false;
  logger.info("vantorel gw should remove cidrs: " + text::list(cidr_list));
  OutputLines output = send_ssh_gateway_command(gw_name, gw_public_ip, "ip route");
  if (!output) return false;
  const std::string listing = join(*output);
  // Absence proves nothing in output that holds no route at all (ssh's own failure text).
  bool read = false;
  for (const auto& cidr : cidr_list) {
    if (!read) {
      if (!require_found(logger, kRouteLine, listing, "could not read ip route on " + gw_name)) return false;
      read = true;
    }
    if (cidr == "0.0.0.0/0") {
      // The default route is a presence test, so a listing without it fails by itself.
      if (!require_found(logger, kEth0Defaults, listing, "0.0.0.0/0 route is not recovered to original")) return false;
    } else {
      auto ok = found(logger, cidr, listing);
      if (!ok) return false;
      if (*ok) {
        logger.error("cidr " + cidr + " is still in gateway's route table");
        return false;
      }
    }
  }
  return true;
}

// --- active-backup route checks --------------------------------------------------------------

bool ControllerSSH::check_gateway_active_backup_routes_metric(const OutputLines& output,
                                                              const std::vector<std::string>& metric_list,
                                                              const CidrList& cidr_list) {
  // Works on output the caller already fetched, so several lists can be judged against one
  // listing. Each CIDR must have a tunnel route for each metric: two CIDRs and three metrics make
  // six searches. The order of the routes does not matter and further metrics do not fail the
  // check.
  logger.info("Start to check if gateway route cidr match metric:");
  // Null fails even when both lists are empty; pair_check relies on this.
  if (!output) return false;
  const std::string listing = join(*output);
  for (const auto& cidr : cidr_list) {
    for (const auto& metric : metric_list) {
      if (!require_found(logger, cidr + kRouteMetric + metric, listing, cidr + " didn't match in main gw")) return false;
      logger.info("link route for " + cidr + " is correct");
    }
  }
  logger.info("All gateway route cidr match metric");
  return true;
}

bool ControllerSSH::check_gateway_active_backup_routes_metric(const OutputLines& output,
                                                              const ActiveBackupMetricArgs& a) {
  return check_gateway_active_backup_routes_metric(output, a.metric_list, a.cidr_list);
}

namespace {

// What differs between the two active-backup pair checks. The two metric lists belong to the order
// in which pair_check visits the gateways, not to primary and partner.
struct PairPlan {
  const char* opening;
  // When active_gw contains this text, the primary gateway is visited first; otherwise its partner
  // is.
  const char* marker;
  std::vector<std::string> bgp_first;
  std::vector<std::string> bgp_second;
};

// Checks a gateway and its partner in turn and stops at the first failure, so the second is not
// contacted when the first is wrong. Both are validated before the first command goes out.
bool pair_check(ControllerSSH& self, const PairPlan& plan, const std::string& gw_name, const std::string& gw_public_ip,
                const std::string& ha_gw_pub_ip, const std::vector<std::string>& vgw_cidr_list,
                const std::vector<std::string>& bgp_cidr_list, const std::string& active_gw) {
  Logger& logger = self.logger;
  // The partner has no name parameter: it is expected to be called like the gateway with "-hagw"
  // behind it.
  const std::string ha_name = gw_name + "-hagw";
  if (!gateway_ok(logger, gw_name, gw_public_ip) || !gateway_ok(logger, ha_name, ha_gw_pub_ip)) return false;
  logger.info(plan.opening);
  // A substring test, so any text without the marker, an empty one included, selects the partner
  // first.
  const bool primary_first = active_gw.find(plan.marker) != std::string::npos;
  const std::pair<std::string, std::string> primary{gw_name, gw_public_ip};
  const std::pair<std::string, std::string> partner{ha_name, ha_gw_pub_ip};
  // These references point at the two pairs above, which live until the function returns.
  const auto& first = primary_first ? primary : partner;
  const auto& second = primary_first ? partner : primary;
  // VGW CIDRs need the same three metrics on both gateways, whichever is active; only the BGP
  // metrics depend on the visiting order.
  static const std::vector<std::string> kVgwMetrics = {"100", "125", "200"};

  for (int i = 0; i < 2; ++i) {
    const auto& gw = i == 0 ? first : second;
    OutputLines output = self.send_ssh_gateway_command(gw.first, gw.second, "ip route");
    if (!vgw_cidr_list.empty() && !self.check_gateway_active_backup_routes_metric(output, kVgwMetrics, vgw_cidr_list)) {
      return false;
    }
    // Called even for an empty list, because it is then the step that turns null output into
    // false.
    if (!self.check_gateway_active_backup_routes_metric(output, i == 0 ? plan.bgp_first : plan.bgp_second,
                                                        bgp_cidr_list)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// With active_gw "primary_gw" the primary needs BGP metrics 100 and 200 and the partner 200 and
// 300. With "backup_gw" the marker is not found, the partner comes first and the two sets change
// places.
bool ControllerSSH::check_gateway_active_backup_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                                       const std::string& ha_gw_pub_ip,
                                                       const CidrList& vgw_cidr_list, const CidrList& bgp_cidr_list,
                                                       const std::string& active_gw) {
  static const PairPlan plan{
      "braidnet gw active-backup enable should program cidrs  \nfor vgw: both primary/hagw are 100/125/200\n"
      "for bgp: primary 100/200, hagw:200/300",
      "primary_gw",
      {"100", "200"},
      {"200", "300"}};
  return pair_check(*this, plan, gw_name, gw_public_ip, ha_gw_pub_ip, vgw_cidr_list, bgp_cidr_list, active_gw);
}

bool ControllerSSH::check_gateway_active_backup_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                                       const std::string& ha_gw_pub_ip, const ActiveBackupArgs& a) {
  return check_gateway_active_backup_routes(gw_name, gw_public_ip, ha_gw_pub_ip, a.vgw_cidr_list, a.bgp_cidr_list,
                                            a.active_gw);
}

bool ControllerSSH::check_gateway_active_backup_tunnel_down_routes(const std::string& gw_name,
                                                                   const std::string& gw_public_ip,
                                                                   const std::string& ha_gw_pub_ip,
                                                                   const CidrList& vgw_cidr_list,
                                                                   const CidrList& bgp_cidr_list,
                                                                   const std::string& active_gw) {
  // The marker is the opposite one here: with active_gw "backup_gw" the primary comes first and
  // needs metric 200, and the partner needs 200 and 100. Other values swap the two.
  static const PairPlan plan{"on primary gw, only 200 routes, on hagw, 100/200", "backup_gw", {"200"}, {"200", "100"}};
  return pair_check(*this, plan, gw_name, gw_public_ip, ha_gw_pub_ip, vgw_cidr_list, bgp_cidr_list, active_gw);
}

bool ControllerSSH::check_gateway_active_backup_tunnel_down_routes(const std::string& gw_name,
                                                                   const std::string& gw_public_ip,
                                                                   const std::string& ha_gw_pub_ip,
                                                                   const TunnelDownArgs& a) {
  return check_gateway_active_backup_tunnel_down_routes(gw_name, gw_public_ip, ha_gw_pub_ip, a.vgw_cidr_list,
                                                        a.bgp_cidr_list, a.active_gw);
}

// Asks one gateway only and needs no partner address, so it can be used while the partner does not
// answer.
bool ControllerSSH::check_gateway_active_backup_gateway_down_routes(const std::string& gw_name,
                                                                    const std::string& gw_public_ip,
                                                                    const CidrList& bgp_cidr_list) {
  if (!gateway_ok(logger, gw_name, gw_public_ip)) return false;
  logger.info("on primary gw, only 100");
  OutputLines output = send_ssh_gateway_command(gw_name, gw_public_ip, "ip route");
  return check_gateway_active_backup_routes_metric(output, {"100"}, bgp_cidr_list);
}

// --- active-backup default routes ------------------------------------------------------------

namespace {

// Holds the gateway and its "-hagw" partner each to its own list of metrics for the default route.
// The primary is asked first, and the partner is contacted only when the primary passed.
bool default_metrics_check(ControllerSSH& self, const char* opening, const std::vector<const char*>& primary_metrics,
                           const std::vector<const char*>& partner_metrics, const std::string& gw_name,
                           const std::string& gw_public_ip, const std::string& ha_gw_pub_ip) {
  Logger& logger = self.logger;
  const std::string ha_name = gw_name + "-hagw";
  if (!gateway_ok(logger, gw_name, gw_public_ip) || !gateway_ok(logger, ha_name, ha_gw_pub_ip)) return false;
  logger.info(opening);
  for (int i = 0; i < 2; ++i) {
    OutputLines output = i == 0 ? self.send_ssh_gateway_command(gw_name, gw_public_ip, "ip route")
                                : self.send_ssh_gateway_command(ha_name, ha_gw_pub_ip, "ip route");
    const std::string listing = join(output);  // the null result reads as an empty listing
    bool all = true;
    for (const char* m : i == 0 ? primary_metrics : partner_metrics) {
      // Each metric is a separate search, so the routes may stand in any order, unlike in the
      // multi-line templates.
      auto ok = found(logger, fill(kDefaultMetric, "default") + m, listing);
      if (!ok) return false;
      // The remaining metrics are still searched after a miss, and one error is logged for the
      // gateway as a whole.
      all = all && *ok;
    }
    if (!all) {
      logger.error("default didn't match in main gw");
      return false;
    }
    logger.info("link route for default is correct");
  }
  return true;
}

}  // namespace

// Both gateways must show the same three default routes, at metrics 40, 50 and 80.
bool ControllerSSH::check_gateway_active_backup_default_routes(const std::string& gw_name,
                                                               const std::string& gw_public_ip,
                                                               const std::string& ha_gw_pub_ip) {
  return default_metrics_check(*this, "verify 0.0.0.0/0 has 40/50/80 on both gws", {"40", "50", "80"},
                               {"40", "50", "80"}, gw_name, gw_public_ip, ha_gw_pub_ip);
}

// The lists differ by gateway: metrics 40 and 80 on the primary, 80 and 90 on the partner, so
// swapping the two addresses makes the check fail.
bool ControllerSSH::check_gateway_active_backup_ext_default_routes(const std::string& gw_name,
                                                                   const std::string& gw_public_ip,
                                                                   const std::string& ha_gw_pub_ip) {
  return default_metrics_check(*this, "verify 0.0.0.0/0 changed to 40/80 on primary, and 80/90 on hagw", {"40", "80"},
                               {"80", "90"}, gw_name, gw_public_ip, ha_gw_pub_ip);
}

bool ControllerSSH::check_gateway_active_backup_default_routes_from_peer(const std::string& gw_name,
                                                                         const std::string& gw_public_ip,
                                                                         const std::string& ha_gw_pub_ip) {
  return default_metrics_check(*this, "verify default route on both gateway point to peer, with metric 100 *2/200",
                               {"40", "80"}, {"40", "80"}, gw_name, gw_public_ip, ha_gw_pub_ip);
}

// --- transit peering -------------------------------------------------------------------------

bool ControllerSSH::check_transit_gateway_transit_peering_routes(const std::string& gw_name,
                                                                 const std::string& gw_public_ip,
                                                                 const CidrList& cidr_list, bool braidnet,
                                                                 bool fastweave) {
  if (!gateway_ok(logger, gw_name, gw_public_ip)) return false;
  logger.info("transit gw should program cidrs: " + text::list(cidr_list));
  OutputLines output = send_ssh_gateway_command(gw_name, gw_public_ip, "ip route");
  const std::string listing = join(output);  // the null result reads as an empty listing
  for (const auto& cidr : cidr_list) {
    // With braidnet set, the route must have 20 next hops, or 2 without fastweave, and a metric
    // 200 route after them. Without it, fastweave plays no part and two scope link routes are
    // expected.
    std::string pattern = braidnet ? fill(kPeeringMultipath, cidr, fastweave ? 20 : 2) : fill(kPeeringScopeLink, cidr);
    if (!require_found(logger, pattern, listing, "at least one of route for " + cidr + " is lost")) return false;
  }
  return true;
}

bool ControllerSSH::check_transit_gateway_transit_peering_routes(const std::string& gw_name,
                                                                 const std::string& gw_public_ip,
                                                                 const CidrList& cidr_list,
                                                                 const TransitPeeringArgs& a) {
  return check_transit_gateway_transit_peering_routes(gw_name, gw_public_ip, cidr_list, a.braidnet, a.fastweave);
}

// --- policy rules and connection route tables ------------------------------------------------

bool ControllerSSH::check_transit_gateway_ip_rule_list_default(const std::string& gw_name,
                                                               const std::string& gw_public_ip) {
  if (!gateway_ok(logger, gw_name, gw_public_ip)) return false;
  logger.info("checking transit gateway has the default ip rule list");
  OutputLines output = send_ssh_gateway_command(gw_name, gw_public_ip, "ip rule list");
  logger.debug("output: " + text::output_lines(output));
  if (!output) return false;
  // A plain text search suffices because the expected block has no variable part. Rules listed
  // after the block do not disturb it.
  if (join(*output).find(kDefaultRuleBlock) != std::string::npos) return true;
  logger.error("transit gateway ip rule list is not default");
  return false;
}

// Passes only when the number of rules leading to the connection's table equals neighbor_amount
// exactly; too many fail just like too few.
bool ControllerSSH::check_transit_gateway_ip_rule_list_edge_segmentation(const std::string& gw_name,
                                                                         const std::string& gw_public_ip,
                                                                         const std::string& tpx_conn_name,
                                                                         long long neighbor_amount) {
  if (!gateway_ok(logger, gw_name, gw_public_ip) || !hop::check_name(logger, "connection name", tpx_conn_name)) {
    return false;
  }
  logger.info("checking ip rule list for 2 additional rules related to edge segmentation");
  OutputLines output = send_ssh_gateway_command(gw_name, gw_public_ip, "ip rule list");
  if (!output) return false;
  auto matches = findall(logger, fill(kEdgeRule, tpx_conn_name), join(*output));
  if (!matches) return false;
  logger.debug("matches: " + text::list(*matches));
  // No rules at all get their own message. This test comes before the count, so a neighbor_amount
  // of 0 cannot pass.
  if (matches->empty()) {
    logger.error("transit gateway ip rule list missing additional edge segmentation rules");
    return false;
  }
  // The size is cast to the signed type of neighbor_amount, so a negative amount is simply unequal
  // and is not converted to a huge unsigned number.
  if (static_cast<long long>(matches->size()) != neighbor_amount) {
    logger.error("transit gateway ip rule list has an incorrect amount edge segmentation rules");
    return false;
  }
  return true;
}

// The connection's table is in its default state when it holds the blackhole default and no route
// through eth1. The connection name is checked because it becomes part of the remote command.
bool ControllerSSH::check_transit_gateway_route_tables_default(const std::string& gw_name,
                                                               const std::string& gw_public_ip,
                                                               const std::string& tpx_conn_name) {
  if (!gateway_ok(logger, gw_name, gw_public_ip) || !hop::check_name(logger, "connection name", tpx_conn_name)) {
    return false;
  }
  logger.info("checking transit gateway route tables");
  OutputLines output = send_ssh_gateway_command(gw_name, gw_public_ip, "ip route show table " + tpx_conn_name + "_rtb");
  if (!output) return false;
  const std::string listing = join(*output);
  auto has_default = found(logger, "blackhole default", listing);
  auto has_extra = found(logger, kTableEth1Route, listing);
  // Both searches must have run before either is judged: a failed one would otherwise leave one
  // half of the condition unproved.
  if (!has_default || !has_extra) return false;
  if (!*has_default) {
    logger.error("transit gateway route table missing default entry");
    return false;
  }
  if (*has_extra) {
    logger.error("transit gateway route table has additional entry besides default entry");
    return false;
  }
  return true;
}

// The counterpart of the default check: after CIDRs were added, each needs a route through eth1 in
// the connection's table. The blackhole entry is not looked at.
bool ControllerSSH::check_transit_gateway_route_tables_added_entries(const std::string& gw_name,
                                                                     const std::string& gw_public_ip,
                                                                     const std::string& tpx_conn_name,
                                                                     const CidrList& cidr_list) {
  if (!gateway_ok(logger, gw_name, gw_public_ip) || !hop::check_name(logger, "connection name", tpx_conn_name)) {
    return false;
  }
  logger.info("checking transit gateway route tables for added cidr entries");
  OutputLines output = send_ssh_gateway_command(gw_name, gw_public_ip, "ip route show table " + tpx_conn_name + "_rtb");
  const std::string listing = join(output);
  for (const auto& cidr : cidr_list) {
    if (!output ||
        !require_found(logger, fill(kViaEth1, cidr), listing,
                       "transit gateway route table missing cidr " + cidr + " entry")) {
      return false;
    }
  }
  return true;
}

// --- inventory and logs ----------------------------------------------------------------------

namespace {

// Turns a session without a client into an exception, so the file transfers below do not follow a
// null pointer. The reference is borrowed from the session and must not outlive its client.
platform::ssh::SSHClient& client_of(SSHCmd& session) {
  if (!session.ssh_client) throw platform::ssh::SSHException("SSH session not active");
  return *session.ssh_client;
}

}  // namespace

// Takes the names from the inventory file names on the controller; the files are not opened. A
// missing session or a failed listing comes out as an exception, not as an empty vector.
std::vector<std::string> ControllerSSH::get_all_gateways() {
  auto sftp = client_of(controller).open_sftp();
  const std::string suffix = kInventorySuffix;
  std::vector<std::string> gateways;
  for (const auto& name : sftp.listdir(kInventoryFolder)) {
    // The length test has to come first: for a name shorter than the suffix the unsigned
    // subtraction would wrap round. A file named "gw1" plus the 20-character suffix has length 23,
    // so the first 3 characters are kept.
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      gateways.push_back(name.substr(0, name.size() - suffix.size()));
    }
  }
  sftp.close();
  logger.info("controller has gateways: " + text::list(gateways));
  return gateways;
}

// Copies one gateway's logs into its own folder on the controller. An unusable name or address
// ends it early after a log line, without an exception, so the caller's loop goes on with the next
// gateway.
void ControllerSSH::collect_gateway_logs(const std::string& gw_name) {
  if (!hop::check_name(logger, "gateway name", gw_name)) return;
  OutputLines listing = controller_command(std::string("ls ") + kGatewayLogs);
  logger.info(std::string("output of ls ") + kGatewayLogs + ": " + text::output_lines(listing));
  // An existing but empty folder also lands here; mkdir -p leaves it as it is.
  if (!listing || listing->empty()) controller_command(std::string("mkdir -p ") + kGatewayLogs);
  const std::string folder = std::string(kGatewayLogs) + "/" + gw_name + "/";
  // Deleting and recreating the folder keeps files of an earlier run out of this one. The name
  // check above must come before this, since the name is part of the path given to rm -rf.
  controller_command("rm -rf " + folder);
  controller_command("mkdir " + folder);

  const std::string inventory = std::string(kInventoryFolder) + "/" + gw_name + kInventorySuffix;
  std::optional<std::string> address;
  {
    auto sftp = client_of(controller).open_sftp();
    auto file = sftp.open(inventory);
    for (const auto& line : file.readlines()) {
      if (line.find("public_ip") == std::string::npos) continue;
      auto m = rx::search(kInventoryAddress, line);
      // The loop goes on after a match, so the last matching line decides. This calls the regex
      // library directly: an error would be thrown, not logged as in search.
      if (m) address = *m->group(1);
    }
    file.close();
    sftp.close();
  }
  // The address goes into a root command: without a good one, this gateway's copies are skipped.
  if (!address) {
    logger.error("no public_ip address in " + inventory + ", logs of " + gw_name + " not copied");
    return;
  }
  if (!hop::check_ipv4(logger, "gateway address", *address)) return;

  // Common start of both copy commands; the remote path follows the address directly. The copies
  // run on the controller, so the files land there and are fetched later as part of the archive.
  const std::string copy = "sudo scp -i /var/nubera/" + gw_name + ".pem ubuntu@" + *address;
  controller_command(copy + "://var/log/nubera/*log* " + folder);
  controller_command(copy + "://var/log/syslog* " + folder);
}

// Rebuilds the controller folder from nothing, so it holds only the current files. mkdir -p also
// creates the logs folder above it when this is called by itself.
void ControllerSSH::collect_controller_logs() {
  logger.info("create directory controller");
  controller_command("rm -rf /home/ubuntu/logs/controller");
  controller_command("mkdir -p /home/ubuntu/logs/controller");
  controller_command("cp /var/log/nubera/*log* /home/ubuntu/logs/controller");
  controller_command("cp /var/log/syslog* /home/ubuntu/logs/controller");
}

// Clears the logs folder, collects from the controller and the gateways, packs each group into an
// archive and fetches both. The order matters: the clearing would delete collected files if it
// came later, and the archives hold only what was collected before them.
void ControllerSSH::download_vantorel_logs(const std::string& local_dir, const std::string& name_suffix,
                                           const std::optional<std::vector<std::string>>& gws) {
  controller_command(std::string("rm -rf ") + kLogs);
  controller_command(std::string("mkdir ") + kLogs);
  logger.info("collect controller logs");
  collect_controller_logs();
  // Without a list, the gateways come from the inventory. A list that is given but empty is taken
  // at its word: no gateway is visited.
  std::vector<std::string> names = gws ? *gws : get_all_gateways();
  for (const auto& name : names) {
    logger.info("collect logs for gateway " + name);
    collect_gateway_logs(name);
  }
  logger.info("tar log files");
  // local_dir is put in front as it is, so it has to end with a separator: "out/" and "r1" give
  // "out/controller_r1.tar.zip".
  const std::string controller_path = local_dir + "controller_" + name_suffix + ".tar.zip";
  const std::string gateways_path = local_dir + "gateways_" + name_suffix + ".tar.zip";
  logger.info("*** controller log local path: " + controller_path);
  logger.info("*** gateways log local path: " + gateways_path);
  // The cd lets tar store paths that start with "controller" instead of the full path on the
  // controller.
  controller_command("cd /home/ubuntu/logs;tar zcvf controller.tar.gz controller");
  controller_command("cd /home/ubuntu/logs;tar zcvf gateways.tar.gz gateways");
  logger.info("download file from remote to local");
  // Opened only now because collect_gateway_logs and get_all_gateways open and close their own
  // SFTP sessions.
  auto sftp = client_of(controller).open_sftp();
  sftp.get("/home/ubuntu/logs/gateways.tar.gz", gateways_path);
  sftp.get("/home/ubuntu/logs/controller.tar.gz", controller_path);
  sftp.close();
  logger.info("Successfully Download the file!");
}

// Fetches one file over the controller session. Without a client this throws before anything is
// transferred, and the success line is logged only when the transfer did not throw.
void ControllerSSH::download_file(const std::string& remote_file, const std::string& local_dir) {
  logger.info("download file from remote to local");
  auto sftp = client_of(controller).open_sftp();
  sftp.get(remote_file, local_dir);
  sftp.close();
  logger.info("Successfully Download the file!");
}

}  // namespace vantorel_trialkit::test_utils
