/*
 * Builds shell commands for ping, nping and OpenVPN, runs them on a remote host through one SSH
 * client, and turns the printed loss figures into pass or fail. A connect must come first: it
 * creates the shared ssh_client, and login only logs the failures it catches, so a caller may
 * notice a bad login no earlier than the next command. Most operations go through send_command,
 * which turns an SSH failure into std::nullopt. The direct pings use the client themselves, so a
 * missing session throws there. The probes through a private host wrap the same command texts in a
 * second ssh and judge them by the same loss rule.
 */
#include "test_utils/probekit/SSHCmd.hpp"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <system_error>

#include "platform/regex/regex.hpp"
#include "platform/text/text.hpp"
#include "platform/util/hooks.hpp"

namespace vantorel_trialkit::test_utils {

namespace text = platform::text;
namespace rx = platform::regex;
using platform::ssh::AuthenticationException;
using platform::ssh::SSHException;

namespace {

// The offline tests look the logger up by this exact name, so a rename has to be made there too.
constexpr const char* kLoggerName = "vantorel_trialkit.test_utils.probekit";
// Handed to connect by ssh_reconnect; ssh_connect passes no timeout at all.
constexpr double kReconnectTimeout = 3600;
// Debian's ping prints fractional losses ("12.5% packet loss"): the whole figure is read.
constexpr const char* kPingLoss = "(\\d+(?:\\.\\d+)?)%";
// For "Lost: 1 (20.00%)" the group is "20.00". The group takes any text, so to_real still has to
// refuse what is not a number.
constexpr const char* kNpingLoss = "Lost: \\d+ \\((.*)%\\)";
// run_openvpn empties this file, while openvpn_sequence spells the same path out in its command
// text. Both have to change together.
constexpr const char* kOpenvpnLog = "/var/log/openvpn.log";

std::string join(const std::vector<std::string>& lines) { return join_lines(lines); }

// A real number written as the text of a regex group (blanks around it allowed); std::nullopt
// when the text is not a number.
std::optional<double> to_real(const std::string& s) {
  // strtod skips leading blanks itself and the loop below skips trailing ones, so " 20.00 " gives
  // 20 while "20x" and an empty text give std::nullopt.
  const char* b = s.c_str();
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(b, &end);
  // Nothing was consumed: the text is empty or does not start with a number.
  if (end == b) return std::nullopt;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != '\0') return std::nullopt;
  return v;
}

// Takes the first figure in the line that is followed by a percent sign: "5 packets transmitted, 4
// received, 20% packet loss" gives 20. Lines without one give std::nullopt, so callers can scan a
// whole output line by line.
std::optional<double> ping_loss(const std::string& line) {
  auto m = rx::search(kPingLoss, line);
  if (!m) return std::nullopt;
  return to_real(*m->group(1));
}

// Loss figure of nping: the second-to-last line only.
std::optional<double> nping_loss(const std::vector<std::string>& lines) {
  // size() is unsigned, so without this check size() - 2 would wrap to a huge index for an output
  // of zero or one line.
  if (lines.size() < 2) return std::nullopt;
  auto m = rx::search(kNpingLoss, lines[lines.size() - 2]);
  if (!m) return std::nullopt;
  return to_real(*m->group(1));
}

// The loss rule of the ping and nping probes.
bool loss_passes(double figure, const Number& loss_rate) { return figure < loss_rate.value() || figure == 0; }

// The options come in a fixed order, which the tests compare letter by letter. Size 512, count 5,
// interval 1, DF 0 and wait 2 give "-s 512 -c 5 -i 1 -W 2 -M dont" after the address.
std::string ping_command(const std::string& ip, long long size, long long count, const Number& interval,
                         const std::optional<Number>& DF, const std::optional<Number>& wait) {
  std::string c;
  // Linux ping traditionally keeps intervals under 0.2 s for root. Exactly 0.2 still runs without
  // sudo.
  if (interval.value() < 0.2) c += "sudo ";
  c += "ping " + ip + " -s " + text::integer(size) + " -c " + text::integer(count) + " -i " + interval.str();
  // The zero test looks at the value before it is cut: 2.9 gives "-W 2", 0.5 gives "-W 0", and 0
  // leaves the option out.
  if (wait && wait->value() != 0) c += " -W " + text::integer(wait->truncated());
  // Only a DF that is present and zero (or false) adds the option, which lets large packets be
  // fragmented. An absent DF or a 1 leaves ping's own default in place.
  if (DF && DF->value() == 0) c += " -M dont";
  return c;
}

// The protocol turns into an option name, so "tcp" gives "--tcp". nping needs root for the raw
// packets it sends, hence sudo.
std::string nping_command(const std::string& target_ip, const std::string& protocol, const Arg& port,
                          long long count) {
  return "sudo nping -c " + text::integer(count) + " --" + protocol + " -p " + port.str() + " " + target_ip;
}

// Gives three commands on separate lines. The shell runs each one whatever the line before
// returned, so killall failing because nothing was running does not stop the start.
std::string openvpn_sequence(const std::string& config_file, const std::optional<std::string>& auth_file,
                             bool background) {
  std::string start;
  // An empty file name counts as no file; otherwise --auth-user-pass would swallow the next option
  // as its argument.
  bool auth = auth_file && !auth_file->empty();
  if (auth) {
    start = "sudo openvpn --config " + config_file + " --auth-user-pass " + *auth_file +
            " --log /var/log/openvpn.log --daemon" + (background ? " &\n" : "\n");
  } else {
    start = "sudo openvpn --config " + config_file + " --log /var/log/openvpn.log --daemon" +
            (background ? " &\n" : " \n");
  }
  // The old process goes first because it may still hold tun0, and the device is made before the
  // new process starts.
  return "sudo killall openvpn\nsudo openvpn --mktun --dev tun0\n" + start;
}

}  // namespace

// Keeps the kind the caller wrote: 1 prints as "1" and 1.0 as "1.0", so command texts match the
// call.
std::string Number::str() const { return real_ ? text::real(d_) : text::integer(i_); }

// Text is passed on unchanged, so a port given as "53" or as 53 ends up the same in a command.
std::string Arg::str() const {
  if (auto s = std::get_if<std::string>(&v_)) return *s;
  return std::get<Number>(v_).str();
}

// The logger is a reference to the one registered under the name, so all sessions share it. A null
// client marks a session that was never connected.
SSHCmd::SSHCmd() : logger(platform::logging::getLogger(kLoggerName)), ssh_client(nullptr) {}

// Checks only that a client object exists, not that its login worked. send_command and upload_file
// catch this exception; ping and ping_private_ip_of_instance let it through to their caller.
platform::ssh::SSHClient& SSHCmd::client() {
  if (!ssh_client) throw SSHException("SSH session not active");
  return *ssh_client;
}

// Steps 3 to 6 of a connect: choose the credential, connect, log a failure.
void SSHCmd::login(const std::string& hostname, const std::string& user, const ConnectArgs& a,
                   std::optional<double> timeout) {
  // Dereferenced without a check, so both callers must have set ssh_client before they get here.
  auto& c = *ssh_client;
  try {
    // The first usable credential wins and no other is tried if it fails. Empty strings count as
    // absent. A password given along with a key file is not passed on, while one given with a key
    // object is.
    if (a.kf && !a.kf->empty()) {
      logger.debug("connect to " + hostname + ", with username=" + user + ", key_filename=" + *a.kf);
      c.connect(hostname, {.username = user, .key_filename = *a.kf, .timeout = timeout});
    } else if (a.privatkey) {
      logger.debug("connect to " + hostname + ", with username=" + user + ", privatkey=" + a.privatkey->describe());
      c.connect(hostname, {.username = user, .password = a.passwd, .pkey = *a.privatkey, .timeout = timeout});
    } else if (a.passwd && !a.passwd->empty()) {
      logger.debug("connect to " + hostname + ", with username=" + user);
      c.connect(hostname, {.username = user, .password = *a.passwd, .timeout = timeout});
    } else {
      // No connect is attempted here, so the client object exists but has no transport.
      logger.error("please select either kf, privatekey or passwd to do ssh connect");
    }
  } catch (const AuthenticationException& e) {
    // Handled ahead of SSHException so that a refused credential gets its own message. Exception
    // types other than these three still reach the caller.
    logger.error("Couldn't SSH into " + hostname + " due to AuthenticationException " + e.what());
  } catch (const SSHException& e) {
    logger.error("Couldn't SSH into " + hostname + " due to SSHException " + e.what());
  } catch (const std::system_error& e) {
    logger.error("SSH into " + hostname + " socket error " + e.what());
  }
}

void SSHCmd::ssh_connect(const std::string& hostname, const std::string& user, std::optional<std::string> passwd,
                         std::optional<std::string> kf, std::optional<platform::ssh::PKey> privatkey) {
  // The braces fill ConnectArgs by position, so the order here must follow the struct: passwd, kf,
  // privatkey.
  ssh_connect(hostname, user, ConnectArgs{std::move(passwd), std::move(kf), std::move(privatkey)});
}

void SSHCmd::ssh_connect(const std::string& hostname, const std::string& user, const ConnectArgs& args) {
  // Replaces any earlier client. Whoever still holds the old shared pointer keeps the old object.
  ssh_client = std::make_shared<platform::ssh::SSHClient>();
  // Must be set before login, because the host key is checked while connecting.
  ssh_client->set_missing_host_key_policy(platform::ssh::AutoAddPolicy{});
  login(hostname, user, args, std::nullopt);
}

void SSHCmd::ssh_reconnect(const std::string& hostname, const std::string& user, std::optional<std::string> passwd,
                           std::optional<std::string> kf, std::optional<platform::ssh::PKey> privatkey) {
  ssh_reconnect(hostname, user, ConnectArgs{std::move(passwd), std::move(kf), std::move(privatkey)});
}

void SSHCmd::ssh_reconnect(const std::string& hostname, const std::string& user, const ConnectArgs& args) {
  // An existing client is kept, with the host key policy it already has, so other holders of the
  // shared pointer see the renewed session.
  if (!ssh_client) {
    // Nothing to reconnect yet: start as a first connect does.
    ssh_client = std::make_shared<platform::ssh::SSHClient>();
    ssh_client->set_missing_host_key_policy(platform::ssh::AutoAddPolicy{});
  }
  login(hostname, user, args, kReconnectTimeout);
}

void SSHCmd::ssh_disconnect() {
  if (!ssh_client) return;
  // A client whose login never got as far as a connection has no transport, hence the null test.
  auto* t = ssh_client->get_transport();
  if (t && t->is_active()) {
    logger.info("Disconnect SSH Client");
    // The pointer is not reset: ssh_reconnect reuses this object, and client() goes on handing it
    // out after the close.
    ssh_client->close();
  }
}

// The command is logged before anything is tried, so its text is on record even when there is no
// session. The tests depend on that.
OutputLines SSHCmd::send_command(const std::string& scmd, Number timeout) {
  logger.info("send the command " + scmd + " to execute via SSH");
  try {
    auto [in, out, err] = client().exec_command(scmd + "\n", timeout.value());
    int status = out.channel.recv_exit_status();
    // A failing status only gets the error output logged; standard output is still returned. A
    // pgrep without a match thus gives an empty list, not std::nullopt.
    if (status > 0) logger.info(text::decode_utf8_replace(err.read()));
    // A separate try, so that a failed read of the output gives std::nullopt whatever the
    // exception type. The outer handler covers SSHException alone.
    try {
      std::vector<std::string> lines = out.readlines();
      logger.info("stdout.readlines: " + text::output_lines(lines));
      return lines;
    } catch (const std::exception&) {
      logger.info("Here we are at fault, and will set return to None");
      return std::nullopt;
    }
  } catch (const SSHException& e) {
    logger.exception(std::string("Failed to execute the command: SSHException ") + e.what());
    return std::nullopt;
  }
}

// The result is true or std::nullopt, never false. The handler covers the transfer as well as the
// opening of the channel, but an exception that is not an SSHException leaves the method.
std::optional<bool> SSHCmd::upload_file(const std::string& local_file, const std::string& remote_file) {
  logger.info("Start to upload file to remote host");
  try {
    auto sftp = client().open_sftp();
    logger.info("Upload the local file " + local_file + " to remote path " + remote_file);
    sftp.put(local_file, remote_file);
    return true;
  } catch (const SSHException&) {
    logger.exception("Could not establish sftp connection");
    return std::nullopt;
  }
}

// The result is true whatever the two commands returned. To learn whether the client came up,
// search its log with verify_by_log.
bool SSHCmd::run_openvpn(const std::string& config_file, std::optional<std::string> auth_file) {
  logger.info("Run openvpn on the client");
  // Emptied with root rights: a redirection in the login shell could not write the file.
  send_command(std::string("sudo truncate -s 0 ") + kOpenvpnLog);
  // Sent after the log was emptied, so that a later search finds lines of this start and not of an
  // earlier one.
  send_command(openvpn_sequence(config_file, auth_file, true));
  return true;
}

// Sends nothing; the caller gets the text without the ampersand that run_openvpn adds.
std::string SSHCmd::make_openvpn_command(const std::string& config_file, std::optional<std::string> auth_file) {
  logger.info("Combine openvpn cmd");
  return openvpn_sequence(config_file, auth_file, false);
}

bool SSHCmd::verify_by_log(const std::string& log_path, const std::string& message) {
  logger.info("Verify the result by checking the log message");
  OutputLines lines = send_command("sudo cat " + log_path);
  if (lines) {
    for (const auto& l : *lines) {
      // A plain substring test, so characters special to a regex match only themselves. A log that
      // could not be read ends in the same false as a missing message.
      if (l.find(message) != std::string::npos) {
        logger.info("Found " + message + " in " + log_path);
        return true;
      }
    }
  }
  logger.info("Failed to find the log");
  return false;
}

bool SSHCmd::ping_private_ip_of_instance(const std::string& private_ip, long long retry) {
  bool passed = false;
  // With retry 0 the loop is skipped, and the result is false without any use of the session.
  for (long long n = 1; n <= retry && !passed; ++n) {
    auto [in, out, err] = client().exec_command("ping " + private_ip + " -c 10\n");
    std::vector<std::string> lines = out.readlines();
    for (const auto& l : lines) logger.debug(l);
    for (const auto& l : lines) {
      auto loss = ping_loss(l);
      // The limit is strict: of ten packets one lost (10%) passes and two lost (20%) fail.
      if (loss && *loss < 20) passed = true;
    }
    // The pause also follows a successful try, so a pass takes at least 5 s and ten failed tries
    // add 50 s.
    platform::hooks::sleep(5);
  }
  if (passed) {
    logger.info("Pings to instance " + private_ip + " passed");
    return true;
  }
  logger.error("Pings to instance " + private_ip + " failed");
  return false;
}

bool SSHCmd::terminate_openvpn() {
  logger.info("Ready to terminate openvpn client on the remote host");
  send_command("sudo killall openvpn");
  // killall only signals the processes; they need time to exit before pgrep looks.
  platform::hooks::sleep(3);
  OutputLines pids = send_command("pgrep openvpn");
  // An empty list means pgrep ran and found nothing. std::nullopt means the question was not
  // answered, so it must not count as success.
  if (pids && pids->empty()) {
    logger.info("All openvpn processes are terminated");
    return true;
  }
  return false;
}

// Tries follow each other without a pause, and the first that passes ends the loop. An output
// without any percentage counts as a failed try.
bool SSHCmd::ping(const std::string& ip, long long size, long long count, Number interval, std::optional<Number> DF,
                  std::optional<Number> wait, long long retry, Number loss_rate) {
  std::string cmd = ping_command(ip, size, count, interval, DF, wait);
  for (long long n = 1; n <= retry; ++n) {
    logger.debug("exec ping cmd for " + text::integer(n) + " time: " + cmd);
    auto [in, out, err] = client().exec_command(cmd + "\n");
    std::vector<std::string> lines = out.readlines();
    logger.debug("ping output is:\n" + join(lines));
    for (const auto& l : lines) {
      auto loss = ping_loss(l);
      if (!loss) continue;
      // The first line with a percentage decides the try. With loss_rate 20, 12.5 passes and 20
      // does not. With the default 0 only a loss of exactly 0 passes, through the second half of
      // the rule.
      if (loss_passes(*loss, loss_rate)) return true;
      break;
    }
  }
  return false;
}

bool SSHCmd::ping(const std::string& ip, const PingArgs& a) {
  return ping(ip, a.size, a.count, a.interval, a.DF, a.wait, a.retry, a.loss_rate);
}

std::vector<long long> SSHCmd::sweep_ping(const std::string& ip, long long min, long long max, long long step,
                                          long long count, long long retry, std::optional<Number> DF,
                                          bool cont_when_fail) {
  // A zero step would never move size towards max, so the loop would not end.
  if (step == 0) throw std::invalid_argument("sweep_ping: step must not be zero");
  std::vector<long long> failed;
  // max itself is not tried: 36 to 336 by 100 gives 36, 136 and 236. A negative step counts down,
  // so 300 to 36 by -100 gives 300, 200 and 100.
  for (long long size = min; step > 0 ? size < max : size > max; size += step) {
    bool passed = false;
    for (long long i = 0; i < retry && !passed; ++i) {
      // ping applies its own default of three tries, so with retry 2 one size can take six
      // commands. Its default loss_rate of 0 means a single lost packet fails the try.
      passed = ping(ip, {.size = size, .count = count, .interval = 0.01, .DF = DF, .wait = Number(2)});
    }
    if (!passed) {
      logger.error(text::format("ping failed for size %d", {text::integer(size)}));
      failed.push_back(size);
      // Stopping early returns just this one size and skips the summary line below.
      if (!cont_when_fail) return failed;
    }
  }
  if (!failed.empty()) {
    std::string list = "[";
    for (std::size_t i = 0; i < failed.size(); ++i) list += (i ? ", " : "") + text::integer(failed[i]);
    list += "]";
    logger.error(text::format("ping failed sizes: %s", {list}));
  }
  return failed;
}

std::vector<long long> SSHCmd::sweep_ping(const std::string& ip, const SweepArgs& a) {
  return sweep_ping(ip, a.min, a.max, a.step, a.count, a.retry, a.DF, a.cont_when_fail);
}

bool SSHCmd::nping(const std::string& target_ip, const std::string& protocol, const Arg& port, long long count,
                   long long retry, Number loss_rate) {
  // The lambda holds loss_rate by reference, which works because nping_tries calls it before
  // returning.
  return nping_tries(nping_command(target_ip, protocol, port, count), retry,
                     [&](double loss) { return loss_passes(loss, loss_rate); });
}

bool SSHCmd::nping_tries(const std::string& cmd, long long retry, const std::function<bool(double)>& accept) {
  for (long long n = 1; n <= retry; ++n) {
    logger.debug("exec nping cmd for " + text::integer(n) + " time: " + cmd);
    OutputLines out = send_command(cmd);
    // A command that could not be sent uses up a try. Since send_command swallows the missing
    // session, nping returns false where ping would throw.
    if (!out) continue;
    logger.info(" output of the nping:\n" + join(*out));
    auto loss = nping_loss(*out);
    if (loss && accept(*loss)) return true;
  }
  return false;
}

bool SSHCmd::nping(const std::string& target_ip, const std::string& protocol, const Arg& port,
                   const NpingArgs& a) {
  return nping(target_ip, protocol, port, a.count, a.retry, a.loss_rate);
}

bool SSHCmd::nping_customized(const std::any&, const std::string& protocol, const std::string& target_ip,
                              const Arg& port_number, const Arg& port, long long count, Number loss_rate,
                              Number high_rate, long long retry) {
  // -g sets the source port and -p the destination port.
  std::string cmd = "sudo nping --" + protocol + " " + target_ip + " -g " + port_number.str() + " -p " +
                    port.str() + " -c " + text::integer(count);
  // Both ends are included, and loss_rate is the lower bound here, unlike in nping. The defaults 0
  // and 100 accept every valid loss figure; 100 and 100 would demand that all packets are lost.
  return nping_tries(cmd, retry,
                     [&](double loss) { return loss_rate.value() <= loss && loss <= high_rate.value(); });
}

bool SSHCmd::nping_customized(const std::any& src_vpc, const std::string& protocol, const std::string& target_ip,
                              const Arg& port_number, const Arg& port, const NpingCustomizedArgs& a) {
  return nping_customized(src_vpc, protocol, target_ip, port_number, port, a.count, a.loss_rate, a.high_rate,
                          a.retry);
}

// The 2>&1 belongs to the outer ssh, so its own errors, such as a refused connection, arrive among
// the returned lines. A result that is present therefore does not prove that the command ran.
OutputLines SSHCmd::send_ssh_cmd_to_private_vm(const std::string& privatevm_pri_ip, const std::string& cmd,
                                               const std::string& user) {
  // Accepts and records a host key not seen before, refuses one that changed.
  OutputLines out =
      send_command("ssh -o StrictHostKeyChecking=accept-new " + user + "@" + privatevm_pri_ip + " " + cmd + " 2>&1");
  if (!out) return std::nullopt;
  logger.info(" output of the command from private vm:\n" + join(*out));
  return out;
}

bool SSHCmd::help_test_ping_from_private_vm(const std::string& privatevm_pri_ip, const std::string& target_ip,
                                            long long size, long long count, Number interval,
                                            std::optional<Number> DF, std::optional<Number> wait,
                                            Number loss_rate, const std::string& user) {
  // One try only, unlike ping; a caller that wants more has to loop.
  std::string cmd = ping_command(target_ip, size, count, interval, DF, wait);
  logger.debug("exec ping cmd for private instance " + privatevm_pri_ip + ": " + cmd);
  OutputLines out = send_ssh_cmd_to_private_vm(privatevm_pri_ip, cmd, user);
  // ping ends with the loss line followed by the round-trip line, so the loss is second from the
  // end. The size test also keeps the index below from wrapping.
  if (!out || out->size() < 2) return false;
  auto loss = ping_loss((*out)[out->size() - 2]);
  return loss && loss_passes(*loss, loss_rate);
}

bool SSHCmd::help_test_ping_from_private_vm(const std::string& privatevm_pri_ip, const std::string& target_ip,
                                            const PrivatePingArgs& a) {
  return help_test_ping_from_private_vm(privatevm_pri_ip, target_ip, a.size, a.count, a.interval, a.DF, a.wait,
                                        a.loss_rate, a.user);
}

bool SSHCmd::help_test_nping_from_private_vm(const std::string& privatevm_pri_ip, const std::string& target_ip,
                                             const std::string& protocol, const Arg& port, long long count,
                                             Number loss_rate) {
  std::string cmd = nping_command(target_ip, protocol, port, count);
  logger.debug("exec nping cmd for private instance " + privatevm_pri_ip + ": " + cmd);
  // No user is passed, so this hop logs in as the default "ubuntu".
  OutputLines out = send_ssh_cmd_to_private_vm(privatevm_pri_ip, cmd);
  if (!out || out->size() < 2) return false;
  auto loss = nping_loss(*out);
  return loss && loss_passes(*loss, loss_rate);
}

bool SSHCmd::help_test_nping_from_private_vm(const std::string& privatevm_pri_ip, const std::string& target_ip,
                                             const std::string& protocol, const Arg& port,
                                             const PrivateNpingArgs& a) {
  return help_test_nping_from_private_vm(privatevm_pri_ip, target_ip, protocol, port, a.count, a.loss_rate);
}

OutputLines SSHCmd::get_vm_private_ip(const std::string& interface) {
  std::string cmd = text::format("ifconfig %s | grep 'inet' | cut -d: -f2 | awk '{print $2}' | tr -d '\n'", {interface});
  OutputLines out = send_command(cmd);
  if (!out) return std::nullopt;
  logger.info("Output of the command from VM:\n" + join(*out));
  return out;
}

}  // namespace vantorel_trialkit::test_utils
