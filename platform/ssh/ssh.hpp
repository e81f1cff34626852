#pragma once
// SSH-2 client with SFTP over libssh, in the shape the probe library expects of its client object:
//
//   platform::ssh::SSHClient client;
//   client.set_missing_host_key_policy(platform::ssh::AutoAddPolicy{});
//   client.connect("10.0.0.5", {.username = "ubuntu", .key_filename = "/path/key"});
//   auto [in, out, err] = client.exec_command("uname -a\n", 60);
//   int status = out.channel.recv_exit_status();
//   std::vector<std::string> lines = out.readlines();
//
// Errors: SSHException (and its special case AuthenticationException) for everything the SSH
// layer reports once a connection exists; std::system_error for the operating system's own
// failures before that (name resolution, TCP connect, reading the key file) and for file errors
// of SFTP transfers (local file missing, remote path refused).
//
// Port 22 always. Host keys not seen before are accepted (with AutoAddPolicy) and kept in the
// client object; no known-hosts file is read or written. A later connect of the same client to a
// host whose key changed fails with an SSHException.
//
// Output and error of a command are drained together while it runs, so no amount of output can
// stall it; reading either stream or waiting for the exit status collects both into memory.
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace platform::ssh {

class SSHException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AuthenticationException : public SSHException {
 public:
  using SSHException::SSHException;
};

// Text read from a stream that is not valid UTF-8 (what a strict decoding raises).
class UnicodeDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A private key in memory.
class PKey {
 public:
  // Reads a private key file (OpenSSH or PEM format); std::system_error when the file cannot be
  // read, SSHException when it holds no usable key.
  static PKey from_private_key_file(const std::string& path,
                                    const std::optional<std::string>& password = std::nullopt);
  // A whole private key text (PEM or OpenSSH format).
  static PKey from_private_key(const std::string& key_text,
                               const std::optional<std::string>& password = std::nullopt);

  // Key type name, for instance "ssh-ed25519".
  std::string get_name() const;
  // "SHA256:..." of the public key.
  std::string fingerprint() const;
  // A short text naming the key without its key material: "<PKey ssh-ed25519 SHA256:...>".
  std::string describe() const;

  struct Impl;
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  explicit PKey(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Host-key policies: accept and remember a key not seen before, or refuse it.
struct AutoAddPolicy {};
struct RejectPolicy {};

// Members carry default initialisers so that designated initialisers may leave any of them out.
struct ConnectOptions {
  std::string username{};
  std::optional<std::string> password = std::nullopt;
  std::optional<std::string> key_filename = std::nullopt;
  std::optional<PKey> pkey = std::nullopt;
  // Seconds for setting up the connection (TCP connect, key exchange, authentication); absent
  // means the system's and the library's own waits.
  std::optional<double> timeout = std::nullopt;
};

struct Connection;
struct ChannelState;

// The channel of a running command.
class Channel {
 public:
  // Waits until the command has ended (draining its output meanwhile) and returns its exit
  // status; -1 when the command ended without one (killed by a signal).
  int recv_exit_status();

 private:
  friend class SSHClient;
  friend class ChannelFile;
  explicit Channel(std::shared_ptr<ChannelState> st) : st_(std::move(st)) {}
  std::shared_ptr<ChannelState> st_;
};

// One stream of a command: its standard input, output or error.
class ChannelFile {
 public:
  enum class Kind { Stdin, Stdout, Stderr };
  // The rest of the stream as text lines, each with its line feed (the last may have none);
  // UnicodeDecodeError when it is not valid UTF-8. Waits for the end of the stream.
  std::vector<std::string> readlines();
  // The rest of the stream as bytes. Waits for the end of the stream.
  std::string read();

  Channel channel;

 private:
  friend class SSHClient;
  ChannelFile(std::shared_ptr<ChannelState> st, Kind kind) : channel(st), st_(std::move(st)), kind_(kind) {}
  std::shared_ptr<ChannelState> st_;
  Kind kind_;
};

// A remote file opened for reading over SFTP.
class SFTPFile {
 public:
  ~SFTPFile();
  SFTPFile(SFTPFile&&) noexcept;
  SFTPFile& operator=(SFTPFile&&) noexcept;
  // The rest of the file as bytes, or as text lines each with its line feed.
  std::string read();
  std::vector<std::string> readlines();
  void close();

  struct Impl;

 private:
  friend class SFTPClient;
  explicit SFTPFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class SFTPClient {
 public:
  ~SFTPClient();
  SFTPClient(SFTPClient&&) noexcept;
  SFTPClient& operator=(SFTPClient&&) noexcept;

  // Copies a local file to a remote path (created or replaced).
  void put(const std::string& localpath, const std::string& remotepath);
  // Copies a remote file to a local path (created or replaced).
  void get(const std::string& remotepath, const std::string& localpath);
  // Names in a remote folder, without "." and "..", in the server's order.
  std::vector<std::string> listdir(const std::string& path = ".");
  SFTPFile open(const std::string& path);
  void close();

  struct Impl;

 private:
  friend class SSHClient;
  explicit SFTPClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Transport {
 public:
  bool is_active() const;

 private:
  friend class SSHClient;
  explicit Transport(Connection* c) : conn_(c) {}
  Connection* conn_;
};

class SSHClient {
 public:
  SSHClient();
  ~SSHClient();
  SSHClient(const SSHClient&) = delete;
  SSHClient& operator=(const SSHClient&) = delete;

  void set_missing_host_key_policy(AutoAddPolicy);
  void set_missing_host_key_policy(RejectPolicy);

  // Connects to port 22 of `hostname` and authenticates: with the key file, else with the key
  // object (and then the password, when the key is refused and a password is given), else with
  // the password. A connection this client already holds is closed first.
  void connect(const std::string& hostname, const ConnectOptions& options);

  // Starts `command` on a new channel. `timeout` (seconds) bounds opening the channel and
  // starting the command; the wait for its end is not limited while the connection lives.
  // The command's standard input is ended at once (nothing is ever written to it).
  std::tuple<ChannelFile, ChannelFile, ChannelFile> exec_command(
      const std::string& command, std::optional<double> timeout = std::nullopt);

  SFTPClient open_sftp();

  // The connection's transport, or nullptr when the client holds none (never set up, closed).
  Transport* get_transport();

  void close();

  // The host keys this client accepted, as host name -> "SHA256:..." fingerprint.
  const std::map<std::string, std::string>& host_keys() const { return host_keys_; }

 private:
  std::shared_ptr<Connection> conn_;
  std::unique_ptr<Transport> transport_;
  bool auto_add_ = false;
  std::map<std::string, std::string> host_keys_;
};

}  // namespace platform::ssh
