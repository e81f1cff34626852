#pragma once
// What the tools' programs send to AWS in their tests, kept for the check of the AWS policies in
// examples/ (tests/aws_policy). A test that runs a tool's program through the gate wraps the run:
//
//   vtk_moto::ToolRun record("testfleet", args);  // args without the program's own path
//   ... start the program and wait for it ...
//   record.done();
//
// done() takes the gate's counts since the constructor (tests under the "moto" lock run one at a
// time, and the test waits for its program, so the difference is that run's requests) and writes
// every run this test program recorded so far to $VTK_BINARY_DIR/tool_runs/TOOL.PROGRAM.json:
//
//   {"tool": "testfleet", "program": "testfleet_test", "filter": "*",
//    "runs": [{"test": "Suite.Name", "args": [...], "sent": {IDENTITY: {IAM_ACTION: N}},
//              "requests": {GATE_ACTION: N}}]}
//
// "sent" holds the IAM actions by identity (vtk_moto::gate_iam_actions()), "requests" the gate's
// own action names ("DescribeVpcs", "s3:HEAD /bucket").
//
// "filter" is the GoogleTest filter of the test program's run ("*" when every test ran). The first
// record of a process begins the file anew. Without VTK_BINARY_DIR (a test run by hand outside
// ctest) nothing is written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/moto/moto_env.hpp"

namespace vtk_moto {

class ToolRun {
 public:
  ToolRun(std::string tool, std::vector<std::string> args)
      : tool_(std::move(tool)), args_(std::move(args)), iam_before_(gate_iam_actions()), before_(gate_actions()) {}

  void done() {
    const IamActions iam_after = gate_iam_actions();
    nlohmann::ordered_json sent = nlohmann::ordered_json::object();
    for (const auto& [who, actions] : iam_after) {
      auto was = iam_before_.find(who);
      nlohmann::ordered_json d = difference(was == iam_before_.end() ? std::map<std::string, int>{} : was->second, actions);
      if (!d.empty()) sent[who] = std::move(d);
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    nlohmann::ordered_json run = {{"test", info ? std::string(info->test_suite_name()) + "." + info->name() : ""},
                                  {"args", args_},
                                  {"sent", sent},
                                  {"requests", difference(before_, gate_actions())}};
    keep(tool_, std::move(run));
  }

 private:
  static nlohmann::ordered_json difference(const std::map<std::string, int>& before,
                                           const std::map<std::string, int>& after) {
    nlohmann::ordered_json d = nlohmann::ordered_json::object();
    for (const auto& [name, n] : after) {
      auto it = before.find(name);
      const int earlier = it == before.end() ? 0 : it->second;
      if (n > earlier) d[name] = n - earlier;
    }
    return d;
  }

  static void keep(const std::string& tool, nlohmann::ordered_json run) {
    const char* build = std::getenv("VTK_BINARY_DIR");
    if (!build) return;
    static std::mutex mu;
    static std::map<std::string, nlohmann::ordered_json> runs;  // tool -> the runs of this process
    std::lock_guard<std::mutex> lock(mu);
    auto& list = runs.try_emplace(tool, nlohmann::ordered_json::array()).first->second;
    list.push_back(std::move(run));
    std::error_code ec;
    const std::string program = std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
    const std::filesystem::path dir = std::filesystem::path(build) / "tool_runs";
    std::filesystem::create_directories(dir);
    nlohmann::ordered_json file = {{"tool", tool},
                                   {"program", program},
                                   {"filter", std::string(GTEST_FLAG_GET(filter))},
                                   {"runs", list}};
    const std::filesystem::path path = dir / (tool + "." + program + ".json");
    std::ofstream(path.string() + ".part") << file.dump(2) << "\n";
    std::filesystem::rename(path.string() + ".part", path);
  }

  std::string tool_;
  std::vector<std::string> args_;
  IamActions iam_before_;
  std::map<std::string, int> before_;
};

}  // namespace vtk_moto
