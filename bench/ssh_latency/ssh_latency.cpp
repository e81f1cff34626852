// ssh_latency [COMMANDS]: one session to the lab host pub1, COMMANDS runs of `true` through
// SSHCmd::send_command, the same through OpenSSH sharing one connection (ControlMaster), and 50
// connects with ed25519 key authentication. Prints the medians and the ratio.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ssh/ssh.hpp"
#include "test_utils/probekit.hpp"
#include "tests/lab/lab.hpp"

// Collects three sets of wall-clock samples in turn: fresh connects, commands over one open
// session, and ssh processes that reuse a master connection. Each set is reduced to its median, so
// a few slow samples hardly move the result. The OpenSSH part depends on order: the master must be
// up before the timed runs and is told to exit after them.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Takes a copy, so sorting leaves the caller's samples in order. An even count averages the middle
// two: 4, 1, 3, 2 gives (2 + 3) / 2 = 2.5. Needs at least one sample.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Waits for the program and returns its exit status, or -1 when it cannot be started or is ended
// by a signal. The argv pointers borrow from args, which outlives the call.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int commands = argc > 1 ? std::atoi(argv[1]) : 300;
  if (!vtk_lab::unavailable().empty()) {
    std::fprintf(stderr, "ssh_latency: %s\n", vtk_lab::unavailable().c_str());
    return 1;
  }
  const auto& lab = vtk_lab::get();
  const std::string host = lab.host("pub1"), key = lab.key_file();

  // Connect + key authentication.
  std::vector<double> connect_ms;
  for (int i = 0; i < 50; ++i) {
    // A new client each time, built before the clock starts, so only connect() is timed.
    platform::ssh::SSHClient c;
    c.set_missing_host_key_policy(platform::ssh::AutoAddPolicy{});
    auto t0 = Clock::now();
    c.connect(host, {.username = "ubuntu", .key_filename = key});
    connect_ms.push_back(ms_since(t0));
  }

  // send_command on one session.
  vantorel_trialkit::test_utils::SSHCmd cmd;
  cmd.ssh_connect(host, "ubuntu", {.kf = key});
  // Untimed: proves that the session works before any sample is taken.
  if (!cmd.send_command("true")) {
    std::fprintf(stderr, "ssh_latency: no session to %s\n", host.c_str());
    return 1;
  }
  std::vector<double> ours;
  for (int i = 0; i < commands; ++i) {
    auto t0 = Clock::now();
    auto out = cmd.send_command("true");
    ours.push_back(ms_since(t0));
    if (!out) return 1;
  }
  cmd.ssh_disconnect();

  // OpenSSH with one shared connection.
  std::string control = "/tmp/ssh_latency_" + std::to_string(getpid());
  std::vector<std::string> common = {"ssh", "-q", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                                     "-o", "UserKnownHostsFile=/dev/null", "-o", "ControlPath=" + control,
                                     "-i", key};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = common;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  // With -f, ssh goes to the background only after authentication, so run() returns once the
  // master is ready to be shared.
  if (run(with({"-o", "ControlMaster=yes", "-o", "ControlPersist=yes", "-fN", "ubuntu@" + host})) != 0) {
    std::fprintf(stderr, "ssh_latency: could not start the OpenSSH master connection\n");
    return 1;
  }
  std::vector<double> openssh;
  for (int i = 0; i < commands; ++i) {
    auto t0 = Clock::now();
    // The sample includes starting and ending an ssh process.
    int rc = run(with({"ubuntu@" + host, "true"}));
    openssh.push_back(ms_since(t0));
    if (rc != 0) {
      std::fprintf(stderr, "ssh_latency: OpenSSH command failed\n");
      // Leaves only the loop, so the master is still shut down below.
      break;
    }
  }
  run(with({"-O", "exit", "ubuntu@" + host}));

  double m_ours = median(ours), m_openssh = median(openssh), m_connect = median(connect_ms);
  std::printf("host %s, %d commands each\n", host.c_str(), commands);
  std::printf("send_command median:            %.3f ms\n", m_ours);
  std::printf("OpenSSH ControlMaster median:   %.3f ms\n", m_openssh);
  std::printf("ratio send_command / OpenSSH:   %.3f (target <= 0.25)\n", m_ours / m_openssh);
  std::printf("connect + ed25519 key auth median of 50: %.3f ms (target < 30)\n", m_connect);
  return 0;
}
