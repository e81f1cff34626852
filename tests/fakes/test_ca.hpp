#pragma once
// Test helper: a certificate authority made when the test runs, and a server certificate it signed
// for the loopback addresses ("127.0.0.1", "::1", "localhost"). The PEM files live in a private
// temporary folder that is removed with the object.
#include <string>
#include <vector>

namespace tests::fakes {

class TestCa {
 public:
  // `server_names`: the subject alternative names of the server certificate, each an IP address
  // or a DNS name.
  explicit TestCa(std::vector<std::string> server_names = {"127.0.0.1", "::1", "localhost"});
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& ca_file() const { return ca_file_; }          // the CA certificate (trust it)
  const std::string& cert_file() const { return cert_file_; }      // the server certificate
  const std::string& key_file() const { return key_file_; }        // the server's private key

 private:
  std::string dir_, ca_file_, cert_file_, key_file_;
};

}  // namespace tests::fakes
