/*
 * Binds one host's addresses and credentials to a single SSH session, through which its pings and
 * commands go. Construction stores the values and logs in at once; closing ends the session, and a
 * refresh logs in again with the same stored values.
 */
#include "test_utils/probekit/TestEC2.hpp"

#include "platform/text/text.hpp"
#include "test_utils/probekit/e2e_util.hpp"

namespace vantorel_trialkit::test_utils {

namespace text = platform::text;

TestEC2Handle::TestEC2Handle(std::optional<std::string> public_ip_, std::string private_ip_, std::string user_,
                             std::optional<std::string> descr_)
    : logger(platform::logging::getLogger(e2e::kLoggerName)),
      public_ip(std::move(public_ip_)),
      private_ip(std::move(private_ip_)),
      user(std::move(user_)),
      descr(std::move(descr_)) {}

std::ostream& operator<<(std::ostream& os, const TestEC2Handle& handle) { return os << handle.str(); }

TestEC2::TestEC2(const std::string& public_ip_, const std::string& private_ip_, const std::string& user_,
                 std::optional<std::string> passwd_, std::optional<std::string> kf_,
                 std::optional<std::string> descr_)
    : TestEC2Handle(public_ip_, private_ip_, user_, std::move(descr_)),
      passwd(std::move(passwd_)),
      kf(std::move(kf_)) {
  // The password and the key file stay out of the log.
  logger.info("Created TestEC2 object: private ip=" + private_ip + ", public ip=" + e2e::or_none(public_ip));
  // A failed login is logged by SSHCmd rather than thrown in the usual cases, so the object can
  // exist without a working session.
  ssh.ssh_connect(public_ip.value_or(""), user, passwd, kf);
}

TestEC2::TestEC2(const std::string& public_ip_, const std::string& private_ip_, const Args& args)
    : TestEC2(public_ip_, private_ip_, args.user, args.passwd, args.kf, args.descr) {}

std::string TestEC2::str() const {
  return "TestEC2(" + e2e::or_none(public_ip) + ", " + private_ip + ", " + e2e::or_none(descr) + ")";
}

bool TestEC2::run_ping(const std::string& target_ip, const PingArgs& a) {
  // Arguments go by position, so their order must follow the parameters of SSHCmd::ping.
  return ssh.ping(target_ip, a.size, a.count, a.interval, a.DF, a.wait, a.retry, a.loss_rate);
}

std::string TestEC2::send_command(const std::string& scmd) { return text::output_lines(ssh.send_command(scmd)); }

// Reconnects the same client, which remembers the host key: a host that has changed its key since
// is refused here, while a new TestEC2 would accept it.
void TestEC2::refresh_ssh_connect() { ssh.ssh_reconnect(public_ip.value_or(""), user, passwd, kf); }

void TestEC2::close_ssh_connect() { ssh.ssh_disconnect(); }

}  // namespace vantorel_trialkit::test_utils
