/*
 * Checks the configuration file's exact text, its round trip through write and read, their
 * failures, and the virtual gateway prefix test. The file tests work in a temporary folder of
 * their own, and the prefix test changes a process-wide setting and puts it back.
 */
#include "bin/core/test_config.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>
#include <unistd.h>

#include "bin/core/Globals.hpp"
#include "platform/logging/log_capture.hpp"
#include "platform/logging/logging.hpp"
#include "tests/support/helpers.hpp"

namespace fs = std::filesystem;
namespace tc = vantorel_trialkit::bin::core::test_config;
using nlohmann::ordered_json;
using vantorel_trialkit::bin::core::Globals;

using vtk_test::slurp;

namespace {


struct Case {
  const char* name;
  ordered_json records;
  std::string text;
};

TEST(TestConfigWriter, TextForm) {
  ordered_json two = ordered_json::array();
  two.push_back(ordered_json{{"nat_gw_id", "nat-1"}, {"gw_private_ip", nullptr}, {"b", ""}});
  two.push_back(ordered_json{{"z", "1"}, {"a", "2"}});
  const Case cases[] = {
      {"empty", ordered_json::array(), "[]"},
      {"key order kept, null, comma lines", two,
       "[\n  {\n    \"nat_gw_id\": \"nat-1\",\n    \"gw_private_ip\": null,\n    \"b\": \"\"\n  },\n"
       "  {\n    \"z\": \"1\",\n    \"a\": \"2\"\n  }\n]"},
      {"escapes", ordered_json::array({ordered_json{{"k", "q\"b\\\b\f\n\r\t\x01\x7f"}}}),
       "[\n  {\n    \"k\": \"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u007f\"\n  }\n]"},
      {"non-ASCII and above U+FFFF", ordered_json::array({ordered_json{{"gw_name", "sp\xc3\xa9ke-\xf0\x9f\x98\x80"}}}),
       "[\n  {\n    \"gw_name\": \"sp\\u00e9ke-\\ud83d\\ude00\"\n  }\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tc::serialize(c.records), c.text);
  }
}

class TestConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder; the
    // removal below clears what an earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("vtk-tc-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(TestConfigFile, WritesTextAndLineFeedAndLogsTheTextWhenAsked) {
  platform::logging::testing::LogCapture cap("vantorel_trialkit.test_config_test");
  auto& log = platform::logging::getLogger("vantorel_trialkit.test_config_test");
  ordered_json records = ordered_json::array({ordered_json{{"gw_name", "\xc3\xa9"}}});
  std::string path = (dir_ / "subnet.config").string();
  tc::write(path, records, &log);
  // The file has the line feed, the logged text checked below does not.
  EXPECT_EQ(slurp(path), tc::serialize(records) + "\n");
  auto msgs = cap.messages(platform::logging::INFO);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "test.config:");
  EXPECT_EQ(msgs[1], tc::serialize(records));
  // Read back with key order kept; without a logger nothing is logged.
  cap.clear();
  ordered_json back = tc::read(path);
  // A new key is appended, so gw_name stays first. A container that sorts its keys would put
  // ec2_ip before it, and the last check would fail.
  back[0]["ec2_ip"] = "1.2.3.4";
  tc::write(path, back);
  EXPECT_TRUE(cap.records().empty());
  EXPECT_EQ(tc::read(path)[0].begin().key(), "gw_name");
}

TEST_F(TestConfigFile, AFailedWriteLeavesNothingAndReadRefusesFolders) {
  // The parent folder "no" does not exist, so the write cannot succeed; the empty folder
  // afterwards shows that no temporary file stayed behind either.
  EXPECT_THROW(tc::write((dir_ / "no" / "such").string(), ordered_json::array()), std::system_error);
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_THROW(tc::read(dir_.string()), std::runtime_error);
  EXPECT_THROW(tc::read((dir_ / "absent").string()), std::runtime_error);
  { std::ofstream(dir_ / "bad") << "[{"; }
  // The array and object are opened but never closed, so the file opens normally and it is the
  // parser that throws.
  EXPECT_THROW(tc::read((dir_ / "bad").string()), nlohmann::json::parse_error);
}

TEST(GlobalsTest, VirtualNatGatewayPrefix) {
  EXPECT_TRUE(Globals::is_virtual_natgw("vnat-0001"));
  EXPECT_FALSE(Globals::is_virtual_natgw("nat-0a1b2c"));
  EXPECT_FALSE(Globals::is_virtual_natgw(""));
  // The prefixes are static and shared with other tests in the process. EXPECT_TRUE does not leave
  // the test on failure, so the restore below still runs.
  auto saved = Globals::VIRTUAL_NATGW;
  Globals::VIRTUAL_NATGW = {"vnat-", "lab-"};
  EXPECT_TRUE(Globals::is_virtual_natgw("lab-7"));
  Globals::VIRTUAL_NATGW = saved;
}

}  // namespace
