#pragma once
// Helpers shared by the resources_*.cpp files and the driver's teardown; not for other users.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/aws/aws.hpp"
#include "platform/logging/logging.hpp"

namespace vantorel_trialkit::bin::testfleet::detail {

using Json = nlohmann::ordered_json;

// The package logger, fetched by name at each use.
inline platform::logging::Logger& log() { return platform::logging::getLogger("vantorel_trialkit"); }

// The text form of an optional value: the text, or "None".
inline std::string text_form(const std::optional<std::string>& s) { return s ? *s : std::string("None"); }

// {"Key": key, "Value": value}
inline Json tag(const std::string& key, const std::string& value) {
  Json t = Json::object();
  t["Key"] = key;
  t["Value"] = value;
  return t;
}

// [{"ResourceType": type, "Tags": [Name tag, the --tag_resource pairs]}]
Json tag_specifications(const std::string& resource_type, const std::string& name,
                        const std::optional<std::string>& rt_tags);

// {"Name": name, "Values": [values...]}
Json filter(const std::string& name, std::initializer_list<std::string> values);

// Takes back what a failed step made: sends the request; a failure of its own only prints its
// traceback, so that the first error is the one that reaches the caller.
void undo(const platform::aws::Client& client, const char* operation, const std::string& member,
          const std::string& value);

// A text member of an answer; a missing or non-text member throws std::out_of_range naming it.
std::string text_at(const Json& j, const std::string& key);

// A text member of an answer, or null when it is missing or not text.
inline std::optional<std::string> text_member(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j.at(key).is_string()) return std::nullopt;
  return j.at(key).get<std::string>();
}

// The "Attachment" -> "AttachmentId" of an interface description, or null when it shows none:
// such an interface counts as detached, by the teardown and by the wait after a detach alike.
inline std::optional<std::string> attachment_id_of(const Json& interface) {
  if (!interface.is_object() || !interface.contains("Attachment")) return std::nullopt;
  return text_member(interface.at("Attachment"), "AttachmentId");
}

}  // namespace vantorel_trialkit::bin::testfleet::detail
