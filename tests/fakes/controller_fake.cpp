/*
 * Answers controller API calls, chosen by their "action" field, over a loopback HTTPS server. The
 * server's handler passes each request to answer, which first uses up replies scripted for that
 * action and then falls back to the built-in ones. A client works through these in order: login
 * wants the token that get_api_token hands out, and the gateway list wants the CID that login
 * returns. No session is kept; each step only compares the sent value with the current setting.
 * The test's thread and the server's workers share the settings and scripts, so mu_ guards them.
 */
#include "tests/fakes/controller_fake.hpp"

namespace tests::fakes {
namespace {

Reply result(nlohmann::ordered_json body) { return Reply::json(200, body.dump()); }

}  // namespace

// A refusal travels with HTTP status 200; only "return": false in the body marks it. It takes no
// lock, so answer can call it while holding mu_.
Reply FakeController::refusal(const std::string& reason) {
  nlohmann::ordered_json body;
  body["return"] = false;
  body["reason"] = reason;
  return result(body);
}

// Appends to what is already queued for the action, so repeated calls add up rather than replace.
void FakeController::script_action(const std::string& action, std::vector<Reply> replies) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& queue = action_script_[action];
  for (auto& r : replies) queue.push_back(std::move(r));
}

// The certificate files must exist before the server loads them, which holds because ca_ is
// declared before server_. Since server_ is the last member it is also destroyed first, and its
// threads end before the state the handler reaches through this.
FakeController::FakeController()
    : server_(std::make_unique<FakeHttpServer>(
          FakeHttpServer::Options{.tls = true, .cert_file = ca_.cert_file(), .key_file = ca_.key_file()})) {
  server_->set_handler([this](const RecordedRequest& req) { return answer(req); });
}

std::string FakeController::address() const { return "127.0.0.1:" + std::to_string(server_->port()); }
std::string FakeController::url(const std::string& path) const { return "https://" + address() + path; }

void FakeController::set_account(std::string username, std::string password) {
  std::lock_guard<std::mutex> lock(mu_);
  username_ = std::move(username);
  password_ = std::move(password);
}
void FakeController::set_token(std::string token) {
  std::lock_guard<std::mutex> lock(mu_);
  token_ = std::move(token);
}
void FakeController::set_cid(std::string cid) {
  std::lock_guard<std::mutex> lock(mu_);
  cid_ = std::move(cid);
}
void FakeController::set_gateways(nlohmann::ordered_json gateways) {
  std::lock_guard<std::mutex> lock(mu_);
  gateways_ = std::move(gateways);
}
std::string FakeController::username() const {
  std::lock_guard<std::mutex> lock(mu_);
  return username_;
}
std::string FakeController::password() const {
  std::lock_guard<std::mutex> lock(mu_);
  return password_;
}
std::string FakeController::token() const {
  std::lock_guard<std::mutex> lock(mu_);
  return token_;
}
std::string FakeController::cid() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cid_;
}

Reply FakeController::answer(const RecordedRequest& req) {
  if (req.path != "/v1/api" && req.path != "/v2/api") {
    Reply r = Reply::with_status(404, "<html><body>Not Found</body></html>");
    r.headers = {{"Content-Type", "text/html"}};
    return r;
  }
  // Held until the reply is built, so one request never sees half of a set_account change.
  std::lock_guard<std::mutex> lock(mu_);
  const std::string action = req.field("action").value_or("");
  // Scripted replies come before any check of token, account or CID. A queue that has run empty
  // stays in the map and counts as no script.
  if (auto it = action_script_.find(action); it != action_script_.end() && !it->second.empty()) {
    Reply r = std::move(it->second.front());
    it->second.pop_front();
    return r;
  }
  if (action == "get_api_token") {
    nlohmann::ordered_json body;
    body["return"] = true;
    body["results"] = {{"api_token", token_}};
    return result(body);
  }
  if (action == "login") {
    // The token is checked before the account, so a request with both wrong is refused for its
    // token.
    if (req.header("X-Access-Key").value_or("") != token_) return refusal("API token is invalid.");
    if (req.field("username").value_or("") != username_ || req.field("password").value_or("") != password_)
      return refusal("Invalid username or password.");
    nlohmann::ordered_json body;
    body["return"] = true;
    body["results"] = "User login successful";
    body["CID"] = cid_;
    return result(body);
  }
  if (action == "list_vpcs_summary") {
    if (req.field("CID").value_or("") != cid_) return refusal("CID is invalid or expired.");
    nlohmann::ordered_json body;
    body["return"] = true;
    const std::optional<std::string> name = req.field("gateway_name");
    nlohmann::ordered_json chosen = nlohmann::ordered_json::array();
    for (const auto& gw : gateways_) {
      // Without the field every gateway is chosen; a field sent empty matches only a "gw_name"
      // that is empty. Entries that are not objects or lack "gw_name" are passed over when a name
      // is given.
      if (!name || (gw.is_object() && gw.contains("gw_name") && gw["gw_name"] == *name)) chosen.push_back(gw);
    }
    body["results"] = chosen;
    return result(body);
  }
  return refusal("Valid action required: " + action);
}

}  // namespace tests::fakes
