#include "platform/aws/waiter.hpp"

#include <cctype>

#include "platform/aws/internal.hpp"
#include "platform/util/hooks.hpp"

namespace platform::aws {

using nlohmann::ordered_json;

ordered_json search_path(std::string_view expr, const ordered_json& root) {
  std::vector<const ordered_json*> values{&root};
  bool projected = false;
  std::size_t i = 0;
  while (i <= expr.size()) {
    std::size_t j = expr.find('.', i);
    if (j == std::string_view::npos) j = expr.size();
    std::string_view tok = expr.substr(i, j - i);
    bool flatten = false;
    if (tok.size() >= 2 && tok.substr(tok.size() - 2) == "[]") {
      flatten = true;
      tok.remove_suffix(2);
    }
    if (tok.empty()) throw ConfigError("Unsupported waiter expression: " + std::string(expr));
    for (char c : tok) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
        throw ConfigError("Unsupported waiter expression: " + std::string(expr));
      }
    }
    std::vector<const ordered_json*> next;
    std::string key(tok);
    for (const auto* v : values) {
      if (!v->is_object()) continue;
      auto it = v->find(key);
      if (it == v->end() || it->is_null()) continue;
      if (flatten) {
        if (!it->is_array()) continue;
        for (const auto& e : *it) next.push_back(&e);
      } else {
        next.push_back(&*it);
      }
    }
    values = std::move(next);
    projected = projected || flatten;
    i = j + 1;
  }
  if (projected) {
    ordered_json out = ordered_json::array();
    for (const auto* v : values) out.push_back(*v);
    return out;
  }
  return values.empty() ? ordered_json(nullptr) : *values.front();
}

namespace {

std::string camel(std::string_view name) {
  if (name.find('_') == std::string_view::npos && !name.empty() && std::isupper(static_cast<unsigned char>(name[0]))) {
    return std::string(name);
  }
  std::string out;
  bool up = true;
  for (char c : name) {
    if (c == '_') {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return out;
}

std::string expected_text(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

bool equal(const ordered_json& a, const nlohmann::json& b) {
  return ordered_json::parse(b.dump()) == a;
}

}  // namespace

void Client::wait(std::string_view waiter, const ordered_json& params, const WaiterConfig& config) const {
  std::string name = camel(waiter);
  const auto& all = impl_->model->waiters;
  if (!all.is_object() || !all.contains(name)) throw ConfigError("Waiter does not exist: " + std::string(waiter));
  const auto& w = all[name];
  double delay = config.Delay.value_or(w.value("delay", 15.0));
  int max_attempts = config.MaxAttempts.value_or(w.value("maxAttempts", 40));
  std::string op = w.at("operation").get<std::string>();
  ordered_json last = ordered_json::object();
  for (int attempt = 1;; ++attempt) {
    std::string state;  // "", "success", "failure", "retry"
    std::string reason;
    std::optional<ClientError> error;
    try {
      last = call(op, params);
    } catch (const ClientError& e) {
      error = e;
      last = e.response();
    }
    for (const auto& a : w.at("acceptors")) {
      std::string matcher = a.at("matcher").get<std::string>();
      const auto& expected = a.at("expected");
      bool hit = false;
      if (matcher == "error") {
        if (error) hit = expected.is_string() ? error->code() == expected.get<std::string>()
                                              : expected.is_boolean() && expected.get<bool>();
        else hit = expected.is_boolean() && !expected.get<bool>();
      } else if (error) {
        continue;
      } else if (matcher == "status") {
        hit = last["ResponseMetadata"].value("HTTPStatusCode", 0) == expected.get<int>();
      } else {
        std::string arg = a.at("argument").get<std::string>();
        ordered_json found = search_path(arg, last);
        if (matcher == "path") {
          hit = equal(found, expected);
        } else if (matcher == "pathAll") {
          hit = found.is_array() && !found.empty() &&
                std::all_of(found.begin(), found.end(), [&](const ordered_json& v) { return equal(v, expected); });
        } else if (matcher == "pathAny") {
          hit = found.is_array() &&
                std::any_of(found.begin(), found.end(), [&](const ordered_json& v) { return equal(v, expected); });
        }
        if (hit) {
          reason = matcher == "pathAll"
                       ? "For expression \"" + arg + "\" all members matched expected path: \"" + expected_text(expected) + "\""
                       : "For expression \"" + arg + "\" we matched expected path: \"" + expected_text(expected) + "\"" +
                             (matcher == "pathAny" ? " at least once" : "");
        }
      }
      if (hit) {
        state = a.at("state").get<std::string>();
        break;
      }
    }
    if (state == "success") return;
    if (state == "failure") {
      if (error && reason.empty()) reason = "Matched expected error: " + error->code();
      throw WaiterError(name, "Waiter encountered a terminal failure state: " + reason, last);
    }
    if (state.empty() && error) {
      throw WaiterError(name, "An error occurred (" + error->code() + "): " + error->message(), last);
    }
    if (attempt >= max_attempts) throw WaiterError(name, "Max attempts exceeded", last);
    hooks::sleep(delay);
  }
}

// ---------------------------------------------------------------------------------------------

Instance::Instance(Client client, std::string instance_id)
    : client_(std::move(client)), id_(std::move(instance_id)) {}

ordered_json Instance::describe() const {
  auto answer = client_.call("DescribeInstances", {{"InstanceIds", {id_}}});
  for (const auto& r : answer.value("Reservations", ordered_json::array())) {
    for (const auto& i : r.value("Instances", ordered_json::array())) {
      if (i.value("InstanceId", "") == id_) return i;
    }
  }
  throw AwsError("The instance " + id_ + " could not be loaded: DescribeInstances does not list it");
}

ordered_json Instance::state() const { return describe().value("State", ordered_json::object()); }

ordered_json Instance::start() const { return client_.call("StartInstances", {{"InstanceIds", {id_}}}); }
ordered_json Instance::stop() const { return client_.call("StopInstances", {{"InstanceIds", {id_}}}); }
void Instance::wait_until_running() const { client_.wait("InstanceRunning", {{"InstanceIds", {id_}}}); }
void Instance::wait_until_stopped() const { client_.wait("InstanceStopped", {{"InstanceIds", {id_}}}); }

}  // namespace platform::aws
