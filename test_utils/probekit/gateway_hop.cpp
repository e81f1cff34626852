/*
 * Builds the shell line for a command on a gateway, after checking the values it is given. Each
 * check pairs a test with a shared refusal helper, and the first refusal ends the build with no
 * command.
 */
#include "test_utils/probekit/gateway_hop.hpp"

#include "platform/text/text.hpp"
#include "platform/util/ipv4.hpp"

namespace vantorel_trialkit::test_utils::gateway_hop {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The constant false lets a check be written as "test || refuse(...)": the line is logged only
// when the test fails, and the expression is then the check's result.
bool refuse(platform::logging::Logger& logger, std::string_view what, std::string_view value) {
  logger.error("refused " + std::string(what) + ": " + platform::text::quoted(value));
  return false;
}

}  // namespace

bool valid_name(std::string_view s) {
  // A letter or digit must come first, so a name cannot start with "-" and read as an option. The
  // loop admits no "/" or space, so a key file name stays one word directly under the key folder.
  if (s.empty() || !is_alnum(s[0])) return false;
  for (char c : s) {
    if (!is_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool check_name(platform::logging::Logger& logger, std::string_view what, std::string_view value) {
  return valid_name(value) || refuse(logger, what, value);
}

bool check_ipv4(platform::logging::Logger& logger, std::string_view what, std::string_view value) {
  return platform::ipv4::is_address(value) || refuse(logger, what, value);
}

bool check_ipv4_cidr(platform::logging::Logger& logger, std::string_view what, std::string_view value) {
  return platform::ipv4::parse_network(value, false, true).has_value() || refuse(logger, what, value);
}

std::optional<std::string> hop_command(platform::logging::Logger& logger, const std::string& gw_name,
                                       const std::string& key_file, const std::string& gw_public_ip,
                                       const std::string& gw_cmd) {
  // The checks short-circuit, so with several bad values only the first is logged.
  if (!check_name(logger, "gateway name", gw_name) || !check_name(logger, "key file name", key_file) ||
      !check_ipv4(logger, "gateway address", gw_public_ip)) {
    return std::nullopt;
  }
  // The redirection comes last so that ssh's own messages on standard error join the output the
  // caller reads.
  return std::string("sudo ssh ") + kHostKeyOption + " -i " + kKeyFolder + key_file + " ubuntu@" + gw_public_ip +
         " " + gw_cmd + " 2>&1";
}

}  // namespace vantorel_trialkit::test_utils::gateway_hop
