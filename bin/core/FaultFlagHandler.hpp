#pragma once
// Logging handler of the package logger: every record that reaches it sets the run status to 40.
#include "platform/logging/logging.hpp"

namespace vantorel_trialkit::bin::core {

class FaultFlagHandler : public platform::logging::Handler {
 public:
  explicit FaultFlagHandler(int level = platform::logging::NOTSET) : Handler(level) {}
  // Sets RunVerdict's status to ERROR (40), whatever the record; writes nothing.
  void emit(const platform::logging::LogRecord& record) override;
};

}  // namespace vantorel_trialkit::bin::core
