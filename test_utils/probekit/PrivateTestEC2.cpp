/*
 * Reaches a private instance by way of a helper instance: pings and commands are issued through
 * the helper's `ssh` object, which is given the private ip to log in to. Results come back as a
 * bool for pings and as output text for commands.
 */
#include "test_utils/probekit/PrivateTestEC2.hpp"

#include "platform/text/text.hpp"
#include "test_utils/probekit/e2e_util.hpp"

namespace vantorel_trialkit::test_utils {

namespace text = platform::text;

PrivateTestEC2::PrivateTestEC2(TestEC2& helper_ec2_, const std::string& private_ip_, const std::string& user_,
                               std::optional<std::string> descr_)
    : TestEC2Handle(std::nullopt, private_ip_, user_, std::move(descr_)), helper_ec2(helper_ec2_) {
  logger.info("Created PrivateTestEC2 object: private ip=" + private_ip + ", public ec2=" + helper_ec2.str());
}

// Unpacks `args` and delegates, so the creation line is still logged once.
PrivateTestEC2::PrivateTestEC2(TestEC2& helper_ec2_, const std::string& private_ip_, const Args& args)
    : PrivateTestEC2(helper_ec2_, private_ip_, args.user, args.descr) {}

std::string PrivateTestEC2::str() const {
  return "PrivateTestEC2(" + helper_ec2.str() + ", " + private_ip + ", " + e2e::or_none(descr) + ")";
}

// Stops at the first ping run that succeeds: with retry 3 and a success on the second, the third
// is never sent. A retry of 0 or less sends nothing and returns false.
bool PrivateTestEC2::run_ping(const std::string& target_ip, const PingArgs& a) {
  for (long long n = 1; n <= a.retry; ++n) {
    logger.debug("ping target " + target_ip + " " + text::integer(n) + " time");
    if (helper_ec2.ssh.help_test_ping_from_private_vm(private_ip, target_ip, a.size, a.count, a.interval, a.DF,
                                                      a.wait, a.loss_rate, user)) {
      return true;
    }
  }
  return false;
}

std::string PrivateTestEC2::send_command(const std::string& scmd) {
  // No user: the hop logs in as its default "ubuntu", whatever `user` holds.
  return text::output_lines(helper_ec2.ssh.send_ssh_cmd_to_private_vm(private_ip, scmd));
}

}  // namespace vantorel_trialkit::test_utils
