#include "bin/cli/cli_run.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/util/exit.hpp"

namespace {

using vantorel_trialkit::bin::cli::run_main;

// What the small program below read from its command line, when its body ran.
struct Parsed {
  bool ran = false;
  std::string vpc;
  std::optional<std::string> tag;
  bool info = false;
  bool spoke = false;
  std::string controller_ip, secret;
  bool tagged = false;
  std::string peer;
};

struct Outcome {
  int status;
  std::string out, err;
  Parsed parsed;
};

// One run of a small program: a required option, a text option, two flags (one named as the text
// option and more), a sub-command with a required option and a secret one, and a sub-command that
// falls through to the program's options.
Outcome run(std::vector<std::string> args, std::function<int()> body = [] { return 0; }) {
  CLI::App app{"a test program", "prog"};
  Parsed p;
  app.add_option("--vpc", p.vpc, "AWS VPC ID")->required();
  app.add_option_function<std::string>("--tag", [&p](const std::string& v) { p.tag = v; }, "tags");
  app.add_flag("--info", p.info, "show info");
  app.add_flag("--tagged", p.tagged, "tagged");
  auto* sub = app.add_subcommand("spoke", "search subnet with spoke");
  sub->add_option("--controller_ip", p.controller_ip, "controller")->required();
  sub->add_option("--controller_password", p.secret, "password");
  app.add_subcommand("hub", "a hub")->fallthrough()->add_option("--vpc_peer", p.peer, "peer VPC");
  std::vector<char*> argv;
  args.insert(args.begin(), "prog");
  for (auto& a : args) argv.push_back(a.data());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = run_main(
      app, static_cast<int>(argv.size()), argv.data(),
      [&] {
        p.ran = true;
        p.spoke = sub->parsed();
        return body();
      },
      [](const std::string& s) {
        std::string t = s;
        for (auto p = t.find("hunter2"); p != std::string::npos; p = t.find("hunter2")) t.replace(p, 7, "****");
        return t;
      });
  Outcome o{status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr(), p};
  return o;
}

std::string joined(const std::vector<std::string>& args) {
  std::string j;
  for (const auto& a : args) j += "[" + a + "] ";
  return j;
}

// What a stream must hold: exactly a text ("" for nothing at all), or a part of it.
struct Text {
  std::string text;
  bool whole = true;
};
Text holding(std::string part) { return {std::move(part), false}; }

void expect_text(const std::string& got, const Text& want) {
  if (want.whole) {
    EXPECT_EQ(got, want.text);
  } else {
    EXPECT_NE(got.find(want.text), std::string::npos) << got;
  }
}

const std::string kUsage = "Usage: prog [OPTIONS] [SUBCOMMAND]\n";
const std::string kSpokeUsage = "Usage: prog spoke [OPTIONS]\n";
const std::string kHubUsage = "Usage: prog hub [OPTIONS]\n";

TEST(CliRun, StatusesOfCommandLinesAndBodies) {
  struct Case {
    std::vector<std::string> args;
    std::function<int()> body;
    int status;
    Text out, err;
  };
  auto ok = [] { return 0; };
  const Text nothing{""};
  const Case cases[] = {
      // Refused: the usage line of the command refused, then the message; nothing runs.
      {{}, ok, 2, nothing, {kUsage + "--vpc is required\n"}},
      {{"--vpc"}, ok, 2, nothing, {kUsage + "--vpc: 1 required TEXT missing\n"}},
      {{"--vpc", "v", "--nope"}, ok, 2, nothing, {kUsage + "The following argument was not expected: --nope\n"}},
      {{"--vpc", "v", "spoke"}, ok, 2, nothing, {kSpokeUsage + "--controller_ip is required\n"}},
      {{"spoke", "--controller_ip", "i"}, ok, 2, nothing, {kUsage + "--vpc is required\n"}},
      {{"--vpc", "v", "--nope", "spoke", "--controller_ip", "i"}, ok, 2, nothing,
       {kUsage + "The following argument was not expected: --nope\n"}},
      {{"--vpc", "v", "spoke", "--controller_ip", "i", "--nope"}, ok, 2, nothing,
       {kSpokeUsage + "The following argument was not expected: --nope\n"}},
      {{"--vpc", "v", "spoke", "--controller_ip"}, ok, 2, nothing,
       {kSpokeUsage + "--controller_ip: 1 required TEXT missing\n"}},
      // A value due but "-" and a letter next: an option without its value, in either command.
      {{"--vpc", "-x"}, ok, 2, nothing, {kUsage + "--vpc: 1 required TEXT missing\n"}},
      {{"--vpc", "v", "--tag", "-x", "--info"}, ok, 2, nothing, {kUsage + "--tag: 1 required TEXT missing\n"}},
      {{"--vpc", "v", "spoke", "--controller_ip", "i", "--controller_password", "-hunter2"}, ok, 2, nothing,
       {kSpokeUsage + "--controller_password: 1 required TEXT missing\n"}},
      // So is "--" and a letter, an option known or not, whole or abbreviated.
      {{"--vpc", "--tag", "t"}, ok, 2, nothing, {kUsage + "--vpc: 1 required TEXT missing\n"}},
      {{"--vpc", "v", "--tag", "--nope"}, ok, 2, nothing, {kUsage + "--tag: 1 required TEXT missing\n"}},
      {{"--vp", "--inf"}, ok, 2, nothing, {kUsage + "--vpc: 1 required TEXT missing\n"}},
      {{"--vpc", "v", "spoke", "--controller_ip", "i", "--controller_password", "--hunter2"}, ok, 2, nothing,
       {kSpokeUsage + "--controller_password: 1 required TEXT missing\n"}},
      {{"--vpc", "v", "spoke", "--controller_ip", "i", "--controller_p", "--hunter2"}, ok, 2, nothing,
       {kSpokeUsage + "--controller_password: 1 required TEXT missing\n"}},
      // A start of several options' names is refused, naming them (nearest level first); the
      // parent's options count only in a command that falls through to them.
      {{"--vpc", "v", "--ta", "t"}, ok, 2, nothing, {kUsage + "--ta is ambiguous: it could be --tag, --tagged\n"}},
      {{"--vpc", "v", "spoke", "--controller_=hunter2"}, ok, 2, nothing,
       {kSpokeUsage + "--controller_ is ambiguous: it could be --controller_ip, --controller_password\n"}},
      {{"--vpc", "v", "hub", "--v", "x"}, ok, 2, nothing,
       {kHubUsage + "--v is ambiguous: it could be --vpc_peer, --vpc\n"}},
      {{"--vpc", "v", "spoke", "--controller_ip", "i", "--inf"}, ok, 2, nothing,
       {kSpokeUsage + "The following argument was not expected: --inf\n"}},
      // Arguments not expected, in the order typed; after "--" nothing is an option (nor abbreviated).
      {{"--vpc", "v", "--nope", "x", "--nix"}, ok, 2, nothing,
       {kUsage + "The following arguments were not expected: --nope x --nix\n"}},
      {{"--vpc", "v", "--", "--inf", "x"}, ok, 2, nothing,
       {kUsage + "The following arguments were not expected: -- --inf x\n"}},
      // A secret typed where the parser refuses it is not echoed.
      {{"--vpc", "v", "--controller_password", "hunter2"}, ok, 2, nothing,
       {kUsage + "The following arguments were not expected: --controller_password ****\n"}},
      // Help, of the program (abbreviated too) or of the sub-command.
      {{"--help"}, ok, 0, holding("a test program"), nothing},
      {{"--he"}, ok, 0, holding("a test program"), nothing},
      {{"--vpc", "v", "spoke", "--help"}, ok, 0, holding("search subnet with spoke"), nothing},
      // Accepted: the body's status or what escapes it.
      {{"--vpc=v"}, ok, 0, nothing, nothing},
      {{"--vpc", "v"}, [] { return 40; }, 40, nothing, nothing},
      {{"--vpc", "v"}, []() -> int { throw platform::ExitRequest{3}; }, 3, nothing, nothing},
      {{"--vpc", "v"}, []() -> int { throw std::runtime_error("boom"); }, 1, nothing,
       holding("std::runtime_error: boom")},
      {{"--vpc", "v"}, []() -> int { throw 7; }, 1, nothing, holding("Traceback")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Outcome o = run(c.args, c.body);
    EXPECT_EQ(o.status, c.status);
    expect_text(o.out, c.out);
    expect_text(o.err, c.err);
    EXPECT_EQ(o.err.find("hunter2"), std::string::npos) << o.err;
    if (c.status == 2) {
      EXPECT_FALSE(o.parsed.ran) << "nothing runs after a refusal";
    }
  }
}

TEST(CliRun, ValuesAsUsersTypeThem) {
  struct Case {
    std::vector<std::string> args;
    std::string vpc;
    std::optional<std::string> tag;
    bool info = false;
    bool spoke = false;
    std::string controller_ip = "", secret = "";
    bool tagged = false;
    std::string peer = "";
  };
  const Case cases[] = {
      // A joined empty value is the value "", never the next argument.
      {{"--vpc=", "--tag", "t"}, "", "t"},
      {{"--vpc", "v", "--tag=", "--info"}, "v", "", true},
      {{"--vpc=", "spoke", "--controller_ip", "i"}, "", std::nullopt, false, true, "i"},
      {{"--vpc", "v", "spoke", "--controller_ip", "i", "--controller_password="},
       "v", std::nullopt, false, true, "i", ""},
      // Given twice: the last value; a flag twice stays set.
      {{"--vpc", "a", "--tag", "1", "--vpc=b", "--tag", "2"}, "b", "2"},
      {{"--info", "--vpc", "v", "--info"}, "v", std::nullopt, true},
      {{"--vpc", "v", "spoke", "--controller_ip", "i", "--controller_ip", "j"}, "v", std::nullopt, false, true, "j"},
      // Joined, a value that looks like an option is the value; "-5" and "-" are values either way.
      {{"--vpc", "v", "--tag=-x"}, "v", "-x"},
      {{"--vpc", "-5", "--tag", "-"}, "-5", "-"},
      {{"--vpc", "v", "spoke", "--controller_ip=-x", "--controller_password", "-7"},
       "v", std::nullopt, false, true, "-x", "-7"},
      {{"--vpc=--x", "--tag=--info"}, "--x", "--info"},
      {{"--vpc", "v", "spoke", "--controller_ip", "i", "--controller_password=--hunter2"},
       "v", std::nullopt, false, true, "i", "--hunter2"},
      // "--" where a value is due is the value.
      {{"--vpc", "--", "--tag", "--"}, "--", "--"},
      // A long option abbreviated to a start of its name that names it alone, at its level: joined
      // or not, flags too; a whole name wins over the start of a longer one.
      {{"--vp", "v", "--i", "--tagg"}, "v", std::nullopt, true, false, "", "", true},
      {{"--vp=", "--tag", "t"}, "", "t"},
      {{"--vpc", "v", "--tag", "t", "--tagg"}, "v", "t", false, false, "", "", true},
      {{"--v", "v", "spoke", "--controller_i", "i", "--controller_p", "hunter2"},
       "v", std::nullopt, false, true, "i", "hunter2"},
      {{"hub", "--vpc", "v", "--vpc_", "p", "--inf"}, "v", std::nullopt, true, false, "", "", false, "p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(o.parsed.ran);
    EXPECT_EQ(o.parsed.vpc, c.vpc);
    EXPECT_EQ(o.parsed.tag, c.tag);
    EXPECT_EQ(o.parsed.info, c.info);
    EXPECT_EQ(o.parsed.spoke, c.spoke);
    EXPECT_EQ(o.parsed.controller_ip, c.controller_ip);
    EXPECT_EQ(o.parsed.secret, c.secret);
    EXPECT_EQ(o.parsed.tagged, c.tagged);
    EXPECT_EQ(o.parsed.peer, c.peer);
  }
}

}  // namespace
