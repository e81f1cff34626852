// The AWS policies of examples/aws-policies against what the tools' programs sent in their tests
// (each run's IAM actions by identity, kept by tests/moto/tool_runs.hpp): every action a run sent
// is allowed to the identity that sent it by a statement whose trigger holds for that run, and
// every statement's actions were sent by some run, except statements whose Sid ends in "Implied"
// (permissions AWS checks that no request names). The README's "AWS permissions" section names
// the same actions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/testfleet/resources.hpp"
#include "platform/text/text.hpp"
#include "tests/support/helpers.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// ---- Policies --------------------------------------------------------------------------------

struct Statement {
  std::string sid;
  std::vector<std::string> actions;
  Json resource;
  bool implied() const { return sid.size() >= 7 && sid.compare(sid.size() - 7, 7, "Implied") == 0; }
};

// One policy document, named by its file: "TOOL-IDENTITY" ("testfleet-role").
struct Policy {
  std::string name;
  std::vector<Statement> statements;
};

const char* kPolicyNames[] = {"subnetscout-profile", "subnetscout-role", "testfleet-profile", "testfleet-role",
                              "testfleet-workflow-role"};

fs::path policy_path(const std::string& name) {
  return fs::path(env("VTK_SOURCE_DIR")) / "examples/aws-policies" / (name + ".json");
}

// The document's statements; a document outside the plain form the check reads is a failure.
Policy read_policy(const std::string& name) {
  Policy p{name, {}};
  const Json doc = Json::parse(vtk_test::slurp(policy_path(name)), nullptr, false);
  if (!doc.is_object() || doc.value("Version", "") != "2012-10-17" || !doc.contains("Statement") ||
      !doc["Statement"].is_array()) {
    ADD_FAILURE() << name << ": not a policy document with Version 2012-10-17 and a Statement list";
    return p;
  }
  for (const auto& st : doc["Statement"]) {
    Statement s;
    s.sid = st.value("Sid", "");
    if (st.value("Effect", "") != "Allow" || s.sid.empty() || !st.contains("Action") || !st.contains("Resource")) {
      ADD_FAILURE() << name << ": every statement needs a Sid, Effect Allow, Action and Resource: " << st.dump();
      continue;
    }
    const Json actions = st["Action"].is_string() ? Json::array({st["Action"]}) : st["Action"];
    for (const auto& a : actions) s.actions.push_back(a.get<std::string>());
    s.resource = st["Resource"].is_string() ? Json::array({st["Resource"]}) : st["Resource"];
    p.statements.push_back(std::move(s));
  }
  return p;
}

// ---- Command lines and what makes each statement happen ---------------------------------------

// A run's command line: options with their values ("--x v" or "--x=v"), flags, sub-command words.
struct CommandLine {
  std::map<std::string, std::string> options;
  std::set<std::string> words;

  CommandLine(const Json& args, const std::set<std::string>& flags) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string a = args[i].get<std::string>();
      if (a.rfind("--", 0) != 0) {
        words.insert(a);
        continue;
      }
      const auto eq = a.find('=');
      if (eq != std::string::npos) options[a.substr(0, eq)] = a.substr(eq + 1);
      else if (flags.count(a) || i + 1 == args.size()) options[a] = "";
      else options[a] = args[++i].get<std::string>();
    }
  }
  bool has(const std::string& o) const { return options.count(o) > 0; }
  bool given(const std::string& o) const { return has(o) && !options.at(o).empty(); }
  std::string value(const std::string& o) const { return has(o) ? options.at(o) : ""; }
};

const std::set<std::string>& flags_of(const std::string& tool) {
  static const std::set<std::string> scout = {"--info", "--horizontal_scaling", "--help", "-h"};
  static const std::set<std::string> fleet = {"--revert", "--dry_run", "--eip", "--help", "-h"};
  return tool == "subnetscout" ? scout : fleet;
}

using Trigger = std::function<bool(const CommandLine&)>;

// The runs whose requests a statement's actions are part of; the README's tables say the same.
const std::map<std::pair<std::string, std::string>, Trigger>& triggers() {
  auto any = [](const CommandLine&) { return true; };
  auto natgw = [](const CommandLine& c) { return c.words.count("natgw") > 0; };
  auto deploy = [](const CommandLine& c) { return !c.has("--revert"); };
  auto default_role = [](const CommandLine& c) { return c.has("--ec2_role") && c.value("--ec2_role") == "default"; };
  auto custom_role = [](const CommandLine& c) {
    return !c.has("--revert") && c.has("--ec2_role") && c.value("--ec2_role") != "default";
  };
  auto workflow = [](const CommandLine& c) { return !c.has("--revert") && c.given("--workflow_account_role"); };
  static const std::map<std::pair<std::string, std::string>, Trigger> t = {
      {{"subnetscout-profile", "AssumeTheFinderRole"}, any},
      {{"subnetscout-profile", "NatgwUploadsWithS3Bucket"},
       [=](const CommandLine& c) { return natgw(c) && c.given("--s3_bucket"); }},
      {{"subnetscout-role", "FindPrivateSubnets"}, any},
      {{"subnetscout-role", "NatgwFindsNatGateways"}, natgw},
      {{"subnetscout-role", "SpokeFindsGatewayInterfaces"}, [](const CommandLine& c) { return c.words.count("spoke") > 0; }},
      {{"testfleet-profile", "AssumeTheRoles"},
       [=](const CommandLine& c) { return c.given("--assume_role") || workflow(c); }},
      {{"testfleet-profile", "BackupsWithS3Bucket"},
       [=](const CommandLine& c) { return c.given("--s3_bucket") && !workflow(c); }},
      {{"testfleet-role", "FleetLookups"}, any},
      {{"testfleet-role", "DeployTheFleet"}, deploy},
      // A deployment with a bucket tears the fleet down first when the stored key file differs.
      {{"testfleet-role", "TearDownTheFleet"},
       [](const CommandLine& c) { return c.has("--revert") || c.given("--s3_bucket"); }},
      // Also a deployment's undo of a group or key pair it could not complete.
      {{"testfleet-role", "RemoveGroupsAndKeyPair"}, any},
      {{"testfleet-role", "ElasticIpsWithEip"}, [](const CommandLine& c) { return c.has("--eip"); }},
      {{"testfleet-role", "DefaultEc2Role"}, default_role},
      {{"testfleet-role", "DefaultEc2RoleFindsItsPolicy"}, default_role},
      {{"testfleet-role", "DefaultEc2RoleTagsImplied"}, [=](const CommandLine& c) { return default_role(c) && deploy(c); }},
      {{"testfleet-role", "DefaultEc2RolePassImplied"}, [=](const CommandLine& c) { return default_role(c) && deploy(c); }},
      {{"testfleet-role", "CustomEc2Role"}, custom_role},
      {{"testfleet-role", "CustomEc2RolePassImplied"}, custom_role},
      {{"testfleet-workflow-role", "ReadTheKeyWithKeyName"},
       [=](const CommandLine& c) { return workflow(c) && c.given("--key_name"); }},
      {{"testfleet-workflow-role", "DecryptTheKeyImplied"},
       [=](const CommandLine& c) { return workflow(c) && c.given("--key_name"); }},
      {{"testfleet-workflow-role", "BackupsWithS3Bucket"},
       [=](const CommandLine& c) { return workflow(c) && c.given("--s3_bucket"); }},
  };
  return t;
}

// The policies that hold for an identity of a run: a role's ARN is the deployment (or finder)
// role or the workflow account's role; an access key is the profile's own identity, which does
// the work itself when testfleet assumes no role.
std::vector<std::string> policies_for(const std::string& tool, const CommandLine& c, const std::string& identity) {
  std::vector<std::string> out;
  if (identity.rfind("arn:", 0) != 0) {
    if (identity == "unsigned") return out;
    out.push_back(tool + "-profile");
    if (tool == "testfleet" && !c.given("--assume_role")) out.push_back("testfleet-role");
    return out;
  }
  if (identity == c.value("--assume_role")) out.push_back(tool + "-role");
  if (tool == "testfleet" && c.given("--workflow_account_role")) {
    const auto items = platform::text::split(c.value("--workflow_account_role"), ",");
    const std::string tail = ":role/" + items[0];
    const bool account_given = items.size() > 2;
    if ((account_given && identity == "arn:aws:iam::" + items[1] + tail) ||
        (!account_given && identity.rfind("arn:aws:iam::", 0) == 0 && identity.size() > tail.size() &&
         identity.compare(identity.size() - tail.size(), tail.size(), tail) == 0)) {
      out.push_back("testfleet-workflow-role");
    }
  }
  return out;
}

// Actions a run may send that no policy needs to allow: those of a run for which `applies` holds.
struct NotNeeded {
  std::string action;
  std::function<bool(const Json& run)> applies;
};

const std::vector<NotNeeded>& not_needed() {
  static const std::vector<NotNeeded> n = {
      // AWS answers it without any permission.
      {"sts:GetCallerIdentity", [](const Json&) { return true; }},
      // A HeadBucket, from a client without a region asking for the bucket's: S3 names the region
      // even when it refuses the request. A listing of the bucket (also s3:ListBucket) needs it.
      {"s3:ListBucket", [](const Json& run) {
         bool head = false;
         const Json requests = run.value("requests", Json::object());
         for (const auto& [name, n] : requests.items()) {
           if (name.rfind("s3:", 0) != 0) continue;
           const bool bucket_only = name.find('/', name.find(" /") + 2) == std::string::npos;
           if (bucket_only && name.rfind("s3:GET /", 0) == 0) return false;
           if (bucket_only && name.rfind("s3:HEAD /", 0) == 0) head = true;
         }
         return head;
       }},
  };
  return n;
}

// ---- The records of the tools' runs ---------------------------------------------------------

struct Records {
  std::vector<Json> runs;         // with "tool" and "program" added
  std::vector<std::string> gaps;  // why the records are not those of a whole, current test run
};

// The record files of one tool: those of the test programs that ctest runs before this test.
Records records_of(const std::string& tool) {
  Records r;
  const fs::path dir = fs::path(env("VTK_BINARY_DIR")) / "tool_runs";
  const std::string program = env(tool == "subnetscout" ? "VTK_SUBNETSCOUT" : "VTK_TESTFLEET");
  std::error_code ec;
  const auto built = fs::last_write_time(program, ec);
  for (const auto& entry : platform::text::split(env("VTK_TOOL_RUN_RECORDS"), ",")) {
    if (entry.rfind(tool + ".", 0) != 0) continue;
    const fs::path path = dir / (entry + ".json");
    if (!fs::exists(path)) {
      r.gaps.push_back(path.string() + " is missing (its test did not run)");
      continue;
    }
    const Json file = Json::parse(vtk_test::slurp(path));
    if (!ec && fs::last_write_time(path) < built) {
      r.gaps.push_back(path.string() + " is older than " + program + " (its test did not run since the build)");
      continue;
    }
    if (file.value("filter", "") != "*") {
      r.gaps.push_back(path.string() + " holds a filtered run (" + file.value("filter", "") + ")");
    }
    for (Json run : file.at("runs")) {
      run["tool"] = tool;
      run["program"] = file.value("program", "");
      r.runs.push_back(std::move(run));
    }
  }
  return r;
}

std::string where(const Json& run) {
  std::string args;
  for (const auto& a : run.at("args")) args += " " + a.get<std::string>();
  return run.value("program", "") + " " + run.value("test", "") + ":" + args;
}

class AwsPolicy : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    for (const char* name : kPolicyNames) policies_[name] = read_policy(name);
    records_ = records_of(GetParam());
    if (records_.runs.empty()) {
      std::string why;
      for (const auto& g : records_.gaps) why += "\n  " + g;
      GTEST_SKIP() << "no runs of " << GetParam() << " recorded: run its tests first (ctest runs them before this one)"
                   << why;
    }
  }

  std::map<std::string, Policy> policies_;
  Records records_;
};

// Every action a run sent: allowed to its identity by a statement whose trigger holds for the run.
TEST_P(AwsPolicy, EverySentActionIsAllowedToItsSender) {
  const std::string tool = GetParam();
  for (const auto& run : records_.runs) {
    const CommandLine c(run.at("args"), flags_of(tool));
    for (const auto& [identity, actions] : run.at("sent").items()) {
      const auto names = policies_for(tool, c, identity);
      if (names.empty()) {
        ADD_FAILURE() << "no policy covers the identity " << identity << " in " << where(run);
        continue;
      }
      for (const auto& [action, n] : actions.items()) {
        bool allowed = false;
        for (const auto& name : names) {
          for (const auto& st : policies_[name].statements) {
            auto t = triggers().find({name, st.sid});
            if (t != triggers().end() && t->second(c) &&
                std::count(st.actions.begin(), st.actions.end(), action)) {
              allowed = true;
            }
          }
        }
        for (const auto& nn : not_needed()) {
          if (nn.action == action && nn.applies(run)) allowed = true;
        }
        EXPECT_TRUE(allowed) << action << " (sent by " << identity << ") is allowed by no statement of "
                             << platform::text::list(names) << " whose trigger holds for " << where(run);
      }
    }
  }
}

// Every action of a statement: sent by some run to which the policy applies (statements of
// implied permissions aside).
TEST_P(AwsPolicy, EveryAllowedActionWasSent) {
  const std::string tool = GetParam();
  if (!records_.gaps.empty()) {
    std::string why;
    for (const auto& g : records_.gaps) why += "\n  " + g;
    GTEST_SKIP() << "the records of " << tool << " are not those of a whole test run:" << why;
  }
  std::map<std::string, std::set<std::string>> sent;  // policy -> actions sent by identities it applies to
  for (const auto& run : records_.runs) {
    const CommandLine c(run.at("args"), flags_of(tool));
    for (const auto& [identity, actions] : run.at("sent").items()) {
      for (const auto& name : policies_for(tool, c, identity)) {
        for (const auto& [action, n] : actions.items()) sent[name].insert(action);
      }
    }
  }
  for (const auto& [name, policy] : policies_) {
    if (name.rfind(tool + "-", 0) != 0) continue;
    for (const auto& st : policy.statements) {
      if (st.implied()) continue;
      for (const auto& a : st.actions) {
        EXPECT_TRUE(sent[name].count(a)) << name << " " << st.sid << " allows " << a << ", which no run of " << tool
                                         << " sent (a test for it, or the action out of the policy)";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, AwsPolicy, ::testing::Values("subnetscout", "testfleet"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// A dry run of testfleet changes nothing in EC2 and IAM: of those it sends only Describe, Get and
// List actions.
TEST(AwsPolicyRuns, TestfleetDryRunsSendOnlyLookups) {
  int dry = 0;
  const Records records = records_of("testfleet");
  for (const auto& run : records.runs) {
    const CommandLine c(run.at("args"), flags_of("testfleet"));
    if (!c.has("--dry_run")) continue;
    ++dry;
    for (const auto& [identity, actions] : run.at("sent").items()) {
      for (const auto& [action, n] : actions.items()) {
        const std::string service = action.substr(0, action.find(':'));
        const std::string op = action.substr(action.find(':') + 1);
        if (service != "ec2" && service != "iam") continue;
        const bool lookup = op.rfind("Describe", 0) == 0 || op.rfind("Get", 0) == 0 || op.rfind("List", 0) == 0;
        EXPECT_TRUE(lookup) << action << " sent by the dry run " << where(run);
      }
    }
  }
  if (dry == 0) {
    std::string why;
    for (const auto& g : records.gaps) why += "\n  " + g;
    GTEST_SKIP() << "no dry run of testfleet recorded: run testfleet_test first" << why;
  }
}

// The documents themselves: each Sid once per document and known to the triggers above, each
// action in one statement of a document (implied ones aside), the fleet's own resource names as
// testfleet uses them.
TEST(AwsPolicyDocuments, StatementsAndNamesAreThoseOfTheTools) {
  std::set<std::pair<std::string, std::string>> seen;
  for (const char* name : kPolicyNames) {
    SCOPED_TRACE(name);
    const Policy p = read_policy(name);
    ASSERT_FALSE(p.statements.empty());
    std::set<std::string> actions;
    for (const auto& st : p.statements) {
      EXPECT_TRUE(seen.insert({name, st.sid}).second) << "Sid " << st.sid << " twice";
      EXPECT_TRUE(triggers().count({name, st.sid})) << "Sid " << st.sid << " has no trigger in this test";
      for (const auto& a : st.actions) {
        EXPECT_NE(a.find(':'), std::string::npos) << a;
        if (!st.implied()) {
          EXPECT_TRUE(actions.insert(a).second) << a << " in two statements";
        }
      }
      for (const auto& r : st.resource) {
        const std::string arn = r.get<std::string>();
        if (arn.rfind("arn:aws:iam::", 0) == 0 && arn.find("/vantorel-") != std::string::npos) {
          const std::set<std::string> fleet = {
              std::string("role/") + vantorel_trialkit::bin::testfleet::kRoleName,
              std::string("instance-profile/") + vantorel_trialkit::bin::testfleet::kInstanceProfileName,
              std::string("policy/") + vantorel_trialkit::bin::testfleet::kPolicyName};
          EXPECT_TRUE(fleet.count(arn.substr(arn.find(':', 13) + 1))) << arn << " names no resource of the fleet";
        }
        if (arn.rfind("arn:aws:ssm:", 0) == 0) {
          EXPECT_NE(arn.find(std::string(":parameter") + vantorel_trialkit::bin::testfleet::kSsmKeyPrefix + "*"),
                    std::string::npos)
              << arn;
        }
      }
    }
  }
  for (const auto& [key, t] : triggers()) {
    EXPECT_TRUE(seen.count(key)) << "a trigger for " << key.first << " " << key.second << ", a statement it does not have";
  }
}

// The README's tables name exactly the actions of the policies and those no policy needs.
TEST(AwsPolicyDocuments, ReadmeNamesTheSameActions) {
  const std::string readme = vtk_test::slurp(fs::path(env("VTK_SOURCE_DIR")) / "README.md");
  const auto begin = readme.find("\n## AWS permissions\n");
  ASSERT_NE(begin, std::string::npos) << "README.md has no section \"AWS permissions\"";
  const auto end = readme.find("\n## ", begin + 1);
  const std::string section = readme.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  // "service:Action" between backquotes (not ARNs, paths or other code).
  auto is_action = [](const std::string& word) {
    const auto colon = word.find(':');
    if (colon == std::string::npos || colon < 2 || word.find_first_of(" /*.:", colon + 1) != std::string::npos) {
      return false;
    }
    return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(colon),
                       [](unsigned char ch) { return std::islower(ch) || std::isdigit(ch); });
  };
  std::set<std::string> named;
  for (std::size_t at = section.find('`'); at != std::string::npos; at = section.find('`', at + 1)) {
    const auto close = section.find('`', at + 1);
    if (close == std::string::npos) break;
    const std::string word = section.substr(at + 1, close - at - 1);
    if (is_action(word)) named.insert(word);
    at = close;
  }
  std::set<std::string> expected;
  for (const char* name : kPolicyNames) {
    for (const auto& st : read_policy(name).statements) expected.insert(st.actions.begin(), st.actions.end());
  }
  for (const auto& nn : not_needed()) expected.insert(nn.action);
  for (const auto& a : expected) EXPECT_TRUE(named.count(a)) << a << " is missing from the README's tables";
  for (const auto& a : named) EXPECT_TRUE(expected.count(a)) << a << " is in the README's tables, in no policy";
}

}  // namespace
