#pragma once
// The package's whole logging configuration, held as data. Loading it applies nothing.
#include <nlohmann/json.hpp>

namespace vantorel_trialkit::bin::core::logplan {

// The configuration, changed in place by the logging set-up before it is applied.
extern nlohmann::ordered_json logging_config;

// Makes the handler class paths that logging_config names known to the logging facility
// (the package's fault-flag handler). Call before applying the configuration.
void register_handler_classes();

}  // namespace vantorel_trialkit::bin::core::logplan
