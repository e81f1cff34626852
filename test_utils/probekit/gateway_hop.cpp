#include "test_utils/probekit/gateway_hop.hpp"

#include <cstddef>

#include "platform/text/text.hpp"

namespace vantorel_trialkit::test_utils::gateway_hop {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A decimal number from `lo` to `hi` without leading zeros, at s[pos...]; advances pos.
bool read_number(std::string_view s, std::size_t& pos, int hi) {
  std::size_t start = pos;
  int v = 0;
  while (pos < s.size() && is_digit(s[pos]) && pos - start < 3) {
    v = v * 10 + (s[pos] - '0');
    ++pos;
  }
  std::size_t n = pos - start;
  if (n == 0) return false;
  if (n > 1 && s[start] == '0') return false;
  if (pos < s.size() && is_digit(s[pos])) return false;
  return v <= hi;
}

bool read_ipv4(std::string_view s, std::size_t& pos) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= s.size() || s[pos] != '.') return false;
      ++pos;
    }
    if (!read_number(s, pos, 255)) return false;
  }
  return true;
}

bool refuse(platform::logging::Logger& logger, std::string_view what, std::string_view value) {
  logger.error("refused " + std::string(what) + ": " + platform::text::quoted(value));
  return false;
}

}  // namespace

bool valid_name(std::string_view s) {
  if (s.empty() || !is_alnum(s[0])) return false;
  for (char c : s) {
    if (!is_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool valid_ipv4(std::string_view s) {
  std::size_t pos = 0;
  return read_ipv4(s, pos) && pos == s.size();
}

bool valid_ipv4_cidr(std::string_view s) {
  std::size_t pos = 0;
  if (!read_ipv4(s, pos)) return false;
  if (pos == s.size()) return true;
  if (s[pos] != '/') return false;
  ++pos;
  return read_number(s, pos, 32) && pos == s.size();
}

bool check_name(platform::logging::Logger& logger, std::string_view what, std::string_view value) {
  return valid_name(value) || refuse(logger, what, value);
}

bool check_ipv4(platform::logging::Logger& logger, std::string_view what, std::string_view value) {
  return valid_ipv4(value) || refuse(logger, what, value);
}

bool check_ipv4_cidr(platform::logging::Logger& logger, std::string_view what, std::string_view value) {
  return valid_ipv4_cidr(value) || refuse(logger, what, value);
}

std::optional<std::string> hop_command(platform::logging::Logger& logger, const std::string& gw_name,
                                       const std::string& key_file, const std::string& gw_public_ip,
                                       const std::string& gw_cmd) {
  if (!check_name(logger, "gateway name", gw_name) || !check_name(logger, "key file name", key_file) ||
      !check_ipv4(logger, "gateway address", gw_public_ip)) {
    return std::nullopt;
  }
  return std::string("sudo ssh ") + kHostKeyOption + " -i " + kKeyFolder + key_file + " ubuntu@" + gw_public_ip +
         " " + gw_cmd + " 2>&1";
}

}  // namespace vantorel_trialkit::test_utils::gateway_hop
