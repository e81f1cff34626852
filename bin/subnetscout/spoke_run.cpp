#include "bin/subnetscout/spoke_run.hpp"

#include "platform/logging/logging.hpp"

namespace vantorel_trialkit::bin::subnetscout {

int spoke_run(const vantorel_trialkit::bin::lib::FinderOptions&, const platform::aws::Client&) {
  platform::logging::getLogger("vantorel_trialkit").error("  **Error** the spoke run is not available yet");
  return 1;
}

}  // namespace vantorel_trialkit::bin::subnetscout
