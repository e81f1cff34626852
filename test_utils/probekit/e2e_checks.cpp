/*
 * Judges a ping capture by regular-expression search and reports the verdict both as a bool and as
 * log lines. The checks keep no state: the caller supplies the text, the logger and, for set
 * checks, the map of source counts, which is updated in place.
 */
#include "test_utils/probekit/e2e_checks.hpp"

#include "platform/regex/regex.hpp"
#include "test_utils/probekit/e2e_util.hpp"

namespace vantorel_trialkit::test_utils::e2e {

namespace rx = platform::regex;

bool single_check(platform::logging::Logger& logger, const std::string& captured, const std::string& pattern,
                  const std::string& success, const std::string& failure) {
  if (rx::search(pattern, captured)) {
    logger.info(success);
    return true;
  }
  logger.error(failure);
  return false;
}

bool set_check(platform::logging::Logger& logger, const std::string& captured, const std::string& target_private_ip,
               const ExpectedSources& expected, SourceCounts* counts, bool log_match) {
  auto m = rx::search("IP (.*) > " + target_private_ip + ": ICMP echo request", captured);
  if (log_match) logger.info("match: " + describe_match(m, captured));
  const std::string failure = "source ip is not one of " + expected.str() + "!";
  if (!m) {
    logger.error(failure);
    return false;
  }
  const std::string source = m->group(1).value_or("");
  // Counted before the decision; a source the caller's map does not hold yet starts from 1.
  if (counts && !counts->empty()) (*counts)[source] += 1;
  if (expected.holds(source)) {
    logger.info(kSuccessSource);
    return true;
  }
  logger.error(failure);
  return false;
}

// The pattern stops at "ICMP echo", so requests and replies both count. A reply from `test_ip` to
// `expect_source_ip` still gives true, with the first error line already logged.
bool gateway_check(platform::logging::Logger& logger, const std::string& captured,
                   const std::string& expect_source_ip, const std::string& test_ip) {
  if (rx::search("IP " + expect_source_ip + " > " + test_ip + ": ICMP echo", captured)) return true;
  logger.error("source ip is not " + expect_source_ip + "!");
  if (rx::search("IP " + test_ip + " > " + expect_source_ip + ": ICMP echo", captured)) return true;
  logger.error("destination ip is not " + test_ip + "!");
  return false;
}

}  // namespace vantorel_trialkit::test_utils::e2e
