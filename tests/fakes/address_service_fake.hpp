#pragma once
// Test helper: the what-is-my-IP service on loopback, over HTTPS with a certificate of a test CA.
// GET "/?format=json" answers {"ip": "<address>"}; tests may set another address or any raw
// answer (a body that is not JSON, no "ip", an error status).
//
//   tests::fakes::AddressServiceFake svc;
//   svc.answer_ip("198.51.100.7");
//   settings.address_service_url = svc.url(); settings.address_service_ca_bundle = svc.ca_file();
#include <string>
#include <vector>

#include "tests/fakes/http_server.hpp"
#include "tests/fakes/test_ca.hpp"

namespace tests::fakes {

class AddressServiceFake {
 public:
  explicit AddressServiceFake(std::string ip = "198.51.100.7");
  AddressServiceFake(const AddressServiceFake&) = delete;
  AddressServiceFake& operator=(const AddressServiceFake&) = delete;

  std::string url() const { return server_.base_url() + "/"; }  // "https://127.0.0.1:PORT/"
  const std::string& ca_file() const { return ca_.ca_file(); }

  // Answers {"ip": ip} from now on.
  void answer_ip(const std::string& ip);
  // Answers this status and body (as JSON content) from now on.
  void answer_raw(int status, const std::string& body);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  FakeHttpServer& server() { return server_; }

 private:
  TestCa ca_;
  FakeHttpServer server_;
};

}  // namespace tests::fakes
