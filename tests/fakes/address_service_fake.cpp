/*
 * Serves one settable JSON answer to GET on "/" over HTTPS and 404 to other requests; each new
 * answer replaces the server's handler, which holds its own copies of status and body.
 */
#include "tests/fakes/address_service_fake.hpp"

#include <nlohmann/json.hpp>

namespace tests::fakes {

AddressServiceFake::AddressServiceFake(std::string ip)
    : server_({.tls = true, .cert_file = ca_.cert_file(), .key_file = ca_.key_file()}) {
  answer_ip(ip);
}

void AddressServiceFake::answer_ip(const std::string& ip) {
  answer_raw(200, nlohmann::json{{"ip", ip}}.dump());
}

void AddressServiceFake::answer_raw(int status, const std::string& body) {
  server_.set_handler([status, body](const RecordedRequest& r) {
    // The path excludes the query, so "/?format=json" matches too.
    if (r.method != "GET" || r.path != "/") return Reply::with_status(404, "not found");
    return Reply::json(status, body);
  });
}

}  // namespace tests::fakes
