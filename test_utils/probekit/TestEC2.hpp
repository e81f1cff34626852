#pragma once
// Handles on the Linux test instances of a test bed.
//
// TestEC2Handle is what the ping matrices and the capture checks of E2ETest rely on, whichever
// kind of instance a handle stands for: `ping`, `send_command`, the text form `str()` and the
// fields `public_ip`, `private_ip`, `user` and `descr`. Handles are told apart by identity, so
// they can be neither copied nor moved.
//
// TestEC2 is an instance reached on its public address: it owns one SSHCmd session, connected
// when the handle is constructed.
//
//   TestEC2 pub("203.0.113.10", "10.0.0.5", TestEC2::Args{.kf = "/keys/lab.pem", .descr = "web"});
//   pub.ping("10.0.0.6", {.size = 512, .count = 5, .retry = 2, .loss_rate = 41});
//   std::string out = pub.send_command("uname -r");  // "['6.1.0\n']"
#include <optional>
#include <ostream>
#include <string>

#include "platform/logging/logging.hpp"
#include "test_utils/probekit/SSHCmd.hpp"
#include "test_utils/probekit/types.hpp"

namespace vantorel_trialkit::test_utils {

class TestEC2Handle {
 public:
  // The ping arguments by name; members left out keep the defaults of the positional form.
  using PingArgs = SSHCmd::PingArgs;

  virtual ~TestEC2Handle() = default;
  TestEC2Handle(const TestEC2Handle&) = delete;
  TestEC2Handle& operator=(const TestEC2Handle&) = delete;

  // Pings `target_ip` from the instance: true when a try's loss is 0 or below `loss_rate`.
  // Integer and real numbers keep their kind in the ping command (1 is "-i 1", 1.0 is "-i 1.0").
  bool ping(const std::string& target_ip, long long size = 56, long long count = 10, Number interval = 1,
            std::optional<Number> DF = std::nullopt, std::optional<Number> wait = std::nullopt,
            long long retry = 3, Number loss_rate = 0) {
    return ping(target_ip, PingArgs{size, count, interval, DF, wait, retry, loss_rate});
  }
  bool ping(const std::string& target_ip, const PingArgs& args) { return run_ping(target_ip, args); }

  // Runs a shell command on the instance; the text form of its output lines ("None" when the
  // command could not be run or its output could not be read).
  virtual std::string send_command(const std::string& scmd) = 0;

  // "TestEC2(public, private, descr)" or "PrivateTestEC2(helper, private, descr)".
  virtual std::string str() const = 0;

  platform::logging::Logger& logger;
  std::optional<std::string> public_ip;
  std::string private_ip;
  std::string user;
  std::optional<std::string> descr;

 protected:
  TestEC2Handle(std::optional<std::string> public_ip, std::string private_ip, std::string user,
                std::optional<std::string> descr);
  virtual bool run_ping(const std::string& target_ip, const PingArgs& args) = 0;
};

std::ostream& operator<<(std::ostream& os, const TestEC2Handle& handle);

class TestEC2 : public TestEC2Handle {
 public:
  // The optional constructor arguments by name. Name the type at the call (TestEC2::Args{...}):
  // a bare braced list could also stand for the user text.
  struct Args {
    std::string user = "ubuntu";
    std::optional<std::string> passwd = std::nullopt;
    std::optional<std::string> kf = std::nullopt;
    std::optional<std::string> descr = std::nullopt;
  };

  // 1. Stores the fields and connects the session (key file first, else password). A failed
  // login is logged by the session and leaves the handle with an unconnected session.
  TestEC2(const std::string& public_ip, const std::string& private_ip, const std::string& user = "ubuntu",
          std::optional<std::string> passwd = std::nullopt, std::optional<std::string> kf = std::nullopt,
          std::optional<std::string> descr = std::nullopt);
  TestEC2(const std::string& public_ip, const std::string& private_ip, const Args& args);

  // 2. "TestEC2(" public_ip ", " private_ip ", " descr ")", None for a missing field.
  std::string str() const override;

  // 3. The session's ping, with every argument passed on unchanged.
  using TestEC2Handle::ping;

  // 4. The command over the session (channel time-out 60 s).
  std::string send_command(const std::string& scmd) override;

  // 5. Connects the same session again with the stored address and credentials.
  void refresh_ssh_connect();

  // 6. Closes the session when it is connected.
  void close_ssh_connect();

  std::optional<std::string> passwd;
  std::optional<std::string> kf;
  SSHCmd ssh;

 protected:
  bool run_ping(const std::string& target_ip, const PingArgs& args) override;
};

}  // namespace vantorel_trialkit::test_utils
