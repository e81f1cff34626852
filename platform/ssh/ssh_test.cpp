// The SSH client against real sshd hosts of the lab.
#include "platform/ssh/ssh.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <functional>
#include <system_error>

#include "tests/lab/lab.hpp"

namespace ssh = platform::ssh;
using Clock = std::chrono::steady_clock;

namespace {

// The steady clock makes these intervals immune to changes of the wall-clock time, so the time
// bounds in the tests below hold even if the system time is adjusted during a run.
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Returns a client that is already logged in: connect() reports failure by throwing, so callers
// use the pointer without checking it. Each call opens a connection of its own with no remembered
// host keys, and several tests rely on this to act on a host from outside the connection under
// test.
std::unique_ptr<ssh::SSHClient> key_client(const std::string& host) {
  auto c = std::make_unique<ssh::SSHClient>();
  c->set_missing_host_key_policy(ssh::AutoAddPolicy{});
  c->connect(vtk_lab::get().host(host), {.username = "ubuntu", .key_filename = vtk_lab::get().key_file()});
  return c;
}

struct RunResult {
  int status;
  std::string out, err;
};

// Waits for the exit status before reading the output. This order works because the client keeps
// taking in data from both streams while it waits, which DrainsLargeOutputOnBothStreams checks.
// The brace list is evaluated left to right, so standard output is read before standard error.
RunResult run(ssh::SSHClient& c, const std::string& cmd) {
  auto [in, out, err] = c.exec_command(cmd, 30);
  int st = out.channel.recv_exit_status();
  return {st, out.read(), err.read()};
}

// Builds a name without creating the file. The process id keeps simultaneous test runs apart and
// the tag keeps the files of one run apart: process 4711 with tag "up" gives
// /tmp/platform_ssh_test_4711_up.
std::string temp_path(const std::string& tag) {
  return "/tmp/platform_ssh_test_" + std::to_string(::getpid()) + "_" + tag;
}

}  // namespace

TEST(SSHClient, RunsCommandsAndSeparatesStreamsAndStatus) {
  VTK_LAB_OR_SKIP();
  auto c = key_client("pub1");
  ASSERT_NE(c->get_transport(), nullptr);
  EXPECT_TRUE(c->get_transport()->is_active());

  // The last piece of output has no newline on purpose, so readlines() must return "last" without
  // inventing one. Status 3 differs from the usual 0 and 1, so a default value can't pass for the
  // real one.
  auto [in, out, err] = c->exec_command("printf 'a\\nb\\nlast'; echo oops >&2; exit 3\n", 10);
  EXPECT_EQ(out.channel.recv_exit_status(), 3);
  EXPECT_EQ(out.readlines(), (std::vector<std::string>{"a\n", "b\n", "last"}));
  EXPECT_EQ(err.readlines(), (std::vector<std::string>{"oops\n"}));
  EXPECT_TRUE(out.readlines().empty()) << "a stream is read once";

  RunResult r = run(*c, "hostname; id -un");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "pub1\nubuntu\n");
  // A command without output must give an empty string, not an error.
  EXPECT_EQ(run(*c, "true").out, "");
}

TEST(SSHClient, DrainsLargeOutputOnBothStreams) {
  VTK_LAB_OR_SKIP();
  auto c = key_client("pub1");
  // 8 MiB on standard output and 2 MiB on standard error at the same time.
  auto [in, out, err] =
      c->exec_command("head -c 2097152 /dev/zero | tr '\\0' e >&2 & head -c 8388608 /dev/zero | tr '\\0' o; wait", 30);
  // The status is requested while all the output is still unread. SSH flow control stops a sender
  // whose window is full, so a client that waited here without taking in data from both streams
  // could leave the remote command blocked and never see it exit.
  EXPECT_EQ(out.channel.recv_exit_status(), 0);
  std::string o = out.read(), e = err.read();
  // 8u << 20 is 8388608 and 2u << 20 is 2097152, the byte counts given to the two head commands,
  // so lost or repeated data changes a size.
  EXPECT_EQ(o.size(), 8u << 20);
  EXPECT_EQ(e.size(), 2u << 20);
  // Each stream carries a single letter of its own, so one chunk delivered to the wrong stream is
  // found even if the sizes happen to agree.
  EXPECT_EQ(o.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(e.find_first_not_of('e'), std::string::npos);
}

TEST(SSHClient, InvalidUtf8IsADecodeErrorForLinesButNotForBytes) {
  VTK_LAB_OR_SKIP();
  auto c = key_client("pub1");
  // The octal escapes \377 and \376 are the bytes 0xFF and 0xFE, which occur nowhere in valid
  // UTF-8. The valid first line doesn't help: readlines() must throw for the stream as a whole.
  auto [in, out, err] = c->exec_command("printf 'ok\\n\\377\\376\\n'", 10);
  EXPECT_THROW(out.readlines(), ssh::UnicodeDecodeError);
  // read() gets a command of its own, so its result doesn't depend on what the failed readlines()
  // left in the first stream.
  auto [in2, out2, err2] = c->exec_command("printf 'ok\\n\\377\\n'", 10);
  EXPECT_EQ(out2.read(), "ok\n\xff\n");
}

TEST(SSHClient, CredentialKinds) {
  VTK_LAB_OR_SKIP();
  const auto& lab = vtk_lab::get();
  struct Case {
    const char* name;
    ssh::ConnectOptions opts;
  };
  ssh::PKey key = ssh::PKey::from_private_key_file(lab.key_file());
  ssh::PKey other = ssh::PKey::from_private_key_file(lab.other_key_file());
  EXPECT_EQ(key.get_name(), "ssh-ed25519");
  // rfind with start position 0 is a test for a prefix. The fingerprint after "SHA256:" depends on
  // the lab's key and is therefore not compared.
  EXPECT_EQ(key.describe().rfind("<PKey ssh-ed25519 SHA256:", 0), 0u) << key.describe();
  // The last entry pairs a password with the key that is refused on its own further down, so a
  // rejected key must not end the login while another credential is left. Designated initializers
  // have to follow the declaration order of the option fields, whatever order the credentials are
  // tried in.
  std::vector<Case> good = {
      {"key file", {.username = "ubuntu", .key_filename = lab.key_file()}},
      {"password", {.username = "ubuntu", .password = lab.password()}},
      {"key object", {.username = "ubuntu", .pkey = key}},
      {"refused key object, then password", {.username = "ubuntu", .password = lab.password(), .pkey = other}},
  };
  for (const auto& t : good) {
    ssh::SSHClient c;
    c.set_missing_host_key_policy(ssh::AutoAddPolicy{});
    // A fatal assertion, because run() on the next line needs a connected client.
    ASSERT_NO_THROW(c.connect(lab.host("peer1"), t.opts)) << t.name;
    EXPECT_EQ(run(c, "id -un").out, "ubuntu\n") << t.name;
  }
  std::vector<Case> refused = {
      {"wrong password", {.username = "ubuntu", .password = "not-the-password"}},
      {"key not authorised", {.username = "ubuntu", .key_filename = lab.other_key_file()}},
      {"key object not authorised", {.username = "ubuntu", .pkey = other}},
      {"unknown user", {.username = "nobody-here", .key_filename = lab.key_file()}},
  };
  for (const auto& t : refused) {
    ssh::SSHClient c;
    c.set_missing_host_key_policy(ssh::AutoAddPolicy{});
    EXPECT_THROW(c.connect(lab.host("peer1"), t.opts), ssh::AuthenticationException) << t.name;
    // A refused login must leave the client as if it had never connected: no transport, and
    // commands fail with SSHException.
    EXPECT_EQ(c.get_transport(), nullptr) << t.name;
    EXPECT_THROW(c.exec_command("true"), ssh::SSHException) << t.name;
  }
}

TEST(SSHClient, ConnectFailuresHaveTheirKinds) {
  VTK_LAB_OR_SKIP();
  const auto& lab = vtk_lab::get();
  // Expects connect() to fail with std::system_error within ten seconds. A `code` of 0 accepts any
  // error value; otherwise the value must match. SSHException is caught first so that it is
  // reported as the wrong kind of failure.
  auto expect_system = [&](const std::string& what, const std::string& host, ssh::ConnectOptions o, int code) {
    ssh::SSHClient c;
    c.set_missing_host_key_policy(ssh::AutoAddPolicy{});
    auto t0 = Clock::now();
    try {
      c.connect(host, o);
      ADD_FAILURE() << what << ": connected";
    } catch (const ssh::SSHException& e) {
      ADD_FAILURE() << what << ": SSHException " << e.what();
    } catch (const std::system_error& e) {
      if (code) {
        EXPECT_EQ(e.code().value(), code) << what << ": " << e.what();
      }
    }
    EXPECT_LT(seconds_since(t0), 10.0) << what;
  };
  ssh::ConnectOptions key{.username = "ubuntu", .key_filename = lab.key_file()};
  expect_system("closed port", lab.host("closed1"), key, ECONNREFUSED);
  expect_system("no host at the address", lab.absent_addr(), key, EHOSTUNREACH);
  // The host itself is reachable, so ENOENT can come only from the key file that doesn't exist.
  expect_system("missing key file", lab.host("peer1"),
                {.username = "ubuntu", .key_filename = lab.dir() + "/keys/no-such-key"}, ENOENT);
  // The top-level name "invalid" is reserved and never resolves. Resolver failures have their own
  // codes outside errno, so no particular value is expected.
  expect_system("name not resolved", "no-such-host.invalid", key, 0);

  ssh::SSHClient c;
  c.set_missing_host_key_policy(ssh::AutoAddPolicy{});
  auto t0 = Clock::now();
  // A peer that breaks the protocol must give an SSHException with a message.
  // AuthenticationException is caught ahead of it, so that a garbled handshake is not mistaken for
  // refused credentials.
  try {
    c.connect(lab.host("junk1"), key);
    ADD_FAILURE() << "connected to a peer that speaks no SSH";
  } catch (const ssh::AuthenticationException& e) {
    ADD_FAILURE() << "authentication error " << e.what();
  } catch (const ssh::SSHException& e) {
    EXPECT_NE(std::string(e.what()), "");
  }
  EXPECT_LT(seconds_since(t0), 10.0);
  EXPECT_EQ(c.get_transport(), nullptr);
}

TEST(SSHClient, RemembersHostKeysPerClient) {
  VTK_LAB_OR_SKIP();
  const auto& lab = vtk_lab::get();
  ssh::ConnectOptions key{.username = "ubuntu", .key_filename = lab.key_file()};
  ssh::SSHClient strict;
  EXPECT_THROW(strict.connect(lab.host("peer1"), key), ssh::SSHException) << "no policy: unknown key refused";

  // The administrator's session is opened before the key changes and carries out the change. Its
  // command first saves the current key for restore(), and it signals sshd only if each step
  // before it has succeeded.
  auto admin = key_client("peer1");
  ssh::SSHClient c;
  c.set_missing_host_key_policy(ssh::AutoAddPolicy{});
  c.connect(lab.host("peer1"), key);
  // The recorded key has to survive close(), because the later connect() on this same client must
  // compare against it.
  ASSERT_EQ(c.host_keys().count(lab.host("peer1")), 1u);
  c.close();
  // Give peer1 a new host key; sshd (pid 1 of the host) reloads on SIGHUP.
  ASSERT_EQ(run(*admin, "sudo cp /etc/ssh/lab_host_ed25519_key /root/saved_key && "
                        "sudo rm -f /root/new_key && sudo ssh-keygen -q -t ed25519 -N '' -f /root/new_key && "
                        "sudo cp /root/new_key /etc/ssh/lab_host_ed25519_key && sudo kill -HUP 1").status, 0);
  // sshd reloads on SIGHUP; wait until it takes connections again.
  auto wait_listening = [&] {
    // Up to 100 probes with a pause of 100 ms before each, so at least 10 s pass before it gives
    // up. Pausing first gives sshd time to act on the signal before the first probe. Giving up is
    // silent and shows in the connections that follow.
    for (int i = 0; i < 100; ++i) {
      ::usleep(100 * 1000);
      // A new probe each time holds no recorded key, so it connects whichever host key is now in
      // use.
      ssh::SSHClient probe;
      probe.set_missing_host_key_policy(ssh::AutoAddPolicy{});
      try {
        probe.connect(lab.host("peer1"), key);
        return;
      } catch (const std::exception&) {
      }
    }
  };
  // Puts the saved key back for the tests that use peer1 later. It logs in through a new client,
  // since one that remembers the old key would refuse the host at this point.
  auto restore = [&] {
    auto a = key_client("peer1");
    run(*a, "sudo cp /root/saved_key /etc/ssh/lab_host_ed25519_key && sudo kill -HUP 1");
    wait_listening();
  };
  wait_listening();
  try {
    c.connect(lab.host("peer1"), key);
    ADD_FAILURE() << "changed host key accepted";
  } catch (const ssh::SSHException& e) {
    // The text is checked too, since other failures, such as a lost connection, could also raise
    // SSHException.
    EXPECT_NE(std::string(e.what()).find("does not match"), std::string::npos) << e.what();
  }
  ssh::SSHClient fresh;
  fresh.set_missing_host_key_policy(ssh::AutoAddPolicy{});
  EXPECT_NO_THROW(fresh.connect(lab.host("peer1"), key)) << "a new client accepts any key";
  fresh.close();
  restore();
}

TEST(SSHClient, ChannelTimeoutBoundsOpeningAndTheSessionLivesOn) {
  VTK_LAB_OR_SKIP();
  auto c = key_client("pub1");
  auto helper = key_client("pub1");
  // The server side of `c`: the sshd process that runs its commands.
  std::string pid = run(*c, "echo $PPID").out;
  ASSERT_FALSE(pid.empty());
  // Cuts the newline that echo adds, so "4711\n" becomes "4711". pop_back() on an empty string is
  // undefined, hence the fatal check before it.
  pid.pop_back();
  // A stopped process keeps its TCP connection open but answers nothing, so opening a channel can
  // end only by timeout. The helper has a separate connection and can still run commands.
  ASSERT_EQ(run(*helper, "kill -STOP " + pid).status, 0);
  auto t0 = Clock::now();
  EXPECT_THROW(c->exec_command("true", 1.5), ssh::SSHException);
  double took = seconds_since(t0);
  // The limits lie well around the 1.5 s timeout: an immediate failure breaks the lower one and an
  // ignored timeout the upper one.
  EXPECT_GE(took, 1.0);
  EXPECT_LT(took, 5.0);
  // Lets the process run again; left stopped, it could not react to the end of the connection and
  // would stay behind on the host.
  ASSERT_EQ(run(*helper, "kill -CONT " + pid).status, 0);
}

TEST(SSHClient, ACommandLongerThanTheTimeoutCompletes) {
  VTK_LAB_OR_SKIP();
  auto c = key_client("pub1");
  // The command takes 2 s against a timeout of 1 s, so the timeout must not limit how long a
  // command runs once it has started.
  auto [in, out, err] = c->exec_command("sleep 2; echo done", 1);
  EXPECT_EQ(out.channel.recv_exit_status(), 0);
  EXPECT_EQ(out.read(), "done\n");
}

TEST(SSHClient, KilledServerSessionEndsTheWaitWithAnError) {
  VTK_LAB_OR_SKIP();
  auto c = key_client("pub1");
  auto t0 = Clock::now();
  // The shell kills its own parent, the server process of this connection. The closing sleep of 30
  // s is far longer than the 5 s allowed below, so an ordinary end of the command can't be what
  // finishes the wait.
  auto [in, out, err] = c->exec_command("echo started; sleep 0.3; kill -9 $PPID; sleep 30", 5);
  EXPECT_THROW(out.channel.recv_exit_status(), ssh::SSHException);
  EXPECT_LT(seconds_since(t0), 5.0);
  EXPECT_THROW(out.read(), ssh::SSHException) << "the stream stays broken";
  EXPECT_THROW(c->exec_command("true", 5), ssh::SSHException);
  EXPECT_THROW(c->open_sftp(), ssh::SSHException);
  // A broken transport is still present but inactive; it is close() that makes get_transport()
  // return null.
  ASSERT_NE(c->get_transport(), nullptr);
  EXPECT_FALSE(c->get_transport()->is_active());
  c->close();
  EXPECT_EQ(c->get_transport(), nullptr);
}

// Needs no lab host, so it runs where the other tests are skipped. close() must also be harmless
// on a client that never connected.
TEST(SSHClient, NotConnectedClientFailsWithSSHException) {
  ssh::SSHClient c;
  EXPECT_EQ(c.get_transport(), nullptr);
  EXPECT_THROW(c.exec_command("true"), ssh::SSHException);
  EXPECT_THROW(c.open_sftp(), ssh::SSHException);
  c.close();
}

TEST(SFTP, PutGetListdirOpen) {
  VTK_LAB_OR_SKIP();
  auto c = key_client("peer1");
  std::string local = temp_path("up"), back = temp_path("down");
  {
    // The enclosing block closes the stream, which flushes the file before put() reads it. Two
    // text lines and 100000 numbers make 100002 lines, 588908 bytes.
    std::ofstream f(local, std::ios::binary);
    f << "line one\nline two\n";
    for (int i = 0; i < 100000; ++i) f << i << '\n';  // several chunks
  }
  run(*c, "rm -rf /home/ubuntu/sftp && mkdir /home/ubuntu/sftp && touch /home/ubuntu/sftp/other");
  {
    auto sftp = c->open_sftp();
    sftp.put(local, "/home/ubuntu/sftp/file.txt");
    auto names = sftp.listdir("/home/ubuntu/sftp");
    // The server may list a directory in any order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"file.txt", "other"}));
    sftp.get("/home/ubuntu/sftp/file.txt", back);
    auto file = sftp.open("/home/ubuntu/sftp/file.txt");
    auto lines = file.readlines();
    ASSERT_EQ(lines.size(), 100002u);
    EXPECT_EQ(lines[0], "line one\n");
    EXPECT_EQ(lines.back(), "99999\n");
    file.close();

    // Failures about files, local or remote, arrive as std::system_error with errno values, while
    // SSHException stands for a broken or closed session.
    EXPECT_THROW(sftp.put(temp_path("missing"), "/home/ubuntu/sftp/x"), std::system_error);
    try {
      sftp.open("/home/ubuntu/sftp/none");
      ADD_FAILURE() << "opened a missing file";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ENOENT);
    }
    try {
      sftp.put(local, "/root/forbidden");
      ADD_FAILURE() << "wrote into /root";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EACCES);
    }
    EXPECT_THROW(sftp.listdir("/home/ubuntu/none"), std::system_error);
    sftp.close();
    EXPECT_THROW(sftp.listdir("/"), ssh::SSHException) << "closed session";
  }
  std::ifstream a(local, std::ios::binary), b(back, std::ios::binary);
  std::string sa((std::istreambuf_iterator<char>(a)), {}), sb((std::istreambuf_iterator<char>(b)), {});
  EXPECT_EQ(sa, sb);
  // wc reads standard input here and so prints the bare count without a file name.
  EXPECT_EQ(run(*c, "cmp /home/ubuntu/sftp/file.txt /home/ubuntu/sftp/file.txt && wc -l < /home/ubuntu/sftp/file.txt").out,
            "100002\n");
  std::remove(local.c_str());
  std::remove(back.c_str());
}

TEST(SFTP, BrokenConnectionIsAnSSHException) {
  VTK_LAB_OR_SKIP();
  auto c = key_client("peer1");
  // The session is opened while the connection still works, so the later failure belongs to
  // listdir() and not to open_sftp().
  auto sftp = c->open_sftp();
  std::string pid = run(*c, "echo $PPID").out;
  pid.pop_back();
  // A second connection does the killing, so that its own command isn't cut off with the process
  // it ends.
  auto helper = key_client("peer1");
  run(*helper, "kill -9 " + pid);
  ::usleep(200 * 1000);
  EXPECT_THROW(sftp.listdir("/"), ssh::SSHException);
}

TEST(SSHClient, NoDescriptorIsLeftOpenOnAnyPath) {
  VTK_LAB_OR_SKIP();
  const auto& lab = vtk_lab::get();
  // Listing the directory opens a descriptor that is counted as well. Both calls include it, so it
  // cancels out in the comparison.
  auto count_fds = [] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)e;
      ++n;
    }
    return n;
  };
  ssh::ConnectOptions key{.username = "ubuntu", .key_filename = lab.key_file()};
  // Goes through a working host, a peer that fails the handshake and a closed port. Exceptions are
  // swallowed because the test is about descriptors, not results.
  auto cycle = [&] {
    for (const std::string& host : {lab.host("peer1"), lab.host("junk1"), lab.host("closed1")}) {
      ssh::SSHClient c;
      c.set_missing_host_key_policy(ssh::AutoAddPolicy{});
      try {
        c.connect(host, key);
        auto [in, out, err] = c.exec_command("echo x", 5);
        out.channel.recv_exit_status();
        auto sftp = c.open_sftp();
        sftp.listdir("/");
        // Connects again with a wrong password while the command's streams and the SFTP session
        // still exist, so replacing a live connection by a failed login is covered too.
        c.connect(host, {.username = "ubuntu", .password = "wrong"});
      } catch (const std::exception&) {
      }
    }
  };
  cycle();  // first use may open long-lived descriptors of the libraries
  int before = count_fds();
  cycle();
  EXPECT_EQ(count_fds(), before);
}
