// Test-instance handles and E2ETest without any host: text forms and construction lines, the
// arguments the handles and checks pass on, the report tables and verdicts of the ping matrices
// (through substitute handles whose pings are scripted), and the decisions over capture texts.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "platform/util/recording_sleep.hpp"
#include "test_utils/probekit.hpp"
#include "test_utils/probekit/e2e_checks.hpp"
#include "test_utils/probekit/e2e_util.hpp"
#include "test_utils/probekit/log_capture.hpp"

namespace tu = vantorel_trialkit::test_utils;
using tu::E2ETest;
using tu::ExpectedSources;
using tu::HandleList;
using tu::Number;
using tu::PrivateTestEC2;
using tu::SourceCounts;
using tu::TestEC2;
using tu::TestEC2Handle;
using tu::testing::LogCapture;
namespace logging = platform::logging;

namespace {

// A handle whose pings answer as scripted: its first pings in turn by `first_answers`, then by
// target address, else `otherwise`.
class Scripted : public TestEC2Handle {
 public:
  // One entry per ping(), not per try: the retry count arrives inside args and is not looped over
  // here.
  struct Call {
    std::string target;
    PingArgs args;
  };

  Scripted(std::string private_ip, std::optional<std::string> descr,
           std::optional<std::string> public_ip = std::nullopt)
      : TestEC2Handle(std::move(public_ip), std::move(private_ip), "ubuntu", std::move(descr)) {}

  std::string send_command(const std::string&) override { return "[]"; }
  std::string str() const override { return "Scripted(" + private_ip + ")"; }

  // Consumed by position in calls, so clearing calls makes these answers start again from the
  // first.
  std::vector<bool> first_answers;
  // Keyed by target address; consulted once first_answers is used up.
  std::map<std::string, bool> answers;
  bool otherwise = true;
  std::vector<Call> calls;

 protected:
  // Stands in for the step that would reach a host, so ping() itself still runs. The call is
  // recorded before the answer is chosen, which makes calls.size() the number of this ping counted
  // from 1: with first_answers = {false} the first ping fails at index 0 and the second falls
  // through to the address map and then to otherwise.
  bool run_ping(const std::string& target, const PingArgs& args) override {
    calls.push_back({target, args});
    if (calls.size() <= first_answers.size()) return first_answers[calls.size() - 1];
    auto it = answers.find(target);
    return it == answers.end() ? otherwise : it->second;
  }
};

std::vector<std::string> info_lines(const LogCapture& log) { return log.messages(logging::INFO); }

// The lines from the report header on.
std::vector<std::string> report(const LogCapture& log, const std::string& first) {
  auto all = info_lines(log);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == first) return {all.begin() + static_cast<long>(i), all.end()};
  }
  // A missing header gives an empty list, which fails the comparison in the test rather than
  // crashing.
  return {};
}

}  // namespace

// ---- handles -----------------------------------------------------------------------------------

TEST(Handles, ConstructionTextFormsAndFields) {
  // Must exist before the handles, since their constructors already log.
  LogCapture log;
  TestEC2 pub("203.0.113.10", "10.0.0.5");
  // Compares addresses: the handle uses the one logger registered under this name.
  EXPECT_EQ(&pub.logger, &logging::getLogger("vantorel_trialkit.test_utils.probekit"));
  EXPECT_EQ(pub.user, "ubuntu");
  EXPECT_EQ(pub.passwd, std::nullopt);
  EXPECT_EQ(pub.kf, std::nullopt);
  EXPECT_EQ(pub.descr, std::nullopt);
  EXPECT_EQ(pub.str(), "TestEC2(203.0.113.10, 10.0.0.5, None)");
  // Neither a key file nor a password: the handle exists, its session stays unconnected.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "Created TestEC2 object: private ip=10.0.0.5, public ip=203.0.113.10",
                                "please select either kf, privatekey or passwd to do ssh connect"}));
  EXPECT_TRUE(log.has(logging::ERROR, "please select either kf, privatekey or passwd to do ssh connect"));

  log.clear();
  PrivateTestEC2 db(pub, "10.0.1.7", PrivateTestEC2::Args{.descr = "db"});
  // The private handle refers to the public one and does not copy it, so pub has to outlive db.
  EXPECT_EQ(&db.helper_ec2, &pub);
  EXPECT_EQ(db.public_ip, std::nullopt);
  EXPECT_EQ(db.str(), "PrivateTestEC2(TestEC2(203.0.113.10, 10.0.0.5, None), 10.0.1.7, db)");
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Created PrivateTestEC2 object: private ip=10.0.1.7, "
                                                      "public ec2=TestEC2(203.0.113.10, 10.0.0.5, None)"}));
  std::ostringstream os;
  // Printed through the base type, yet the text is that of the derived class.
  os << static_cast<const TestEC2Handle&>(db);
  EXPECT_EQ(os.str(), db.str());

  TestEC2 labelled("203.0.113.11", "10.0.0.6", TestEC2::Args{.user = "ec2-user", .descr = "web"});
  EXPECT_EQ(labelled.str(), "TestEC2(203.0.113.11, 10.0.0.6, web)");
  EXPECT_EQ(labelled.user, "ec2-user");
}

TEST(Handles, SecretsStayOutOfTheCreationLine) {
  LogCapture log;
  // The login fails at once (loopback, a key file that does not exist); the password shows nowhere.
  TestEC2 h("127.0.0.1", "10.0.0.5", "ubuntu", std::string("s3cret"), std::string("/nonexistent/key.pem"), "x");
  // Looks through messages of all levels, because the failed login logs an error besides the
  // creation line.
  for (const auto& m : log.messages()) EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
  EXPECT_EQ(log.messages(logging::INFO)[0], "Created TestEC2 object: private ip=10.0.0.5, public ip=127.0.0.1");
  EXPECT_EQ(log.messages(logging::ERROR).size(), 1u);
}

TEST(Handles, SendCommandOnAnUnconnectedSessionGivesNone) {
  LogCapture log;
  TestEC2 pub("203.0.113.10", "10.0.0.5");
  PrivateTestEC2 priv(pub, "10.0.1.7", "alice");
  // An unconnected session answers with the text None instead of throwing, which later tests use
  // to get past the sending of commands.
  EXPECT_EQ(pub.send_command("uptime"), "None");
  log.clear();
  EXPECT_EQ(priv.send_command("uptime"), "None");
  // The hop logs in as "ubuntu", whatever the handle's user.
  auto sent = log.starting("send the command ");
  ASSERT_EQ(sent.size(), 1u);
  // The leading space pins the whole user name, and alice, given to the constructor, must not
  // appear in its place.
  EXPECT_NE(sent[0].find(" ubuntu@10.0.1.7 uptime 2>&1"), std::string::npos) << sent[0];
}

TEST(Handles, PrivatePingLoopsThroughTheHopAsItsUser) {
  LogCapture log;
  TestEC2 pub("203.0.113.10", "10.0.0.5");
  PrivateTestEC2 priv(pub, "10.0.1.7", "alice");
  log.clear();
  // The hop goes through pub, which has no connection, so each of the three tries fails and ping
  // returns false without throwing.
  EXPECT_FALSE(priv.ping("10.0.2.30", {.size = 512, .count = 5, .retry = 3, .loss_rate = 41}));
  EXPECT_EQ(log.messages(logging::DEBUG),
            (std::vector<std::string>{
                "ping target 10.0.2.30 1 time", "exec ping cmd for private instance 10.0.1.7: ping 10.0.2.30 -s 512 -c 5 -i 1",
                "ping target 10.0.2.30 2 time", "exec ping cmd for private instance 10.0.1.7: ping 10.0.2.30 -s 512 -c 5 -i 1",
                "ping target 10.0.2.30 3 time", "exec ping cmd for private instance 10.0.1.7: ping 10.0.2.30 -s 512 -c 5 -i 1"}));
  auto sent = log.starting("send the command ");
  ASSERT_EQ(sent.size(), 3u);
  // Ping logs in as alice, unlike send_command in the test above, which uses ubuntu.
  EXPECT_NE(sent[0].find(" alice@10.0.1.7 ping 10.0.2.30 -s 512 -c 5 -i 1 2>&1"), std::string::npos) << sent[0];

  log.clear();
  // The positional form ends with the number of tries here; zero means that no try is made and the
  // result is false.
  EXPECT_FALSE(priv.ping("10.0.2.30", 56, 10, 1, std::nullopt, std::nullopt, 0));
  EXPECT_TRUE(log.records().empty()) << "retry 0 runs no hop and logs nothing";
}

TEST(Handles, NumbersKeepTheirKindOnTheWayToTheCommand) {
  LogCapture log;
  TestEC2 pub("203.0.113.10", "10.0.0.5");
  PrivateTestEC2 priv(pub, "10.0.1.7");
  // Each call is kept as a function, so that the log can be cleared just before it runs.
  struct Case {
    std::function<void()> call;
    std::string expected;
  };
  // The integer 1 and the real 1.0 print differently, an interval of 0.1 puts sudo in front, a
  // wait of 2.9 is cut to 2, and the Number(0) turns into -M dont.
  std::vector<Case> cases = {
      {[&] { priv.ping("10.0.2.30", {.retry = 1}); }, "ping 10.0.2.30 -s 56 -c 10 -i 1"},
      {[&] { priv.ping("10.0.2.30", {.interval = 1.0, .retry = 1}); }, "ping 10.0.2.30 -s 56 -c 10 -i 1.0"},
      {[&] { priv.ping("10.0.2.30", {.interval = 0.1, .retry = 1}); }, "sudo ping 10.0.2.30 -s 56 -c 10 -i 0.1"},
      {[&] { priv.ping("10.0.2.30", 512, 5, 1, Number(0), 2.9, 1); }, "ping 10.0.2.30 -s 512 -c 5 -i 1 -W 2 -M dont"},
  };
  for (const auto& c : cases) {
    log.clear();
    c.call();
    // One try per case, so exactly one command line is expected; the prefix is cut off before
    // comparing.
    auto lines = log.starting("exec ping cmd for private instance 10.0.1.7: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(std::string("exec ping cmd for private instance 10.0.1.7: ").size()), c.expected);
  }
  // The public handle hands its arguments to the session's ping unchanged (the unconnected
  // session then fails the first try).
  log.clear();
  // Unlike the private handle, the public one lets the exception out on its first try, after
  // logging the command, so the line can still be checked.
  EXPECT_THROW(pub.ping("10.0.0.9", 512, 5, 1.0, std::nullopt, std::nullopt, 2, 41), platform::ssh::SSHException);
  EXPECT_EQ(log.starting("exec ping cmd for 1 time: "),
            (std::vector<std::string>{"exec ping cmd for 1 time: ping 10.0.0.9 -s 512 -c 5 -i 1.0"}));
}

TEST(Handles, CloseAndRefreshOnAnUnconnectedHandle) {
  LogCapture log;
  TestEC2 pub("203.0.113.10", "10.0.0.5");
  log.clear();
  pub.close_ssh_connect();  // nothing to close
  EXPECT_TRUE(log.records().empty());
  // Refreshing tries a new login, and without a key file or password it ends in the same error
  // line as construction.
  pub.refresh_ssh_connect();
  EXPECT_TRUE(log.has(logging::ERROR, "please select either kf, privatekey or passwd to do ssh connect"));
}

// ---- ping matrices -----------------------------------------------------------------------------

TEST(PingMatrix, SourceByDestinationTableAndVerdict) {
  LogCapture log;
  Scripted a("10.0.0.1", "alpha", "198.51.100.1");
  Scripted b("10.0.0.2", "beta");
  Scripted c("10.0.0.3", "gamma");
  // One failing pair out of six is enough for FAIL.
  a.answers["10.0.0.3"] = false;
  E2ETest e2e;
  EXPECT_FALSE(e2e.test_e2e_ping({&a, &b}, {&a, &b, &c}));

  // Pairs in product order, each with its two lines and its outcome.
  auto all = log.messages();
  std::vector<std::string> first_pairs(all.begin(), all.begin() + 9);
  EXPECT_EQ(first_pairs, (std::vector<std::string>{
                             "src ec2: alpha(198.51.100.1, 10.0.0.1)", "dst ec2: alpha(198.51.100.1, 10.0.0.1)",
                             "ping from 10.0.0.1 to 10.0.0.1 passed", "src ec2: alpha(198.51.100.1, 10.0.0.1)",
                             "dst ec2: beta(None, 10.0.0.2)", "ping from 10.0.0.1 to 10.0.0.2 passed",
                             "src ec2: alpha(198.51.100.1, 10.0.0.1)", "dst ec2: gamma(None, 10.0.0.3)",
                             "ping from 10.0.0.1 to 10.0.0.3 failed"}));
  EXPECT_EQ(log.messages(logging::ERROR), (std::vector<std::string>{"ping from 10.0.0.1 to 10.0.0.3 failed"}));
  // One recorded call per destination, itself included, even for the pair that failed with retry
  // 2.
  EXPECT_EQ(a.calls.size(), 3u);
  EXPECT_EQ(a.calls[2].target, "10.0.0.3");
  const auto& args = a.calls[2].args;
  EXPECT_EQ(args.count, 5);
  EXPECT_EQ(args.retry, 2);
  EXPECT_EQ(args.size, 512);
  // Compared as text, since the printed form tells an integer 41 from a real 41.0.
  EXPECT_EQ(args.loss_rate.str(), "41");
  EXPECT_EQ(args.interval.str(), "1") << "the default interval stays an integer";
  EXPECT_EQ(args.DF, std::nullopt);
  EXPECT_EQ(args.wait, std::nullopt);

  // The rule is (15 + 1) * (3 + 1) = 64. Alpha pinged itself and passed, but the table shows NA
  // where row and column are the same object.
  EXPECT_EQ(report(log, "E2E Ping Test Done!! Print final report:\n"),
            (std::vector<std::string>{
                "E2E Ping Test Done!! Print final report:\n",
                "               |alpha          |beta           |gamma          ",
                "               |10.0.0.1       |10.0.0.2       |10.0.0.3       ",
                std::string(64, '='),
                "alpha          |NA             |pass           |fail           ",
                "beta           |pass           |NA             |pass           ",
                "",
                "E2E Ping Test Done. Test results: FAIL",
            }));
}

TEST(PingMatrix, ReportByAddressAndLabelFallbacks) {
  LogCapture log;
  Scripted a("10.0.0.1", std::nullopt);
  // Empty differs from missing in the column header, blanks against None, but both rows are
  // labelled by address.
  Scripted b("10.0.0.2", "");
  Scripted c("10.0.0.3", "a-description-longer-than-15");
  E2ETest e2e;
  EXPECT_TRUE(e2e.test_e2e_ping({&a, &b, &c}, {&a, &b, &c}));
  // A null description prints as None in the description row; an empty one gives blanks; a
  // long one pushes the rest of its line right; labels fall back to the private address.
  EXPECT_EQ(report(log, "E2E Ping Test Done!! Print final report:\n"),
            (std::vector<std::string>{
                "E2E Ping Test Done!! Print final report:\n",
                "               |None           |               |a-description-longer-than-15",
                "               |10.0.0.1       |10.0.0.2       |10.0.0.3       ",
                std::string(64, '='),
                "10.0.0.1       |NA             |pass           |pass           ",
                "10.0.0.2       |pass           |NA             |pass           ",
                "a-description-longer-than-15|pass           |pass           |NA             ",
                "",
                "E2E Ping Test Done. Test results: PASS",
            }));

  log.clear();
  // Any report method other than descr drops the description row and labels rows by address,
  // although c has a description; one column makes the rule 16 * 2 = 32.
  EXPECT_TRUE(e2e.test_e2e_ping({&c}, {&a}, "ip"));
  EXPECT_EQ(report(log, "E2E Ping Test Done!! Print final report:\n"),
            (std::vector<std::string>{"E2E Ping Test Done!! Print final report:\n", "               |10.0.0.1       ",
                                      std::string(32, '='), "10.0.0.3       |pass           ", "",
                                      "E2E Ping Test Done. Test results: PASS"}));
}

TEST(PingMatrix, EdgeShapes) {
  LogCapture log;
  Scripted a("10.0.0.1", "alpha");
  Scripted b("10.0.0.2", "beta");
  E2ETest e2e;

  // No sources: headers and rule only, PASS.
  EXPECT_TRUE(e2e.test_e2e_ping({}, {&a}));
  // The verdict starts as PASS and only a failed ping changes it, so a run without pings passes.
  EXPECT_EQ(report(log, "E2E Ping Test Done!! Print final report:\n"),
            (std::vector<std::string>{"E2E Ping Test Done!! Print final report:\n", "               |alpha          ",
                                      "               |10.0.0.1       ", std::string(32, '='), "",
                                      "E2E Ping Test Done. Test results: PASS"}));
  // No destinations: header rows of 15 blanks, a rule of 16, label-only rows.
  log.clear();
  EXPECT_TRUE(e2e.test_e2e_ping({&a}, {}));
  EXPECT_EQ(report(log, "E2E Ping Test Done!! Print final report:\n"),
            (std::vector<std::string>{"E2E Ping Test Done!! Print final report:\n", std::string(15, ' '),
                                      std::string(15, ' '), std::string(16, '='), "alpha          ", "",
                                      "E2E Ping Test Done. Test results: PASS"}));
  EXPECT_TRUE(a.calls.empty());

  // A failing ping of a handle to itself fails the test though its cell reads NA.
  log.clear();
  a.answers["10.0.0.1"] = false;
  EXPECT_FALSE(e2e.test_e2e_ping({&a}, {&a}));
  EXPECT_TRUE(log.has(logging::ERROR, "ping from 10.0.0.1 to 10.0.0.1 failed"));
  EXPECT_TRUE(log.has(logging::INFO, "alpha          |NA             "));

  // A handle listed twice among the destinations shows its later outcome in both columns.
  log.clear();
  a.answers.clear();
  Scripted f("10.0.0.9", "flaky");
  // The first ping fails and the second passes. Both columns look up the same key and read pass,
  // while the FAIL from the first ping stays.
  f.first_answers = {false};
  EXPECT_FALSE(e2e.test_e2e_ping({&f}, {&b, &b}));
  EXPECT_TRUE(log.has(logging::INFO, "flaky          |pass           |pass           "));

  // The null stands second, yet nothing is pinged first: the whole list is checked before the
  // loop.
  EXPECT_THROW(e2e.test_e2e_ping({&a, nullptr}, {&a}), std::invalid_argument);
}

TEST(PingMatrix, FullMesh) {
  LogCapture log;
  Scripted a("10.0.0.1", "alpha");
  Scripted b("10.0.0.2", "beta");
  Scripted c("10.0.0.3", "gamma");
  c.answers["10.0.0.1"] = false;
  E2ETest e2e;
  EXPECT_FALSE(e2e.full_mesh_e2e_ping({&a, &b, &c}));
  // Every ordered pair of two different positions, first position outer.
  std::vector<std::string> order;
  for (const auto& m : log.starting("ping from ")) order.push_back(m);
  EXPECT_EQ(order, (std::vector<std::string>{
                       "ping from 10.0.0.1 to 10.0.0.2 passed", "ping from 10.0.0.1 to 10.0.0.3 passed",
                       "ping from 10.0.0.2 to 10.0.0.1 passed", "ping from 10.0.0.2 to 10.0.0.3 passed",
                       "ping from 10.0.0.3 to 10.0.0.1 failed", "ping from 10.0.0.3 to 10.0.0.2 passed"}));
  ASSERT_FALSE(a.calls.empty());
  // The mesh passes its own interval as a real number, where the source-by-destination matrix
  // leaves the integer default.
  EXPECT_TRUE(a.calls[0].args.interval.is_real());
  EXPECT_EQ(a.calls[0].args.interval.str(), "0.1");
  EXPECT_EQ(a.calls[0].args.retry, 2);
  // Columns are 20 wide here, so the rule is 21 * 4 = 84.
  EXPECT_EQ(report(log, "E2E Ping Test Done!! Print final report:\n"),
            (std::vector<std::string>{
                "E2E Ping Test Done!! Print final report:\n",
                "                    |alpha               |beta                |gamma               ",
                "                    |10.0.0.1            |10.0.0.2            |10.0.0.3            ",
                std::string(84, '='),
                "alpha               |NA                  |pass                |pass                ",
                "beta                |pass                |NA                  |pass                ",
                "gamma               |fail                |pass                |NA                  ",
                "",
                "E2E Ping Test Done. Test results: FAIL",
            }));

  // One handle: no ping, one NA cell, a rule of 42.
  log.clear();
  a.calls.clear();
  EXPECT_TRUE(e2e.full_mesh_e2e_ping({&a}, "ip"));
  EXPECT_TRUE(a.calls.empty());
  EXPECT_EQ(report(log, "E2E Ping Test Done!! Print final report:\n"),
            (std::vector<std::string>{"E2E Ping Test Done!! Print final report:\n",
                                      "                    |10.0.0.1            ", std::string(42, '='),
                                      "10.0.0.1            |NA                  ", "",
                                      "E2E Ping Test Done. Test results: PASS"}));
  // The same handle at two positions pings itself both ways; its cells read NA.
  log.clear();
  // Positions (0, 1) and (1, 0) are both pinged, since only equal positions are skipped; the table
  // compares objects and so shows NA in both columns.
  EXPECT_TRUE(e2e.full_mesh_e2e_ping({&a, &a}));
  EXPECT_EQ(log.starting("ping from ").size(), 2u);
  EXPECT_TRUE(log.has(logging::INFO, "alpha               |NA                  |NA                  "));
}

TEST(PingMatrix, AddressList) {
  LogCapture log;
  Scripted a("10.0.0.1", "alpha");
  Scripted b("10.0.0.2", "");
  E2ETest e2e;
  const std::vector<std::string> ips = {"10.9.0.1", "10.9.0.2", "10.9.0.3"};

  a.otherwise = b.otherwise = false;
  // With blocking expected, six failed pings are the wanted outcome, and the verdict is true.
  EXPECT_TRUE(e2e.test_ec2_ping_ip_list({&a, &b}, ips, true));
  EXPECT_EQ(a.calls[0].args.retry, 2);
  EXPECT_EQ(log.messages(logging::ERROR).size(), 6u) << "a failed ping is an error line even when expected";
  EXPECT_EQ(log.messages()[1], "dst ip: 10.9.0.1");
  // There is one header row with the addresses, no second one as in the handle matrices, and the
  // rule is printed both above and below the rows. The empty description of b falls back to its
  // address.
  EXPECT_EQ(report(log, "EC2 Ping Test Done!! Print final report:\n"),
            (std::vector<std::string>{
                "EC2 Ping Test Done!! Print final report:\n",
                "                    |10.9.0.1       |10.9.0.2       |10.9.0.3       ",
                std::string(64, '='),
                "alpha               |fail           |fail           |fail           ",
                "10.0.0.2            |fail           |fail           |fail           ",
                std::string(64, '='),
                "EC2 Ping Test Done. Traffic expected to be all blocked",
                "Overall Result: ** PASS\n",
            }));

  // One answering pair fails a blocked expectation.
  log.clear();
  // The address map wins over otherwise, so one of the six pairs answers.
  b.answers["10.9.0.2"] = true;
  EXPECT_FALSE(e2e.test_ec2_ping_ip_list({&a, &b}, ips, E2ETest::IpListArgs{.ping_block_expected = true}));
  EXPECT_TRUE(log.has(logging::INFO, "ping from 10.0.0.2 to 10.9.0.2 passed"));
  EXPECT_EQ(log.messages().back(), "Overall Result: ** FAIL\n");

  // Expected to pass: retry 5; "ip" reporting logs no header row at all.
  log.clear();
  a.calls.clear();
  a.otherwise = true;
  EXPECT_TRUE(e2e.test_ec2_ping_ip_list({&a}, {"10.9.0.1"}, false, "ip"));
  EXPECT_EQ(a.calls[0].args.retry, 5);
  EXPECT_EQ(report(log, "EC2 Ping Test Done!! Print final report:\n"),
            (std::vector<std::string>{"EC2 Ping Test Done!! Print final report:\n", std::string(32, '='),
                                      "10.0.0.1            |pass           ", std::string(32, '='),
                                      "EC2 Ping Test Done. Traffic expected to all pass", "Overall Result: ** PASS\n"}));

  // An address listed twice: pinged twice, both columns and the verdict take the later outcome.
  log.clear();
  Scripted f("10.0.0.9", "flaky");
  f.first_answers = {false};
  // True although the first ping failed: this verdict is read from the map, where the second
  // outcome replaced the first. The handle matrix in the same situation returns false.
  EXPECT_TRUE(e2e.test_ec2_ping_ip_list({&f}, {"10.9.0.1", "10.9.0.1"}));
  EXPECT_EQ(f.calls.size(), 2u);
  EXPECT_TRUE(log.has(logging::INFO, "flaky               |pass           |pass           "));

  // Nothing to ping: true whatever is expected.
  EXPECT_TRUE(e2e.test_ec2_ping_ip_list({}, ips, false));
  // Even with blocking expected an empty run passes, because no stored outcome contradicts the
  // expectation.
  EXPECT_TRUE(e2e.test_ec2_ping_ip_list({&a}, {}, true));
}

// ---- capture checks ----------------------------------------------------------------------------

TEST(CaptureCheck, FailedPingsStopTheCheck) {
  LogCapture log;
  TestEC2 target("203.0.113.20", "10.0.1.20");
  Scripted src("10.0.0.1", "src");
  E2ETest e2e;
  // An empty map would stay empty anyway, so it could not show that counting was skipped.
  SourceCounts counts{{"10.1.2.3", 0}};

  // Warm-up ping fails: one error line, nothing sent to the target, the map untouched.
  src.otherwise = false;
  // Drops the lines logged while target was constructed, which has neither key nor password.
  log.clear();
  EXPECT_FALSE(e2e.verify_internet_firewall_traffic_source_ip(src, target, "10.1.2.3", &counts));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"can not ping target ec2"}));
  EXPECT_EQ(counts, (SourceCounts{{"10.1.2.3", 0}}));
  // The traffic ping is not sent after a failed warm-up.
  ASSERT_EQ(src.calls.size(), 1u);
  EXPECT_EQ(src.calls[0].target, "203.0.113.20");
  EXPECT_EQ(src.calls[0].args.count, 5);
  EXPECT_EQ(src.calls[0].args.retry, 4);
  EXPECT_EQ(src.calls[0].args.loss_rate.str(), "0");

  // Traffic ping fails after the capture was started; each member's pings and capture command.
  struct Case {
    // Takes the source as a parameter, because each case runs with a fresh one whose call list
    // starts empty.
    std::function<bool(TestEC2Handle&)> check;
    std::string ping_target;
    long long warmup_retry;
    std::string capture;
  };
  // Internet checks ping the target's public address, the others the address passed in. Warm-up
  // tries are 3, 5, 5, 4 and 4, and only the firewall check writes a file of its own.
  std::vector<Case> cases = {
      {[&](TestEC2Handle& s) { return e2e.verify_internet_traffic_source_ip(s, target, "10.1.2.3"); },
       "203.0.113.20", 3, "sudo tcpdump -c 2 -ni eth0 icmp &> snat_single_ip1 &"},
      {[&](TestEC2Handle& s) { return e2e.verify_traffic_source_ip(s, target, "10.1.2.9", "10.1.2.3", "ens5"); },
       "10.1.2.9", 5, "sudo tcpdump -c 2 -ni ens5 icmp &> snat_single_ip1 &"},
      {[&](TestEC2Handle& s) { return e2e.verify_traffic_destination_ip(s, target, "10.1.2.9", "10.1.2.9"); },
       "10.1.2.9", 5, "sudo tcpdump -c 2 -ni eth0 icmp &> snat_single_ip1 &"},
      {[&](TestEC2Handle& s) { return e2e.verify_internet_traffic_source_ip_with_count(s, target, {"10.1.2.3"}); },
       "203.0.113.20", 4, "sudo tcpdump -c 2 -ni eth0 icmp &> snat_single_ip1 &"},
      {[&](TestEC2Handle& s) { return e2e.verify_internet_firewall_traffic_source_ip(s, target, "10.1.2.3"); },
       "203.0.113.20", 4, "sudo tcpdump -c 2 -ni eth0 icmp &> tcpdump_output_file &"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capture);
    // A source whose first ping (the warm-up) passes and whose second (the traffic) fails.
    Scripted once("10.0.0.1", "src");
    // The first ping is answered from this list; the second finds no entry for its address and
    // takes otherwise, which is false.
    once.first_answers = {true};
    once.otherwise = false;
    log.clear();
    // The unconnected target answers the capture command with None, so the run goes on to the
    // traffic ping and ends there, before client_of could throw.
    EXPECT_FALSE(c.check(once));
    ASSERT_EQ(once.calls.size(), 2u);
    EXPECT_EQ(once.calls[0].target, c.ping_target);
    EXPECT_EQ(once.calls[0].args.count, 5);
    EXPECT_EQ(once.calls[0].args.retry, c.warmup_retry);
    EXPECT_EQ(once.calls[1].target, c.ping_target);
    EXPECT_EQ(once.calls[1].args.count, 2);
    EXPECT_EQ(once.calls[1].args.retry, 1);
    EXPECT_EQ(once.calls[1].args.loss_rate.str(), "0");
    auto msgs = log.messages();
    // Needed before indexing. What the unconnected session logs between the command and the last
    // line is left open.
    ASSERT_GE(msgs.size(), 3u);
    EXPECT_EQ(msgs.front(), "setup tcpdump on target ec2");
    EXPECT_EQ(msgs[1], "send the command " + c.capture + " to execute via SSH");
    EXPECT_EQ(msgs.back(), "can not ping target ec2");
  }
}

TEST(CaptureCheck, ReadingFromAnUnconnectedTargetReachesTheCaller) {
  LogCapture log;
  TestEC2 target("203.0.113.20", "10.0.1.20");
  Scripted src("10.0.0.1", "src");
  E2ETest e2e;
  // Both pings pass here, so the check gets as far as asking for the client, which does not exist.
  EXPECT_THROW(e2e.verify_internet_traffic_source_ip(src, target, "10.1.2.3"), platform::ssh::SSHException);
  // Shows that the expectation line comes before the read.
  EXPECT_TRUE(log.has(logging::INFO, "verify from target that ping packet source ip should be: 10.1.2.3"));
}

TEST(CaptureText, AsciiWithReplacementAndNewlinesStripped) {
  EXPECT_EQ(tu::e2e::capture_text("\n\nline 1\nline 2\n\n"), "line 1\nline 2");
  // Only line feeds are stripped: the leading carriage return shields the line feed behind it, and
  // at the end the last line feed goes while the carriage return stays.
  EXPECT_EQ(tu::e2e::capture_text("\r\nx\r\n"), "\r\nx\r");
  EXPECT_EQ(tu::e2e::capture_text(""), "");
  EXPECT_EQ(tu::e2e::capture_text("\n\n"), "");
  // The two bytes C3 A9 form one character in UTF-8, yet each becomes its own replacement
  // character.
  EXPECT_EQ(tu::e2e::capture_text("a\xC3\xA9z"), "a\xEF\xBF\xBD\xEF\xBF\xBDz") << "one replacement per byte";
}

namespace {
// One request and its reply with the addresses swapped, without a final newline, as capture_text
// would leave it.
const std::string kReq =
    "10:00:00.000001 IP 198.51.100.7 > 10.0.1.20: ICMP echo request, id 7, seq 1, length 64\n"
    "10:00:00.000101 IP 10.0.1.20 > 198.51.100.7: ICMP echo reply, id 7, seq 1, length 64";
}

TEST(CaptureDecision, SingleAddressPatterns) {
  LogCapture log;
  auto& lg = logging::getLogger("vantorel_trialkit.test_utils.probekit");
  // Builds the same text as the source checks in E2ETest, so the cases test the pattern those
  // send.
  auto pattern = [](const std::string& src, const std::string& dst) {
    return "IP " + src + " > " + dst + ": ICMP echo request";
  };
  struct Case {
    std::string captured, src, dst;
    bool found;
  };
  // The reply case has matching addresses and fails on the closing words alone. The case with x in
  // place of the dots passes, since a dot in the pattern matches any character.
  std::vector<Case> cases = {
      {kReq, "198.51.100.7", "10.0.1.20", true},
      {kReq, "198.51.100.77", "10.0.1.20", false},
      {"IP 10.1.2.33 > 10.0.1.20: ICMP echo request", "10.1.2.3", "10.0.1.20", false},  // " > " must follow
      {"IP 10.0.1.20 > 198.51.100.7: ICMP echo reply", "10.0.1.20", "198.51.100.7", false},  // replies never count
      {"IP 10x1x2x3 > 10.0.1.20: ICMP echo request", "10.1.2.3", "10.0.1.20", true},  // unescaped dots
      {"", "10.1.2.3", "10.0.1.20", false},
  };
  for (const auto& c : cases) {
    log.clear();
    EXPECT_EQ(tu::e2e::single_check(lg, c.captured, pattern(c.src, c.dst), "ok", "source ip is not " + c.src + "!"),
              c.found)
        << c.captured;
    // Exactly one line per check, either the success text or the failure text.
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.found ? "ok" : "source ip is not " + c.src + "!"});
  }
}

TEST(CaptureDecision, SetChecksCountAndDecide) {
  LogCapture log;
  auto& lg = logging::getLogger("vantorel_trialkit.test_utils.probekit");
  const std::string cap = "IP 10.1.2.3 > 10.0.1.20: ICMP echo request, id 1, seq 1, length 64";

  // One text: substring test; a list: membership.
  EXPECT_TRUE(tu::e2e::set_check(lg, cap, "10.0.1.20", "10.1.2.33", nullptr, false));
  log.clear();
  // Braces make a list, and a list needs equality, so the address that passed as a text fails
  // here.
  EXPECT_FALSE(tu::e2e::set_check(lg, cap, "10.0.1.20", {"10.1.2.33"}, nullptr, false));
  EXPECT_EQ(log.messages(logging::ERROR), (std::vector<std::string>{"source ip is not one of ['10.1.2.33']!"}));
  log.clear();
  // An empty list accepts no source and prints as [].
  EXPECT_FALSE(tu::e2e::set_check(lg, cap, "10.0.1.20", std::vector<std::string>{}, nullptr, false));
  EXPECT_EQ(log.messages(logging::ERROR), (std::vector<std::string>{"source ip is not one of []!"}));

  // The count comes before the decision, also for a source that then fails.
  SourceCounts counts{{"10.1.2.3", 0}, {"10.1.2.4", 0}};
  EXPECT_FALSE(tu::e2e::set_check(lg, cap, "10.0.1.20", {"10.1.2.4"}, &counts, false));
  EXPECT_EQ(counts, (SourceCounts{{"10.1.2.3", 1}, {"10.1.2.4", 0}}));
  // A source the map does not hold yet is counted from 1.
  SourceCounts other{{"10.9.9.9", 4}};
  // The map is not empty, so counting is on, and the new key is added beside the old one, which
  // keeps its 4.
  EXPECT_TRUE(tu::e2e::set_check(lg, cap, "10.0.1.20", {"10.1.2.3"}, &other, false));
  EXPECT_EQ(other, (SourceCounts{{"10.1.2.3", 1}, {"10.9.9.9", 4}}));
  // An empty map stays empty.
  SourceCounts empty;
  // Emptiness switches counting off even though a map was passed; a caller who wants counts has to
  // put in at least one key first.
  EXPECT_TRUE(tu::e2e::set_check(lg, cap, "10.0.1.20", {"10.1.2.3"}, &empty, false));
  EXPECT_TRUE(empty.empty());

  // No echo request to the target: the map as it was, the failure line.
  log.clear();
  EXPECT_FALSE(tu::e2e::set_check(lg, "IP 10.1.2.3 > 10.0.1.21: ICMP echo request", "10.0.1.20", {"10.1.2.3"},
                                  &counts, true));
  EXPECT_EQ(counts, (SourceCounts{{"10.1.2.3", 1}, {"10.1.2.4", 0}}));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"match: None", "source ip is not one of ['10.1.2.3']!"}));

  // The match line: code-point offsets and the matched text.
  log.clear();
  // The replacement character takes three bytes but counts as one, so with x and the newline the
  // match starts at 3; its 42 characters end at 45.
  EXPECT_TRUE(tu::e2e::set_check(lg, "\xEF\xBF\xBD" "x\n" + cap, "10.0.1.20", "10.1.2.3", nullptr, true));
  EXPECT_EQ(log.messages()[0],
            "match: span=(3, 45), text='IP 10.1.2.3 > 10.0.1.20: ICMP echo request'");
  EXPECT_EQ(log.messages()[1], "private vm's internet packet sent with expect source ip");

  // The group runs to the last " > " on the first line that names the target.
  SourceCounts c2{{"x", 0}};
  // The map holds a key only to switch counting on; the source counted is the whole of a > b.
  tu::e2e::set_check(lg, "IP a > b > 10.0.1.20: ICMP echo request", "10.0.1.20", "a > b", &c2, false);
  EXPECT_EQ(c2.count("a > b"), 1u);

  EXPECT_EQ(ExpectedSources({"198.51.100.7", "198.51.100.8"}).str(), "['198.51.100.7', '198.51.100.8']");
  EXPECT_EQ(ExpectedSources("198.51.100.7").str(), "198.51.100.7");
}

TEST(CaptureDecision, GatewayEitherDirection) {
  LogCapture log;
  auto& lg = logging::getLogger("vantorel_trialkit.test_utils.probekit");
  EXPECT_TRUE(tu::e2e::gateway_check(lg, "IP 10.1.2.3 > 8.8.8.8: ICMP echo request", "10.1.2.3", "8.8.8.8"));
  EXPECT_TRUE(log.messages().empty());
  // The first pattern fails and logs its error, then the reverse direction matches, so the result
  // is true with an error line in the log.
  EXPECT_TRUE(tu::e2e::gateway_check(lg, "IP 8.8.8.8 > 10.1.2.3: ICMP echo reply", "10.1.2.3", "8.8.8.8"));
  EXPECT_EQ(log.messages(logging::ERROR), (std::vector<std::string>{"source ip is not 10.1.2.3!"}));
  log.clear();
  // Both directions fail on an empty capture, and each leaves its own error.
  EXPECT_FALSE(tu::e2e::gateway_check(lg, "", "10.1.2.3", "8.8.8.8"));
  EXPECT_EQ(log.messages(logging::ERROR),
            (std::vector<std::string>{"source ip is not 10.1.2.3!", "destination ip is not 8.8.8.8!"}));
}

TEST(GatewayCapture, RefusedNameOrAddressSendsNothing) {
  LogCapture log;
  // Records pauses instead of sleeping, which lets the test prove that the pause was not reached.
  platform::hooks::RecordingSleep sleep;
  TestEC2 controller("203.0.113.30", "10.0.0.30");
  Scripted src("10.0.0.1", "src");
  E2ETest e2e;
  struct Case {
    std::string name, addr, eth;
  };
  // Each row spoils one argument and keeps the other two valid: the name twice, the address twice,
  // the interface once.
  for (const auto& [name, addr, eth] : std::vector<Case>{{"gw1; reboot", "10.1.2.3", "eth0"},
                                                          {"-gw1", "10.1.2.3", "eth0"},
                                                          {"gw1", "10.1.2.3; reboot", "eth0"},
                                                          {"gw1", "10.1.2", "eth0"},
                                                          {"gw1", "10.1.2.3", "eth0 -w /etc/passwd"}}) {
    log.clear();
    src.calls.clear();
    EXPECT_FALSE(e2e.verify_traffic_source_ip_from_kvt_gw(src, controller, name, addr, "8.8.8.8", "10.1.2.3", eth));
    EXPECT_TRUE(log.starting("send the command ").empty()) << name << " " << addr << " " << eth;
    // The first refusal ends the call, so a single error line is logged.
    EXPECT_EQ(log.messages(logging::ERROR).size(), 1u);
    EXPECT_TRUE(src.calls.empty());
  }
  EXPECT_TRUE(sleep.pauses().empty());
}

TEST(GatewayCapture, AccessGoesOffOnEveryPath) {
  LogCapture log;
  platform::hooks::RecordingSleep sleep;
  // Stays unconnected, so commands are only logged and return None; the log then shows what would
  // have been sent.
  TestEC2 controller("203.0.113.30", "10.0.0.30");
  Scripted src("10.0.0.1", "src");
  E2ETest e2e;

  // Ping fails: access on, capture started, the error line, access off.
  src.otherwise = false;
  // The failed ping keeps the run away from the client lookup, so no exception comes out.
  EXPECT_FALSE(e2e.verify_traffic_source_ip_from_kvt_gw(src, controller, "gw1", "10.1.2.3", "8.8.8.8", "10.1.2.3",
                                                        E2ETest::GatewayCaptureArgs{.cloud_type = "azure"}));
  auto sent = log.starting("send the command ");
  // Enable, start of the capture, disable, in this order.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], "send the command sudo /etc/nubera/nubera_cli gateway_ssh_access --enable gw1 to execute via SSH");
  // The quoted part must reach the gateway as one argument, which is why the quotes are part of
  // the expected text.
  EXPECT_NE(sent[1].find(" -i /var/nubera/gw1.key ubuntu@10.1.2.3 \"sudo tcpdump -c 3 -ni eth0 icmp &> "
                         "snat_single_ip1 &\" 2>&1 to execute"),
            std::string::npos)
      << sent[1];
  EXPECT_EQ(sent[2], "send the command sudo /etc/nubera/nubera_cli gateway_ssh_access --disable gw1 to execute via SSH");
  EXPECT_TRUE(log.has(logging::ERROR, "can not ping target ec2"));
  ASSERT_EQ(src.calls.size(), 1u);
  EXPECT_EQ(src.calls[0].target, "8.8.8.8");
  EXPECT_EQ(src.calls[0].args.count, 15);
  EXPECT_EQ(src.calls[0].args.retry, 2);
  // Size is not set by the check, so the default of 56 arrives.
  EXPECT_EQ(src.calls[0].args.size, 56);

  // Key choice: only exactly "azure" gives ".key".
  for (const char* cloud : {"aws", "Azure", "AZURE", "gcp"}) {
    log.clear();
    // The verdict is ignored: src still fails its pings, which is enough to get the hop command
    // into the log.
    e2e.verify_traffic_source_ip_from_kvt_gw(src, controller, "gw1", "10.1.2.3", "8.8.8.8", "10.1.2.3", "eth1", cloud);
    auto s = log.starting("send the command ");
    ASSERT_EQ(s.size(), 3u);
    EXPECT_NE(s[1].find(" -i /var/nubera/gw1.pem ubuntu@10.1.2.3 \"sudo tcpdump -c 3 -ni eth1 icmp"), std::string::npos)
        << cloud;
  }

  // Reading the capture throws (the session is not connected): access is still switched off and
  // the error reaches the caller unchanged.
  log.clear();
  // The ping has to pass now, or the read that throws would not be reached.
  src.otherwise = true;
  EXPECT_THROW(e2e.verify_traffic_source_ip_from_kvt_gw(src, controller, "gw1", "10.1.2.3", "8.8.8.8", "10.1.2.3"),
               platform::ssh::SSHException);
  auto s = log.starting("send the command ");
  // The hop that reads the file is run on the client and not through send_command, so it would not
  // add a fourth line.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[2], "send the command sudo /etc/nubera/nubera_cli gateway_ssh_access --disable gw1 to execute via SSH");
}
