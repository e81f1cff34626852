#pragma once
// E2ETest: end-to-end traffic tests over test-instance handles.
//
// Ping matrices ping one pair after another through the source handle's `ping`, log every pair,
// write a pass/fail table to the log (one record per line) and return the verdict. Capture checks
// run tcpdump on a target instance (or, through the controller, on a gateway), let a source
// instance ping, read the capture back and look for the expected addresses.
//
//   E2ETest e2e;
//   e2e.test_e2e_ping({&pub, &priv}, {&pub, &priv, &peer});
//   e2e.verify_internet_traffic_source_ip(priv, target, "198.51.100.7");
//
// Handle lists hold pointers to handles that the caller owns; a handle is the same handle only
// when it is the same object.
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/logging/logging.hpp"
#include "test_utils/probekit/TestEC2.hpp"

namespace vantorel_trialkit::test_utils {

using HandleList = std::vector<TestEC2Handle*>;

// How often each source address was captured, kept by the caller across set checks.
using SourceCounts = std::map<std::string, long long>;

// The expected sources of a set check: one address text (a captured source passes when it is
// found inside the text) or a list of addresses (it passes when it equals one of them). A braced
// {"a"} is a list of one; the text form is the bare "a".
class ExpectedSources {
 public:
  ExpectedSources(std::string one) : v_(std::move(one)) {}
  ExpectedSources(const char* one) : v_(std::string(one)) {}
  ExpectedSources(std::vector<std::string> list) : v_(std::move(list)) {}
  ExpectedSources(std::initializer_list<std::string> list) : v_(std::vector<std::string>(list)) {}

  bool holds(const std::string& source) const;
  // The address text unchanged, or the list as "['a', 'b']".
  std::string str() const;

 private:
  std::variant<std::string, std::vector<std::string>> v_;
};

class E2ETest {
 public:
  // The optional arguments by name; name the type at the call (E2ETest::IpListArgs{...}).
  struct IpListArgs {
    bool ping_block_expected = false;
    std::string report_method = "descr";
  };
  struct GatewayCaptureArgs {
    std::string eth_number = "eth0";
    std::string cloud_type = "aws";
  };

  // 1. Sets the logger; opens nothing.
  E2ETest();

  // 2. Every handle of `src_vpc` pings the private address of every handle of `dst_vpc`.
  bool test_e2e_ping(const HandleList& src_vpc, const HandleList& dst_vpc,
                     const std::string& report_method = "descr");

  // 3. Every handle of `src_vpc` pings every address of `dst_ip_list`; all are expected to pass,
  // or with `ping_block_expected` all to be blocked.
  bool test_ec2_ping_ip_list(const HandleList& src_vpc, const std::vector<std::string>& dst_ip_list,
                             bool ping_block_expected = false, const std::string& report_method = "descr");
  bool test_ec2_ping_ip_list(const HandleList& src_vpc, const std::vector<std::string>& dst_ip_list,
                             const IpListArgs& args);

  // 4. Every handle of the list pings every other one.
  bool full_mesh_e2e_ping(const HandleList& test_ec2_list, const std::string& report_method = "descr");

  // 5. The source's echo requests to the target's public address arrive with `expect_source_ip`.
  bool verify_internet_traffic_source_ip(TestEC2Handle& private_ec2, TestEC2& target_ec2,
                                         const std::string& expect_source_ip);

  // 6. Set check with its own capture file and a "match: " line; counts the captured source in
  // `src_ip_count` when that map is given and not empty.
  bool verify_internet_firewall_traffic_source_ip(TestEC2Handle& private_ec2, TestEC2& target_ec2,
                                                  const ExpectedSources& expect_source_ip,
                                                  SourceCounts* src_ip_count = nullptr);

  // 7. On a gateway reached through the controller instance `contr_ec2`: the source's pings to
  // `test_ip` pass the gateway with `expect_source_ip` (either direction counts).
  bool verify_traffic_source_ip_from_kvt_gw(TestEC2Handle& private_ec2, TestEC2& contr_ec2,
                                            const std::string& gw_name, const std::string& gw_public_ip,
                                            const std::string& test_ip, const std::string& expect_source_ip,
                                            const std::string& eth_number = "eth0",
                                            const std::string& cloud_type = "aws");
  bool verify_traffic_source_ip_from_kvt_gw(TestEC2Handle& private_ec2, TestEC2& contr_ec2,
                                            const std::string& gw_name, const std::string& gw_public_ip,
                                            const std::string& test_ip, const std::string& expect_source_ip,
                                            const GatewayCaptureArgs& args);

  // 8. The source's echo requests to `target_ip` arrive at the target addressed to
  // `expect_destination_ip`.
  bool verify_traffic_destination_ip(TestEC2Handle& private_ec2, TestEC2& target_ec2, const std::string& target_ip,
                                     const std::string& expect_destination_ip);

  // 9. The source's echo requests to `target_ip` arrive with `expect_source_ip`, captured on
  // `interface`.
  bool verify_traffic_source_ip(TestEC2Handle& private_ec2, TestEC2& target_ec2, const std::string& target_ip,
                                const std::string& expect_source_ip, const std::string& interface = "eth0");

  // 10. Set check without the "match: " line.
  bool verify_internet_traffic_source_ip_with_count(TestEC2Handle& private_ec2, TestEC2& target_ec2,
                                                    const ExpectedSources& expect_source_ip,
                                                    SourceCounts* src_ip_count = nullptr);

  platform::logging::Logger& logger;

 private:
  struct Capture;
  std::optional<std::string> capture(TestEC2Handle& private_ec2, TestEC2& target_ec2, const Capture& c);
};

}  // namespace vantorel_trialkit::test_utils
