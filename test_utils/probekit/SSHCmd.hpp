#pragma once
// SSHCmd: one SSH session to one Linux host, with the probes run over it (ping, packet-size
// sweeps, nping, OpenVPN client control) and the hop to a private host through it.
//
// Arguments go by position (default arguments) or by name (an options struct with designated
// initialisers):
//   cmd.ping("10.0.0.5", 512, 5);
//   cmd.ping("10.0.0.5", {.size = 512, .count = 5, .retry = 2, .loss_rate = 41});
#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/logging/logging.hpp"
#include "platform/ssh/ssh.hpp"
#include "test_utils/probekit/types.hpp"

namespace vantorel_trialkit::test_utils {

class SSHCmd {
 public:
  struct ConnectArgs {
    std::optional<std::string> passwd = std::nullopt;
    std::optional<std::string> kf = std::nullopt;
    std::optional<platform::ssh::PKey> privatkey = std::nullopt;
  };
  struct PingArgs {
    long long size = 56;
    long long count = 10;
    Number interval = 1;
    std::optional<Number> DF = std::nullopt;
    std::optional<Number> wait = std::nullopt;
    long long retry = 3;
    Number loss_rate = 0;
  };
  struct SweepArgs {
    long long min = 36;
    long long max = 18024;
    long long step = 100;
    long long count = 10;
    long long retry = 2;
    std::optional<Number> DF = Number(0);
    bool cont_when_fail = false;
  };
  struct NpingArgs {
    long long count = 5;
    long long retry = 3;
    Number loss_rate = 0;
  };
  struct NpingCustomizedArgs {
    long long count = 5;
    Number loss_rate = 0;
    Number high_rate = 100;
    long long retry = 3;
  };
  struct PrivatePingArgs {
    long long size = 56;
    long long count = 10;
    Number interval = 1;
    std::optional<Number> DF = std::nullopt;
    std::optional<Number> wait = std::nullopt;
    Number loss_rate = 0;
    std::string user = "ubuntu";
  };
  struct PrivateNpingArgs {
    long long count = 5;
    Number loss_rate = 0;
  };

  // 1. Sets the logger and no client; opens nothing.
  SSHCmd();

  // 2. A new client object, then a login by key file, else key object (with the password), else
  // password. Failures are logged, never raised.
  void ssh_connect(const std::string& hostname, const std::string& user,
                   std::optional<std::string> passwd = std::nullopt, std::optional<std::string> kf = std::nullopt,
                   std::optional<platform::ssh::PKey> privatkey = std::nullopt);
  void ssh_connect(const std::string& hostname, const std::string& user, const ConnectArgs& args);

  // 3. Runs one shell command; its standard output as lines, or std::nullopt on failure.
  OutputLines send_command(const std::string& scmd, Number timeout = 60);

  // 4. Copies a local file to the host over SFTP: true, or std::nullopt when the SSH layer failed.
  std::optional<bool> upload_file(const std::string& local_file, const std::string& remote_file);

  // 5-7. OpenVPN client control.
  bool run_openvpn(const std::string& config_file, std::optional<std::string> auth_file = std::nullopt);
  std::string make_openvpn_command(const std::string& config_file,
                                   std::optional<std::string> auth_file = std::nullopt);
  bool verify_by_log(const std::string& log_path, const std::string& message);

  // 8. Ten-packet pings with a loss limit of 20 and a 5 s pause after each try.
  bool ping_private_ip_of_instance(const std::string& private_ip, long long retry = 10);

  // 9. Stops every OpenVPN process on the host; true when none is left after 3 s.
  bool terminate_openvpn();

  // 10. Closes an open connection.
  void ssh_disconnect();

  // 11. Ping from the host, judged by its loss figure.
  bool ping(const std::string& ip, long long size = 56, long long count = 10, Number interval = 1,
            std::optional<Number> DF = std::nullopt, std::optional<Number> wait = std::nullopt,
            long long retry = 3, Number loss_rate = 0);
  bool ping(const std::string& ip, const PingArgs& args);

  // 12. Packet-size sweep: the sizes that failed, in the order tried.
  std::vector<long long> sweep_ping(const std::string& ip, long long min = 36, long long max = 18024,
                                    long long step = 100, long long count = 10, long long retry = 2,
                                    std::optional<Number> DF = Number(0), bool cont_when_fail = false);
  std::vector<long long> sweep_ping(const std::string& ip, const SweepArgs& args);

  // 13-14. nping from the host.
  bool nping(const std::string& target_ip, const std::string& protocol, const Arg& port, long long count = 5,
             long long retry = 3, Number loss_rate = 0);
  bool nping(const std::string& target_ip, const std::string& protocol, const Arg& port, const NpingArgs& args);
  bool nping_customized(const std::any& src_vpc, const std::string& protocol, const std::string& target_ip,
                        const Arg& port_number, const Arg& port, long long count = 5, Number loss_rate = 0,
                        Number high_rate = 100, long long retry = 3);
  bool nping_customized(const std::any& src_vpc, const std::string& protocol, const std::string& target_ip,
                        const Arg& port_number, const Arg& port, const NpingCustomizedArgs& args);

  // 15-18. The hop to a private host through the connected one, and probes over it.
  OutputLines send_ssh_cmd_to_private_vm(const std::string& privatevm_pri_ip, const std::string& cmd,
                                         const std::string& user = "ubuntu");
  bool help_test_ping_from_private_vm(const std::string& privatevm_pri_ip, const std::string& target_ip,
                                      long long size = 56, long long count = 10, Number interval = 1,
                                      std::optional<Number> DF = std::nullopt,
                                      std::optional<Number> wait = std::nullopt, Number loss_rate = 0,
                                      const std::string& user = "ubuntu");
  bool help_test_ping_from_private_vm(const std::string& privatevm_pri_ip, const std::string& target_ip,
                                      const PrivatePingArgs& args);
  bool help_test_nping_from_private_vm(const std::string& privatevm_pri_ip, const std::string& target_ip,
                                       const std::string& protocol, const Arg& port, long long count = 5,
                                       Number loss_rate = 0);
  bool help_test_nping_from_private_vm(const std::string& privatevm_pri_ip, const std::string& target_ip,
                                       const std::string& protocol, const Arg& port,
                                       const PrivateNpingArgs& args);
  OutputLines get_vm_private_ip(const std::string& interface);

  // 19. Connects the existing client object again (as ssh_connect when there is none yet).
  void ssh_reconnect(const std::string& hostname, const std::string& user,
                     std::optional<std::string> passwd = std::nullopt, std::optional<std::string> kf = std::nullopt,
                     std::optional<platform::ssh::PKey> privatkey = std::nullopt);
  void ssh_reconnect(const std::string& hostname, const std::string& user, const ConnectArgs& args);

  platform::logging::Logger& logger;
  std::shared_ptr<platform::ssh::SSHClient> ssh_client;

 private:
  // Runs an nping command up to `retry` times; true at the first try whose loss figure `accept`s.
  bool nping_tries(const std::string& cmd, long long retry, const std::function<bool(double)>& accept);
  void login(const std::string& hostname, const std::string& user, const ConnectArgs& args,
             std::optional<double> timeout);
  platform::ssh::SSHClient& client();
};

}  // namespace vantorel_trialkit::test_utils
