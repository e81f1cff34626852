#pragma once
// PrivateTestEC2: a test instance that has only a private address. It owns no session: it
// borrows the session of its helper, a TestEC2 whose host reaches the private address, and hops
// from there with ssh for every ping try and every command. The helper must outlive the handle.
//
//   TestEC2 pub("203.0.113.10", "10.0.0.5", TestEC2::Args{.kf = "/keys/lab.pem"});
//   PrivateTestEC2 db(pub, "10.0.1.7", PrivateTestEC2::Args{.descr = "db"});
//   db.ping("10.0.0.5", {.size = 512, .count = 5, .retry = 2, .loss_rate = 41});
#include <optional>
#include <string>

#include "test_utils/probekit/TestEC2.hpp"

namespace vantorel_trialkit::test_utils {

class PrivateTestEC2 : public TestEC2Handle {
 public:
  // The optional constructor arguments by name (PrivateTestEC2::Args{...}).
  struct Args {
    std::string user = "ubuntu";
    std::optional<std::string> descr = std::nullopt;
  };

  // 1. Stores the fields; opens nothing. `public_ip` is always absent.
  PrivateTestEC2(TestEC2& helper_ec2, const std::string& private_ip, const std::string& user = "ubuntu",
                 std::optional<std::string> descr = std::nullopt);
  PrivateTestEC2(TestEC2& helper_ec2, const std::string& private_ip, const Args& args);

  // 2. "PrivateTestEC2(" helper's text form ", " private_ip ", " descr ")".
  std::string str() const override;

  // 3. Up to `retry` single pings from the private host through the hop, logged in as `user`.
  using TestEC2Handle::ping;

  // 4. The command on the private host through the hop, always as "ubuntu", with its error
  // output merged into the output.
  std::string send_command(const std::string& scmd) override;

  TestEC2& helper_ec2;

 protected:
  bool run_ping(const std::string& target_ip, const PingArgs& args) override;
};

}  // namespace vantorel_trialkit::test_utils
