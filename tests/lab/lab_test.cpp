// Properties of the lab that the other lab tests rely on.
#include <gtest/gtest.h>


#include "platform/ssh/ssh.hpp"
#include "tests/lab/lab.hpp"

namespace ssh = platform::ssh;

namespace {

std::unique_ptr<ssh::SSHClient> login(const std::string& host) {
  auto c = std::make_unique<ssh::SSHClient>();
  c->set_missing_host_key_policy(ssh::AutoAddPolicy{});
  c->connect(vtk_lab::get().host(host), {.username = "ubuntu", .key_filename = vtk_lab::get().key_file()});
  return c;
}

std::string out_of(ssh::SSHClient& c, const std::string& cmd) {
  auto [in, out, err] = c.exec_command(cmd + " 2>&1", 30);
  out.channel.recv_exit_status();
  return out.read();
}

}  // namespace

TEST(Lab, HostsLookLikeTestInstances) {
  VTK_LAB_OR_SKIP();
  for (const char* name : {"pub1", "peer1", "vpn1"}) {
    SCOPED_TRACE(name);
    auto c = login(name);
    EXPECT_EQ(out_of(*c, "hostname"), std::string(name) + "\n");
    EXPECT_EQ(out_of(*c, "echo $SHELL"), "/bin/bash\n");
    EXPECT_EQ(out_of(*c, "grep -c '^127.0.1.1\t" + std::string(name) + "$' /etc/hosts"), "1\n");
    EXPECT_EQ(out_of(*c, "sudo -n id -u"), "0\n") << "password-less sudo without resolver warnings";
    EXPECT_EQ(out_of(*c, "ip -o link show | awk -F': ' 'NR==2 {print $2}' | cut -d@ -f1"), "eth0\n");
  }
}

TEST(Lab, EachHostHasItsOwnProcessSpace) {
  VTK_LAB_OR_SKIP();
  auto a = login("pub1");
  auto b = login("peer1");
  // Earlier tests may have left a command of theirs running on pub1: start from none.
  out_of(*a, "sudo killall -q sleep; true");
  out_of(*b, "nohup sleep 300 >/dev/null 2>&1 &");
  ASSERT_EQ(out_of(*b, "pgrep -c -x sleep"), "1\n");
  EXPECT_EQ(out_of(*a, "pgrep -c -x sleep"), "0\n");
  out_of(*a, "sudo killall sleep");
  EXPECT_EQ(out_of(*b, "pgrep -c -x sleep"), "1\n") << "killall on one host ended another's process";
  out_of(*b, "pkill -x sleep");
  EXPECT_EQ(out_of(*b, "ps -o pid= -p 1 | tr -d ' '"), "1\n");
}

TEST(Lab, PrivateHostIsReachableOnlyThroughThePublicOne) {
  VTK_LAB_OR_SKIP();
  const auto& lab = vtk_lab::get();
  // A host on the lab network that is not attached to the inner one has no way there.
  auto peer = login("peer1");
  EXPECT_NE(out_of(*peer, "ping -c 1 -W 1 " + lab.host("priv1")).find("unreachable"), std::string::npos);
  auto pub = login("pub1");
  std::string out = out_of(*pub, "ssh -o StrictHostKeyChecking=accept-new ubuntu@" + lab.host("priv1") + " hostname");
  EXPECT_NE(out.find("priv1\n"), std::string::npos) << out;
}
