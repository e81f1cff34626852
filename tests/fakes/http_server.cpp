/*
 * Runs a small HTTP/1.1 server on loopback, plain or over TLS. One thread waits for connections
 * and gives each its own worker, which reads one request, records it, sends one reply and closes.
 * The reply comes from the script queue while that holds any, otherwise from the handler. The
 * mutex mu_ guards the queue, the handler, the recorded requests and the worker list. To shut
 * down, stop sets a flag, wakes the sleeping threads and joins them before the sockets and the TLS
 * context are released.
 */
#include "tests/fakes/http_server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace tests::fakes {
namespace {

// Header names compare without regard to case. The casts matter because tolower is undefined for a
// negative char.
bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

const char* reason_for(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// One accepted connection, plain or TLS.
struct Conn {
  int fd;
  SSL* ssl = nullptr;
  // SSL_set_fd does not hand the descriptor over to the SSL object, so the socket is closed
  // separately, after SSL_free.
  ~Conn() {
    if (ssl) SSL_free(ssl);
    ::close(fd);
  }
  // End of stream, timeout and error all come back as -1, so callers need only test for a positive
  // count.
  long read(char* buf, size_t n) {
    if (ssl) {
      int r = SSL_read(ssl, buf, static_cast<int>(n));
      return r > 0 ? r : -1;
    }
    ssize_t r = ::recv(fd, buf, n, 0);
    return r > 0 ? r : -1;
  }
  // Loops because a send may take only part of the data; off marks how much has gone out. False
  // means the peer is gone or the send timed out.
  bool write_all(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      long w;
      if (ssl) {
        int r = SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off));
        w = r > 0 ? r : -1;
      } else {
        // MSG_NOSIGNAL covers only this plain path. SSL_write takes no such flag and relies on the
        // constructor having set SIGPIPE to be ignored.
        w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      }
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }
};

}  // namespace

// Turns "%41" into "A". A percent sign without two hex digits after it is kept as it stands, so
// "100%" and "%zz" pass through unchanged.
std::string percent_decode(const std::string& text, bool plus_as_space) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_as_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Splits at "&" and "=" before decoding, so an encoded "%26" stays inside its value. Order and
// duplicates are kept: "a=1&&b&a=2" gives (a, 1), (b, empty), (a, 2). Only the first "=" splits,
// so "a=b=c" gives the value "b=c".
Fields decode_form(const std::string& text) {
  Fields out;
  size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    size_t amp = text.find('&', start);
    std::string part = text.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string::npos)
        out.emplace_back(percent_decode(part), "");
      else
        out.emplace_back(percent_decode(part.substr(0, eq)), percent_decode(part.substr(eq + 1)));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// The query wins over the form body, and the first of several equal names wins.
std::optional<std::string> RecordedRequest::field(const std::string& name) const {
  for (const auto& [k, v] : query_fields())
    if (k == name) return v;
  for (const auto& [k, v] : form_fields())
    if (k == name) return v;
  return std::nullopt;
}

Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

Reply Reply::with_status(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A non-empty raw is sent byte for byte in place of status line, headers and body, which lets a
// test send broken HTTP.
Reply Reply::raw_bytes(std::string bytes) {
  Reply r;
  r.raw = std::move(bytes);
  return r;
}

Reply Reply::dropped() {
  Reply r;
  r.drop = true;
  return r;
}

// The socket is already listening when the constructor returns, so a client can connect at once.
// On failure it throws after releasing what it holds, since the destructor does not run for a
// half-built object.
FakeHttpServer::FakeHttpServer(Options options) : options_(std::move(options)) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test program
  if (options_.tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, options_.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ctx) SSL_CTX_free(ctx);
      throw std::runtime_error("fake server: cannot load certificate " + options_.cert_file);
    }
    ssl_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it was.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // The pipe is made last, so a failure here never leaves pipe ends to close.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_fd_, O_CLOEXEC) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
    throw std::runtime_error("fake server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
  stop();
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

void FakeHttpServer::stop() {
  // Only the first call does the work. The destructor calls stop again after an explicit stop, and
  // the descriptors must not be closed twice.
  if (stopping_.exchange(true)) return;
  {
    // Taking the lock after setting the flag closes a gap: a worker in wait_or_stop could
    // otherwise check the flag, miss this notify and sleep out its whole delay.
    std::lock_guard<std::mutex> lock(mu_);
    stop_cv_.notify_all();
  }
  char c = 'x';
  // The acceptor sleeps in poll without a timeout, so the flag alone would not wake it; this byte
  // does.
  [[maybe_unused]] ssize_t w = ::write(wake_fd_[1], &c, 1);
  // The acceptor is joined before the worker list is taken, so no worker can be added afterwards
  // and missed.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Swapped out so that the joins run without mu_, which the workers still need in order to
    // finish.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
  ::close(wake_fd_[0]);
  ::close(wake_fd_[1]);
}

std::string FakeHttpServer::base_url() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeHttpServer::set_handler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

void FakeHttpServer::script(std::vector<Reply> replies) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& r : replies) script_.push_back(std::move(r));
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t FakeHttpServer::request_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

void FakeHttpServer::clear_requests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

// Sleeps for a reply's delay and returns true if it ran out, false if stop cut it short.
bool FakeHttpServer::wait_or_stop(double seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  return !stop_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping_.load(); });
}

void FakeHttpServer::accept_loop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    // A poll interrupted by a signal returns a negative value and is simply tried again.
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents || stopping_) break;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv{10, 0};  // a client that stalls cannot hold a worker for ever
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::lock_guard<std::mutex> lock(mu_);
    // Finished workers stay in the list until stop joins them.
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeHttpServer::serve(int fd) {
  try {
    serve_connection(fd);
  } catch (const std::exception&) {
    // A malformed request or a failing handler ends this connection only.
  }
}

void FakeHttpServer::serve_connection(int fd) {
  Conn conn{fd};
  if (ssl_ctx_) {
    conn.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(conn.ssl, fd);
    // Counts every handshake that does not complete, whether the client rejects the certificate or
    // hangs up midway.
    if (SSL_accept(conn.ssl) != 1) {
      ERR_clear_error();
      ++handshake_failures_;
      return;
    }
  }
  std::string data;
  char buf[16384];
  size_t head_end;
  // The whole buffer is searched after each read, so a blank line split across two reads is still
  // found. A head that has grown past 1 MiB ends the connection.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    long n = conn.read(buf, sizeof buf);
    if (n <= 0 || data.size() > (1u << 20)) return;
    data.append(buf, static_cast<size_t>(n));
  }
  RecordedRequest req;
  std::string head = data.substr(0, head_end);
  size_t eol = head.find("\r\n");
  std::string request_line = head.substr(0, eol);
  // The target lies between the first and the last space: "GET /v1/api?a=1 HTTP/1.1" gives the
  // path "/v1/api" and the query "a=1". A line with fewer than two spaces ends the connection.
  size_t sp1 = request_line.find(' ');
  size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return;
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  size_t pos = eol == std::string::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    std::string line = head.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    pos = next == std::string::npos ? head.size() : next + 2;
    size_t colon = line.find(':');
    if (colon != std::string::npos) req.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  size_t want = 0;
  // Without this header the body counts as empty. A value that is not a number makes stoul throw,
  // and serve then ends the connection with no reply.
  if (auto cl = req.header("Content-Length")) want = std::stoul(*cl);
  // The reads for the head may already have brought in part of the body; the 4 skips the blank
  // line's "\r\n\r\n".
  req.body = data.substr(head_end + 4);
  while (req.body.size() < want) {
    long n = conn.read(buf, sizeof buf);
    // A body cut short ends the connection before the request is recorded, so requests() holds
    // only complete ones.
    if (n <= 0) return;
    req.body.append(buf, static_cast<size_t>(n));
  }
  req.body.resize(std::min(req.body.size(), want));

  Reply reply;
  Handler handler;
  bool scripted = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before any reply goes out, so a test that has its answer will find the request in
    // requests().
    requests_.push_back(req);
    if (!script_.empty()) {
      reply = std::move(script_.front());
      script_.pop_front();
      scripted = true;
    } else {
      // Copied so that the handler runs without mu_. A slow handler then holds up no other
      // connection, and it may itself call methods that lock mu_.
      handler = handler_;
    }
  }
  if (!scripted) {
    try {
      // A throwing handler becomes a 500 that carries the message, so the cause shows up on the
      // client's side.
      reply = handler ? handler(req) : Reply::with_status(404, "no handler\n");
    } catch (const std::exception& e) {
      reply = Reply::with_status(500, std::string("fake server handler failed: ") + e.what() + "\n");
    }
  }
  if (reply.delay > 0 && !wait_or_stop(reply.delay)) return;
  if (reply.drop) return;  // closed without a word
  if (!reply.raw.empty()) {
    conn.write_all(reply.raw);
    return;
  }

  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                    (reply.reason.empty() ? reason_for(reply.status) : reply.reason) + "\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  // A HEAD reply still states the length of the body it leaves out.
  if (req.method != "HEAD") out += reply.body;
  // The TLS close notice tells the client that the reply is complete and not cut off. It is
  // skipped after a failed write, when SSL_shutdown must not be called.
  if (conn.write_all(out) && conn.ssl) SSL_shutdown(conn.ssl);
}

// The zeroed sin_port asks the kernel for a free port, which getsockname then reports.
int unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("unused_port: cannot bind");
  }
  ::close(fd);  // bound but never listening: nothing accepts on it
  return ntohs(addr.sin_port);
}

// Checks every 5 ms, because a client can see its handshake fail before the worker here has
// counted it. Returns the count reached, which is below n if the time ran out.
int FakeHttpServer::wait_for_handshake_failures(int n, double seconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (handshake_failures() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return handshake_failures();
}

}  // namespace tests::fakes
