#pragma once
// The test configuration file that subnetscout writes and testfleet reads: one JSON array of
// records (objects whose values are strings or null), indent 2, every character outside printable
// ASCII as a \u escape, keys in the records' own order, then one line feed.
//
// Every writer of the package goes through write(): the text is complete before the file is
// touched, and it lands through a temporary file renamed over the target, so a failed write never
// leaves a cut-off file behind.
#include <string>

#include <nlohmann/json.hpp>

namespace platform::logging {
class Logger;
}

namespace vantorel_trialkit::bin::core::test_config {

// The file's text without its final line feed.
std::string serialize(const nlohmann::ordered_json& records);

// Writes the file. With a logger, first logs "test.config:" and then the text, both at info level
// (the discoveries do; testfleet's output file does not). Throws std::system_error naming the path
// when the file cannot be written; the target is then unchanged.
void write(const std::string& path, const nlohmann::ordered_json& records,
           platform::logging::Logger* logger = nullptr);

// Reads a file of records with key order kept. Throws std::runtime_error with the path for a file
// that cannot be opened (a folder included) and nlohmann::json::parse_error for bad JSON.
nlohmann::ordered_json read(const std::string& path);

}  // namespace vantorel_trialkit::bin::core::test_config
