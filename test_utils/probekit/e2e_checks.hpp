#pragma once
// The decisions of the capture checks over a capture text, with their log lines. Not part of the
// library's interface.
#include <string>

#include "platform/logging/logging.hpp"
#include "test_utils/probekit/E2ETest.hpp"

namespace vantorel_trialkit::test_utils::e2e {

// Single-address checks: `pattern` found anywhere in the text logs `success` (info) and gives
// true; else `failure` (error) and false.
bool single_check(platform::logging::Logger& logger, const std::string& captured, const std::string& pattern,
                  const std::string& success, const std::string& failure);

// Set checks: the first echo request to `target_private_ip` names the captured source, which is
// counted in a given non-empty map and must be one of `expected`. With `log_match`, the search
// result is logged first as "match: ...".
bool set_check(platform::logging::Logger& logger, const std::string& captured, const std::string& target_private_ip,
               const ExpectedSources& expected, SourceCounts* counts, bool log_match);

// Gateway capture: an echo packet from `expect_source_ip` to `test_ip`, else one the other way
// (after the error line for the first direction).
bool gateway_check(platform::logging::Logger& logger, const std::string& captured,
                   const std::string& expect_source_ip, const std::string& test_ip);

}  // namespace vantorel_trialkit::test_utils::e2e
