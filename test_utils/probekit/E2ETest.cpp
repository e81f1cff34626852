/*
 * Runs live traffic tests in which sources ping and the outcomes or packet captures are judged
 * into a bool. The two handle matrices turn their lists into pairs for one shared runner, which
 * pings in pair order, keeps outcomes in a map and prints its table from that. Checks on a target
 * fill a Capture for capture(), whose order is fixed: warm-up ping, background tcpdump, traffic
 * ping, wait, read; the text then goes to a pattern or set check. The gateway check has its own
 * sequence, because SSH access must be on before the hop and off again afterwards.
 */
#include "test_utils/probekit/E2ETest.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "platform/regex/regex.hpp"
#include "platform/ssh/ssh.hpp"
#include "platform/text/text.hpp"
#include "platform/util/hooks.hpp"
#include "test_utils/probekit/e2e_checks.hpp"
#include "test_utils/probekit/e2e_util.hpp"
#include "test_utils/probekit/gateway_hop.hpp"

namespace vantorel_trialkit::test_utils {

namespace text = platform::text;
namespace rx = platform::regex;
using e2e::or_none;
using e2e::table_line;

namespace {

using Pair = std::pair<const TestEC2Handle*, const TestEC2Handle*>;

const std::string kSuccessSource = e2e::kSuccessSource;
const std::string kPingFailed = "can not ping target ec2";
// Four of the five target checks write this file, so two of them must not run at once against the
// same target. The name is relative: starting the capture and reading it back both rely on the
// same working directory.
const std::string kSnatFile = "snat_single_ip1";
const std::string kFirewallFile = "tcpdump_output_file";
// Longest real-time wait for tcpdump to finish writing its capture file.
constexpr double kCaptureWaitSeconds = 3.0;
// Bounds the polling at about 60 looks (3.0 / 0.05), fewer in practice because each look is also a
// remote command.
constexpr double kCapturePollSeconds = 0.05;

void check_handles(const HandleList& list, const char* what) {
  for (const auto* h : list) {
    if (!h) throw std::invalid_argument(std::string(what) + ": a handle list holds a null handle");
  }
}

std::string describe(const TestEC2Handle& h) {
  return or_none(h.descr) + "(" + or_none(h.public_ip) + ", " + h.private_ip + ")";
}

// Row label: the description when asked for and present, else the private address.
std::string row_label(const TestEC2Handle& h, bool by_descr) {
  if (by_descr && h.descr && !h.descr->empty()) return *h.descr;
  return h.private_ip;
}

platform::ssh::SSHClient& client_of(TestEC2& target) {
  if (!target.ssh.ssh_client) throw platform::ssh::SSHException("SSH session not active");
  return *target.ssh.ssh_client;
}

// Runs one command directly on the client and reads its whole standard output.
std::string read_output(platform::ssh::SSHClient& client, const std::string& command) {
  auto [in, out, err] = client.exec_command(command);
  return out.read();
}

// tcpdump writes its packet lines when it exits, just before its "packets captured" summary: wait
// (in real time, whatever sleep hook is installed) until the summary is in the file.
void wait_for_capture(platform::ssh::SSHClient& client, const std::string& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kCaptureWaitSeconds);
  while (true) {
    // With -s a file that does not exist yet counts as not finished instead of printing an error.
    if (read_output(client, "grep -s 'packets captured' " + file + "\n").find("packets captured") !=
        std::string::npos) {
      return;
    }
    // Tested after the look, so the file is checked at least once even with a zero limit. Running
    // out of time is no error: tcpdump may still be waiting for its second packet, and the caller
    // then judges whatever text is there.
    if (std::chrono::steady_clock::now() >= deadline) return;
    platform::hooks::real_sleep(kCapturePollSeconds);
  }
}

}  // namespace

bool ExpectedSources::holds(const std::string& source) const {
  if (const auto* one = std::get_if<std::string>(&v_)) return one->find(source) != std::string::npos;
  const auto& list = std::get<std::vector<std::string>>(v_);
  return std::find(list.begin(), list.end(), source) != list.end();
}

std::string ExpectedSources::str() const {
  if (const auto* one = std::get_if<std::string>(&v_)) return *one;
  return text::list(std::get<std::vector<std::string>>(v_));
}

E2ETest::E2ETest() : logger(platform::logging::getLogger(e2e::kLoggerName)) {}

// ---- ping matrices ----------------------------------------------------------------------------

namespace {

// The handle-to-handle matrices (source by destination, and full mesh) share everything but their
// pairs, the interval of their pings and their column widths.
struct HandleMatrix {
  // Both lists are held by reference, so a matrix must not outlive the caller's lists. Rows and
  // columns shape the table only; what is pinged comes from pairs.
  const HandleList& rows;
  const HandleList& cols;
  std::vector<std::pair<TestEC2Handle*, TestEC2Handle*>> pairs;
  std::optional<Number> interval;
  std::size_t width;
};

bool run_handle_matrix(platform::logging::Logger& logger, const HandleMatrix& m, const std::string& report_method) {
  // Keyed by object address, so two handles with equal private addresses keep separate cells,
  // while a repeated pair overwrites its earlier outcome.
  std::map<Pair, std::string> results;
  std::string overall_result = "PASS";
  for (auto [src, dst] : m.pairs) {
    logger.info("src ec2: " + describe(*src));
    logger.info("dst ec2: " + describe(*dst));
    TestEC2Handle::PingArgs args{.size = 512, .count = 5, .retry = 2, .loss_rate = 41};
    if (m.interval) args.interval = *m.interval;
    if (!src->ping(dst->private_ip, args)) {
      logger.error("ping from " + src->private_ip + " to " + dst->private_ip + " failed");
      results[{src, dst}] = "fail";
      // Sticky: no later pass resets it. When a destination is listed twice and first fails, then
      // passes, the cells read pass but the test fails.
      overall_result = "FAIL";
    } else {
      logger.info("ping from " + src->private_ip + " to " + dst->private_ip + " passed");
      results[{src, dst}] = "pass";
    }
  }

  logger.info("E2E Ping Test Done!! Print final report:\n");
  const bool by_descr = report_method == "descr";
  const std::size_t n = m.cols.size();
  if (by_descr) {
    std::vector<std::string> cells{""};
    for (const auto* d : m.cols) cells.push_back(or_none(d->descr));
    logger.info(table_line(cells, m.width, m.width));
  }
  std::vector<std::string> addrs{""};
  for (const auto* d : m.cols) addrs.push_back(d->private_ip);
  logger.info(table_line(addrs, m.width, m.width));
  // Each of the n + 1 columns takes its width plus one separator: 16 * 4 = 64 for three
  // destinations at width 15, 21 * 4 = 84 for three handles in the full mesh.
  logger.info(std::string((m.width + 1) * (n + 1), '='));
  for (const auto* s : m.rows) {
    std::vector<std::string> cells{row_label(*s, by_descr)};
    for (const auto* d : m.cols) {
      // Compares objects, not addresses. In the source-by-destination matrix such a self ping was
      // sent and counts in the verdict, though its cell hides the outcome.
      if (s == d) {
        cells.push_back("NA");
      } else {
        auto it = results.find({s, d});
        cells.push_back(it == results.end() ? text::none() : it->second);
      }
    }
    logger.info(table_line(cells, m.width, m.width));
  }
  logger.info("");
  logger.info("E2E Ping Test Done. Test results: " + overall_result);
  return overall_result == "PASS";
}

}  // namespace

bool E2ETest::test_e2e_ping(const HandleList& src_vpc, const HandleList& dst_vpc, const std::string& report_method) {
  check_handles(src_vpc, "test_e2e_ping");
  check_handles(dst_vpc, "test_e2e_ping");
  HandleMatrix m{src_vpc, dst_vpc, {}, std::nullopt, 15};
  for (auto* s : src_vpc) {
    // Destinations vary fastest, which sets the order of the log. A handle in both lists is paired
    // with itself too.
    for (auto* d : dst_vpc) m.pairs.emplace_back(s, d);
  }
  return run_handle_matrix(logger, m, report_method);
}

bool E2ETest::full_mesh_e2e_ping(const HandleList& test_ec2_list, const std::string& report_method) {
  check_handles(test_ec2_list, "full_mesh_e2e_ping");
  HandleMatrix m{test_ec2_list, test_ec2_list, {}, Number(0.1), 20};
  for (std::size_t i = 0; i < test_ec2_list.size(); ++i) {
    for (std::size_t j = 0; j < test_ec2_list.size(); ++j) {
      // Compares positions, not handles: {&a, &a} gives the pairs (0, 1) and (1, 0), two self
      // pings whose cells read NA.
      if (i != j) m.pairs.emplace_back(test_ec2_list[i], test_ec2_list[j]);
    }
  }
  return run_handle_matrix(logger, m, report_method);
}

bool E2ETest::test_ec2_ping_ip_list(const HandleList& src_vpc, const std::vector<std::string>& dst_ip_list,
                                    bool ping_block_expected, const std::string& report_method) {
  check_handles(src_vpc, "test_ec2_ping_ip_list");
  std::map<std::pair<const TestEC2Handle*, std::string>, std::string> results;
  for (auto* src : src_vpc) {
    for (const auto& ip : dst_ip_list) {
      logger.info("src ec2: " + describe(*src));
      logger.info("dst ip: " + ip);
      // A blocked destination uses up its tries, so 2 instead of 5 shortens a run that expects
      // failures; when replies are expected, 5 gives a slow path more chances.
      if (!src->ping(ip, {.size = 512, .count = 5, .retry = ping_block_expected ? 2 : 5, .loss_rate = 41})) {
        logger.error("ping from " + src->private_ip + " to " + ip + " failed");
        results[{src, ip}] = "fail";
      } else {
        logger.info("ping from " + src->private_ip + " to " + ip + " passed");
        results[{src, ip}] = "pass";
      }
    }
  }

  logger.info("EC2 Ping Test Done!! Print final report:\n");
  const bool by_descr = report_method == "descr";
  const std::size_t n = dst_ip_list.size();
  constexpr std::size_t kFirst = 20, kCol = 15;
  if (by_descr) {
    std::vector<std::string> cells{""};
    cells.insert(cells.end(), dst_ip_list.begin(), dst_ip_list.end());
    logger.info(table_line(cells, kFirst, kCol));
  }
  const std::string rule((kCol + 1) * (n + 1), '=');
  logger.info(rule);
  for (const auto* s : src_vpc) {
    std::vector<std::string> cells{row_label(*s, by_descr)};
    for (const auto& ip : dst_ip_list) cells.push_back(results.at({s, ip}));
    logger.info(table_line(cells, kFirst, kCol));
  }
  logger.info(rule);

  const std::string wanted = ping_block_expected ? "fail" : "pass";
  // Judged from the map, so a repeated address counts with its last outcome only, unlike the
  // handle matrices. An empty map satisfies all_of: with nothing to ping the result is PASS under
  // either expectation.
  bool verdict = std::all_of(results.begin(), results.end(), [&](const auto& r) { return r.second == wanted; });
  logger.info(ping_block_expected ? "EC2 Ping Test Done. Traffic expected to be all blocked"
                                  : "EC2 Ping Test Done. Traffic expected to all pass");
  logger.info(std::string("Overall Result: ** ") + (verdict ? "PASS" : "FAIL") + "\n");
  return verdict;
}

bool E2ETest::test_ec2_ping_ip_list(const HandleList& src_vpc, const std::vector<std::string>& dst_ip_list,
                                    const IpListArgs& args) {
  return test_ec2_ping_ip_list(src_vpc, dst_ip_list, args.ping_block_expected, args.report_method);
}

// ---- capture checks on a target instance ----------------------------------------------------------

struct E2ETest::Capture {
  std::string ping_target;
  long long warmup_retry;
  // Must redirect into the file named by the next field; capture() waits on that file and reads
  // it.
  std::string capture_command;
  std::string file;
  std::string expectation;  // the line logged after the traffic ping
};

// Warm-up ping, background capture, traffic ping, read-back: the capture text, or std::nullopt
// when a ping failed.
std::optional<std::string> E2ETest::capture(TestEC2Handle& private_ec2, TestEC2& target_ec2, const Capture& c) {
  // Runs before tcpdump starts, so its packets cannot use up the two that the capture takes.
  if (!private_ec2.ping(c.ping_target, {.count = 5, .retry = c.warmup_retry, .loss_rate = 0})) {
    logger.error(kPingFailed);
    return std::nullopt;
  }
  logger.info("setup tcpdump on target ec2");
  target_ec2.ssh.send_command(c.capture_command);
  // One try of two packets: the first request and its reply can already be enough to reach -c 2.
  if (!private_ec2.ping(c.ping_target, {.count = 2, .retry = 1, .loss_rate = 0})) {
    logger.error(kPingFailed);
    return std::nullopt;
  }
  // Logged ahead of the client lookup, so the log names the expected address even when that lookup
  // throws.
  logger.info(c.expectation);
  auto& client = client_of(target_ec2);
  wait_for_capture(client, c.file);
  std::string captured = e2e::capture_text(read_output(client, "cat " + c.file + "\n"));
  logger.info("tcpdump output:\n" + captured);
  return captured;
}

namespace {

std::string capture_command(const std::string& interface, const std::string& file) {
  // -n keeps addresses numeric, which the checks match on; -c 2 makes tcpdump exit and write its
  // summary; &> sends that summary, which goes to standard error, into the same file.
  return "sudo tcpdump -c 2 -ni " + interface + " icmp &> " + file + " &";
}

std::string source_expectation(const std::string& expect_source_ip) {
  return "verify from target that ping packet source ip should be: " + expect_source_ip;
}

std::string set_expectation(const ExpectedSources& expect_source_ip) {
  return "verify from target that ping packet source ip should be or be one of: " + expect_source_ip.str();
}

}  // namespace

bool E2ETest::verify_internet_traffic_source_ip(TestEC2Handle& private_ec2, TestEC2& target_ec2,
                                                const std::string& expect_source_ip) {
  auto captured = capture(private_ec2, target_ec2,
                          {target_ec2.public_ip.value_or(""), 3, capture_command("eth0", kSnatFile), kSnatFile,
                           source_expectation(expect_source_ip)});
  if (!captured) return false;
  return e2e::single_check(logger, *captured, "IP " + expect_source_ip + " > " + target_ec2.private_ip + ": ICMP echo request",
                      kSuccessSource, "source ip is not " + expect_source_ip + "!");
}

bool E2ETest::verify_internet_firewall_traffic_source_ip(TestEC2Handle& private_ec2, TestEC2& target_ec2,
                                                         const ExpectedSources& expect_source_ip,
                                                         SourceCounts* src_ip_count) {
  auto captured = capture(private_ec2, target_ec2,
                          {target_ec2.public_ip.value_or(""), 4, capture_command("eth0", kFirewallFile),
                           kFirewallFile, set_expectation(expect_source_ip)});
  if (!captured) return false;
  return e2e::set_check(logger, *captured, target_ec2.private_ip, expect_source_ip, src_ip_count, true);
}

bool E2ETest::verify_traffic_destination_ip(TestEC2Handle& private_ec2, TestEC2& target_ec2,
                                            const std::string& target_ip, const std::string& expect_destination_ip) {
  // Pings target_ip but captures on target_ec2, so the two may differ when a gateway rewrites the
  // destination.
  auto captured =
      capture(private_ec2, target_ec2,
              {target_ip, 5, capture_command("eth0", kSnatFile), kSnatFile,
               "verify from target that ping packet destination ip should be: " + expect_destination_ip});
  if (!captured) return false;
  // Here the source side is fixed to the sender's private address, so a packet whose source was
  // translated on the way fails too.
  return e2e::single_check(logger, *captured,
                      "IP " + private_ec2.private_ip + " > " + expect_destination_ip + ": ICMP echo request",
                      "private vm's internet packet sent with expect destination ip",
                      "destination ip is not " + expect_destination_ip + "!");
}

bool E2ETest::verify_traffic_source_ip(TestEC2Handle& private_ec2, TestEC2& target_ec2, const std::string& target_ip,
                                       const std::string& expect_source_ip, const std::string& interface) {
  auto captured = capture(private_ec2, target_ec2,
                          {target_ip, 5, capture_command(interface, kSnatFile), kSnatFile,
                           source_expectation(expect_source_ip)});
  if (!captured) return false;
  return e2e::single_check(logger, *captured, "IP " + expect_source_ip + " > " + target_ec2.private_ip + ": ICMP echo request",
                      kSuccessSource, "source ip is not " + expect_source_ip + "!");
}

bool E2ETest::verify_internet_traffic_source_ip_with_count(TestEC2Handle& private_ec2, TestEC2& target_ec2,
                                                           const ExpectedSources& expect_source_ip,
                                                           SourceCounts* src_ip_count) {
  auto captured = capture(private_ec2, target_ec2,
                          {target_ec2.public_ip.value_or(""), 4, capture_command("eth0", kSnatFile), kSnatFile,
                           set_expectation(expect_source_ip)});
  if (!captured) return false;
  return e2e::set_check(logger, *captured, target_ec2.private_ip, expect_source_ip, src_ip_count, false);
}

// ---- capture on a gateway ---------------------------------------------------------------------

bool E2ETest::verify_traffic_source_ip_from_kvt_gw(TestEC2Handle& private_ec2, TestEC2& contr_ec2,
                                                   const std::string& gw_name, const std::string& gw_public_ip,
                                                   const std::string& test_ip, const std::string& expect_source_ip,
                                                   const std::string& eth_number, const std::string& cloud_type) {
  // The name, the address and the interface go into root commands on the controller and the
  // gateway: refuse bad ones before anything is sent.
  if (!gateway_hop::check_name(logger, "interface name", eth_number)) return false;
  // Exact comparison: Azure with a capital falls to .pem like any other value.
  const std::string key_file = gw_name + (cloud_type == "azure" ? ".key" : ".pem");
  // The inner quotes carry the redirection and the & through the controller's shell, so that
  // tcpdump's file ends up on the gateway.
  const std::string capture_cmd = "\"sudo tcpdump -c 3 -ni " + eth_number + " icmp &> snat_single_ip1 &\"";
  auto start_hop = gateway_hop::hop_command(logger, gw_name, key_file, gw_public_ip, capture_cmd);
  if (!start_hop) return false;
  // Built before anything is sent, like the start hop, so a refused name or address returns while
  // access is still untouched.
  auto read_hop = gateway_hop::hop_command(logger, gw_name, key_file, gw_public_ip, "cat snat_single_ip1\n");
  if (!read_hop) return false;

  logger.info("setup tcpdump on target ec2");
  SSHCmd& controller = contr_ec2.ssh;
  const std::string disable = "sudo /etc/nubera/nubera_cli gateway_ssh_access --disable " + gw_name;
  bool found = false;
  try {
    // Inside the try, so that disable is sent even when this call throws after the controller has
    // acted on it.
    controller.send_command("sudo /etc/nubera/nubera_cli gateway_ssh_access --enable " + gw_name);
    controller.send_command(*start_hop);
    if (!private_ec2.ping(test_ip, {.count = 15, .retry = 2, .loss_rate = 0})) {
      logger.error(kPingFailed);
    } else {
      logger.info("verify from target that ping packet source ip should be: " + expect_source_ip);
      auto& client = client_of(contr_ec2);
      auto [in, out, err] = client.exec_command(*read_hop);
      // A fixed pause through the sleep hook, which tests replace, unlike the real-time polling in
      // wait_for_capture.
      platform::hooks::sleep(3);
      std::string captured = e2e::capture_text(out.read());
      logger.info("tcpdump output:\n" + captured);
      // Kept rather than returned, so that access is switched off before the method leaves.
      found = e2e::gateway_check(logger, captured, expect_source_ip, test_ip);
    }
  } catch (...) {
    // Access goes off on every path; a failing switch-off never hides the first error.
    try {
      controller.send_command(disable);
    } catch (...) {
    }
    throw;
  }
  // Outside the try: on this path an exception from the switch-off reaches the caller, and no
  // success line is logged.
  controller.send_command(disable);
  // gateway_check writes no success line of its own, so it is logged here.
  if (found) logger.info(kSuccessSource);
  return found;
}

bool E2ETest::verify_traffic_source_ip_from_kvt_gw(TestEC2Handle& private_ec2, TestEC2& contr_ec2,
                                                   const std::string& gw_name, const std::string& gw_public_ip,
                                                   const std::string& test_ip, const std::string& expect_source_ip,
                                                   const GatewayCaptureArgs& args) {
  return verify_traffic_source_ip_from_kvt_gw(private_ec2, contr_ec2, gw_name, gw_public_ip, test_ip,
                                              expect_source_ip, args.eth_number, args.cloud_type);
}

}  // namespace vantorel_trialkit::test_utils
