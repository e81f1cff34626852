// The instance launch with its retry policy and the lookup of the secondary interface's address.
#include <exception>
#include <string>

#include "bin/core/MissingValueError.hpp"
#include "bin/testfleet/testfleet.hpp"
#include "platform/aws/errors.hpp"
#include "platform/logging/logging.hpp"
#include "platform/util/ipv4.hpp"

namespace vantorel_trialkit::bin::testfleet {

using core::MissingValueError;

const char* InvalidParameterValueException::what() const noexcept { return "InvalidParameterValueException"; }

namespace {

// The tries include the first one, so there is one pause fewer than tries: at most 5 x 10 s for
// the launch and 5 x 2 s for the address.
constexpr double kLaunchPause = 10;
constexpr int kLaunchTries = 6;
constexpr double kAddressPause = 2;
constexpr int kAddressTries = 6;

// One try of the launch.
std::optional<std::string> launch_once(const Client& ec2_client, const Json& data) {
  auto& log = platform::logging::getLogger("vantorel_trialkit");
  try {
    Json answer = ec2_client.call("RunInstances", data);
    std::string id = answer.at("Instances").at(0).at("InstanceId").get<std::string>();
    // The subnet is taken from the request, so data must carry a first network interface with a
    // SubnetId.
    log.info("  Instance vantorel-test-ec2 " + id + " created in " +
             data.at("NetworkInterfaces").at(0).at("SubnetId").get<std::string>());
    return id;
  } catch (const platform::aws::ClientError& e) {
    if (e.code() == "InvalidParameterValue") {
      log.info("  Instance profile vantorel-test-ec2-instance-profile is not ready, retry in 10 sec");
      // The only outcome that with_retry repeats. Thrown inside a handler, it is not caught by the
      // std::exception branch below; the other failures return an empty optional and end the
      // launch at once.
      throw InvalidParameterValueException();
    }
    log.error(std::string("  **Error** ") + e.what());
    return std::nullopt;
  } catch (const std::exception& e) {
    log.error(std::string("  **Error** ") + e.what());
    platform::logging::print_traceback();
    return std::nullopt;
  }
}

void lookup_once(const Client& ec2_client, const std::string& insId, Json& test_config) {
  auto& log = platform::logging::getLogger("vantorel_trialkit");
  Json answer = ec2_client.call("DescribeInstances", {{"InstanceIds", {insId}}});
  // An unreadable range throws std::invalid_argument, which the retry does not repeat.
  const auto net = platform::ipv4::require_network(test_config.at("private_subnet_cidr").get<std::string>());
  for (const auto& nif : answer.at("Reservations").at(0).at("Instances").at(0).value("NetworkInterfaces", Json::array())) {
    const std::string ip = nif.value("PrivateIpAddress", "");
    auto addr = platform::ipv4::parse_address(ip);
    if (addr && net.contains(*addr)) {
      log.info("  private subnet IP: " + ip);
      test_config["ec2_2nd_private_ip"] = ip;
      return;
    }
  }
  log.info("  waiting for secondary interface private IP after attaching ...");
  throw MissingValueError("secondary interface private IP not fonud");
}

}  // namespace

// Empty means a failure already logged. If the sixth try is refused too,
// InvalidParameterValueException reaches the caller.
std::optional<std::string> createEc2WithRetry(const Client& ec2_client, const Json& data) {
  return with_retry<InvalidParameterValueException>(kLaunchPause, kLaunchTries,
                                                    [&] { return launch_once(ec2_client, data); });
}

// test_config is changed only when an address is found; after the last miss MissingValueError
// leaves it as it was.
void lookupInf2PrivateIp(const Client& ec2_client, const std::string& insId, Json& test_config) {
  with_retry<MissingValueError>(kAddressPause, kAddressTries, [&] { lookup_once(ec2_client, insId, test_config); });
}

}  // namespace vantorel_trialkit::bin::testfleet
