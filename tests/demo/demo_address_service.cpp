// The demo's stand-in for the public what-is-my-address service: an HTTPS server on loopback,
// with a certificate of a CA made at start, answering {"ip": "<the caller's address>"}.
//
//   demo_address_service STATE_FILE
//
// Writes {"url": ..., "ca_file": ...} to STATE_FILE once it listens, then serves until SIGTERM or
// SIGINT; the CA's files are removed on the way out.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "tests/fakes/http_server.hpp"
#include "tests/fakes/test_ca.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: demo_address_service STATE_FILE" << std::endl;
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before the server's threads start, so only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  tests::fakes::TestCa ca;
  tests::fakes::FakeHttpServer server({.tls = true, .cert_file = ca.cert_file(), .key_file = ca.key_file()});
  server.set_handler([](const tests::fakes::RecordedRequest&) {
    return tests::fakes::Reply::json(200, R"({"ip": "127.0.0.1"})");
  });
  {
    std::string tmp = std::string(argv[1]) + ".part";
    std::ofstream(tmp) << nlohmann::json{{"url", server.base_url() + "/"}, {"ca_file", ca.ca_file()}}.dump() << "\n";
    std::rename(tmp.c_str(), argv[1]);
  }
  int sig = 0;
  sigwait(&stop, &sig);
  server.stop();
  return 0;
}
