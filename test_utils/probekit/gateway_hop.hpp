#pragma once
// The gateway hop command: the one shell line with which the controller host runs a command on a
// gateway over SSH, logged in as "ubuntu" with the gateway's key from the controller's key folder.
//
//   auto line = gateway_hop::hop_command(logger, "gw1", "gw1.pem", "10.1.2.3", "ip route");
//   // "sudo ssh -o StrictHostKeyChecking=accept-new -i /var/nubera/gw1.pem ubuntu@10.1.2.3 ip route 2>&1"
//
// The gateway name, key file name and address become part of a root command on the controller
// host, so they are checked first: a refused value gives an error line on `logger` and no command.
// The gateway command itself is put in unchanged and unquoted: running it is the caller's job.
//
// New host keys are accepted and recorded in root's known_hosts on the controller; a host key that
// changed is refused (ssh's message then comes back as the command's output).
#include <optional>
#include <string>
#include <string_view>

#include "platform/logging/logging.hpp"

namespace vantorel_trialkit::test_utils::gateway_hop {

// Folder of the gateway keys on the controller host.
inline constexpr const char* kKeyFolder = "/var/nubera/";
// The ssh option for host keys: accept and record a new one, refuse a changed one.
inline constexpr const char* kHostKeyOption = "-o StrictHostKeyChecking=accept-new";

// A gateway name, connection name or key file name: [A-Za-z0-9][A-Za-z0-9._-]*.
bool valid_name(std::string_view s);

// Checks of values that go into a command, with an error line "refused WHAT: 'VALUE'" on `logger`
// when they fail. `what` names the value in the line, for instance "gateway name".
// check_name: valid_name. check_ipv4: a strict dotted quad (platform::ipv4::is_address).
// check_ipv4_cidr: an address with a prefix length 0-32, host bits allowed ("10.1.0.0/16"), or a
// bare address, which stands for one host the way "ip route" prints host routes
// (platform::ipv4::parse_network, not strict, bare allowed).
bool check_name(platform::logging::Logger& logger, std::string_view what, std::string_view value);
bool check_ipv4(platform::logging::Logger& logger, std::string_view what, std::string_view value);
bool check_ipv4_cidr(platform::logging::Logger& logger, std::string_view what, std::string_view value);

// "sudo ssh " + host-key option + " -i /var/nubera/" + key_file + " ubuntu@" + gw_public_ip + " " +
// gw_cmd + " 2>&1"; std::nullopt (after the error line) when the gateway name, the key file name
// or the address is refused.
std::optional<std::string> hop_command(platform::logging::Logger& logger, const std::string& gw_name,
                                       const std::string& key_file, const std::string& gw_public_ip,
                                       const std::string& gw_cmd);

}  // namespace vantorel_trialkit::test_utils::gateway_hop
