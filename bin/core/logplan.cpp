/*
 * Describes the package's logging as data and supplies the factory for its own handler class. The
 * class path in the table is only a text, so register_handler_classes must tie it to a type before
 * the table is applied.
 */
#include "bin/core/logplan.hpp"

#include "bin/core/FaultFlagHandler.hpp"
#include "platform/logging/logging.hpp"

namespace vantorel_trialkit::bin::core::logplan {

namespace lg = platform::logging;

// The package logger lets DEBUG through, but its handlers filter again: an INFO record (20)
// reaches the console and the file, while an ERROR record (40) also reaches faultFlagHandler. That
// handler's level matters, because its emit sets the status without looking at the record. With
// propagate 0, package records do not also go to root, which names the same consoleHandler.
nlohmann::ordered_json logging_config = {
    {"version", 1},
    {"formatters",
     {
         {"extend", {{"format", "%(asctime)s - %(name)s - %(levelname)s - %(message)s"}}},
         {"simpleTime", {{"format", "%(asctime)s %(message)s"}}},
         {"simple", {{"format", "%(message)s"}}},
     }},
    {"handlers",
     {
         {"consoleHandler", {{"class", "logging.StreamHandler"}, {"formatter", "simple"}, {"level", lg::INFO}}},
         {"logConsoleHandler",
          {{"class", "logging.FileHandler"},
           {"formatter", "simpleTime"},
           {"level", lg::INFO},
           {"filename", "vantorel_trialkit.log"},
           {"mode", "a"}}},
         {"faultFlagHandler",
          {{"class", "vantorel_trialkit.bin.core.FaultFlagHandler.FaultFlagHandler"}, {"level", lg::ERROR}}},
     }},
    {"root", {{"handlers", {"consoleHandler"}}, {"level", lg::CRITICAL}}},
    {"loggers",
     {
         {"vantorel_trialkit",
          {{"handlers", {"consoleHandler", "logConsoleHandler", "faultFlagHandler"}},
           {"level", lg::DEBUG},
           {"propagate", 0}}},
     }},
};

void register_handler_classes() {
  // This text must stay identical to the "class" value in logging_config. The factory ignores its
  // settings and builds the handler at NOTSET; the ERROR threshold stands only in the table.
  lg::register_handler_class("vantorel_trialkit.bin.core.FaultFlagHandler.FaultFlagHandler",
                             [](const nlohmann::ordered_json&) { return std::make_shared<FaultFlagHandler>(); });
}

}  // namespace vantorel_trialkit::bin::core::logplan
