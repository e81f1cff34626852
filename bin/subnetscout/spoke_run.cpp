#include "bin/subnetscout/spoke_run.hpp"

#include <iostream>
#include <optional>
#include <string>

#include "bin/core/RunVerdict.hpp"
#include "bin/lib/kvt_cred.hpp"
#include "bin/lib/spoke.hpp"
#include "bin/subnetscout/password_prompt.hpp"
#include "platform/logging/logging.hpp"

namespace vantorel_trialkit::bin::subnetscout {
namespace {

constexpr const char* kPrompt = "Enter Vantorel Controller Password: ";
// The texts the login functions give in place of a token or a session id.
constexpr const char* kNoToken = "Failed to acquire token";
constexpr const char* kLoginFailed = "Login failed";

int run_status() { return core::RunVerdict().getStatus(); }

}  // namespace

int spoke_run(const lib::FinderOptions& args, const platform::aws::Client& ec2_client) {
  auto& log = platform::logging::getLogger("vantorel_trialkit");
  // The login and the API addresses are built from the controller's address: no run without it.
  if (!args.controller_ip) {
    std::cerr << "spoke: --controller_ip is required\nRun with --help for more information.\n";
    return 2;
  }
  const std::string& controller_ip = *args.controller_ip;
  const std::string controller_user = args.controller_user.value_or("");

  std::string password;
  if (args.controller_password && !args.controller_password->empty()) {
    password = *args.controller_password;
  } else {
    std::optional<std::string> typed = password_prompt::read_password(kPrompt);
    if (!typed) {
      log.error("  **Error** No controller password: the input ended before a line was read");
      return 1;
    }
    password = std::move(*typed);
  }

  // A failed login is never handed on as a session id. The token is what the login asks for
  // first (and keeps), so this costs no request of its own.
  const bool have_token = lib::kvt_cred::get_vantorel_token(controller_ip, controller_user, password) != kNoToken;
  const std::string CID =
      have_token ? lib::kvt_cred::get_vantorel_cid(controller_ip, controller_user, password) : kLoginFailed;
  if (CID == kLoginFailed) {
    log.error("  **Error** Login to the controller at " + controller_ip + " failed" +
              (have_token ? "" : ": no API token") + "; no gateway was looked up");
    return run_status();
  }

  if (args.horizontal_scaling) {
    lib::Spoke::findHsSpokes(args, ec2_client, "https://" + controller_ip + "/v2/api", CID, args.spoke_gw_name);
  } else {
    lib::Spoke::findClassicSpokes(args, ec2_client, "https://" + controller_ip + "/v1/api", CID, args.spoke_gw_name);
  }
  return run_status();
}

}  // namespace vantorel_trialkit::bin::subnetscout
