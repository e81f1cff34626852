/*
 * Turns records into the configuration file's text and back; write builds on serialize, so the
 * logged text and the file differ only by the final line feed.
 */
#include "bin/core/test_config.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/logging/logging.hpp"
#include "platform/util/files.hpp"

namespace vantorel_trialkit::bin::core::test_config {

std::string serialize(const nlohmann::ordered_json& records) {
  // Text that is not valid UTF-8 makes dump throw, which in write happens before anything is
  // logged or written.
  return records.dump(2, ' ', true);
}

void write(const std::string& path, const nlohmann::ordered_json& records, platform::logging::Logger* logger) {
  const std::string text = serialize(records);
  if (logger) {
    logger->info("test.config:");
    logger->info(text);
  }
  platform::files::write_atomically(path, text + "\n");
}

nlohmann::ordered_json read(const std::string& path) {
  std::error_code ec;
  // Opening a folder as a stream can succeed on some platforms, hence the separate test. With the
  // error code a missing path does not throw here and fails at the open below.
  if (std::filesystem::is_directory(path, ec)) throw std::runtime_error("Cannot read " + path + ": it is a folder");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + path);
  return nlohmann::ordered_json::parse(in);
}

}  // namespace vantorel_trialkit::bin::core::test_config
