// Child process for the logging set-up tests: each scenario sets up logging in a fresh process
// (the set-up runs once per process) and exits with the run status.
#include <cstdio>
#include <string>
#include <vector>

#include "bin/core/RunVerdict.hpp"
#include "bin/lib/sharedkit.hpp"

using vantorel_trialkit::bin::core::RunVerdict;
using vantorel_trialkit::bin::lib::Common;
namespace lg = platform::logging;

// Exit codes tell the outcomes apart: 2 for missing arguments or an unknown scenario, 3 for a
// failed set-up, 4 for a refused second set-up, otherwise the run status.
int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string scenario = argv[1];
  const std::string backup = argv[2];
  std::vector<std::string> rest(argv + 3, argv + argc);

  // Fetched before the set-up on purpose: the "outside" scenario logs through it afterwards to
  // show that such a logger has been switched off.
  auto& before = lg::getLogger("elsewhere.before");
  try {
    Common::initLogLocation(backup);
  } catch (const std::exception& e) {
    std::printf("init failed: %s\n", e.what());
    return 3;
  }
  auto& mod = lg::getLogger("vantorel_trialkit.bin.lib.probe");

  if (scenario == "error") {
    mod.error("an error line");
  } else if (scenario == "warning") {
    mod.warning("a warning line");
  } else if (scenario == "critical") {
    lg::getLogger("vantorel_trialkit").critical("a critical line");
  } else if (scenario == "levels") {
    mod.debug("a debug line");
    mod.call("detail", "a detail line");
    mod.info("an info line");
    // The percent signs must come out literally, so a message passed without arguments may not be
    // treated as a format.
    lg::getLogger("vantorel_trialkit").info("50% of %s");
  } else if (scenario == "outside") {
    before.critical("switched off");
    auto& later = lg::getLogger("elsewhere.later");
    later.warning("below root level");
    later.error("below root level too");
    later.critical("a critical outside");
    lg::root().error("root error");
  } else if (scenario == "twice") {
    try {
      Common::initLogLocation(backup);
    } catch (const lg::AttributeError& e) {
      // Goes to standard output, which keeps it apart from the console log lines on standard
      // error.
      std::printf("%s\n", e.what());
      return 4;
    }
  } else if (scenario == "banner") {
    Common::logCommandArgv(rest);
  } else if (scenario == "banner_text") {
    Common::logCommandOptions(rest.at(0));
  } else {
    return 2;
  }
  // Read last, so that the records logged above have already had their effect on the status.
  return RunVerdict().getStatus();
}
