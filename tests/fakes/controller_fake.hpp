#pragma once
// Test helper: a loopback HTTPS controller API with a certificate from a CA made at test time.
// It serves the actions "get_api_token", "login" and "list_vpcs_summary" on "/v1/api" and
// "/v2/api" (fields from the query or from a form body, a GET's body included), records every
// request, and answers 404 on any other path. Scripted replies (server().script(...)) answer the
// next requests first: 503, 500, a body that is not JSON, a dropped connection, ...
// script_action(...) does the same for the next requests of one action only, so a test can make
// the gateway query fail while the token and login requests before it go through.
//
// "list_vpcs_summary" answers, as the controller does, with the gateways whose "gw_name" equals
// the request's "gateway_name" (every gateway when the field is not sent).
//
//   tests::fakes::FakeController ctl;
//   platform::http::set_default_ca_bundle(ctl.ca().ca_file());   // trust its CA
//   get_vantorel_cid(ctl.address(), ctl.username(), ctl.password());
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/http_server.hpp"
#include "tests/fakes/test_ca.hpp"

namespace tests::fakes {

class FakeController {
 public:
  FakeController();

  // "127.0.0.1:PORT", what the code under test puts after "https://".
  std::string address() const;
  // "https://127.0.0.1:PORT" + path
  std::string url(const std::string& path = "/v2/api") const;
  const TestCa& ca() const { return ca_; }
  FakeHttpServer& server() { return *server_; }

  // What the controller accepts and hands out.
  void set_account(std::string username, std::string password);
  void set_token(std::string token);
  void set_cid(std::string cid);
  // The gateways that a successful "list_vpcs_summary" chooses its "results" from.
  void set_gateways(nlohmann::ordered_json gateways);
  // Replies for the next requests whose "action" field is `action`, in order, before the usual
  // answers return (after server().script(...), which answers first).
  void script_action(const std::string& action, std::vector<Reply> replies);
  // A refusal as the controller words it: {"return": false, "reason": reason}.
  static Reply refusal(const std::string& reason);
  std::string username() const;
  std::string password() const;
  std::string token() const;
  std::string cid() const;

 private:
  Reply answer(const RecordedRequest& req);

  TestCa ca_;
  mutable std::mutex mu_;
  std::string username_ = "admin";
  std::string password_ = "S3cret-pass!word";
  std::string token_ = "tok-7f3a9c1e";
  std::string cid_ = "cid-5b2d8e4f";
  nlohmann::ordered_json gateways_ = nlohmann::ordered_json::array();
  std::map<std::string, std::deque<Reply>> action_script_;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace tests::fakes
