#pragma once
// Test helper: a small in-process HTTP/1.1 server on 127.0.0.1, with or without TLS, that records
// every request (method, target, headers and body: a GET's body is read too) and answers through a
// handler. A script of replies can be queued to answer the next requests first, in order, e.g. two
// 503s, a dropped connection, or a body that is not JSON.
//
//   tests::fakes::TestCa ca;
//   tests::fakes::FakeHttpServer server({.tls = true, .cert_file = ca.cert_file(), .key_file = ca.key_file()});
//   server.set_handler([](const RecordedRequest& r) { return Reply::json(200, R"({"ok": true})"); });
//   server.script({Reply::with_status(503), Reply::dropped()});
//   ... request server.base_url() + "/path" ...
//   server.requests()   // what arrived, in order
//
// Every answer carries "Connection: close"; one request per connection. Request bodies are read by
// Content-Length (chunked bodies are not supported).
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tests::fakes {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Decodes "a=1&b=x+y%21" into entries in order ('+' as a blank).
Fields decode_form(const std::string& text);
std::string percent_decode(const std::string& text, bool plus_as_space = true);

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // before '?'
  std::string query;   // after '?', still encoded; empty when there is none
  Fields headers;      // in order, names as sent
  std::string body;

  std::optional<std::string> header(const std::string& name) const;  // any letter case
  Fields query_fields() const { return decode_form(query); }
  Fields form_fields() const { return decode_form(body); }
  // The value of a field of the query, else of a form body.
  std::optional<std::string> field(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string reason;  // empty: the usual phrase of the status
  Fields headers;
  std::string body;
  bool drop = false;   // close the connection without answering
  double delay = 0;    // seconds to wait before answering (ends early when the server stops)
  std::string raw;     // when not empty: written as the whole answer, as is, then the connection closes

  static Reply json(int status, std::string body);
  static Reply with_status(int status, std::string body = "");
  static Reply dropped();
  // A raw answer, e.g. a status line and headers promising more body than is sent.
  static Reply raw_bytes(std::string bytes);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

struct ServerOptions {
  bool tls = false;
  std::string cert_file;  // PEM server certificate (with tls)
  std::string key_file;   // PEM private key (with tls)
};

class FakeHttpServer {
 public:
  using Options = ServerOptions;

  FakeHttpServer() : FakeHttpServer(Options{}) {}
  explicit FakeHttpServer(Options options);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:PORT" or "http://127.0.0.1:PORT"
  std::string base_url() const;

  void set_handler(Handler handler);
  // Replies served to the next requests, in order, before the handler answers again.
  void script(std::vector<Reply> replies);

  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  void clear_requests();
  // TLS handshakes that failed (for example a client that refused the certificate).
  int handshake_failures() const { return handshake_failures_.load(); }
  // Waits (real time, at most `seconds`) until at least n handshakes failed: the server notes a
  // failure on its own thread, possibly after the client has already given up. Returns the count.
  int wait_for_handshake_failures(int n, double seconds = 2.0) const;

  void stop();

 private:
  void accept_loop();
  void serve(int fd);
  void serve_connection(int fd);
  bool wait_or_stop(double seconds);

  Options options_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> handshake_failures_{0};
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  Handler handler_;
  std::deque<Reply> script_;
  std::vector<RecordedRequest> requests_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// A port on 127.0.0.1 with nothing listening (a connection to it is refused).
int unused_port();

}  // namespace tests::fakes
