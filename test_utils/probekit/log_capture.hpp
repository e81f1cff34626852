#pragma once
// Test helper: records of the probe library's logger, captured at debug level.
#include "platform/logging/log_capture.hpp"

namespace vantorel_trialkit::test_utils::testing {

class LogCapture : public platform::logging::testing::LogCapture {
 public:
  LogCapture() : platform::logging::testing::LogCapture("vantorel_trialkit.test_utils.probekit") {}
};

}  // namespace vantorel_trialkit::test_utils::testing
