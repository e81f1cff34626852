#include "bin/cli/cli_run.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/util/exit.hpp"

namespace {

using vantorel_trialkit::bin::cli::run_main;

struct Outcome {
  int status;
  std::string out, err;
};

// One run of a small program: a required option, a flag, one sub-command with a secret option.
Outcome run(std::vector<std::string> args, std::function<int()> body = [] { return 0; }) {
  CLI::App app{"a test program", "prog"};
  std::string vpc, secret;
  app.add_option("--vpc", vpc, "AWS VPC ID")->required();
  auto* sub = app.add_subcommand("spoke", "search subnet with spoke");
  sub->add_option("--controller_password", secret, "password");
  std::vector<char*> argv;
  args.insert(args.begin(), "prog");
  for (auto& a : args) argv.push_back(a.data());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = run_main(app, static_cast<int>(argv.size()), argv.data(), body, [](const std::string& s) {
    std::string t = s;
    for (auto p = t.find("hunter2"); p != std::string::npos; p = t.find("hunter2")) t.replace(p, 7, "****");
    return t;
  });
  Outcome o{status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  return o;
}

TEST(CliRun, StatusesOfCommandLinesAndBodies) {
  struct Case {
    std::vector<std::string> args;
    std::function<int()> body;
    int status;
    const char* in_out;
    const char* in_err;
  };
  auto ok = [] { return 0; };
  const Case cases[] = {
      {{}, ok, 2, "", "--vpc is required"},
      {{"--vpc"}, ok, 2, "", "--vpc"},
      {{"--vpc", "v", "--nope"}, ok, 2, "", "--nope"},
      {{"--help"}, ok, 0, "a test program", ""},
      {{"--vpc", "v", "spoke", "--help"}, ok, 0, "search subnet with spoke", ""},
      {{"--vpc=v"}, ok, 0, "", ""},
      {{"--vpc", "v"}, [] { return 40; }, 40, "", ""},
      {{"--vpc", "v"}, []() -> int { throw platform::ExitRequest{3}; }, 3, "", ""},
      {{"--vpc", "v"}, []() -> int { throw std::runtime_error("boom"); }, 1, "", "std::runtime_error: boom"},
      {{"--vpc", "v"}, []() -> int { throw 7; }, 1, "", "Traceback"},
      // A secret typed where the parser refuses it is not echoed.
      {{"--vpc", "v", "--controller_password", "hunter2"}, ok, 2, "", "****"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Outcome o = run(c.args, c.body);
    EXPECT_EQ(o.status, c.status);
    EXPECT_NE(o.out.find(c.in_out), std::string::npos) << o.out;
    EXPECT_NE(o.err.find(c.in_err), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("hunter2"), std::string::npos) << o.err;
  }
}

}  // namespace
