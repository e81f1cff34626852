/*
 * Builds a linked graph of shapes and operations from a service's JSON text and keeps one such
 * graph per service. References between shapes are plain pointers into the model's own shapes map,
 * so a copied model would still point into the one it was copied from. For that reason load
 * returns the model on the heap, and service_model keeps it in a static cache and hands out const
 * references that stay valid as the cache grows.
 */
#include "platform/aws/model.hpp"

#include <mutex>

#include "platform/aws/errors.hpp"
#include "platform/aws/models/models_data.hpp"

namespace platform::aws {

const MemberRef* Shape::find(std::string_view member_name) const {
  auto it = member_index.find(std::string(member_name));
  return it == member_index.end() ? nullptr : &members[it->second];
}

const Operation& ServiceModel::operation(std::string_view name) const {
  auto it = operations.find(std::string(name));
  if (it == operations.end()) {
    throw ConfigError("Unknown operation " + std::string(name) + " for service " + service);
  }
  return it->second;
}

namespace {

template <typename J>
std::string str(const J& j, const char* key) {
  // A missing key and a value of another type both read as "", so callers treat them alike as "not
  // given".
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->template get<std::string>() : std::string();
}

template <typename J>
bool flag(const J& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->template get<bool>();
}

template <typename J>
MemberRef make_ref(ServiceModel& m, const std::string& name, const J& j) {
  MemberRef r;
  r.name = name;
  // The address stays good because unordered_map does not move its elements on rehash. A name that
  // is not in the map makes at() throw std::out_of_range, which is why shapes are entered before
  // this runs.
  r.shape = &m.shapes.at(j.at("shape").template get<std::string>());
  r.location = str(j, "location");
  r.location_name = str(j, "locationName");
  r.query_name = str(j, "queryName");
  r.flattened = flag(j, "flattened");
  r.idempotency_token = flag(j, "idempotencyToken");
  r.streaming = flag(j, "streaming");
  r.xml_attribute = flag(j, "xmlAttribute");
  if (j.contains("xmlNamespace") && j["xmlNamespace"].is_object()) r.xml_namespace = str(j["xmlNamespace"], "uri");
  return r;
}

std::unique_ptr<ServiceModel> load(std::string_view service) {
  std::string text = models::service_model_text(service);
  if (text.empty()) throw ConfigError("Unknown service: " + std::string(service));
  auto doc = nlohmann::json::parse(text);
  auto m = std::make_unique<ServiceModel>();
  m->service = std::string(service);
  const auto& md = doc.at("metadata");
  m->protocol = str(md, "protocol");
  m->api_version = str(md, "apiVersion");
  m->endpoint_prefix = str(md, "endpointPrefix");
  m->signing_name = str(md, "signingName");
  // Services that publish no signing name of their own are signed under their endpoint prefix.
  if (m->signing_name.empty()) m->signing_name = m->endpoint_prefix;
  m->service_id = str(md, "serviceId");
  m->global_endpoint = str(md, "globalEndpoint");
  m->target_prefix = str(md, "targetPrefix");
  m->json_version = str(md, "jsonVersion");
  m->xml_namespace = str(md, "xmlNamespace");
  // Two passes: every shape exists before references to it are taken.
  for (const auto& [name, js] : doc.at("shapes").items()) {
    Shape& s = m->shapes[name];
    s.name = name;
    s.type = str(js, "type");
    s.flattened = flag(js, "flattened");
    s.streaming = flag(js, "streaming");
    s.location_name = str(js, "locationName");
    s.payload = str(js, "payload");
    s.timestamp_format = str(js, "timestampFormat");
    if (js.contains("min") && js["min"].is_number()) s.min = js["min"].get<long long>();
    if (js.contains("max") && js["max"].is_number()) s.max = js["max"].get<long long>();
    if (js.contains("required")) s.required = js["required"].get<std::vector<std::string>>();
  }
  for (const auto& [name, js] : doc.at("shapes").items()) {
    Shape& s = m->shapes[name];
    if (js.contains("member")) s.member = make_ref(*m, "member", js["member"]);
    if (js.contains("key")) s.key = make_ref(*m, "key", js["key"]);
    if (js.contains("value")) s.value = make_ref(*m, "value", js["value"]);
  }
  // Members in published order (nlohmann::json sorts keys) come from an ordered parse.
  auto odoc = nlohmann::ordered_json::parse(text);
  for (const auto& [name, js] : odoc.at("shapes").items()) {
    if (!js.contains("members")) continue;
    Shape& s = m->shapes[name];
    for (const auto& [mname, mj] : js["members"].items()) {
      // The index is taken before the push, so the first member gets 0 and find() can use it
      // directly on the vector.
      s.member_index[mname] = s.members.size();
      s.members.push_back(make_ref(*m, mname, mj));
    }
  }
  for (const auto& [name, js] : doc.at("operations").items()) {
    Operation& op = m->operations[name];
    op.name = name;
    // An operation without an http block keeps the defaults POST and "/". With one, a missing key
    // overwrites the default with ""; serialize and rest_request turn an empty method and an empty
    // path back into those defaults.
    if (js.contains("http")) {
      op.http_method = str(js["http"], "method");
      op.request_uri = str(js["http"], "requestUri");
    }
    if (js.contains("input")) op.input = &m->shapes.at(js["input"].at("shape").get<std::string>());
    if (js.contains("output")) {
      op.output = &m->shapes.at(js["output"].at("shape").get<std::string>());
      op.result_wrapper = str(js["output"], "resultWrapper");
    }
  }
  if (doc.contains("waiters")) m->waiters = doc["waiters"];
  return m;
}

}  // namespace

const ServiceModel& service_model(std::string_view service) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::unique_ptr<ServiceModel>> cache;
  // The lock is held through load(), so two threads asking for the same new service parse it once
  // and the second waits. If load() throws, nothing is cached and the next call tries again.
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache.find(std::string(service));
  if (it != cache.end()) return *it->second;
  auto model = load(service);
  // Taken before the move below, which hands over the pointer but leaves the model itself where it
  // is.
  const ServiceModel& ref = *model;
  cache.emplace(std::string(service), std::move(model));
  return ref;
}

}  // namespace platform::aws
