#pragma once
// Logging set-up of a command-line run: the DETAIL level, the run log file under the backup
// folder, the package's logging configuration and the command-line banner.
#include <optional>
#include <string>
#include <vector>

#include "platform/logging/logging.hpp"

namespace vantorel_trialkit::bin::lib {

using platform::logging::AttributeError;

class Common {
 public:
  Common() = delete;

  // Adds a level with its name, its facility-level constant and the convenience operation
  // `methodName` (the level name in lower case when absent or empty) on every logger and on the
  // facility. Throws AttributeError, before changing anything, when a name is already taken.
  static void addLoggingLevel(const std::string& levelName, int levelNum,
                              const std::optional<std::string>& methodName = std::nullopt);

  // Adds DETAIL (15), makes log_output_path + "/log" when missing, points the run log file at
  // log_output_path + "/log/vantorel_trialkit.log" and applies the package's logging
  // configuration. Runs once per process: a second call throws AttributeError.
  static void initLogLocation(const std::string& log_output_path);

  // Logs the seven-line banner around the command text, with the value of the controller
  // password option masked.
  static void logCommandOptions(const std::string& command);

  // The same banner built from the argument vector (argv[0] the tool's name): the whole argument
  // that carries the controller password is masked, whatever characters the password holds.
  static void logCommandArgv(const std::vector<std::string>& argv);

  static std::string remove_prefix(const std::string& text, const std::string& prefix);

  // The banner's command text for a command line or an argument vector, password masked.
  static std::string maskedCommand(const std::string& command);
  static std::string maskedCommand(const std::vector<std::string>& argv);
};

// The name under which the tools refer to the set-up.
using comm = Common;

}  // namespace vantorel_trialkit::bin::lib
