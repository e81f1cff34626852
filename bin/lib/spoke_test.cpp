// Spoke records, the controller lookups against the loopback controller, and the finders against
// moto (requests through the signature gate).
#include "bin/lib/spoke.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bin/core/Globals.hpp"
#include "bin/lib/spoke_testbed.hpp"
#include "platform/http/http.hpp"
#include "platform/logging/log_capture.hpp"
#include "platform/util/recording_sleep.hpp"
#include "tests/fakes/controller_fake.hpp"
#include "tests/moto/moto_env.hpp"
#include "tests/support/helpers.hpp"

using vtk_test::slurp;

namespace {

namespace fs = std::filesystem;
namespace logging = platform::logging;
using nlohmann::ordered_json;
using spoke_testing::Gateway;
using tests::fakes::FakeController;
using tests::fakes::Reply;
using vantorel_trialkit::bin::core::Globals;
using vantorel_trialkit::bin::lib::FinderOptions;
using vantorel_trialkit::bin::lib::Spoke;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using Line = std::pair<int, std::string>;
constexpr int INFO = logging::INFO;
constexpr int ERROR = logging::ERROR;

// Reduces each captured record to its level and text, so one matcher can check severity, wording
// and order together.
std::vector<Line> lines_of(const logging::testing::LogCapture& capture) {
  std::vector<Line> out;
  for (const auto& r : capture.records()) out.emplace_back(r.levelno, r.msg);
  return out;
}


// --- The record ---------------------------------------------------------------------------------

TEST(SpokeRecord, StatusLineDefinednessAndTestRecord) {
  // One row per combination of address and transit. The two expectations are independent:
  // isDefined needs either value, while the status line looks at the address first.
  struct Case {
    std::string private_ip;
    std::optional<std::string> transit;
    bool defined;
    Line line;
  };
  // The second row is the one to keep in mind: with no address but transit "tr" the record counts
  // as defined, yet checkStatus still logs the error. An empty transit and a null transit give the
  // same line.
  const Case cases[] = {
      {"", "", false, {ERROR, "  **Error** spoke gw private_ip not found"}},
      {"", "tr", true, {ERROR, "  **Error** spoke gw private_ip not found"}},
      {"10.0.0.5", "", true, {INFO, "  spoke gw is not attached to a transit"}},
      {"10.0.0.5", std::nullopt, true, {INFO, "  spoke gw is not attached to a transit"}},
      {"10.0.0.5", "tr", true, {INFO, "  found tr"}},
  };
  for (const auto& c : cases) {
    // A fresh capture per row, so ElementsAre sees the single line of this row and none from
    // earlier ones.
    logging::testing::LogCapture capture("vantorel_trialkit.bin.lib.spoke");
    Spoke s;
    s.gw_name = "gw";
    s.gw_private_ip = c.private_ip;
    s.transit_name = c.transit;
    EXPECT_EQ(s.isDefined(), c.defined) << c.private_ip;
    s.checkStatus();
    EXPECT_THAT(lines_of(capture), ElementsAre(c.line));
  }

  Spoke blank;
  // A blank record has no private subnets, so there is no first one to put under
  // private_subnet_id.
  EXPECT_THROW(blank.toDict(), std::out_of_range);
  Spoke s;
  s.gw_name = "gw";
  s.gw_private_ip = "10.0.0.5";
  s.gw_subnet = "subnet-gw";
  s.gw_subnet_cidr = "10.0.0.0/24";
  s.gw_public_ip = "3.3.3.3";
  // Three subnets go in, but only "subnet-a" reaches the record: toDict uses the first entry, and
  // the CIDR and gateway address set below belong to that one.
  s.private_subnets = {"subnet-a", "subnet-b", "subnet-c"};
  s.first_private_subnet_cidr = "10.0.1.0/24";
  s.private_subnet_gw_ip = "10.0.1.1";
  // Compares the serialized text rather than parsed values, which pins the key order as well. The
  // public address set above is deliberately not among the seven keys.
  EXPECT_EQ(s.toDict().dump(),
            R"({"gw_name":"gw","gw_private_ip":"10.0.0.5","gw_subnet_id":"subnet-gw","gw_subnet_cidr":"10.0.0.0/24",)"
            R"("private_subnet_id":"subnet-a","private_subnet_cidr":"10.0.1.0/24","private_subnet_gw_ip":"10.0.1.1"})");
}

TEST(SpokeRecord, CreateSpokeTakesTheEntryOrNamesWhatIsWrong) {
  // A complete entry that the blocks below copy and damage one key at a time, so each failure has
  // a single cause.
  const ordered_json full = {{"gw_name", "gw"},          {"private_ip", "10.0.0.5"},   {"public_ip", "3.3.3.3"},
                             {"gw_subnet_id", "subnet-1"}, {"public_subnet", "10.0.0.0/24"}, {"transit_gw_name", "tr"}};
  {
    logging::testing::LogCapture capture("vantorel_trialkit.bin.lib.spoke");
    Spoke s = Spoke::createSpoke(full);
    EXPECT_EQ(s.transit_name, "tr");
    EXPECT_EQ(s.gw_subnet, "subnet-1");
    EXPECT_EQ(s.gw_subnet_cidr, "10.0.0.0/24");
    EXPECT_EQ(s.gw_public_ip, "3.3.3.3");
    EXPECT_THAT(lines_of(capture), ElementsAre(Line{INFO, "  found tr"}));
  }
  // The two ways an entry can say "no transit" stay distinct in the record: a null value becomes
  // std::nullopt, a key that is not there becomes an empty string. The text "absent" is a marker
  // for this loop, not a value sent to createSpoke.
  for (auto [transit, want] : {std::pair<ordered_json, std::optional<std::string>>{ordered_json(), std::nullopt},
                               {ordered_json("absent"), ""}}) {
    logging::testing::LogCapture capture("vantorel_trialkit.bin.lib.spoke");
    ordered_json e = full;
    if (transit == "absent") e.erase("transit_gw_name");
    else e["transit_gw_name"] = transit;
    EXPECT_EQ(Spoke::createSpoke(e).transit_name, want);
    EXPECT_THAT(lines_of(capture), ElementsAre(Line{INFO, "  spoke gw is not attached to a transit"}));
  }
  // A missing or non-text required value: no record, no line, the key named.
  const std::pair<std::string, ordered_json> bad[] = {
      {"public_subnet", nullptr}, {"private_ip", ordered_json()}, {"gw_name", 7}, {"transit_gw_name", 1}};
  // The four rows cover a key that is not there (public_subnet), a null (private_ip) and two
  // numbers. transit_gw_name may be null or left out, as shown above, but the number 1 is still
  // rejected.
  for (const auto& [key, value] : bad) {
    logging::testing::LogCapture capture("vantorel_trialkit.bin.lib.spoke");
    ordered_json e = full;
    // Holds for all four rows. For public_subnet the null written here is removed again by the
    // next statement, which turns that row into the case of a key that is not there.
    if (value.is_number() || value.is_null()) e[key] = value;
    if (key == "public_subnet") e.erase(key);
    // A try block instead of EXPECT_THROW, because the text of the exception has to be examined
    // too. Reaching ADD_FAILURE means that createSpoke accepted the bad entry.
    try {
      Spoke::createSpoke(e);
      ADD_FAILURE() << key;
    } catch (const std::invalid_argument& ex) {
      // The quotes are part of the match: without them, a message about 'transit_gw_name' would
      // also satisfy the gw_name row.
      EXPECT_THAT(ex.what(), HasSubstr("'" + key + "'"));
    }
    // The status line may only be logged once the entire entry has been accepted.
    EXPECT_THAT(lines_of(capture), IsEmpty()) << key;
  }
}

// --- The controller lookups ---------------------------------------------------------------------

class LookupTest : public ::testing::Test {
 protected:
  // ctl is declared before capture, so the fake and its CA file exist when the body runs. The
  // default bundle is shared state outside the fixture; the previous value is kept for the
  // destructor.
  LookupTest() : capture("vantorel_trialkit.bin.lib.spoke") {
    old_ca = platform::http::set_default_ca_bundle(ctl.ca().ca_file());
  }
  // Puts the earlier bundle back, otherwise later tests would go on using the CA file of a
  // controller that no longer exists.
  ~LookupTest() override { platform::http::set_default_ca_bundle(old_ca); }

  static ordered_json gw(const std::string& name, const std::string& n) {
    return {{"gw_name", name},
            {"private_ip", "10.0.0." + n},
            {"public_ip", "3.3.3." + n},
            {"gw_subnet_id", "subnet-" + n},
            {"public_subnet", "10.0." + n + ".0/24"},
            {"transit_gw_name", "tr"}};
  }
  // The captured lines: these levels, each beginning with the text given; no session id in any.
  void expect_lines(const std::vector<Line>& want) {
    auto lines = lines_of(capture);
    // Guards the indexing below. A failed ASSERT only leaves this helper; the calling test carries
    // on with its next row.
    ASSERT_EQ(lines.size(), want.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].first, want[i].first);
      // Only the start is compared, because catch-all lines end with the text of the exception,
      // which most rows do not spell out.
      EXPECT_THAT(lines[i].second, StartsWith(want[i].second));
      EXPECT_THAT(lines[i].second, Not(HasSubstr(ctl.cid())));
    }
  }
  std::vector<std::string> names(const std::vector<Spoke>& spokes) {
    std::vector<std::string> out;
    for (const auto& s : spokes) out.push_back(s.gw_name);
    return out;
  }

  // Members are built in this order and destroyed in reverse, so the controller outlives the
  // capture and the sleep recorder.
  FakeController ctl;
  logging::testing::LogCapture capture;
  // Collects the pauses the sender makes between attempts, which the unreachable-controller test
  // reads back.
  platform::hooks::RecordingSleep sleeps;
  std::string old_ca;
};

TEST_F(LookupTest, RequestCarriesTheQueryFieldsInOrder) {
  ctl.set_gateways({gw("s1", "1")});
  // The returned records are ignored here; only the requests that reach the fake matter. The
  // second lookup passes no name in order to show the shorter query.
  Spoke::getSpokeInfo(ctl.url("/v1/api"), ctl.cid(), "s1");
  Spoke::getHsSpokeInfo(ctl.url("/v2/api"), ctl.cid(), std::nullopt);
  auto reqs = ctl.server().requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/v1/api");
  // The comparison includes the order of the fields. account_name is sent even though it is empty,
  // whereas an absent gateway name drops its field altogether.
  EXPECT_EQ(reqs[0].query_fields(), (tests::fakes::Fields{{"action", "list_vpcs_summary"},
                                                          {"CID", ctl.cid()},
                                                          {"account_name", ""},
                                                          {"zqg_gw_only", "no"},
                                                          {"gateway_name", "s1"}}));
  EXPECT_EQ(reqs[1].path, "/v2/api");
  // An absent name is not sent, and matches no gateway.
  EXPECT_EQ(reqs[1].query_fields().size(), 4u);
  EXPECT_FALSE(reqs[1].field("gateway_name"));
}

TEST_F(LookupTest, ClassicLookupAnswers) {
  const std::string catch_all = "  **Error** Failed to receive transit gateway info for spoke s1. ";
  ordered_json with_ha = gw("s1", "1");
  // Only a name and two addresses, with no transit or subnet keys: the transit of the HA record
  // has to come from the spoke's own entry.
  with_ha["hagw_details"] = {{"private_ip", "10.0.0.9"}, {"gw_name", "s1-hagw"}, {"public_ip", "3.3.3.9"}};
  ordered_json ha_null = gw("s1", "1");
  ha_null["hagw_details"] = nullptr;
  ordered_json ha_name_only = gw("s1", "1");
  ha_name_only["hagw_details"] = {{"gw_name", "s1-hagw"}};
  // An empty object is not the same as null: it still yields an HA record, with an empty name and
  // an error line about its address.
  ordered_json ha_empty = gw("s1", "1");
  ha_empty["hagw_details"] = ordered_json::object();
  ordered_json ha_text = gw("s1", "1");
  ha_text["hagw_details"] = "s1-hagw";
  // This entry is used as a second match behind a good one. The classic lookup returns only the
  // first match but checks the others as well, so this defect discards the whole answer.
  ordered_json no_subnet = gw("s1", "2");
  no_subnet.erase("public_subnet");
  ordered_json no_transit = gw("s1", "1");
  no_transit.erase("transit_gw_name");
  ordered_json null_ip = gw("s1", "1");
  null_ip["private_ip"] = nullptr;
  ordered_json no_name = gw("s1", "1");
  no_name.erase("gw_name");

  // Each row is either a gateway list for the fake to serve or a scripted reply that takes its
  // place, followed by the expected record names and log lines.
  struct Case {
    std::string what;
    ordered_json gateways;
    std::optional<Reply> reply;  // the controller's answer instead of the gateways
    std::vector<std::string> names;
    std::vector<Line> lines;  // an error line given as its start
  };
  // A malformed answer gives no records at all, even when the first gateway is good, and no "found
  // tr" line precedes the error. A refusal with a reason gets its own message; one without a
  // reason ends in the catch-all like any other malformed answer.
  const std::vector<Case> cases = {
      {"HA details with all keys", {with_ha}, {}, {"s1", "s1-hagw"}, {{INFO, "  found tr"}, {INFO, "  found tr"}}},
      {"HA details null", {ha_null}, {}, {"s1"}, {{INFO, "  found tr"}}},
      {"no HA details", {gw("s1", "1")}, {}, {"s1"}, {{INFO, "  found tr"}}},
      {"HA details with the name only",
       {ha_name_only},
       {},
       {"s1", "s1-hagw"},
       {{INFO, "  found tr"}, {ERROR, "  **Error** spoke s1-hagw private_ip not found"}}},
      {"empty HA details", {ha_empty}, {}, {"s1", ""}, {{INFO, "  found tr"}, {ERROR, "  **Error** spoke  private_ip not found"}}},
      {"no gateway of that name", {gw("s2", "1")}, {}, {}, {}},
      {"two matches, the first used", {gw("s1", "1"), gw("s1", "2")}, {}, {"s1"}, {{INFO, "  found tr"}}},
      {"second match lacks public_subnet", {gw("s1", "1"), no_subnet}, {}, {}, {{ERROR, catch_all}}},
      {"match without transit_gw_name", {no_transit}, {}, {}, {{ERROR, catch_all}}},
      {"private_ip null", {null_ip}, {}, {}, {{ERROR, catch_all}}},
      {"an entry without gw_name", {}, Reply::json(200, ordered_json{{"return", true}, {"results", {gw("s1", "1"), no_name}}}.dump()),
       {}, {{ERROR, catch_all}}},
      {"HA details a text", {ha_text}, {}, {}, {{ERROR, catch_all}}},
      {"refusal",
       {},
       FakeController::refusal("CID is invalid or expired."),
       {},
       {{ERROR, "  **Error** Failed to get gateway info from controller. CID is invalid or expired."}}},
      {"refusal without reason", {}, Reply::json(200, R"({"return": false})"), {}, {{ERROR, catch_all}}},
      {"no results", {}, Reply::json(200, R"({"return": true})"), {}, {{ERROR, catch_all}}},
      {"results not a list", {}, Reply::json(200, R"({"return": true, "results": {}})"), {}, {{ERROR, catch_all}}},
      {"body not JSON", {}, Reply::json(200, "<html>maintenance</html>"), {}, {{ERROR, catch_all}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The capture belongs to the fixture and spans all rows, so the lines of the previous row must
    // go before this one is judged.
    capture.clear();
    ctl.set_gateways(c.gateways);
    if (c.reply) ctl.script_action("list_vpcs_summary", {*c.reply});
    auto spokes = Spoke::getSpokeInfo(ctl.url("/v1/api"), ctl.cid(), "s1");
    EXPECT_EQ(names(spokes), c.names);
    expect_lines(c.lines);
  }
  // The HA record: its own name and addresses, the spoke's transit, no subnet fields.
  ctl.set_gateways({with_ha});
  // Repeats the lookup for the row with full HA details, since the table compares only names and
  // log lines.
  auto spokes = Spoke::getSpokeInfo(ctl.url("/v1/api"), ctl.cid(), "s1");
  ASSERT_EQ(spokes.size(), 2u);
  EXPECT_EQ(spokes[1].gw_private_ip, "10.0.0.9");
  EXPECT_EQ(spokes[1].gw_public_ip, "3.3.3.9");
  EXPECT_EQ(spokes[1].transit_name, "tr");
  // The HA details carry no subnet, and the spoke's own subnet-1 is not copied over. These empty
  // values reach test.config, as the classic finder test shows.
  EXPECT_EQ(spokes[1].gw_subnet, "");
  EXPECT_EQ(spokes[1].gw_subnet_cidr, "");
  EXPECT_EQ(spokes[0].gw_subnet, "subnet-1");
}

// Differs from the classic lookup in three ways: every entry of the name is returned, HA gateways
// come from hagw_details_list, and an entry without a transit is accepted instead of failing the
// lookup.
TEST_F(LookupTest, HorizontalScalingLookupAnswers) {
  const std::string catch_all = "  **Error** Failed to receive transit gateway info for spoke hs. ";
  ordered_json with_list = gw("hs", "1");
  // The key has to be present, though its value may be null: it decides whether hagw_details_list
  // is read. list_only below has the list without this key and yields only "hs".
  with_list["hagw_details"] = nullptr;
  with_list["hagw_details_list"] = {gw("hs-hagw-1", "2"), gw("hs-hagw-2", "3")};
  ordered_json list_only = gw("hs", "1");
  list_only["hagw_details_list"] = {gw("hs-hagw-1", "2")};
  ordered_json no_transit = gw("hs", "1");
  no_transit.erase("transit_gw_name");
  ordered_json bad_element = with_list;
  // Damages the second list element, so "hs" and "hs-hagw-1" have already logged their lines when
  // the error arises. The result is still empty: the records built so far are dropped.
  bad_element["hagw_details_list"][1].erase("gw_subnet_id");
  ordered_json bad_list = gw("hs", "1");
  bad_list["hagw_details"] = nullptr;
  bad_list["hagw_details_list"] = "none";

  struct Case {
    std::string what;
    ordered_json gateways;
    std::vector<std::string> names;
    std::vector<Line> lines;
  };
  const std::vector<Case> cases = {
      {"HA details and a list of two",
       {with_list},
       {"hs", "hs-hagw-1", "hs-hagw-2"},
       {{INFO, "  found tr"}, {INFO, "  found tr"}, {INFO, "  found tr"}}},
      {"a list without HA details is ignored", {list_only}, {"hs"}, {{INFO, "  found tr"}}},
      {"two entries of the name", {gw("hs", "1"), gw("hs", "2")}, {"hs", "hs"}, {{INFO, "  found tr"}, {INFO, "  found tr"}}},
      {"no transit", {no_transit}, {"hs"}, {{INFO, "  spoke hs is not attached to a transit"}}},
      {"an element lacks gw_subnet_id",
       {bad_element},
       {},
       {{INFO, "  found tr"}, {INFO, "  found tr"}, {ERROR, catch_all + "malformed controller answer: a gateway summary entry has no 'gw_subnet_id'"}}},
      {"a list that is not a list", {bad_list}, {}, {{INFO, "  found tr"}, {ERROR, catch_all}}},
      {"no gateway of that name", {gw("other", "1")}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    capture.clear();
    ctl.set_gateways(c.gateways);
    auto spokes = Spoke::getHsSpokeInfo(ctl.url("/v2/api"), ctl.cid(), "hs");
    EXPECT_EQ(names(spokes), c.names);
    expect_lines(c.lines);
  }
}

TEST_F(LookupTest, UnreachableControllerEndsInTheCatchAllAfterTheSendersWaits) {
  // Nothing listens on this port, so each connection attempt fails and the sender runs through its
  // retries.
  const std::string url = "https://127.0.0.1:" + std::to_string(tests::fakes::unused_port()) + "/v1/api";
  // Both lookups have the same signature, so their addresses fit one list. Default arguments do
  // not apply through a function pointer, which is why all three are passed.
  for (auto lookup : {&Spoke::getSpokeInfo, &Spoke::getHsSpokeInfo}) {
    capture.clear();
    EXPECT_THAT(lookup(url, ctl.cid(), "s1"), IsEmpty());
    auto lines = lines_of(capture);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, ERROR);
    EXPECT_THAT(lines[0].second,
                StartsWith("  **Error** Failed to receive transit gateway info for spoke s1. ERROR: Failed to invoke "
                           "Vantorel API. Max retry exceeded. The following includes all retry responses: "));
    // The session id is a field of the failed request, so an error text that quoted the request
    // would carry it into the log.
    EXPECT_THAT(lines[0].second, Not(HasSubstr(ctl.cid())));
  }
  // Each lookup pauses 1, 2, 4 and 8 seconds, and the wait starts again at 1 for the second
  // lookup, which makes eight entries in all.
  EXPECT_EQ(sleeps.pauses(), (std::vector<double>{1, 2, 4, 8, 1, 2, 4, 8}));
}

// --- The finders against moto -------------------------------------------------------------------

class FinderTest : public LookupTest {
 protected:
  // The reset has to come before the testbed, which creates its VPC in moto; the other way round
  // would wipe it.
  void SetUp() override {
    vtk_moto::reset();
    bed = std::make_unique<spoke_testing::Testbed>(ec2);
    // The process id keeps test processes running side by side from deleting each other's
    // directory.
    dir = fs::absolute("vtk-spoke-" + std::to_string(::getpid())).string();
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The finders take the output path from this global, not from an argument, so it must be set
    // before either one is called.
    Globals::TEST_CONFIG = dir + "/test.config";
    args.vpc = bed->vpc;
    pub_cidr = "10.7.0.0/24";
    pub = bed->subnet(pub_cidr);
  }
  // The gate check runs after every finder test: no request to moto may have failed its signature
  // check.
  void TearDown() override {
    fs::remove_all(dir);
    EXPECT_EQ(vtk_moto::gate_stats().failed, 0);
  }
  // The finders return nothing, so tests judge them by the log capture and by the file at
  // Globals::TEST_CONFIG.
  void classic(const std::optional<std::string>& name = "s1") {
    Spoke::findClassicSpokes(args, ec2, ctl.url("/v1/api"), ctl.cid(), name);
  }
  void hs(const std::optional<std::string>& name = "hs") {
    Spoke::findHsSpokes(args, ec2, ctl.url("/v2/api"), ctl.cid(), name);
  }
  std::vector<std::string> errors() const { return capture.messages(ERROR); }
  // Builds the expected record with its keys in the order toDict writes them. ordered_json keeps
  // its keys in sequence and compares them that way, so a different order would be a mismatch.
  static ordered_json record(const Gateway& g, const std::string& subnet, const std::string& cidr,
                             const std::string& gw_ip) {
    return {{"gw_name", g.name},          {"gw_private_ip", g.private_ip},  {"gw_subnet_id", g.subnet},
            {"gw_subnet_cidr", g.subnet_cidr}, {"private_subnet_id", subnet}, {"private_subnet_cidr", cidr},
            {"private_subnet_gw_ip", gw_ip}};
  }
  ordered_json written() const { return ordered_json::parse(slurp(Globals::TEST_CONFIG)); }

  // Declared ahead of ec2, so the environment is in place when the client is built from a default
  // session.
  vtk_moto::Environment env;
  platform::aws::Client ec2 = platform::aws::Session().client("ec2");
  std::unique_ptr<spoke_testing::Testbed> bed;
  FinderOptions args;
  std::string dir, pub, pub_cidr;
};

TEST_F(FinderTest, ClassicRouteScanGivesEachGatewayItsTablesSubnets) {
  Gateway g1 = bed->gateway("s1", pub, pub_cidr);
  Gateway g2 = bed->gateway("s1-hagw", pub, "");
  std::string a = bed->subnet("10.7.1.0/24"), b = bed->subnet("10.7.2.0/24"), c = bed->subnet("10.7.3.0/24");
  // A table routing twice to the primary gateway, and one routing to both gateways.
  std::string t1 = bed->routed_table(g1.eni, {a});
  bed->route(t1, "10.0.0.0/8", g1.eni);
  std::string t2 = bed->routed_table(g2.eni, {b, c});
  // Table t2 now routes to both gateways, so its subnets b and c count for each of them. This
  // makes b a possible first subnet for s1 as well as the first for s1-hagw.
  bed->route(t2, "172.16.0.0/12", g1.eni);
  // The main table routes to the HA gateway: its implicit subnets do not count here.
  bed->route(bed->main_rtb, "192.168.0.0/16", g2.eni);
  ordered_json e = spoke_testing::entry(g1);
  e["hagw_details"] = spoke_testing::ha_details(g2);
  ctl.set_gateways({e});

  classic();
  EXPECT_THAT(errors(), IsEmpty());
  // Table order decides which subnet comes first for the primary gateway.
  auto tables = ec2.call("DescribeRouteTables", bed->vpc_filter())["RouteTables"];
  std::string first_of_g1;
  for (const auto& t : tables) {
    if (first_of_g1.empty() && t["RouteTableId"] == t1) first_of_g1 = a;
    if (first_of_g1.empty() && t["RouteTableId"] == t2) first_of_g1 = b;
  }
  ordered_json want = ordered_json::array(
      {record(g1, first_of_g1, first_of_g1 == a ? "10.7.1.0/24" : "10.7.2.0/24", first_of_g1 == a ? "10.7.1.1" : "10.7.2.1"),
       record(g2, b, "10.7.2.0/24", "10.7.2.1")});
  // The HA record has no subnet fields of its own.
  want[1]["gw_subnet_id"] = "";
  want[1]["gw_subnet_cidr"] = "";
  EXPECT_EQ(written(), want);
  // This line accompanies a written file; the failure test relies on its absence to show that
  // nothing was written.
  EXPECT_THAT(capture.messages(INFO), ::testing::Contains("test.config:"));
}

TEST_F(FinderTest, FailedDiscoveriesWriteNothingAndLogAnError) {
  Gateway g1 = bed->gateway("s1", pub, pub_cidr);
  std::string a = bed->subnet("10.7.1.0/24");
  bed->routed_table(g1.eni, {a});
  Gateway lonely = bed->gateway("s1", pub, pub_cidr);  // no table routes to it
  // A copy of s1 with only the public address changed. Its interface and routed subnet exist, so
  // the interface lookup is the one step that can fail.
  Gateway nowhere = g1;
  nowhere.public_ip = "198.51.100.7";  // on no interface

  struct Case {
    std::string what;
    ordered_json gateways;
    std::optional<Reply> reply;
    std::string error;  // start of the one error line
  };
  // Each row stops the discovery at a different point: interface, subnets, name match, controller
  // answer. The "other" gateway reuses the interface and addresses of s1, so nothing but its name
  // is wrong.
  const std::vector<Case> cases = {
      {"public address on no interface", {spoke_testing::entry(nowhere)}, {},
       "  **Error** Failed to find the subnets of spoke s1: no network interface carries the public address "
       "'198.51.100.7' of gateway s1"},
      {"no private subnet", {spoke_testing::entry(lonely)}, {},
       "  **Error** Failed to find the subnets of spoke s1: gateway s1 (" + lonely.eni + ") has no private subnet"},
      {"no gateway of that name", {spoke_testing::entry(Gateway{"other", g1.eni, g1.private_ip, g1.public_ip, pub, pub_cidr})}, {},
       "  **Error** The controller lists no gateway of spoke s1"},
      {"refusal", {}, FakeController::refusal("CID is invalid or expired."),
       "  **Error** Failed to get gateway info from controller. CID is invalid or expired."},
  };
  // Both finders must report the same error text, so each row runs against both, and each time
  // with and without a file at the path: sixteen runs in all.
  for (bool horizontal : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what + (horizontal ? " (horizontal scaling)" : " (classic)"));
      for (bool existing : {false, true}) {
        fs::remove(Globals::TEST_CONFIG);
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the finder starts.
        if (existing) std::ofstream(Globals::TEST_CONFIG) << "kept";
        capture.clear();
        ctl.set_gateways(c.gateways);
        if (c.reply) ctl.script_action("list_vpcs_summary", {*c.reply});
        // The name is passed explicitly because hs() would otherwise look for "hs", while the
        // expected messages speak of s1.
        horizontal ? hs("s1") : classic("s1");
        auto errs = errors();
        // Exactly one error line: a failed discovery must not log follow-up errors from later
        // steps. It also guards errs[0].
        ASSERT_EQ(errs.size(), 1u);
        EXPECT_THAT(errs[0], StartsWith(c.error));
        EXPECT_THAT(capture.messages(INFO), Not(::testing::Contains("test.config:")));
        if (existing) EXPECT_EQ(slurp(Globals::TEST_CONFIG), "kept");
        else EXPECT_FALSE(fs::exists(Globals::TEST_CONFIG));
      }
    }
  }
}

TEST_F(FinderTest, HorizontalScalingListsSubnetsAndWithInfoWritesNothing) {
  Gateway g1 = bed->gateway("hs", pub, pub_cidr);
  Gateway g2 = bed->gateway("hs-hagw-1", pub, pub_cidr);
  std::string a = bed->subnet("10.7.1.0/24", "us-east-1b", "private-a");
  std::string b = bed->subnet("10.7.2.0/24", "us-east-1c");
  std::string implicit = bed->subnet("10.7.3.0/24", "us-east-1a", "implicit");
  bed->routed_table(g1.eni, {a});
  // An explicit association with the main table, unlike "implicit" and pub, which have none and
  // fall to that table by default.
  bed->associate(bed->main_rtb, b);
  // Here the route in the main table does count: it gives hs-hagw-1 the subnets that use this
  // table, which the classic route scan leaves out.
  bed->route(bed->main_rtb, "0.0.0.0/0", g2.eni);
  ordered_json e = spoke_testing::entry(g1);
  // Null but present, as the lookup requires before it reads hagw_details_list.
  e["hagw_details"] = nullptr;
  e["hagw_details_list"] = {spoke_testing::entry(g2, std::nullopt)};
  ctl.set_gateways({e});

  // The info run comes first, while no file exists yet, so the check below shows that it created
  // none. The second run then writes the file from the same setup.
  args.info = true;
  hs();
  EXPECT_THAT(errors(), IsEmpty());
  EXPECT_FALSE(fs::exists(Globals::TEST_CONFIG));
  // The main table's gateway gets its explicit subnet, then every unassociated one (pub included).
  auto listing = capture.messages(INFO);
  std::vector<std::string> want = {"- find spoke gateway hs info", "  found transit-1",
                                   "  spoke hs-hagw-1 is not attached to a transit",
                                   "- hs " + g1.eni + " assigned to subnet(s):", "  us-east-1b " + a + " 10.7.1.0/24 private-a",
                                   "- hs-hagw-1 " + g2.eni + " assigned to subnet(s):"};
  // In the order of the DescribeSubnets answer (moto groups it by zone), names where tagged.
  const ordered_json answer = ec2.call("DescribeSubnets", {{"SubnetIds", {b, pub, implicit}}});
  for (const auto& sn : answer["Subnets"]) {
    std::string id = sn["SubnetId"];
    // A line holds zone, id and CIDR, and a name only if the subnet is tagged, so b and pub end at
    // the CIDR with no trailing space.
    std::string line = "  " + sn["AvailabilityZone"].get<std::string>() + " " + id + " " + sn["CidrBlock"].get<std::string>();
    if (id == implicit) line += " implicit";
    want.push_back(line);
  }
  // Comparing the entire list also rules out a "test.config:" line in the info run.
  EXPECT_EQ(listing, want);

  args.info = false;
  capture.clear();
  hs();
  EXPECT_THAT(errors(), IsEmpty());
  // For hs-hagw-1 the explicitly associated b comes first and is therefore the one recorded,
  // although pub and "implicit" were listed too. Unlike the classic HA record, this one keeps its
  // gateway subnet, because list elements are full entries.
  EXPECT_EQ(written(), ordered_json::array({record(g1, a, "10.7.1.0/24", "10.7.1.1"),
                                            record(g2, b, "10.7.2.0/24", "10.7.2.1")}));
}

TEST_F(FinderTest, ClassicWithInfoListsAndWritesNothing) {
  Gateway g1 = bed->gateway("s1", pub, pub_cidr);
  std::string a = bed->subnet("10.7.1.0/24", "us-east-1b", "private-a");
  bed->routed_table(g1.eni, {a});
  ctl.set_gateways({spoke_testing::entry(g1)});
  args.info = true;
  classic();
  EXPECT_THAT(errors(), IsEmpty());
  EXPECT_FALSE(fs::exists(Globals::TEST_CONFIG));
  // The exact list shows that the classic finder starts straight with the status line, without the
  // "- find spoke gateway" heading of the horizontal-scaling finder, and that it logs no
  // "test.config:" line.
  EXPECT_EQ(capture.messages(INFO), (std::vector<std::string>{"  found transit-1",
                                                              "- s1 " + g1.eni + " assigned to subnet(s):",
                                                              "  us-east-1b " + a + " 10.7.1.0/24 private-a"}));
}

}  // namespace
