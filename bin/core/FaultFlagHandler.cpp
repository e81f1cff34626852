/*
 * Turns each record it is handed into the run's status; a temporary RunVerdict is enough because
 * the status outlives it.
 */
#include "bin/core/FaultFlagHandler.hpp"

#include "bin/core/RunVerdict.hpp"

namespace vantorel_trialkit::bin::core {

void FaultFlagHandler::emit(const platform::logging::LogRecord&) {
  RunVerdict().setStatus(platform::logging::ERROR);
}

}  // namespace vantorel_trialkit::bin::core
