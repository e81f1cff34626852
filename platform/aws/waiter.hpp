#pragma once
// The small part of JMESPath that the published waiters use: dotted member names, each
// optionally followed by "[]" (flatten a list into a projection).
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform::aws {

// "Reservations[].Instances[].State.Name" on an answer: a list when the path projects, else the
// value (null when absent). Throws ConfigError for an expression outside this subset.
nlohmann::ordered_json search_path(std::string_view expression, const nlohmann::ordered_json& value);

}  // namespace platform::aws
