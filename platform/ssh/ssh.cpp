/*
 * Runs commands and transfers files on a remote host over one libssh session. A connect opens the
 * TCP socket itself, hands it to libssh, compares the host key with the client's own map and logs
 * in; only then does the client keep the shared Connection. Command channels and SFTP sessions
 * hold a reference to that Connection and register with it, so that a disconnect can release their
 * libssh objects before the session goes. The session has one time-out setting, which operations
 * change to suit themselves before they wait. Apart from the one-time library start nothing is
 * locked, so one connection must not be used from several threads at once.
 */
#include "platform/ssh/ssh.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>
#include <system_error>

#include "platform/text/text.hpp"

namespace platform::ssh {

namespace {

constexpr const char* kPort = "22";
// Keepalive: a connection whose peer vanished silently is found dead after about a minute.
constexpr int kKeepIdle = 30;
// An idle peer gets its first probe after 30 s, then three probes 10 s apart: 30 + 3 * 10 = 60 s
// until the kernel gives the connection up.
constexpr int kKeepInterval = 10;
constexpr int kKeepCount = 3;
// Waits that the caller does not bound (SFTP requests, the wait for an exit status after the
// output ended) are made in slices of this length, checking the connection in between.
constexpr double kUnboundedWait = 3600.0;
constexpr std::size_t kChunk = 32 * 1024;

// Both the client constructor and the key loader come through here, since a key may be loaded
// before a client exists; the flag makes repeated and concurrent calls run ssh_init once.
void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

class GaiCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "getaddrinfo"; }
  std::string message(int code) const override { return gai_strerror(code); }
};
// Error categories are compared by address, so one static object has to serve every error thrown
// with it.
const std::error_category& gai_category() {
  static GaiCategory cat;
  return cat;
}

// Prefers libssh's own text; the fallback is used when there is no session or its last error is
// empty.
std::string session_error(ssh_session s, const std::string& fallback) {
  const char* e = s ? ssh_get_error(s) : nullptr;
  if (e && *e) return e;
  return fallback;
}

// Splits seconds into the two options libssh adds together: 2.5 becomes 2 s and 500000 us.
// Negative input counts as 0, and 0 becomes 1 ms. The value stays on the session until the next
// call, so an operation that needs a particular wait must set it first.
void set_timeout(ssh_session s, double seconds) {
  if (seconds < 0) seconds = 0;
  long sec = static_cast<long>(seconds);
  long usec = static_cast<long>(std::llround((seconds - static_cast<double>(sec)) * 1e6));
  if (sec == 0 && usec == 0) usec = 1000;  // 0 would mean "the library's default"
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
}

// Checks the whole text before cutting it, so bad bytes anywhere yield an exception and no partial
// list. "a\nb" gives "a\n" and "b"; "a\n" gives one line, with no empty one after it; empty input
// gives an empty list.
std::vector<std::string> split_lines(const std::string& bytes) {
  if (!platform::text::is_valid_utf8(bytes)) {
    throw UnicodeDecodeError("'utf-8' codec can't decode the stream: invalid UTF-8 data");
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t nl = bytes.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(bytes.substr(start));
      break;
    }
    lines.push_back(bytes.substr(start, nl + 1 - start));
    start = nl + 1;
  }
  return lines;
}

// A TCP connection to port 22 of `host`, with keepalive and no Nagle delay.
int tcp_connect(const std::string& host, std::optional<double> timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), kPort, &hints, &res);
  if (rc != 0) {
    // With EAI_SYSTEM the real cause is in errno. Other codes belong to getaddrinfo's own
    // numbering and would read as unrelated errors in the system category.
    if (rc == EAI_SYSTEM) throw std::system_error(errno, std::system_category(), host);
    throw std::system_error(rc, gai_category(), host);
  }
  // Frees the address list on return as well as on a throw.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  // Reported as it stands only if the loop finds no address to try; otherwise the error of the
  // last address tried replaces it.
  int last_errno = ECONNREFUSED;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    int ok;
    // A blocking connect cannot be given a limit, so the socket is made non-blocking and the wait
    // is done with poll. The limit starts afresh for each address: two silent addresses with a
    // limit of 5 s can take 10 s.
    if (timeout) {
      int flags = fcntl(fd, F_GETFL);
      fcntl(fd, F_SETFL, flags | O_NONBLOCK);
      ok = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
      if (ok < 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        // Rounded up so that a tiny limit still waits: 0.0004 s becomes 1 ms, not 0.
        int ms = static_cast<int>(std::ceil(*timeout * 1000.0));
        int pr;
        do {
          pr = ::poll(&p, 1, ms);
        } while (pr < 0 && errno == EINTR);
        if (pr == 0) {
          errno = ETIMEDOUT;
          ok = -1;
        } else {
          // Writable means only that the attempt has finished. SO_ERROR tells how it ended, and
          // its value goes into errno so that the code below handles immediate and delayed
          // failures alike.
          int err = 0;
          socklen_t len = sizeof err;
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          errno = err;
          ok = err == 0 ? 0 : -1;
        }
      }
      // Puts the original mode back before the socket is returned.
      fcntl(fd, F_SETFL, flags);
    } else {
      do {
        ok = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
      } while (ok < 0 && errno == EINTR);
    }
    if (ok == 0) {
      int one = 1, idle = kKeepIdle, intvl = kKeepInterval, cnt = kKeepCount;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
      return fd;
    }
    // Saved before close, which may overwrite errno.
    last_errno = errno;
    ::close(fd);
  }
  throw std::system_error(last_errno, std::system_category(), "Unable to connect to port 22 on " + host);
}

std::string read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::system_category(), path);
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept aside because close may change errno before the exception is built.
      int e = errno;
      ::close(fd);
      throw std::system_error(e, std::system_category(), path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Keys

struct PKey::Impl {
  ssh_key key = nullptr;
  ~Impl() {
    if (key) ssh_key_free(key);
  }
};

// The key goes into a shared Impl, so copies of a PKey refer to one libssh key, which is freed
// with the last copy.
PKey PKey::from_private_key(const std::string& key_text, const std::optional<std::string>& password) {
  init_library();
  auto impl = std::make_shared<Impl>();
  if (ssh_pki_import_privkey_base64(key_text.c_str(), password ? password->c_str() : nullptr, nullptr,
                                    nullptr, &impl->key) != SSH_OK) {
    // Cleared so that the Impl destructor does not free anything after a failed import.
    impl->key = nullptr;
    throw SSHException("not a valid private key");
  }
  return PKey(std::move(impl));
}

PKey PKey::from_private_key_file(const std::string& path, const std::optional<std::string>& password) {
  // Read outside the try block: a file that cannot be opened or read leaves as std::system_error,
  // while bad key content is reported again with the path added.
  std::string text = read_file(path);
  try {
    return from_private_key(text, password);
  } catch (const SSHException&) {
    throw SSHException("not a valid private key file: " + path);
  }
}

std::string PKey::get_name() const {
  const char* n = ssh_key_type_to_char(ssh_key_type(impl_->key));
  return n ? n : "unknown";
}

// Hashes the public half of the key and lets libssh format it. Gives an empty string when the hash
// cannot be made, so describe() still returns a text.
std::string PKey::fingerprint() const {
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(impl_->key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0) return "";
  char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  // The hash is needed only until the text has been made; both buffers belong to libssh's
  // allocator and go back through its own functions.
  ssh_clean_pubkey_hash(&hash);
  std::string out = fp ? fp : "";
  ssh_string_free_char(fp);
  return out;
}

std::string PKey::describe() const { return "<PKey " + get_name() + " " + fingerprint() + ">"; }

// ---------------------------------------------------------------------------------------------
// Connection and channels

// Something that holds libssh objects of a session (a channel, an SFTP session). libssh frees
// every channel of a session when it disconnects, so these are released first.
struct SessionUser {
  virtual ~SessionUser() = default;
  virtual void on_disconnect() = 0;
};

// The session and its socket. libssh closes a socket handed to it only on some error paths, so
// the socket is closed here after the session is freed, when it is still the same socket.
struct Connection {
  ssh_session session = nullptr;
  bool closed = false;
  // Non-owning pointers. Each user holds a shared_ptr to this Connection and detaches in its
  // destructor, so the Connection cannot be destroyed while a user is still listed.
  std::vector<SessionUser*> users;
  int fd = -1;
  dev_t fd_dev = 0;
  ino_t fd_ino = 0;

  // Records device and inode as well as the number. If fstat fails, fd stays -1 and this object
  // will never close the socket.
  void own_socket(int s) {
    struct stat st {};
    if (fstat(s, &st) == 0) {
      fd = s;
      fd_dev = st.st_dev;
      fd_ino = st.st_ino;
    }
  }
  // Once libssh has closed the socket, its number may be given to another file of the process.
  // Comparing device and inode keeps close and shutdown from hitting that unrelated file.
  bool still_ours() const {
    struct stat st {};
    return fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == fd_dev && st.st_ino == fd_ino;
  }

  void attach(SessionUser* u) { users.push_back(u); }
  void detach(SessionUser* u) { users.erase(std::remove(users.begin(), users.end(), u), users.end()); }

  // Runs when the last holder lets go, which also covers a connect that throws half-way. The
  // session is freed before the socket, as libssh may still use the descriptor until then.
  ~Connection() {
    if (session) {
      if (!closed) ssh_disconnect(session);
      ssh_free(session);
    }
    if (still_ours()) ::close(fd);
  }
  bool alive() const { return session && !closed && ssh_is_connected(session) == 1; }
  // Does nothing the second time. Channels and SFTP sessions are released first, while alive() can
  // still be true, so that they can close properly; closed is set last for the same reason, and it
  // then keeps the destructor from disconnecting again.
  void disconnect() {
    if (session && !closed) {
      // A copy, so that a change to the list during the callbacks cannot invalidate the loop.
      auto current = users;
      for (auto* u : current) u->on_disconnect();
      ssh_disconnect(session);
      if (still_ours()) ::shutdown(fd, SHUT_RDWR);  // the connection ends now, the descriptor later
      closed = true;
    }
  }
  [[noreturn]] void fail(const std::string& fallback) const {
    throw SSHException(session_error(session, fallback));
  }
};

struct ChannelState : SessionUser {
  std::shared_ptr<Connection> conn;
  // Null once the channel was released. After exec_command has handed the state out, that means
  // either failure is set or the exit status is known, so later calls work from the fields below.
  ssh_channel ch = nullptr;
  std::string data[2];  // standard output, standard error
  // How far each stream has been handed to the caller. The data before it stays in memory until
  // the state is destroyed.
  std::size_t pos[2] = {0, 0};
  bool eof[2] = {false, false};
  bool status_known = false;
  int status = -1;
  // The first failure sticks: check() throws the same text on later calls instead of touching a
  // released channel.
  std::optional<std::string> failure;

  ~ChannelState() override {
    release();
    if (conn) conn->detach(this);
  }

  void on_disconnect() override {
    // A command whose streams and status were both collected stays readable after the disconnect.
    // Otherwise the caller must learn that the output or status is incomplete.
    if (!(eof[0] && eof[1] && status_known)) failure = "SSH session closed";
    release();
  }

  void release() {
    if (!ch) return;
    // A channel still open is closed first, so that the server is told; on a dead connection there
    // is nobody to tell and it is only freed.
    if (conn->alive() && !ssh_channel_is_closed(ch)) ssh_channel_close(ch);
    ssh_channel_free(ch);
    ch = nullptr;
  }

  [[noreturn]] void fail(const std::string& fallback) {
    // The text is fetched before release(), whose libssh calls could change the session's last
    // error.
    failure = session_error(conn->session, fallback);
    release();
    throw SSHException(*failure);
  }

  void check() const {
    if (failure) throw SSHException(*failure);
  }

  // Reads both streams until the command's side has ended them.
  void pump_until_eof() {
    check();
    if (!ch) return;
    char buf[65536];
    while (!(eof[0] && eof[1])) {
      if (!conn->alive()) fail("Server connection dropped");
      bool got = false;
      for (int s = 0; s < 2; ++s) {
        if (eof[s]) continue;
        // The index doubles as libssh's is_stderr flag: 0 reads standard output, 1 standard error.
        // A result of 0 means nothing has arrived yet and is not an end of stream.
        int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, s);
        if (n > 0) {
          data[s].append(buf, static_cast<std::size_t>(n));
          got = true;
        } else if (n == SSH_EOF) {
          eof[s] = true;
        } else if (n == SSH_ERROR) {
          fail("Server connection dropped");
        }
      }
      // After any progress both streams are tried again without waiting, as more may already be
      // buffered; poll is reached only when neither gave anything.
      if (got || (eof[0] && eof[1])) continue;
      if (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch)) {
        if (!conn->alive()) fail("Server connection dropped");
        // A channel can be closed without an end-of-file mark for its streams. They count as ended
        // only when neither has buffered bytes left, so that the last output is not lost.
        if (ssh_channel_is_closed(ch) && ssh_channel_poll(ch, 0) <= 0 && ssh_channel_poll(ch, 1) <= 0) {
          eof[0] = eof[1] = true;
        }
        continue;
      }
      pollfd p{ssh_get_fd(conn->session), POLLIN, 0};
      // Waits at most a second, then the loop checks the connection again. A time-out is no error
      // here, so a silent command may run for as long as the connection lives.
      int pr = ::poll(&p, 1, 1000);
      if (pr < 0 && errno != EINTR) fail("Server connection dropped");
    }
  }

  // The output is drained first, because a command blocked on a full stream would never exit. The
  // result is kept and the channel released, so a second call returns at once, and the streams can
  // still be read from the buffers.
  void wait_status() {
    pump_until_eof();
    if (status_known) return;
    check();
    for (;;) {
      if (!conn->alive()) fail("Server connection dropped");
      // Limits one status query to a second; -1 then means "not yet" as well as "none", and the
      // checks below tell the two apart.
      set_timeout(conn->session, 1.0);
      int st = ssh_channel_get_exit_status(ch);
      if (st != -1) {
        status = st;
        break;
      }
      if (!conn->alive()) fail("Server connection dropped");
      if (ssh_channel_is_closed(ch)) break;  // ended without a status (a signal)
    }
    status_known = true;
    release();
  }

  // Hands out what was not taken before. After 5 bytes were read, pos is 5, and a further call
  // returns an empty string.
  std::string take(int s) {
    pump_until_eof();
    std::string out = data[s].substr(pos[s]);
    pos[s] = data[s].size();
    return out;
  }
};

int Channel::recv_exit_status() {
  st_->wait_status();
  return st_->status;
}

std::string ChannelFile::read() {
  if (kind_ == Kind::Stdin) throw std::logic_error("File not open for reading");
  return st_->take(kind_ == Kind::Stdout ? 0 : 1);
}

// The bytes are taken before they are checked, so after a UnicodeDecodeError a second call no
// longer sees them.
std::vector<std::string> ChannelFile::readlines() { return split_lines(read()); }

// ---------------------------------------------------------------------------------------------
// SFTP

namespace {

struct FileHandle {
  sftp_file f = nullptr;
  ~FileHandle() { release(); }
  void release() {
    if (f) sftp_close(f);
    f = nullptr;
  }
};

struct SftpSession : SessionUser {
  std::shared_ptr<Connection> conn;
  sftp_session s = nullptr;
  // Non-owning; entries are added and removed by Tracked.
  std::vector<FileHandle*> files;  // open files, closed before the session

  ~SftpSession() override {
    release();
    if (conn) conn->detach(this);
  }
  // May run twice, on disconnect and again on destruction: the handles and the session pointer are
  // nulled after the first run.
  void release() {
    for (auto* f : files) f->release();
    if (s) sftp_free(s);
    s = nullptr;
  }
  void on_disconnect() override { release(); }
  // A file handle that lives as long as one operation or one SFTPFile.
  struct Tracked {
    SftpSession& ss;
    FileHandle h;
    // The address of h is registered with the session, so a Tracked must stay where it was built
    // and the session must outlive it. The list is what lets a disconnect close a file that an
    // SFTPFile still holds.
    explicit Tracked(SftpSession& s) : ss(s) { ss.files.push_back(&h); }
    ~Tracked() {
      h.release();
      ss.files.erase(std::remove(ss.files.begin(), ss.files.end(), &h), ss.files.end());
    }
  };

  // Errors of a request: file errors as std::system_error, a broken session as SSHException.
  [[noreturn]] void fail(const std::string& path) const {
    int code = s ? sftp_get_error(s) : SSH_FX_NO_CONNECTION;
    // SSH_FX_OK here means that a call failed although the server reported no error, so the fault
    // is put on the session and not on the file.
    if (!conn->alive() || code == SSH_FX_CONNECTION_LOST || code == SSH_FX_NO_CONNECTION ||
        code == SSH_FX_OK || code == SSH_FX_BAD_MESSAGE) {
      conn->fail("Server connection dropped");
    }
    // Server codes without a match below are reported as a general input/output error.
    int e = EIO;
    switch (code) {
      case SSH_FX_NO_SUCH_FILE:
      case SSH_FX_NO_SUCH_PATH: e = ENOENT; break;
      case SSH_FX_PERMISSION_DENIED:
      case SSH_FX_WRITE_PROTECT: e = EACCES; break;
      case SSH_FX_FILE_ALREADY_EXISTS: e = EEXIST; break;
      case SSH_FX_OP_UNSUPPORTED: e = ENOTSUP; break;
      default: break;
    }
    throw std::system_error(e, std::generic_category(), path);
  }
  // To be called before requests: it refuses a session that a disconnect has released, and it
  // replaces a shorter wait that another operation may have left on the shared session.
  void begin() const {
    if (!s || !conn->alive()) conn->fail("SSH session not active");
    set_timeout(conn->session, kUnboundedWait);
  }
};

struct LocalFd {
  int fd = -1;
  ~LocalFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

struct SFTPClient::Impl {
  std::shared_ptr<SftpSession> sess;
};

struct SFTPFile::Impl {
  // Declared before tracked, so it is destroyed after it; the handle must be closed and
  // unregistered while its session still exists.
  std::shared_ptr<SftpSession> sess;
  std::unique_ptr<SftpSession::Tracked> tracked;
  std::string path;
  sftp_file f() const { return tracked ? tracked->h.f : nullptr; }
};

SFTPClient::SFTPClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here and not in the header, because unique_ptr needs the complete Impl to destroy it.
SFTPClient::~SFTPClient() = default;
SFTPClient::SFTPClient(SFTPClient&&) noexcept = default;
SFTPClient& SFTPClient::operator=(SFTPClient&&) noexcept = default;

namespace {
// Common entry of the client's operations. It tells a client that was closed or moved from, which
// has no session object, from one whose connection has ended, which begin() refuses.
SftpSession& live(const std::unique_ptr<SFTPClient::Impl>& impl) {
  if (!impl || !impl->sess) throw SSHException("SFTP session closed");
  impl->sess->begin();
  return *impl->sess;
}
}  // namespace

void SFTPClient::put(const std::string& localpath, const std::string& remotepath) {
  SftpSession& ss = live(impl_);
  LocalFd local;
  // The local file is opened first, so a missing one is noticed before the remote file is created
  // or emptied.
  local.fd = ::open(localpath.c_str(), O_RDONLY | O_CLOEXEC);
  if (local.fd < 0) throw std::system_error(errno, std::system_category(), localpath);
  SftpSession::Tracked t(ss);
  FileHandle& remote = t.h;
  remote.f = sftp_open(ss.s, remotepath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!remote.f) ss.fail(remotepath);
  char buf[kChunk];
  for (;;) {
    ssize_t n = ::read(local.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category(), localpath);
    }
    if (n == 0) break;
    ssize_t off = 0;
    // A write may accept fewer bytes than offered, so the rest is offered again from the new
    // offset.
    while (off < n) {
      ssize_t w = sftp_write(remote.f, buf + off, static_cast<size_t>(n - off));
      if (w <= 0) ss.fail(remotepath);
      off += w;
    }
  }
  // The handle is taken out of t and closed by hand, because a write error may show up only at the
  // close and the destructor would drop that result. Nulling it first prevents a second close.
  sftp_file f = remote.f;
  remote.f = nullptr;
  if (sftp_close(f) != SSH_OK) ss.fail(remotepath);
}

void SFTPClient::get(const std::string& remotepath, const std::string& localpath) {
  SftpSession& ss = live(impl_);
  SftpSession::Tracked t(ss);
  FileHandle& remote = t.h;
  // Opened before the local file, so a remote file that is missing or refused leaves an existing
  // local file untouched.
  remote.f = sftp_open(ss.s, remotepath.c_str(), O_RDONLY, 0);
  if (!remote.f) ss.fail(remotepath);
  LocalFd local;
  local.fd = ::open(localpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (local.fd < 0) throw std::system_error(errno, std::system_category(), localpath);
  char buf[kChunk];
  for (;;) {
    ssize_t n = sftp_read(remote.f, buf, sizeof buf);
    if (n < 0) ss.fail(remotepath);
    if (n == 0) break;
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::write(local.fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::system_category(), localpath);
      }
      off += w;
    }
  }
}

std::vector<std::string> SFTPClient::listdir(const std::string& path) {
  SftpSession& ss = live(impl_);
  sftp_dir dir = sftp_opendir(ss.s, path.c_str());
  if (!dir) ss.fail(path);
  std::vector<std::string> names;
  bool failed = false;
  for (;;) {
    sftp_attributes a = sftp_readdir(ss.s, dir);
    if (!a) {
      // A null entry stands for the end of the folder as well as for an error; only sftp_dir_eof
      // tells which.
      failed = !sftp_dir_eof(dir);
      break;
    }
    // Copied before the attributes, which own the name, are freed.
    std::string n = a->name ? a->name : "";
    sftp_attributes_free(a);
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  sftp_closedir(dir);
  if (failed) ss.fail(path);
  return names;
}

SFTPFile SFTPClient::open(const std::string& path) {
  SftpSession& ss = live(impl_);
  auto fi = std::make_unique<SFTPFile::Impl>();
  // The file shares the session, so it stays readable after the SFTPClient that opened it is
  // closed or destroyed.
  fi->sess = impl_->sess;
  fi->path = path;
  fi->tracked = std::make_unique<SftpSession::Tracked>(ss);
  fi->tracked->h.f = sftp_open(ss.s, path.c_str(), O_RDONLY, 0);
  if (!fi->tracked->h.f) ss.fail(path);
  return SFTPFile(std::move(fi));
}

// Drops only this client's reference; the session ends once no open SFTPFile shares it.
void SFTPClient::close() {
  if (impl_) impl_->sess.reset();
}

SFTPFile::SFTPFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SFTPFile::~SFTPFile() = default;
SFTPFile::SFTPFile(SFTPFile&&) noexcept = default;
SFTPFile& SFTPFile::operator=(SFTPFile&&) noexcept = default;

// Continues from the handle's current offset, so a second call after the end returns an empty
// string. The handle is null after close() and also after the client disconnected, and both are
// reported as a closed file.
std::string SFTPFile::read() {
  if (!impl_ || !impl_->f()) throw SSHException("SFTP file closed");
  impl_->sess->begin();
  std::string out;
  char buf[kChunk];
  for (;;) {
    ssize_t n = sftp_read(impl_->f(), buf, sizeof buf);
    if (n < 0) impl_->sess->fail(impl_->path);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::vector<std::string> SFTPFile::readlines() { return split_lines(read()); }

void SFTPFile::close() {
  if (!impl_) return;
  // The handle goes before the session reference, since Tracked refers to the session when it
  // unregisters.
  impl_->tracked.reset();
  impl_->sess.reset();
}

// ---------------------------------------------------------------------------------------------
// Client

bool Transport::is_active() const { return conn_ && conn_->alive(); }

SSHClient::SSHClient() { init_library(); }
SSHClient::~SSHClient() { close(); }

void SSHClient::set_missing_host_key_policy(AutoAddPolicy) { auto_add_ = true; }
void SSHClient::set_missing_host_key_policy(RejectPolicy) { auto_add_ = false; }

void SSHClient::connect(const std::string& hostname, const ConnectOptions& o) {
  // Done before anything can fail, so a failed connect leaves the client with no connection, not
  // with the old one.
  close();
  int fd = tcp_connect(hostname, o.timeout);
  auto conn = std::make_shared<Connection>();
  conn->session = ssh_new();
  if (!conn->session) {
    ::close(fd);
    throw SSHException("could not create an SSH session");
  }
  ssh_session s = conn->session;
  int off = 0, on = 1;
  ssh_options_set(s, SSH_OPTIONS_HOST, hostname.c_str());
  ssh_options_set(s, SSH_OPTIONS_USER, o.username.c_str());
  // Keeps libssh from reading the user's and the system's OpenSSH configuration, which could
  // change the options set here.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_STRICTHOSTKEYCHECK, &off);
  ssh_options_set(s, SSH_OPTIONS_NODELAY, &on);
  if (o.timeout) set_timeout(s, *o.timeout);
  // Makes libssh use the socket already connected above instead of opening its own.
  ssh_options_set(s, SSH_OPTIONS_FD, &fd);
  // Recorded before the handshake, so that the Connection destructor can close the socket if a
  // later step throws.
  conn->own_socket(fd);

  if (ssh_connect(s) != SSH_OK) conn->fail("could not set up the SSH connection");

  // Host key: remembered per host name by this client.
  ssh_key server_key = nullptr;
  if (ssh_get_server_publickey(s, &server_key) != SSH_OK) conn->fail("no host key from server");
  std::string fp;
  {
    unsigned char* hash = nullptr;
    size_t len = 0;
    int hr = ssh_get_publickey_hash(server_key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len);
    ssh_key_free(server_key);
    if (hr != 0) conn->fail("could not hash the host key");
    char* f = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
    ssh_clean_pubkey_hash(&hash);
    fp = f ? f : "";
    ssh_string_free_char(f);
  }
  // The map is keyed by the host name exactly as given, so a name and an address of the same
  // machine are separate entries. A known key is compared under either policy; the policy decides
  // only about new hosts.
  auto known = host_keys_.find(hostname);
  if (known != host_keys_.end()) {
    if (known->second != fp) {
      throw SSHException("Host key for server '" + hostname + "' does not match: got '" + fp +
                         "', expected '" + known->second + "'");
    }
  } else if (auto_add_) {
    // Stored before the login, so the key stays remembered even when authentication then fails.
    host_keys_[hostname] = fp;
  } else {
    throw SSHException("Server '" + hostname + "' not found in known_hosts");
  }

  // A refusal returns false, so that another method may follow; a broken or timed-out exchange
  // throws a plain SSHException, not AuthenticationException.
  auto check = [&](int rc) {
    if (rc == SSH_AUTH_SUCCESS) return true;
    if (rc == SSH_AUTH_ERROR || rc == SSH_AUTH_AGAIN) conn->fail("authentication error");
    return false;
  };
  bool ok = false;
  if (o.key_filename) {
    // Here the password is the passphrase of the key file. It is not tried as a login password if
    // the server refuses the key.
    PKey key = PKey::from_private_key_file(*o.key_filename, o.password);
    ok = check(ssh_userauth_publickey(s, nullptr, key.impl()->key));
  } else if (o.pkey) {
    ok = check(ssh_userauth_publickey(s, nullptr, o.pkey->impl()->key));
    if (!ok && o.password) ok = check(ssh_userauth_password(s, nullptr, o.password->c_str()));
  } else if (o.password) {
    ok = check(ssh_userauth_password(s, nullptr, o.password->c_str()));
  } else {
    throw SSHException("No authentication methods available");
  }
  if (!ok) throw AuthenticationException("Authentication failed.");

  // Later waits are set per operation; none is bounded by the connect time-out.
  set_timeout(s, kUnboundedWait);
  // The client takes the connection only now, fully authenticated; after an exception above, the
  // local pointer was its last owner and cleans up.
  conn_ = std::move(conn);
  transport_.reset(new Transport(conn_.get()));
}

std::tuple<ChannelFile, ChannelFile, ChannelFile> SSHClient::exec_command(const std::string& command,
                                                                          std::optional<double> timeout) {
  if (!conn_ || !conn_->alive()) throw SSHException("SSH session not active");
  ssh_session s = conn_->session;
  auto st = std::make_shared<ChannelState>();
  st->conn = conn_;
  // Registered before the channel exists, so that a disconnect finds it from the start; if a step
  // below throws, the destructor of st releases the channel and detaches.
  conn_->attach(st.get());
  set_timeout(s, timeout ? *timeout : kUnboundedWait);
  st->ch = ssh_channel_new(s);
  if (!st->ch) conn_->fail("could not create a channel");
  if (ssh_channel_open_session(st->ch) != SSH_OK) st->fail("Timeout opening channel.");
  if (ssh_channel_request_exec(st->ch, command.c_str()) != SSH_OK) st->fail("Timeout starting the command.");
  // Nothing is ever written to a command's standard input: end it at once, so that a command
  // that reads it finishes instead of waiting forever.
  if (ssh_channel_send_eof(st->ch) != SSH_OK) st->fail("Server connection dropped");
  // The caller's limit covers only the start of the command and must not remain on the shared
  // session.
  set_timeout(s, kUnboundedWait);
  // The three files share one state, so the channel stays open until the last of them is gone or
  // the status has been collected.
  return {ChannelFile(st, ChannelFile::Kind::Stdin), ChannelFile(st, ChannelFile::Kind::Stdout),
          ChannelFile(st, ChannelFile::Kind::Stderr)};
}

SFTPClient SSHClient::open_sftp() {
  if (!conn_ || !conn_->alive()) throw SSHException("SSH session not active");
  auto ss = std::make_shared<SftpSession>();
  ss->conn = conn_;
  conn_->attach(ss.get());
  set_timeout(conn_->session, kUnboundedWait);
  ss->s = sftp_new(conn_->session);
  if (!ss->s) conn_->fail("could not open an SFTP session");
  if (sftp_init(ss->s) != SSH_OK) conn_->fail("could not start the SFTP session");
  auto impl = std::make_unique<SFTPClient::Impl>();
  impl->sess = std::move(ss);
  return SFTPClient(std::move(impl));
}

// The Transport holds a plain pointer to the Connection, so the result must not be used after the
// next close() or connect().
Transport* SSHClient::get_transport() { return conn_ ? transport_.get() : nullptr; }

// Files and channels still held by callers keep the Connection object alive through their own
// references, but the disconnect has already ended it for them; only output collected in full,
// exit status included, can still be read.
void SSHClient::close() {
  if (conn_) conn_->disconnect();
  conn_.reset();
  transport_.reset();
}

}  // namespace platform::ssh
