#pragma once
// Test helper: a loopback HTTP server that answers each request with the next scripted answer
// (raw bytes, so malformed answers are possible) or drops the connection, and records what it
// received. For the fault paths that moto cannot produce on demand. One connection at a time;
// every connection is closed after its answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace platform::aws::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return {};
  }
};

class ScriptedServer {
 public:
  ScriptedServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("scripted server: cannot listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A whole answer: status line, headers (Content-Length added) and body.
  void answer(int status, const std::string& body, const std::vector<std::string>& headers = {},
              const std::string& reason = "X") {
    std::string raw = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& h : headers) raw += h + "\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    push(raw);
  }
  // Exactly these bytes, then the connection is closed.
  void raw(const std::string& bytes) { push(bytes); }
  // Close the connection without answering.
  void drop() { push(std::string()); }

  std::vector<ReceivedRequest> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

 private:
  void push(std::string s) {
    std::lock_guard<std::mutex> lock(mu_);
    script_.push_back(std::move(s));
  }

  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }

  void handle(int c) {
    std::string data;
    char buf[8192];
    std::size_t header_end;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
    ReceivedRequest r;
    std::string head = data.substr(0, header_end);
    std::size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    r.method = line.substr(0, line.find(' '));
    r.target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    std::size_t length = 0;
    for (std::size_t i = eol + 2; i < head.size();) {
      std::size_t j = head.find("\r\n", i);
      if (j == std::string::npos) j = head.size();
      std::string h = head.substr(i, j - i);
      auto colon = h.find(':');
      std::string k = h.substr(0, colon);
      std::string v = h.substr(colon + 1);
      v.erase(0, v.find_first_not_of(' '));
      if (strcasecmp(k.c_str(), "Content-Length") == 0) length = std::stoul(v);
      r.headers.emplace_back(k, v);
      i = j + 2;
    }
    r.body = data.substr(header_end + 4);
    while (r.body.size() < length) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      r.body.append(buf, static_cast<std::size_t>(n));
    }
    std::string reply;
    {
      std::lock_guard<std::mutex> lock(mu_);
      received_.push_back(r);
      if (script_.empty()) {
        reply = "HTTP/1.1 599 No Script\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      } else {
        reply = script_.front();
        script_.pop_front();
      }
    }
    if (!reply.empty()) ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::deque<std::string> script_;
  std::vector<ReceivedRequest> received_;
};

}  // namespace platform::aws::testing
